// Transport objects of the HID families: keys, smart-card keys, HID
// fingerprint modules, lock modules, loaders and the multi-card reader
// (BaseAPIEx_HIDKey, with the HID key protocol) and the HID e-wallets
// (BaseAPIEx_HIDEWallet). A wrapped message travels as fixed-size reports
// (BaseAPIEx_HIDReports.h) shaped by the exchange's parameter record; each
// report is one transport call. Only sendCommand exchanges; sendOutput and
// sendInput answer NOT_SUPPORTED.
//
// Both hold a named lock "COSAPI_Lock_" + the device part of the path for the
// whole exchange once the device API has called initCommunicateMutex, so that
// several threads or processes talking to one key do not interleave reports.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "BaseAPIEx.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "ProtocalParam.h"

class COSFeature_FPModule;

class CmdControlParam;
class CommMutexGuard;
struct HidReportLayout;

// The named exchange lock of the HID classes.
class BaseAPIEx_HIDLock
{
public:
    BaseAPIEx_HIDLock() = default;
    ~BaseAPIEx_HIDLock();
    BaseAPIEx_HIDLock(const BaseAPIEx_HIDLock &) = delete;
    BaseAPIEx_HIDLock &operator=(const BaseAPIEx_HIDLock &) = delete;

    // Copies at most 512 bytes of `name`, takes the text from its second '&'
    // on (the '&' included; the whole name with fewer than two) and creates
    // the lock "COSAPI_Lock_" + that text, replacing an earlier one.
    CosRet create(const char *name, uint64_t length);
    void *handle() const { return m_handle; }
    // Takes the lock for one exchange into `guard` (nothing without a lock):
    // HOST_MEMORY when the guard cannot be made, the converted code when the
    // lock cannot be taken.
    CosRet hold(std::unique_ptr<CommMutexGuard> &guard) const;
    // The lock's name as created (empty before).
    static std::string lockName(const char *name, uint64_t length);

private:
    void *m_handle = nullptr;
};

// What the two HID classes share: the protocol they own, the embedded
// cipher, the trailing-report override, the named exchange lock, the
// exchange itself and the two halves they do not offer. `Line` is the class
// itself (it sets the report's type or channel byte), `Param` the family's
// record.
template <typename Line, typename Param> class BaseAPIEx_HIDBase : public BaseAPIEx
{
public:
    ~BaseAPIEx_HIDBase() override;

    CosRet initCommunicateMutex(const char *name, uint64_t length) override;

    // Wraps, writes the reports, reads the reply's reports and unwraps, under
    // the lock. ARGUMENTBAD without protocol or record. The control record is
    // not read.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, Param *param, CmdSet *command, CmdSet *reply);
    // An HID exchange is whole or nothing: neither half goes alone.
    CosRet sendOutput(void *, const _cosDeviceContext *, CmdCryptParam *, CmdControlParam *, Param *,
                      CmdSet *)
    {
        return CosRet::NOT_SUPPORTED;
    }
    CosRet sendInput(void *, const _cosDeviceContext *, CmdCryptParam *, CmdControlParam *, Param *, CmdSet *)
    {
        return CosRet::NOT_SUPPORTED;
    }

    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;

    bool hasTrailingOverride() const { return m_overrideTrailing; }
    void *lockHandle() const { return m_lock.handle(); }

protected:
    // Takes ownership of `protocol` (may be NULL: every exchange is then
    // ARGUMENTBAD).
    explicit BaseAPIEx_HIDBase(CmdProtocal *protocol);
    // Every record passed to sendCommand gets `readTrailing` as its
    // trailing-report flag.
    BaseAPIEx_HIDBase(CmdProtocal *protocol, uint8_t readTrailing);

private:
    bool m_overrideTrailing = false;
    uint8_t m_readTrailing = 0;
    BaseAPIEx_HIDLock m_lock;
};

class BaseAPIEx_HIDKey : public BaseAPIEx_HIDBase<BaseAPIEx_HIDKey, ProtocalParam_HIDKey>
{
public:
    BaseAPIEx_HIDKey();
    explicit BaseAPIEx_HIDKey(uint8_t readTrailing);

    // Published by the module device object's initdevice.
    COSFeature_FPModule *m_feature = nullptr;

private:
    friend class BaseAPIEx_HIDBase<BaseAPIEx_HIDKey, ProtocalParam_HIDKey>;
    // The record's type byte when it has one; reports without it are skipped.
    void markers(HidReportLayout &layout, const ProtocalParam_HIDKey &param, CmdCryptParam *crypt) const;
    // Never asked: an HID key has no channel to switch.
    uint8_t refusedMarker(CmdCryptParam *crypt);
};

class BaseAPIEx_HIDEWallet : public BaseAPIEx_HIDBase<BaseAPIEx_HIDEWallet, ProtocalParam_HIDEWallet>
{
public:
    static constexpr uint8_t kPlainChannelD0 = 0xD0;
    static constexpr uint8_t kPlainChannelC0 = 0xC0;

    BaseAPIEx_HIDEWallet();
    explicit BaseAPIEx_HIDEWallet(uint8_t readTrailing);

    // Toggles the plain channel byte: 0xD0 becomes 0xC0, anything else 0xD0.
    CosRet switchPalinChannelID();
    uint8_t plainChannelID() const { return m_plainChannel; }

private:
    friend class BaseAPIEx_HIDBase<BaseAPIEx_HIDEWallet, ProtocalParam_HIDEWallet>;
    // The channel byte in place of the type byte: the cipher's channel
    // identifier when a cipher is passed, else the plain channel byte.
    uint8_t channelByte(const CmdCryptParam *crypt) const;
    void markers(HidReportLayout &layout, const ProtocalParam_HIDEWallet &param, CmdCryptParam *crypt) const;
    // A reply report refusing the channel (0xBF) switches the plain channel
    // byte; the request goes once more with the channel byte then.
    uint8_t refusedMarker(CmdCryptParam *crypt);

    uint8_t m_plainChannel = kPlainChannelD0;
};

// PIN objects of the fingerprint and secure disks. Each operation is one disk
// command (Merisk block) through the family's disk transport; the reply's
// command and status bytes become the return code (RecvParser_Merisk).
//
//   operation            command  data
//   verifyPIN            0x53     PIN
//   changePIN            0x54     old PIN, FF, new PIN
//   getRetryCount        0x52     none (count: second reply data byte)
//   getPINInitState      0x52     none (state 1 when the first data byte is 0)
//   getPINVerifyState    0x51     (type << 4) | 1; a wrong-PIN answer is state 0
//   reloadPIN (KEZU)     0x58     second type, second PIN
//
// The KEZU disk puts the PIN type byte in front of every PIN and sends it as
// the data of the state queries. initPIN, clearPINState and (outside KEZU)
// reloadPIN are NOT_SUPPORTED without touching the device.
//
// PIN bytes travel as the caller gives them; their only protection is the
// channel encryption of the block, and they are never logged.
//
// All classes share one body (DiskPinAPI); what differs is data: the transport
// class, whether the type byte is sent, and the cipher record used.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "DefaultAPI.h"

template <class Holder, class Param> class DiskPinAPI : public Holder
{
public:
    CosRet verifyPIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *pin,
                     uint64_t length) override;
    CosRet changePIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *oldPin,
                     uint64_t oldLength, const uint8_t *newPin, uint64_t newLength) override;
    CosRet reloadPIN(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *pin,
                     uint64_t length, uint8_t newKind, const uint8_t *newPin, uint64_t newLength) override;
    CosRet getRetryCount(void *handle, _cosDeviceContext *context, uint8_t kind, uint64_t *count) override;
    CosRet getPINInitState(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *state) override;
    CosRet getPINVerifyState(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *state) override;

protected:
    // `typeFirst`: the KEZU form (type byte in front, reloadPIN offered).
    // `crypt`: the cipher record of every exchange (NULL: plain blocks).
    template <class... HolderArgs>
    DiskPinAPI(bool typeFirst, CmdCryptParam *crypt, HolderArgs... args)
        : Holder(args...), m_marker(new (std::nothrow) uint8_t(0)), m_crypt(crypt), m_typeFirst(typeFirst)
    {
    }

private:
    // One exchange of `command` with the data, with a control record (wait
    // while idle) when `waitControl`, else none (the transport's default,
    // which also waits). Returns the exchange's code, else the parser's.
    CosRet exchange(void *handle, _cosDeviceContext *context, uint8_t command, const uint8_t *data,
                    uint64_t length, bool waitControl, CmdSet_Merisk &reply);
    // verifyPIN, changePIN and reloadPIN: builds the data from up to two
    // parts (separated by FF when `separated`), with the type in front on
    // KEZU.
    CosRet sendPins(void *handle, _cosDeviceContext *context, uint8_t command, uint8_t kind,
                    const uint8_t *first, uint64_t firstLength, const uint8_t *second, uint64_t secondLength,
                    bool separated);
    CosRet stateQuery(void *handle, _cosDeviceContext *context, uint8_t kind, CmdSet_Merisk &reply);

    std::unique_ptr<uint8_t> m_marker; // the reply-parser marker
    CmdCryptParam *m_crypt;
    bool m_typeFirst;
};

using DiskPinHolderVQ = CipherFlagAPI<AuthAPI, BaseAPIEx_MevuVQ>;
extern template class DiskPinAPI<DiskPinHolderVQ, ProtocalParam_Mevu>;
extern template class DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_MevuVQ>, ProtocalParam_Mevu>;
extern template class DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_SafeDisk>, ProtocalParam_SafeDisk>;
extern template class DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_Mevu>, ProtocalParam_Mevu>;

// Fingerprint disks of COS types 177, 22, 29 and 30 (BaseAPIEx_MevuVQ *,
// encrypt). With `encrypt` the blocks go under the transport's channel key;
// without (the 177 disk, whose core passes false) the blocks, PINs
// included, cross the link unencrypted: that is what that disk speaks.
class AuthAPI_FPDiskBase : public DiskPinAPI<DiskPinHolderVQ, ProtocalParam_Mevu>
{
public:
    AuthAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool encrypt);
};
class AuthAPI_FPDiskType1 : public AuthAPI_FPDiskBase
{
public:
    using AuthAPI_FPDiskBase::AuthAPI_FPDiskBase;
};
class AuthAPI_FPDiskType2 : public AuthAPI_FPDiskBase
{
public:
    using AuthAPI_FPDiskBase::AuthAPI_FPDiskBase;
};
class AuthAPI_FPDiskType3 : public AuthAPI_FPDiskBase
{
public:
    using AuthAPI_FPDiskBase::AuthAPI_FPDiskBase;
};

// KEZU fingerprint disk and tax disk (BaseAPIEx_MevuVQ *): always encrypted,
// type byte first. reloadPIN sends only the second type and PIN (command
// 0x58): the authorising first PIN is not sent, so the host does not check
// it; the disk decides.
class AuthAPI_FPDiskKEZU : public DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_MevuVQ>, ProtocalParam_Mevu>
{
public:
    explicit AuthAPI_FPDiskKEZU(BaseAPIEx_MevuVQ *transport);
};

// Secure disk of COS type 175 (BaseAPIEx_SafeDisk *): always encrypted.
class AuthAPI_Safe2Disk : public DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_SafeDisk>, ProtocalParam_SafeDisk>
{
public:
    explicit AuthAPI_Safe2Disk(BaseAPIEx_SafeDisk *transport);
};

// Mevu disks of COS types 13 to 15 (BaseAPIEx_Mevu *): always encrypted.
class AuthAPI_MevuDisk : public DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_Mevu>, ProtocalParam_Mevu>
{
public:
    explicit AuthAPI_MevuDisk(BaseAPIEx_Mevu *transport);
};

// Device objects of the fingerprint disks: DevAPI_FPDiskBase with its three
// type classes (COS types 177, 22, 29, 30) and DevAPI_FPDiskKEZU (17, and the
// tax disk 59). Both families run one body (FPDiskDevAPI); what differs is
// data (FPDiskVariant) and the cipher record.
//
// Framed exchanges go as disk commands through the transport's sendCommand:
// 0x7F version text, 0x7E disk identifier, 0x55 format/shuffle, 0x7A module
// to loader (KEZU), byte streams for module firmware records (KEZU).
// Raw exchanges use the object's own 16-byte vendor CDB with only the write
// or only the read half of the transport (the block sent as built, the reply
// taken whole and undecrypted):
//
//   3B 03 05 .. 01 4F    connect (block AA 55 ..) / disconnect (55 AA ..)
//   3B 01                to the boot loader (block: the mode word)
//   3C 03                serial number          3C 05 01  version word, disk text
//   3C 06 01             challenge (bytes 32..) 3B 07 01 k external authentication
//   3B 05 00 / 3C 02 00  ISO area, bytes 3..6 first sector, 7..10 count (LE)
//   3B 04                serial number write (KEZU)
//
// External authentication: R (32 random bytes) || Y, Y = AES-256-ECB of
// (challenge XOR R) under the key of the index (settings disk_auth_key_0 and
// _1). The disk answers nothing to the write, so a successful write is not
// proof that the disk accepted the cryptogram, and the object keeps no
// authenticated state. R, X, Y and the keys are wiped after use.
//
// DiskRaw_*, DiskAuth_GenerateAuthData and DiskAuth_Write take any disk
// transport, so the secure disks' device object authenticates the same way.
//
// The waits (1,100 ms after the controller connection, 512 ms on KEZU, 256 ms
// after 0x7A) and the random source are injectable (FPDiskEnvironment).
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <type_traits>
#include <utility>

#include "BaseAPIEx_Disk.h"
#include "CmdSet_Stream.h"
#include "DefaultAPI.h"

struct FPDiskEnvironment {
    void (*sleep)(uint64_t ms);                   // waits ms milliseconds
    int (*random)(uint8_t *out, uint64_t length); // 1 on success (RAND_bytes' convention)
};
// Replaces the waits and the random source of every disk device object; NULL
// brings back the system's (CommUtil_Sleep, RAND_bytes).
void FPDiskEnvironment_Set(const FPDiskEnvironment *environment);
// Waits through the current environment (the disk objects' pauses).
void FPDiskEnvironment_Sleep(uint64_t ms);

// The external-authentication data: R || Y into `out` (room *outLength, at
// least 64), *outLength = 64. The challenge must be 32 bytes; key index 0 or
// 1, else ARGUMENTBAD. Shared by every disk family that authenticates so.
CosRet DiskAuth_GenerateAuthData(uint64_t keyIndex, const uint8_t *challenge, uint64_t challengeLength,
                                 uint8_t *out, uint64_t *outLength);

// Raw halves of a disk exchange on any disk transport (`Param` its record):
// the caller's 16-byte CDB with only the write half (the block as built,
// encrypted when `crypt` is given) or only the read half (the reply whole,
// neither decrypted nor checked, into `reply`'s fresh buffer; `replyLength`
// 0 reads 512 bytes).
template <class Transport, class Param>
CosRet DiskRaw_Write(Transport *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
                     const uint8_t *cdb, const uint8_t *block, uint64_t length)
{
    CmdSet_Merisk set;
    const CosRet rc = set.compose(0x00, block, length);
    if (rc != CosRet::OK)
        return rc;
    Param param;
    param.m_rawBlock = 1;
    param.m_cdbPrefix = cdb;
    param.m_cdbPrefixLength = 16;
    return transport->sendOutput(handle, context, crypt, nullptr, &param, &set);
}

// The read half with the channel cipher: the reply is decrypted under
// `crypt` when one is given (still not checked).
template <class Transport, class Param>
CosRet DiskRaw_Read(Transport *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
                    const uint8_t *cdb, uint64_t replyLength, CmdSet_Merisk &reply)
{
    const CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    Param param;
    param.m_rawBlock = 1;
    param.m_cdbPrefix = cdb;
    param.m_cdbPrefixLength = 16;
    param.m_replyLength = replyLength != 0 ? replyLength : 512;
    if constexpr (std::is_same_v<Param, ProtocalParam_Mevu>)
        param.m_replyLengthGiven = replyLength != 0 ? 1 : 0;
    return transport->sendInput(handle, context, crypt, nullptr, &param, &reply);
}

template <class Transport, class Param>
CosRet DiskRaw_Read(Transport *transport, void *handle, _cosDeviceContext *context, const uint8_t *cdb,
                    uint64_t replyLength, CmdSet_Merisk &reply)
{
    return DiskRaw_Read<Transport, Param>(transport, handle, context, nullptr, cdb, replyLength, reply);
}

// The authentication write: CDB 3B 07 01 with the key index's low byte at
// byte 3, the data (at most 511 bytes, else ARGUMENTBAD) zero-padded to 512.
// The disk answers nothing.
template <class Transport, class Param>
CosRet DiskAuth_Write(Transport *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
                      uint64_t keyIndex, const uint8_t *data, uint64_t length)
{
    if (data == nullptr || length > 511)
        return CosRet::ARGUMENTBAD;
    uint8_t block[512] = {};
    std::memcpy(block, data, length);
    const uint8_t cdb[16] = {0x3B, 0x07, 0x01, static_cast<uint8_t>(keyIndex)};
    const CosRet rc =
        DiskRaw_Write<Transport, Param>(transport, handle, context, crypt, cdb, block, sizeof block);
    OPENSSL_cleanse(block, sizeof block);
    return rc;
}

struct FPDiskVariant {
    uint32_t supportedInfo; // mask of getSupportedDevInfo
    uint64_t settleMs;      // wait after the controller connection
    bool kezu;              // handshake instead of the lock set-up; writeSN,
                            // updateCOS, toLoader; no shuffle
    bool safeDisk;          // the secure disk: external authentication (key
                            // index 1) instead of the controller connection;
                            // writeSN; APDU pass-through; no format, no shuffle
};

template <class Holder> class FPDiskDevAPI : public Holder
{
public:
    using Transport = std::remove_pointer_t<decltype(std::declval<Holder &>().transport())>;
    using Param = std::conditional_t<std::is_base_of_v<BaseAPIEx_SafeDisk, Transport>, ProtocalParam_SafeDisk,
                                     ProtocalParam_Mevu>;

    static constexpr uint8_t m_thirdPartyWrite[16] = {0x3B, 0x02, 0x05, 0, 0, 0,    0,    0,
                                                      0,    0,    0,    0, 0, 0x01, 0x4F, 0};
    static constexpr uint8_t m_thirdPartyRead[16] = {0x3C, 0x01, 0x05, 0, 0, 0,    0,    0,
                                                     0,    0,    0,    0, 0, 0x01, 0x4F, 0};
    // Largest ISO transfer: what the transport's buffers hold.
    static constexpr uint64_t kMaxIsoBytes = 102400;
    // Largest firmware record: the byte-stream block's limit.
    static constexpr uint64_t kMaxRecord = 504;

    using Progress = void (*)(void *argument, uint64_t percent);

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t flags,
                         _COSAPI_DevInfo *info) override;
    CosRet formatDevice(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *data,
                        uint64_t length) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                      uint64_t length) override;
    CosRet uninitdevice(void *handle, _cosDeviceContext *context) override;
    CosRet clearCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet updateCOS(void *handle, _cosDeviceContext *context, ...) override;
    CosRet toLoader(void *handle, _cosDeviceContext *context, ...) override;
    CosRet getChallenge(void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t *length) override;
    CosRet externalAuth(void *handle, _cosDeviceContext *context, ...) override;
    CosRet writeISO(void *handle, _cosDeviceContext *context, ...) override;
    CosRet readISO(void *handle, _cosDeviceContext *context, ...) override;
    CosRet writeSN(void *handle, _cosDeviceContext *context, ...) override;
    CosRet shuffle(void *handle, _cosDeviceContext *context) override;
    // The secure disk: type 3 (an APDU) alone, plain, the reply with its
    // status word; the others NOT_SUPPORTED.
    CosRet sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type, ...) override;

    // The typed members.
    CosRet connectThirdParty(void *handle, _cosDeviceContext *context);
    CosRet disconnectThirdParty(void *handle, _cosDeviceContext *context);
    CosRet handshake(void *handle, _cosDeviceContext *context);
    CosRet generateAuthData(uint64_t keyIndex, const uint8_t *challenge, uint64_t challengeLength,
                            uint8_t *out, uint64_t *outLength);
    CosRet innerExternalAuth(void *handle, _cosDeviceContext *context, uint64_t keyIndex, const uint8_t *data,
                             uint64_t length);
    CosRet externalAuth(void *handle, _cosDeviceContext *context, uint64_t keyIndex);
    CosRet diskToLoader(void *handle, _cosDeviceContext *context);
    CosRet writeISO(void *handle, _cosDeviceContext *context, uint64_t offset, const uint8_t *data,
                    uint64_t length);
    CosRet readISO(void *handle, _cosDeviceContext *context, uint64_t offset, uint8_t *out, uint64_t *length);
    CosRet writeSN(void *handle, _cosDeviceContext *context, const uint8_t *serial, uint64_t length);
    CosRet fpModuleToLoader(void *handle, _cosDeviceContext *context);
    CosRet updateFPModuleCOS(void *handle, _cosDeviceContext *context, const uint8_t *image, uint64_t length,
                             Progress progress, void *argument);

    bool controllerConnected() const { return m_controllerConnected != 0; }

protected:
    template <class... HolderArgs>
    FPDiskDevAPI(const FPDiskVariant &variant, CmdCryptParam *crypt, HolderArgs... args)
        : Holder(args...), m_loader(new (std::nothrow) BaseAPIEx_SimpleDisk()),
          m_marker(new (std::nothrow) uint8_t(0)), m_crypt(crypt), m_variant(variant)
    {
    }

private:
    CosRet checks() const;
    CosRet rawWrite(void *handle, _cosDeviceContext *context, CmdCryptParam *crypt, const uint8_t *cdb,
                    const uint8_t *block, uint64_t length);
    CosRet rawRead(void *handle, _cosDeviceContext *context, const uint8_t *cdb, uint64_t replyLength,
                   CmdSet_Merisk &reply);
    CosRet framed(void *handle, _cosDeviceContext *context, uint8_t command, const uint8_t *data,
                  uint64_t length, CmdSet_Merisk &reply);
    CosRet controllerBlock(void *handle, _cosDeviceContext *context, bool connect);

    std::unique_ptr<BaseAPIEx_SimpleDisk> m_loader; // not used by these operations
    std::unique_ptr<uint8_t> m_marker;              // the reply-parser marker
    uint8_t m_controllerConnected = 0;
    CmdCryptParam *m_crypt;
    FPDiskVariant m_variant;
};

extern template class FPDiskDevAPI<CipherFlagAPI<DevAPI, BaseAPIEx_MevuVQ>>;
extern template class FPDiskDevAPI<TransportAPI<DevAPI, BaseAPIEx_MevuVQ>>;
extern template class FPDiskDevAPI<TransportAPI<DevAPI, BaseAPIEx_SafeDisk>>;

// (BaseAPIEx_MevuVQ *, encrypt): the channel key when `encrypt`, else plain
// blocks (the 177 disk).
class DevAPI_FPDiskBase : public FPDiskDevAPI<CipherFlagAPI<DevAPI, BaseAPIEx_MevuVQ>>
{
public:
    DevAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool encrypt);
};
class DevAPI_FPDiskType1 : public DevAPI_FPDiskBase
{
public:
    using DevAPI_FPDiskBase::DevAPI_FPDiskBase;
};
class DevAPI_FPDiskType2 : public DevAPI_FPDiskBase
{
public:
    using DevAPI_FPDiskBase::DevAPI_FPDiskBase;
};
// Without the disk text (0x80000): its supported mask is 0x18018.
class DevAPI_FPDiskType3 : public DevAPI_FPDiskBase
{
public:
    using DevAPI_FPDiskBase::DevAPI_FPDiskBase;
    CosRet getSupportedDevInfo(uint32_t *mask) override;
};

// (BaseAPIEx_MevuVQ *): always under the transport's channel key.
class DevAPI_FPDiskKEZU : public FPDiskDevAPI<TransportAPI<DevAPI, BaseAPIEx_MevuVQ>>
{
public:
    explicit DevAPI_FPDiskKEZU(BaseAPIEx_MevuVQ *transport);
};

// (BaseAPIEx_SafeDisk *): the secure disks (COS types 19, 50, 175). The
// connection authenticates the host with key index 1 (the disk answers
// nothing, so a rejected cryptogram is not seen and no authenticated state
// is kept); serial number 0x8 only, ISO area, serial write, boot loader
// (clearCOS), raw APDUs (sendCommandEx type 3).
class DevAPI_SafeDisk : public FPDiskDevAPI<TransportAPI<DevAPI, BaseAPIEx_SafeDisk>>
{
public:
    explicit DevAPI_SafeDisk(BaseAPIEx_SafeDisk *transport);
};

/*
 * Drives the fingerprint disks through FPDiskDevAPI, one template over three holders whose
 * behaviour is chosen by an FPDiskVariant record (information mask, settle time, kezu and safeDisk
 * flags). Commands reach the device in two ways. rawWrite and rawRead carry a 16-byte CDB with
 * 512-byte blocks, while framed sends a composed CmdSet_Merisk and maps the reply's command and
 * status bytes. Device-held secrets come from COSKeySettings, and Cleanse guards wipe them on
 * every return. initdevice takes the lock or handshakes, then connects the controller and sets
 * m_controllerConnected, which uninitdevice checks before disconnecting; sleep and random bytes go
 * through a replaceable environment.
 */
#include "DevAPI_FPDisk.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <vector>

#include "DevAPI_Common.h"
#include "COSKeySettings.h"
#include "CmdProtocal_Disk.h"
#include "CmdProtocal_Wipe.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "CommUtil_Crypto.h"
#include "CommUtil_Helper.h"
#include "DiskReplies.h"
#include "RecvParser_Merisk.h"

namespace
{

// Sector size: ISO transfers are padded up to whole blocks of this size, and the controller,
// loader and serial writes each send one block.
constexpr uint64_t kBlock = 512;
constexpr uint64_t kCdb = 16;
// The challenge is 32 bytes, and the authentication data are 64: the random half followed by the
// encrypted half.
constexpr uint64_t kAuthHalf = 32;
constexpr uint64_t kAuthData = 64;
// The trailer word takes the last four bytes of a block (508 + 4 = 512).
constexpr uint64_t kTrailerAt = 508;
// A firmware record starts with 8 header bytes; bytes 6 and 7 hold its data length, high byte
// first.
constexpr uint64_t kRecordHeader = 8;
// The serial's length is written into one byte of the block, so 255 is the most it can hold.
constexpr uint64_t kSerialMax = 255;
constexpr uint64_t kModuleLoaderSettleMs = 256;

// Together these five bits make 0x98018 (0x8 + 0x10 + 0x8000 + 0x10000 + 0x80000), the mask of the
// base and kezu variants.
constexpr uint32_t kInfoSerial = 0x8;
constexpr uint32_t kInfoVersion = 0x10;
constexpr uint32_t kInfoVersionText = 0x8000;
constexpr uint32_t kInfoDiskId = 0x10000;
constexpr uint32_t kInfoDiskText = 0x80000;

constexpr uint8_t kCmdFormat = 0x55;
constexpr uint8_t kCmdModuleLoader = 0x7A;
constexpr uint8_t kCmdDiskId = 0x7E;
constexpr uint8_t kCmdVersionText = 0x7F;

constexpr uint8_t kCdbController[kCdb] = {0x3B, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0};
// Aggregate initialisation zero-fills the CDB bytes not listed.
constexpr uint8_t kCdbToLoader[kCdb] = {0x3B, 0x01};
constexpr uint8_t kCdbSerial[kCdb] = {0x3C, 0x03};
constexpr uint8_t kCdbVersion[kCdb] = {0x3C, 0x05, 0x01};
constexpr uint8_t kCdbChallenge[kCdb] = {0x3C, 0x06, 0x01};
constexpr uint8_t kCdbWriteSN[kCdb] = {0x3B, 0x04};

// The millisecond count is narrowed to int for CommUtil_Sleep.
void systemSleep(uint64_t ms)
{
    CommUtil_Sleep(static_cast<int>(ms));
}
// RAND_bytes returns 1 on success, which is the only value DiskAuth_GenerateAuthData accepts; the
// length is narrowed to int.
int systemRandom(uint8_t *out, uint64_t length)
{
    return RAND_bytes(out, static_cast<int>(length));
}
constexpr FPDiskEnvironment kSystem = {systemSleep, systemRandom};
// This pointer is never null, because FPDiskEnvironment_Set puts kSystem in place of NULL;
// environment() relies on that when it dereferences without a check.
std::atomic<const FPDiskEnvironment *> g_environment{&kSystem};

const FPDiskEnvironment &environment()
{
    return *g_environment.load();
}

// A device-held value from the settings; wiped by the caller.
template <size_t N> CosRet setting(COSKeyId id, uint8_t (&out)[N])
{
    uint64_t length = N;
    const CosRet rc = COSKeySettings_Get(id, out, &length);
    if (rc != CosRet::OK)
        return rc;
    return length == N ? CosRet::OK : CosRet::DATA_LEN_ERROR;
}

// Wipes its buffer when it leaves scope, so the early returns in the callers also clear keys and
// blocks.
struct Cleanse {
    void *p;
    size_t n;
    ~Cleanse() { OPENSSL_cleanse(p, n); }
};


// ISO CDB: opcode, 00 / 02 00, first sector and count as little-endian words.
void isoCdb(uint8_t (&cdb)[kCdb], uint8_t opcode, uint8_t second, uint64_t sector, uint64_t count)
{
    std::memset(cdb, 0, sizeof cdb);
    cdb[0] = opcode;
    cdb[1] = second;
    cdb[2] = 0x00;
    CommUtil_PutLe32(cdb + 3, static_cast<uint32_t>(sector));
    CommUtil_PutLe32(cdb + 7, static_cast<uint32_t>(count));
}

// Rounds up to a whole block: 700 becomes 1024, 512 stays 512 and 0 stays 0. Callers first bound
// the length by kMaxIsoBytes.
uint64_t roundedToBlock(uint64_t length)
{
    return (length + kBlock - 1) / kBlock * kBlock;
}

} // namespace

void FPDiskEnvironment_Set(const FPDiskEnvironment *env)
{
    g_environment.store(env != nullptr ? env : &kSystem);
}

void FPDiskEnvironment_Sleep(uint64_t ms)
{
    environment().sleep(ms);
}

// Checks run in this order: arguments (the challenge must be 32 bytes), then room for 64 bytes,
// then a key index of 0 or 1. The result is r (32 random bytes) followed by AES-256-ECB of
// (challenge XOR r) under the chosen settings key, and *outLength becomes 64; on any failure
// *outLength is left unchanged.
CosRet DiskAuth_GenerateAuthData(uint64_t keyIndex, const uint8_t *challenge, uint64_t challengeLength,
                                 uint8_t *out, uint64_t *outLength)
{
    if (challengeLength != kAuthHalf || challenge == nullptr || out == nullptr || outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    if (*outLength < kAuthData)
        return CosRet::BUFFER_TOO_SMALL;
    if (keyIndex > 1)
        return CosRet::ARGUMENTBAD;
    // y has 16 spare bytes in case the cipher call writes a padding block, but only an exact
    // 32-byte result is accepted.
    uint8_t r[kAuthHalf], x[kAuthHalf], y[kAuthHalf + 16], key[32];
    Cleanse wipeR{r, sizeof r}, wipeX{x, sizeof x}, wipeY{y, sizeof y}, wipeKey{key, sizeof key};
    if (environment().random(r, sizeof r) != 1)
        return CosRet::CRYPTO_FAIL;
    for (uint64_t i = 0; i < kAuthHalf; ++i)
        x[i] = static_cast<uint8_t>(challenge[i] ^ r[i]);
    CosRet rc = setting(keyIndex == 0 ? COSKeyId::DiskAuthKey0 : COSKeyId::DiskAuthKey1, key);
    if (rc != CosRet::OK)
        return rc;
    uint64_t yLength = sizeof y;
    const uint32_t u = CommUtil_aes256_ecb(key, x, sizeof x, y, &yLength, 0, 1);
    if (u != 0)
        return static_cast<CosRet>(COSCommon_CommUtilRetConvert(u));
    if (yLength != kAuthHalf)
        return CosRet::CRYPTO_FAIL;
    std::memcpy(out, r, kAuthHalf);
    std::memcpy(out + kAuthHalf, y, kAuthHalf);
    *outLength = kAuthHalf + yLength;
    return CosRet::OK;
}

// Most operations call this first and return its result before sending anything if it is not OK.
template <class Holder> CosRet FPDiskDevAPI<Holder>::checks() const
{
    return linkReady(this->m_transport, m_marker);
}

template <class Holder>
CosRet FPDiskDevAPI<Holder>::rawWrite(void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
                                      const uint8_t *cdb, const uint8_t *block, uint64_t length)
{
    return DiskRaw_Write<Transport, Param>(this->m_transport, handle, context, crypt, cdb,
                                                               block, length);
}

template <class Holder>
CosRet FPDiskDevAPI<Holder>::rawRead(void *handle, _cosDeviceContext *context, const uint8_t *cdb,
                                     uint64_t replyLength, CmdSet_Merisk &reply)
{
    return DiskRaw_Read<Transport, Param>(this->m_transport, handle, context, cdb,
                                                              replyLength, reply);
}

// If composing the request or readying the reply fails, nothing is sent. The exchange uses the
// object's m_crypt, which may be NULL, and a fresh protocol record each time.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::framed(void *handle, _cosDeviceContext *context, uint8_t command,
                                    const uint8_t *data, uint64_t length, CmdSet_Merisk &reply)
{
    CmdSet_Merisk request;
    CosRet rc = request.compose(command, data, length);
    if (rc == CosRet::OK)
        rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    Param param;
    rc = this->m_transport->sendCommand(handle, context, m_crypt, nullptr, &param, &request, &reply);
    if (rc != CosRet::OK)
        return rc;
    return static_cast<CosRet>(RecvParser_Merisk::receiveData2COSRet(reply.m_cmd, reply.m_status));
}

template <class Holder> CosRet FPDiskDevAPI<Holder>::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, m_variant.supportedInfo);
}

// The virtual getSupportedDevInfo call lets DevAPI_FPDiskType3's narrower mask apply. Each
// requested group costs its own exchange, and both the version and the disk text come from one
// version read. The first failure returns at once, leaving the fields already filled.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t flags,
                                           _COSAPI_DevInfo *info)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    uint32_t supported = 0;
    rc = this->getSupportedDevInfo(&supported);
    if (rc != CosRet::OK)
        return rc;
    if ((flags & ~supported) != 0)
        return CosRet::NOT_SUPPORTED;
    if (flags & kInfoSerial) {
        CmdSet_Merisk reply;
        rc = rawRead(handle, context, kCdbSerial, 0, reply);
        if (rc != CosRet::OK)
            return rc;
        rc = DiskReply_Serial(reply.m_inData, reply.m_inDataLen, info->pbSerialNumber);
        if (rc != CosRet::OK)
            return rc;
    }
    if (flags & (kInfoVersion | kInfoDiskText)) {
        CmdSet_Merisk reply;
        rc = rawRead(handle, context, kCdbVersion, 0, reply);
        if (rc == CosRet::OK && (flags & kInfoVersion))
            rc = DiskReply_Version(reply.m_inData, reply.m_inDataLen, &info->version);
        if (rc == CosRet::OK && (flags & kInfoDiskText))
            rc = DiskReply_DiskText(reply.m_inData, reply.m_inDataLen, info->descriptor);
        if (rc != CosRet::OK)
            return rc;
    }
    if (flags & kInfoVersionText) {
        CmdSet_Merisk reply;
        rc = framed(handle, context, kCmdVersionText, nullptr, 0, reply);
        if (rc == CosRet::OK)
            rc = DiskReply_VersionText(reply.m_inData, reply.m_inDataLen, info->firmwareVersion);
        if (rc != CosRet::OK)
            return rc;
    }
    if (flags & kInfoDiskId) {
        CmdSet_Merisk reply;
        rc = framed(handle, context, kCmdDiskId, nullptr, 0, reply);
        if (rc == CosRet::OK)
            rc = DiskReply_DiskId(reply.m_inData, reply.m_inDataLen, info->extension);
        if (rc != CosRet::OK)
            return rc;
    }
    return CosRet::OK;
}

// Refused on the safe disk before the link is even checked; the mode and data parameters are
// ignored.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::formatDevice(void *handle, _cosDeviceContext *context, uint8_t, const uint8_t *,
                                          uint64_t)
{
    if (m_variant.safeDisk)
        return CosRet::NOT_SUPPORTED;
    const CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_Merisk reply;
    return framed(handle, context, kCmdFormat, nullptr, 0, reply);
}

// Only the base variant treats shuffling as a format; kezu and safe-disk objects defer to DevAPI.
template <class Holder> CosRet FPDiskDevAPI<Holder>::shuffle(void *handle, _cosDeviceContext *context)
{
    if (m_variant.kezu || m_variant.safeDisk)
        return DevAPI::shuffle(handle, context);
    return formatDevice(handle, context, 0, nullptr, 0);
}

// One zeroed block whose first two bytes are AA 55 to connect and 55 AA to disconnect. The
// connection flag changes only when the write succeeds.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::controllerBlock(void *handle, _cosDeviceContext *context, bool connect)
{
    uint8_t block[kBlock] = {};
    block[0] = connect ? 0xAA : 0x55;
    block[1] = connect ? 0x55 : 0xAA;
    const CosRet rc = rawWrite(handle, context, m_crypt, kCdbController, block, sizeof block);
    if (rc == CosRet::OK)
        m_controllerConnected = connect ? 1 : 0;
    return rc;
}

template <class Holder>
CosRet FPDiskDevAPI<Holder>::connectThirdParty(void *handle, _cosDeviceContext *context)
{
    const CosRet rc = checks();
    return rc != CosRet::OK ? rc : controllerBlock(handle, context, true);
}

template <class Holder>
CosRet FPDiskDevAPI<Holder>::disconnectThirdParty(void *handle, _cosDeviceContext *context)
{
    const CosRet rc = checks();
    return rc != CosRet::OK ? rc : controllerBlock(handle, context, false);
}

template <class Holder> CosRet FPDiskDevAPI<Holder>::handshake(void *, _cosDeviceContext *)
{
    return checks();
}

// Three paths. The safe disk locks, then authenticates externally with key 1, and never connects
// the controller. Kezu handshakes (which only runs checks) in place of locking, while the base
// variant locks. Both then connect the controller and sleep for the variant's settle time: 512 ms
// for kezu, 1100 ms for base.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                        uint64_t length)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_variant.safeDisk) {
        const CosRet rc = this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), length);
        return rc != CosRet::OK ? rc : externalAuth(handle, context, uint64_t{1});
    }
    CosRet rc = m_variant.kezu
                    ? handshake(handle, context)
                    : this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), length);
    if (rc != CosRet::OK)
        return rc;
    rc = connectThirdParty(handle, context);
    if (rc != CosRet::OK)
        return rc;
    m_controllerConnected = 1;
    environment().sleep(m_variant.settleMs);
    return CosRet::OK;
}

// The disconnect's result is ignored and the flag is cleared anyway, so DevAPI::uninitdevice
// always runs.
template <class Holder> CosRet FPDiskDevAPI<Holder>::uninitdevice(void *handle, _cosDeviceContext *context)
{
    if (m_controllerConnected != 0) {
        (void)disconnectThirdParty(handle, context);
        m_controllerConnected = 0;
    }
    return DevAPI::uninitdevice(handle, context);
}

// The 7-byte mode word from the settings goes at the start of an otherwise zero block; both
// buffers are wiped on return.
template <class Holder> CosRet FPDiskDevAPI<Holder>::diskToLoader(void *handle, _cosDeviceContext *context)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    uint8_t mode[7];
    uint8_t block[kBlock] = {};
    Cleanse wipeMode{mode, sizeof mode}, wipeBlock{block, sizeof block};
    rc = setting(COSKeyId::DiskLoaderModeWord, mode);
    if (rc != CosRet::OK)
        return rc;
    std::memcpy(block, mode, sizeof mode);
    return rawWrite(handle, context, m_crypt, kCdbToLoader, block, sizeof block);
}

// The variadic arguments are not read.
template <class Holder> CosRet FPDiskDevAPI<Holder>::clearCOS(void *handle, _cosDeviceContext *context, ...)
{
    return diskToLoader(handle, context);
}

// The reply is parsed with *length passed as the room in out.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::getChallenge(void *handle, _cosDeviceContext *context, uint8_t *out,
                                          uint64_t *length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (out == nullptr || length == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    rc = rawRead(handle, context, kCdbChallenge, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return DiskReply_Challenge(reply.m_inData, reply.m_inDataLen, out, *length);
}

template <class Holder>
CosRet FPDiskDevAPI<Holder>::generateAuthData(uint64_t keyIndex, const uint8_t *challenge,
                                              uint64_t challengeLength, uint8_t *out, uint64_t *outLength)
{
    return DiskAuth_GenerateAuthData(keyIndex, challenge, challengeLength, out, outLength);
}

template <class Holder>
CosRet FPDiskDevAPI<Holder>::innerExternalAuth(void *handle, _cosDeviceContext *context, uint64_t keyIndex,
                                               const uint8_t *data, uint64_t length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    return DiskAuth_Write<Transport, Param>(this->m_transport, handle, context, m_crypt,
                                                                keyIndex, data, length);
}

// Runs challenge, then authentication data, then write. generateAuthData always receives all 32
// challenge bytes, the only length it accepts, and both buffers are wiped on every return.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::externalAuth(void *handle, _cosDeviceContext *context, uint64_t keyIndex)
{
    uint8_t challenge[kAuthHalf] = {};
    uint8_t data[kAuthData] = {};
    Cleanse wipeChallenge{challenge, sizeof challenge}, wipeData{data, sizeof data};
    uint64_t length = sizeof challenge;
    CosRet rc = this->getChallenge(handle, context, challenge, &length);
    if (rc != CosRet::OK)
        return rc;
    uint64_t dataLength = sizeof data;
    rc = generateAuthData(keyIndex, challenge, sizeof challenge, data, &dataLength);
    if (rc != CosRet::OK)
        return rc;
    return innerExternalAuth(handle, context, keyIndex, data, dataLength);
}

// The key index is read as an int and keeps only its low byte, so 257 becomes key 1.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::externalAuth(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const int keyIndex = va_arg(args, int);
    va_end(args);
    return externalAuth(handle, context, static_cast<uint64_t>(static_cast<uint8_t>(keyIndex)));
}

// The offset must be a multiple of 512 and the length non-zero. The data are copied into a
// zero-padded buffer of whole blocks, so 700 bytes at offset 512 go out as two sectors starting at
// sector 1.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::writeISO(void *handle, _cosDeviceContext *context, uint64_t offset,
                                      const uint8_t *data, uint64_t length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (data == nullptr || length == 0 || offset % kBlock != 0)
        return CosRet::ARGUMENTBAD;
    if (length > kMaxIsoBytes)
        return CosRet::BUFFER_TOO_SMALL;
    const uint64_t rounded = roundedToBlock(length);
    return cmdprotocal::guarded([&] {
        std::vector<uint8_t> block(rounded, 0);
        std::memcpy(block.data(), data, length);
        uint8_t cdb[kCdb];
        isoCdb(cdb, 0x3B, 0x05, offset / kBlock, rounded / kBlock);
        // The ISO area is plain whatever the object's channel parameters.
        return rawWrite(handle, context, nullptr, cdb, block.data(), block.size());
    });
}

// va_arg reads three values in order: offset, data and length. The offset and length must be
// passed as 64-bit values.
template <class Holder> CosRet FPDiskDevAPI<Holder>::writeISO(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const uint64_t offset = va_arg(args, uint64_t);
    const uint8_t *data = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    va_end(args);
    return writeISO(handle, context, offset, data, length);
}

// The offset is not checked for alignment: offset / 512 truncates, so offset 1000 reads from
// sector 1. The second size test catches lengths just under kMaxIsoBytes that would round past it.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::readISO(void *handle, _cosDeviceContext *context, uint64_t offset, uint8_t *out,
                                     uint64_t *length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr || *length == 0)
        return CosRet::ARGUMENTBAD;
    if (*length > kMaxIsoBytes || roundedToBlock(*length) > kMaxIsoBytes)
        return CosRet::BUFFER_TOO_SMALL;
    const uint64_t rounded = roundedToBlock(*length);
    uint8_t cdb[kCdb];
    isoCdb(cdb, 0x3C, 0x02, offset / kBlock, rounded / kBlock);
    CmdSet_Merisk reply;
    rc = rawRead(handle, context, cdb, rounded, reply);
    if (rc != CosRet::OK)
        return rc;
    // Only what arrived is handed over.
    const uint64_t got = reply.m_inDataLen < *length ? reply.m_inDataLen : *length;
    // With out NULL nothing is copied, but *length still reports how much arrived, up to the
    // amount asked.
    if (out != nullptr && got != 0)
        std::memcpy(out, reply.m_inData, got);
    *length = got;
    return CosRet::OK;
}

template <class Holder> CosRet FPDiskDevAPI<Holder>::readISO(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const uint64_t offset = va_arg(args, uint64_t);
    uint8_t *out = va_arg(args, uint8_t *);
    uint64_t *length = va_arg(args, uint64_t *);
    va_end(args);
    return readISO(handle, context, offset, out, length);
}

// Block layout: byte 0 holds the length and the serial starts at byte 1, ending by byte 256 at
// most, well before the trailer word at 508. It is sent without a cipher, and a zero length is
// accepted as long as serial is non-null.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::writeSN(void *handle, _cosDeviceContext *context, const uint8_t *serial,
                                     uint64_t length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (serial == nullptr)
        return CosRet::ARGUMENTBAD;
    // Its length travels in one byte.
    if (length > kSerialMax)
        return CosRet::DATA_LEN_ERROR;
    uint8_t block[kBlock] = {};
    block[0] = static_cast<uint8_t>(length);
    if (length != 0)
        std::memcpy(block + 1, serial, length);
    CommUtil_PutLe32(block + kTrailerAt, CmdProtocal_DiskTrailer());
    return rawWrite(handle, context, nullptr, kCdbWriteSN, block, sizeof block);
}

// Only the kezu and safe-disk variants take a serial here; va_arg then reads the serial pointer
// and a 64-bit length.
template <class Holder> CosRet FPDiskDevAPI<Holder>::writeSN(void *handle, _cosDeviceContext *context, ...)
{
    if (!m_variant.kezu && !m_variant.safeDisk)
        return DevAPI::writeSN(handle, context);
    va_list args;
    va_start(args, context);
    const uint8_t *serial = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    va_end(args);
    return writeSN(handle, context, serial, length);
}

// The 128-byte block from the settings is the data of framed command 0x7A. After success the code
// waits 256 ms before returning, and the block is wiped either way.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::fpModuleToLoader(void *handle, _cosDeviceContext *context)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    uint8_t block[128];
    Cleanse wipe{block, sizeof block};
    rc = setting(COSKeyId::FPModuleLoaderBlock, block);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_Merisk reply;
    rc = framed(handle, context, kCmdModuleLoader, block, sizeof block, reply);
    if (rc != CosRet::OK)
        return rc;
    environment().sleep(kModuleLoaderSettleMs);
    return CosRet::OK;
}

// Kezu only. The first two 64-bit variadic values are skipped, and the third, an int selector,
// must be 1.
template <class Holder> CosRet FPDiskDevAPI<Holder>::toLoader(void *handle, _cosDeviceContext *context, ...)
{
    if (!m_variant.kezu)
        return DevAPI::toLoader(handle, context);
    va_list args;
    va_start(args, context);
    (void)va_arg(args, uint64_t);
    (void)va_arg(args, uint64_t);
    const int selector = va_arg(args, int);
    va_end(args);
    if (selector != 1)
        return CosRet::ARGUMENTBAD;
    return fpModuleToLoader(handle, context);
}

// Works in two passes. The first walks every header without sending; a header with bytes 6 and 7
// set to 01 02 makes a record of 8 + 258 = 266 bytes, and a record running past the image is
// ARGUMENTBAD. A NULL transport or image, or a zero length, is BASEAPI_INVALID.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::updateFPModuleCOS(void *handle, _cosDeviceContext *context, const uint8_t *image,
                                               uint64_t length, Progress progress, void *argument)
{
    if (this->m_transport == nullptr || image == nullptr || length == 0)
        return CosRet::BASEAPI_INVALID;
    // Every record is checked before the first is sent, so a bad image sends
    // nothing.
    for (uint64_t p = 0; p < length;) {
        if (length - p < kRecordHeader)
            return CosRet::ARGUMENTBAD;
        const uint64_t record = kRecordHeader + (uint64_t{image[p + 6]} << 8 | image[p + 7]);
        if (record > length - p)
            return CosRet::ARGUMENTBAD;
        if (record > kMaxRecord)
            return CosRet::DATA_LEN_ERROR;
        p += record;
    }
    for (uint64_t p = 0; p < length;) {
        // Progress is the rounded-down share of the image sent before each record: with a
        // 1000-byte image, records at offsets 0 and 266 report 0 and 26.
        if (progress != nullptr) {
            const double percent = static_cast<double>(p) * 100.0 / static_cast<double>(length);
            progress(argument, static_cast<uint64_t>(percent > 100.0 ? 100.0 : percent));
        }
        const uint64_t record = kRecordHeader + (uint64_t{image[p + 6]} << 8 | image[p + 7]);
        CmdSet_BinStream request;
        CmdSet_BinStream reply;
        CosRet rc = request.compose(image + p, record);
        if (rc == CosRet::OK)
            rc = reply.resetInData();
        if (rc != CosRet::OK)
            return rc;
        Param param;
        // Records go out with the transport's own cipher record, not m_crypt.
        rc = this->m_transport->sendCommand(handle, context, &this->m_transport->m_cryptParam, nullptr,
                                            &param, &request, &reply);
        if (rc != CosRet::OK)
            return rc;
        // The status comes from reply bytes 3 and 5, so a reply shorter than 6 bytes is refused.
        if (reply.m_inData == nullptr || reply.m_inDataLen < 6)
            return CosRet::RECEIVE_DATA_INVALID;
        rc = static_cast<CosRet>(RecvParser_Merisk::receiveData2COSRet(reply.m_inData[3], reply.m_inData[5]));
        if (rc != CosRet::OK)
            return rc;
        p += record;
    }
    if (progress != nullptr)
        progress(argument, 100);
    return CosRet::OK;
}

// Kezu only. The variadic order is image, 64-bit length, progress, argument, then an int selector
// that must be 1.
template <class Holder> CosRet FPDiskDevAPI<Holder>::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    if (!m_variant.kezu)
        return DevAPI::updateCOS(handle, context);
    va_list args;
    va_start(args, context);
    const uint8_t *image = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    Progress progress = va_arg(args, Progress);
    void *argument = va_arg(args, void *);
    const int selector = va_arg(args, int);
    va_end(args);
    if (selector != 1)
        return CosRet::ARGUMENTBAD;
    return updateFPModuleCOS(handle, context, image, length, progress, argument);
}

// Safe disk only. A NULL transport, input or outLength is BASEAPI_INVALID even before the type
// check, and only COSAPI_CMDSET_APDU is accepted.
template <class Holder>
CosRet FPDiskDevAPI<Holder>::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                           ...)
{
    if (!m_variant.safeDisk)
        return DevAPI::sendCommandEx(handle, context, type);
    va_list args;
    va_start(args, type);
    const uint8_t *in = va_arg(args, const uint8_t *);
    const uint64_t inLength = va_arg(args, uint64_t);
    uint8_t *out = va_arg(args, uint8_t *);
    uint64_t *outLength = va_arg(args, uint64_t *);
    va_end(args);
    if (this->m_transport == nullptr || in == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (type != COSAPI_CMDSET_APDU)
        return CosRet::NOT_SUPPORTED;
    CmdSet_UKeyBin request, reply;
    CosRet rc = request.compose(in, inLength);
    if (rc == CosRet::OK)
        rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    Param param;
    // Plain; the status word stays in the reply for the caller.
    rc = this->m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
    if (rc != CosRet::OK)
        return rc;
    // The status word is not mapped, so a device error still returns OK along with its reply. A
    // NULL out reports the length, and too little room is BUFFER_TOO_SMALL.
    return DevAPI_HandBack(reply, out, outLength);
}

// The template is defined here and instantiated only for these three holders.
template class FPDiskDevAPI<CipherFlagAPI<DevAPI, BaseAPIEx_MevuVQ>>;
template class FPDiskDevAPI<TransportAPI<DevAPI, BaseAPIEx_MevuVQ>>;
template class FPDiskDevAPI<TransportAPI<DevAPI, BaseAPIEx_SafeDisk>>;

namespace
{
constexpr FPDiskVariant kBaseVariant = {0x98018, 1100, false, false};
constexpr FPDiskVariant kKezuVariant = {0x98018, 512, true, false};
// The safe disk's mask 0x8 is the serial bit alone, so getDeviceInfo refuses every other
// information bit for it.
constexpr FPDiskVariant kSafeVariant = {0x8, 0, false, true};
// This is the base mask without kInfoDiskText (0x98018 − 0x80000).
constexpr uint32_t kType3Info = 0x18018;
} // namespace

// m_crypt points at the transport's cipher record only when encryption is asked for and a
// transport exists; otherwise it is NULL.
DevAPI_FPDiskBase::DevAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool encrypt)
    : FPDiskDevAPI(kBaseVariant, encrypt && transport != nullptr ? &transport->m_cryptParam : nullptr,
                   transport, encrypt)
{
}

CosRet DevAPI_FPDiskType3::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kType3Info);
}

// Kezu always uses the transport's cipher record when there is a transport.
DevAPI_FPDiskKEZU::DevAPI_FPDiskKEZU(BaseAPIEx_MevuVQ *transport)
    : FPDiskDevAPI(kKezuVariant, transport != nullptr ? &transport->m_cryptParam : nullptr, transport)
{
}

// The safe disk likewise takes its transport's cipher record when there is a transport; writeISO,
// writeSN and sendCommandEx still pass none.
DevAPI_SafeDisk::DevAPI_SafeDisk(BaseAPIEx_SafeDisk *transport)
    : FPDiskDevAPI(kSafeVariant, transport != nullptr ? &transport->m_cryptParam : nullptr, transport)
{
}

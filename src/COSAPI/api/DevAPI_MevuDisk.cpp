/*
 * Drives a disk-form device over the BaseAPIEx_Mevu transport: connecting and disconnecting it,
 * reading its random, version, serial number and disk information, and formatting it. initdevice
 * sets up the transport's communication mutex, reads 32 random bytes and reverses them into a key,
 * and sends a 512-byte block encrypted under that key. It then writes the controller-connect block
 * and records success in m_controllerConnected, which uninitdevice reads to decide whether to send
 * the matching disconnect. One-byte framed commands go through framed; disk-level reads and writes
 * use 16-byte CDBs through DiskRaw_Read and DiskRaw_Write. Most public operations start with
 * checks, which passes the transport and m_marker to linkReady.
 */
#include "DevAPI_MevuDisk.h"

#include <cstring>
#include <openssl/crypto.h>

#include "DevAPI_Common.h"
#include "COSKeySettings.h"
#include "CommUtil_Helper.h"
#include "DevAPI_FPDisk.h"
#include "RecvParser_Merisk.h"

namespace
{

constexpr uint64_t kBlock = 512;
constexpr uint64_t kCdb = 16;
constexpr uint64_t kRandom = 32;
constexpr uint64_t kAuthKey = 32;
// Layout of the authentication block: an 18-byte tag from settings at offset 0, a length byte at
// 32, and a 10-byte text from settings at 33.
constexpr uint64_t kTagLength = 18;
constexpr uint64_t kTextLength = 10;
constexpr uint64_t kTextAt = 33;
constexpr uint64_t kSerialField = 32;
constexpr uint32_t kInfoSerial = 0x8;
constexpr uint32_t kInfoVersion = 0x10;
constexpr uint8_t kCmdFormat = 0x55;
constexpr uint8_t kCmdSerial = 0x7E;
constexpr uint8_t kCmdVersionText = 0x7F;
constexpr _CmdCryptAlgID kAuthAlgorithm = 2;
constexpr _CmdCryptMode kAuthMode = 1;

constexpr uint8_t kCdbRandom[kCdb] = {0x3C, 0x06, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0};
constexpr uint8_t kCdbDevAuth[kCdb] = {0x3B, 0x07, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0};
constexpr uint8_t kCdbDiskInfo[kCdb] = {0x3C, 0x05, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x4F, 0};
constexpr uint8_t kCdbController[kCdb] = {0x3B, 0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0};

// Wipes n bytes at p when it leaves scope, so every return path of the declaring function clears
// the buffer, early error returns included.
struct Cleanse {
    void *p;
    size_t n;
    ~Cleanse() { OPENSSL_cleanse(p, n); }
};

// Demands the exact length: got starts at the requested size, and any other reported size gives
// DATA_LEN_ERROR. For example, a 16-byte value where 18 are asked fails.
CosRet setting(COSKeyId id, uint8_t *out, uint64_t length)
{
    uint64_t got = length;
    const CosRet rc = COSKeySettings_Get(id, out, &got);
    if (rc != CosRet::OK)
        return rc;
    return got == length ? CosRet::OK : CosRet::DATA_LEN_ERROR;
}

} // namespace

// m_marker is allocated with nothrow, so it can be null; checks hands it to linkReady together
// with the transport.
DevAPI_MevuDisk::DevAPI_MevuDisk(BaseAPIEx_Mevu *transport)
    : TransportAPI(transport), m_marker(new (std::nothrow) uint8_t(0))
{
}

CosRet DevAPI_MevuDisk::checks() const
{
    return linkReady(m_transport, m_marker);
}

// Composes a command with no data, sends it under the transport's m_cryptParam, and maps the
// reply's command and status to a CosRet. A transport failure is returned before the status is
// read.
CosRet DevAPI_MevuDisk::framed(void *handle, _cosDeviceContext *context, uint8_t command,
                               CmdSet_Merisk &reply)
{
    CmdSet_Merisk request;
    CosRet rc = request.compose(command, nullptr, 0);
    if (rc == CosRet::OK)
        rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_Mevu param;
    rc = m_transport->sendCommand(handle, context, &m_transport->m_cryptParam, nullptr, &param, &request,
                                  &reply);
    if (rc != CosRet::OK)
        return rc;
    return static_cast<CosRet>(RecvParser_Merisk::receiveData2COSRet(reply.m_cmd, reply.m_status));
}

CosRet DevAPI_MevuDisk::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kInfoSerial | kInfoVersion);
}

CosRet DevAPI_MevuDisk::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t flags,
                                      _COSAPI_DevInfo *info)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    uint32_t supported = 0;
    rc = getSupportedDevInfo(&supported);
    if (rc != CosRet::OK)
        return rc;
    // Any bit outside 0x8 | 0x10 refuses the whole call before anything is sent. For example,
    // flags 0x18 pass, but 0x19 does not.
    if ((flags & ~supported) != 0)
        return CosRet::NOT_SUPPORTED;
    if (flags & kInfoVersion) {
        CmdSet_Merisk reply;
        rc = framed(handle, context, kCmdVersionText, reply);
        uint8_t version[4];
        if (rc == CosRet::OK)
            rc = DiskReply_MevuVersion(reply.m_inData, reply.m_inDataLen, version);
        if (rc != CosRet::OK)
            return rc;
        std::memcpy(&info->version, version, sizeof version);
    }
    if (flags & kInfoSerial) {
        CmdSet_Merisk reply;
        rc = framed(handle, context, kCmdSerial, reply);
        if (rc != CosRet::OK)
            return rc;
        // A longer reply fails here, after the version has already been written when 0x10 was also
        // asked. Shorter serials are zero-padded to 32 bytes, and an empty reply leaves all 32
        // zero.
        if (reply.m_inDataLen > kSerialField)
            return CosRet::BUFFER_TOO_SMALL;
        std::memset(info->pbSerialNumber, 0, kSerialField);
        if (reply.m_inDataLen != 0)
            std::memcpy(info->pbSerialNumber, reply.m_inData, reply.m_inDataLen);
    }
    return CosRet::OK;
}

// The kind, data and length arguments are ignored; every format is the bare command 0x55.
CosRet DevAPI_MevuDisk::formatDevice(void *handle, _cosDeviceContext *context, uint8_t, const uint8_t *,
                                     uint64_t)
{
    const CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_Merisk reply;
    return framed(handle, context, kCmdFormat, reply);
}

// Any devAuth failure is reported as DEV_AUTH_FAIL, and its own code is dropped.
// m_controllerConnected is set only after the connect block was written.
CosRet DevAPI_MevuDisk::initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                   uint64_t length)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CosRet rc = m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), length);
    if (rc != CosRet::OK)
        return rc;
    uint8_t key[kRandom];
    Cleanse wipeKey{key, sizeof key};
    uint64_t keyLength = sizeof key;
    rc = genRandom(handle, context, key, &keyLength);
    if (rc != CosRet::OK)
        return rc;
    // keyLength is 32 here, because genRandom succeeds only after copying exactly 32 bytes.
    CommUtil_ReverseData(key, keyLength);
    if (devAuth(handle, context, key, keyLength) != CosRet::OK)
        return CosRet::DEV_AUTH_FAIL;
    rc = connectThirdParty(handle, context);
    if (rc == CosRet::OK)
        m_controllerConnected = 1;
    return rc;
}

CosRet DevAPI_MevuDisk::uninitdevice(void *handle, _cosDeviceContext *context)
{
    // The disconnect's result is ignored, so the flag is cleared and the base uninit runs either
    // way.
    if (m_controllerConnected != 0) {
        (void)disconnectThirdParty(handle, context);
        m_controllerConnected = 0;
    }
    return DevAPI::uninitdevice(handle, context);
}

CosRet DevAPI_MevuDisk::genRandom(void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t *length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    // This read passes no crypt record, while getDiskInfo passes the transport's m_cryptParam.
    rc = DiskRaw_Read<BaseAPIEx_Mevu, ProtocalParam_Mevu>(m_transport, handle, context, kCdbRandom, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    uint8_t random[kRandom];
    Cleanse wipe{random, sizeof random};
    rc = DiskReply_MevuRandom(reply.m_inData, reply.m_inDataLen, random);
    if (rc != CosRet::OK)
        return rc;
    // Size query: only *length is set to 32, though the device read has already been made.
    if (out == nullptr) {
        *length = kRandom;
        return CosRet::OK;
    }
    if (*length < kRandom)
        return CosRet::BUFFER_TOO_SMALL;
    std::memcpy(out, random, kRandom);
    *length = kRandom;
    return CosRet::OK;
}

CosRet DevAPI_MevuDisk::devAuth(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                uint64_t keyLength)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (key == nullptr || keyLength != kAuthKey)
        return CosRet::ARGUMENTBAD;
    // Zero-initialised, so the bytes from 18 to 31 and everything after the text at 43 stay zero.
    uint8_t block[kBlock] = {};
    Cleanse wipeBlock{block, sizeof block};
    rc = setting(COSKeyId::MevuAuthTag, block, kTagLength);
    if (rc != CosRet::OK)
        return rc;
    // 11 is the 10-byte text length plus one.
    block[32] = static_cast<uint8_t>(kTextLength + 1);
    rc = setting(COSKeyId::MevuAuthText, block + kTextAt, kTextLength);
    if (rc != CosRet::OK)
        return rc;
    // Its own record; the destructor wipes the key buffer before freeing it.
    CmdCryptParam crypt;
    // The record is local, so the key never replaces the transport's own m_cryptParam; no IV is
    // given.
    rc = crypt.allocBuffers();
    if (rc == CosRet::OK)
        rc = crypt.setSymmKey(kAuthAlgorithm, kAuthMode, key, keyLength, nullptr, 0);
    if (rc != CosRet::OK)
        return rc;
    return DiskRaw_Write<BaseAPIEx_Mevu, ProtocalParam_Mevu>(m_transport, handle, context, &crypt,
                                                             kCdbDevAuth, block, sizeof block);
}

CosRet DevAPI_MevuDisk::controllerBlock(void *handle, _cosDeviceContext *context, bool connect)
{
    const CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    // Connect writes AA 55 into the first two bytes and disconnect writes 55 AA; the other 510
    // bytes stay zero.
    uint8_t block[kBlock] = {};
    block[0] = connect ? 0xAA : 0x55;
    block[1] = connect ? 0x55 : 0xAA;
    return DiskRaw_Write<BaseAPIEx_Mevu, ProtocalParam_Mevu>(
        m_transport, handle, context, &m_transport->m_cryptParam, kCdbController, block, sizeof block);
}

CosRet DevAPI_MevuDisk::connectThirdParty(void *handle, _cosDeviceContext *context)
{
    return controllerBlock(handle, context, true);
}

CosRet DevAPI_MevuDisk::disconnectThirdParty(void *handle, _cosDeviceContext *context)
{
    return controllerBlock(handle, context, false);
}

CosRet DevAPI_MevuDisk::getDiskInfo(void *handle, _cosDeviceContext *context, _Mevu_DiskInfo *info)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    // The reply bytes are left to DiskReply_MevuDiskInfo to check and parse into info.
    rc = DiskRaw_Read<BaseAPIEx_Mevu, ProtocalParam_Mevu>(m_transport, handle, context,
                                                          &m_transport->m_cryptParam, kCdbDiskInfo, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return DiskReply_MevuDiskInfo(reply.m_inData, reply.m_inDataLen, info);
}

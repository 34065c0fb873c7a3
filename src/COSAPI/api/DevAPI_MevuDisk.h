// Device object of the Mevu disk (COS types 13 to 15), over BaseAPIEx_Mevu.
//
// initdevice: the disk's random (CDB 3C 06 01 .. 01 .. 4F, bytes 2..33,
// plain), reversed, becomes the key of devAuth (3B 07 01 .. 01 .. 4F: the
// 512-byte block [platform tag (settings mevu_auth_tag), zeros to 32][0B]
// [text (mevu_auth_text) and a zero, zeros][zeros] in AES-256-ECB under that
// key), then the controller connection (3B 03 05, AA 55, channel key).
//
// The authentication key is the disk's own random, sent in the clear and
// only reversed: it proves nothing about either side, and the disk answers
// nothing to the block. Nothing in the library treats the connection as
// authenticated because of it; the object keeps no such state.
//
// getDeviceInfo: 0x10 the version word from the "-v" of the firmware text
// (command 0x7F), then 0x8 the serial number (0x7E, at most 32 bytes), both
// framed under the channel key. formatDevice: command 0x55. getDiskInfo:
// 3C 05 01 .. 01 .. 4F under the channel key into _Mevu_DiskInfo.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "CmdSet_Stream.h"
#include "DefaultAPI.h"
#include "DiskPartitions.h"

class DevAPI_MevuDisk : public TransportAPI<DevAPI, BaseAPIEx_Mevu>
{
public:
    static constexpr uint8_t m_thirdPartyWrite[16] = {0x3B, 0x02, 0x05, 0, 0, 0,    0,    0,
                                                      0,    0,    0,    0, 0, 0x01, 0x4F, 0};
    static constexpr uint8_t m_thirdPartyRead[16] = {0x3C, 0x01, 0x05, 0, 0, 0,    0,    0,
                                                     0,    0,    0,    0, 0, 0x01, 0x4F, 0};

    explicit DevAPI_MevuDisk(BaseAPIEx_Mevu *transport);

    CosRet getSupportedDevInfo(uint32_t *mask) override;
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t flags,
                         _COSAPI_DevInfo *info) override;
    CosRet formatDevice(void *handle, _cosDeviceContext *context, uint8_t kind, const uint8_t *data,
                        uint64_t length) override;
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                      uint64_t length) override;
    CosRet uninitdevice(void *handle, _cosDeviceContext *context) override;

    // 32 random bytes into `out` (NULL: *length = 32 after the read).
    CosRet genRandom(void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t *length);
    // The authentication block under `key`; keys other than 32 bytes are
    // ARGUMENTBAD. No answer is read.
    CosRet devAuth(void *handle, _cosDeviceContext *context, const uint8_t *key, uint64_t keyLength);
    CosRet connectThirdParty(void *handle, _cosDeviceContext *context);
    CosRet disconnectThirdParty(void *handle, _cosDeviceContext *context);
    CosRet getDiskInfo(void *handle, _cosDeviceContext *context, _Mevu_DiskInfo *info);

    bool controllerConnected() const { return m_controllerConnected != 0; }

private:
    CosRet checks() const;
    CosRet framed(void *handle, _cosDeviceContext *context, uint8_t command, CmdSet_Merisk &reply);
    CosRet controllerBlock(void *handle, _cosDeviceContext *context, bool connect);

    std::unique_ptr<uint8_t> m_marker; // the reply-parser marker
    uint8_t m_controllerConnected = 0;
};

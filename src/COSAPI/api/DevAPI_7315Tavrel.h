// Device object of the radio-terminal key: a raw pass-through. Every
// sendCommand goes out as one "SAFE" frame with a sequence number of its own
// and comes back as the data of the "EFAS" reply.
#pragma once
#include <cstdint>

#include "BaseAPIEx_CCIDKey.h"
#include "CmdProtocal_7315Tavrel.h"
#include "DefaultAPI.h"

class DevAPI_7315Tavrel : public TransportAPI<DevAPI, BaseAPIEx_7315Tavrel>
{
public:
    using TransportAPI::TransportAPI;

    // 0 (the key fills no group); ARGUMENTBAD for a null mask.
    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // NOT_SUPPORTED.
    CosRet getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                         _COSAPI_DevInfo *info) override;
    // The transport's exchange lock; BASEAPI_INVALID without a transport.
    CosRet initdevice(void *handle, _cosDeviceContext *context, const uint8_t *path,
                      uint64_t length) override;
    // ...: const uint8_t *bytes, uint64_t length, uint8_t *out, uint64_t *outLength
    CosRet sendCommand(void *handle, _cosDeviceContext *context, ...) override;

    // Sends `length` raw bytes and hands back the reply's data: with `out`,
    // a reply longer than *outLength is BUFFER_TOO_SMALL (nothing copied);
    // *outLength, when given, receives the reply's length. An output buffer
    // without a length pointer is ARGUMENTBAD before anything is sent, as is
    // a length without bytes; BASEAPI_INVALID without a transport. Failures
    // of the exchange come back unchanged.
    CosRet sendCommand(void *handle, _cosDeviceContext *context, const uint8_t *bytes, uint64_t length,
                       uint8_t *out, uint64_t *outLength);

private:
    Tavrel7315_Sequence m_sequence;
};

// Raw access to a fingerprint sensor behind the USB-to-SPI bridge (COS type
// 141): reset and chip-select lines, SPI writes and reads, the interrupt
// line's level. Bridge requests are CmdSet_Simplest frames; each goes out with
// sendOutput, and those that have an answer read it with a separate sendInput
// (the bridge offers no combined exchange). A reply is a status byte
// (RecvParser_Simplest: 0 success, 1 DEV_RUN_COMMAND_FAIL, 2 DEV_TIMEOUT, else
// UNKOWN) and data.
//
//   sensorSetReset   91 (level 0) / 92        send only
//   setCS            93 (level 0) / 94        send only
//   spiWrite         A1, length BE16, bytes   reply: status
//   spiRead          A2, count BE16           reply: status, the bytes read
//   getIntLevel      A3 00 01                 reply: status, level
//
// Counts above 65,535 do not fit the 16-bit field: ARGUMENTBAD, nothing sent.
#pragma once
#include <cstdint>

#include "BaseAPIEx_Direct.h"
#include "DefaultAPI.h"
#include "RecvParser_Simplest.h"

class CmdSet_Simplest;

class SPIAPI_WBFFPModule : public TransportAPI<SPIAPI, BaseAPIEx_USBMockSPI>
{
public:
    static constexpr uint64_t kMaxCount = 0xFFFF;

    explicit SPIAPI_WBFFPModule(BaseAPIEx_USBMockSPI *transport);
    ~SPIAPI_WBFFPModule() override;

    CosRet sensorSetReset(void *handle, _cosDeviceContext *context, uint8_t level) override;
    CosRet setCS(void *handle, _cosDeviceContext *context, uint8_t level) override;
    CosRet spiWrite(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length) override;
    // *length: the bytes wanted; on return the bytes read. buffer NULL asks
    // for the count the bridge returned.
    CosRet spiRead(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t *length) override;
    CosRet getIntLevel(void *handle, _cosDeviceContext *context, uint8_t *level) override;

private:
    CosRet send(void *handle, _cosDeviceContext *context, CmdSet_Simplest &request);
    // send, then read the reply into `reply` and map its status.
    CosRet exchange(void *handle, _cosDeviceContext *context, CmdSet_Simplest &request,
                    CmdSet_Simplest &reply);

    RecvParser_Simplest *m_marker; // made and deleted with the object; not consulted
};

// Raw sensor bus behind a USB bridge. Every operation belongs to the family;
// the base fixes only their order.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

class SPIAPI
{
public:
    SPIAPI() = default;
    virtual ~SPIAPI();

    virtual CosRet sensorSetReset(void *handle, _cosDeviceContext *context, uint8_t level) = 0;
    virtual CosRet setCS(void *handle, _cosDeviceContext *context, uint8_t level) = 0;
    virtual CosRet spiWrite(void *handle, _cosDeviceContext *context, const uint8_t *data,
                            uint64_t length) = 0;
    virtual CosRet spiRead(void *handle, _cosDeviceContext *context, uint8_t *buffer, uint64_t *length) = 0;
    virtual CosRet getIntLevel(void *handle, _cosDeviceContext *context, uint8_t *level) = 0;

    SPIAPI(const SPIAPI &) = delete;
    SPIAPI &operator=(const SPIAPI &) = delete;
};

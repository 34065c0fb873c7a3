// Printer settings. Both operations answer NOT_SUPPORTED unless a family
// overrides them.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

class PrinterAPI
{
public:
    PrinterAPI() = default;
    virtual ~PrinterAPI();

    virtual CosRet setPrinterConfig(void *handle, _cosDeviceContext *context, const char *config);
    virtual CosRet getPrinterConfig(void *handle, _cosDeviceContext *context, char *buffer,
                                    uint64_t capacity);

    PrinterAPI(const PrinterAPI &) = delete;
    PrinterAPI &operator=(const PrinterAPI &) = delete;
};

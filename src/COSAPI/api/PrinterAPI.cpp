/*
 * Default printer settings: neither operation reads the configuration or fills the buffer, and
 * both return NOT_SUPPORTED.
 */
#include "PrinterAPI.h"

PrinterAPI::~PrinterAPI() = default;

CosRet PrinterAPI::setPrinterConfig(void *, _cosDeviceContext *, const char *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet PrinterAPI::getPrinterConfig(void *, _cosDeviceContext *, char *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

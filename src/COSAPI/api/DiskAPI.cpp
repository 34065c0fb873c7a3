/*
 * Gives the optional disk operations bodies that ignore every argument and return NOT_SUPPORTED
 * without contacting the device.
 */
#include "DiskAPI.h"

DiskAPI::~DiskAPI() = default;

CosRet DiskAPI::getPartitionInfo(void *, _cosDeviceContext *, _COSAPI_LunInfo *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DiskAPI::setPartitionInfo(void *, _cosDeviceContext *, const _COSAPI_LunInfo *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DiskAPI::getLockStatus(void *, _cosDeviceContext *, uint64_t, uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}

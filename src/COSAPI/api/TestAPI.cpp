/*
 * Base versions of the self-test operations: each ignores its arguments and returns NOT_SUPPORTED
 * without touching the device, so a family supports only the operations it overrides.
 */
#include "TestAPI.h"

TestAPI::~TestAPI() = default;

CosRet TestAPI::testSM4(void *, _cosDeviceContext *, uint8_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TestAPI::testSM2(void *, _cosDeviceContext *, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TestAPI::checkDeviceValid(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TestAPI::writeIndexFile(void *, _cosDeviceContext *, uint8_t, uint16_t, const uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TestAPI::getQuantumKeyUsage(void *, _cosDeviceContext *, uint8_t, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

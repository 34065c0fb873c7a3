/*
 * Default bodies for the tax-disk interface. Each one ignores its arguments, sends nothing and
 * answers NOT_SUPPORTED, so a family overrides only the operations its device has and callers get
 * a uniform refusal for the rest.
 */
#include "TaxAPI.h"

TaxAPI::~TaxAPI() = default;

// No default writes to any output buffer, so callers must not read one after NOT_SUPPORTED.
CosRet TaxAPI::getChallenge(void *, _cosDeviceContext *, uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::initKey(void *, _cosDeviceContext *, uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::importManagePubKey(void *, _cosDeviceContext *, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::readProtectPubKey(void *, _cosDeviceContext *, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::exportKeys(void *, _cosDeviceContext *, uint8_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::internalAuth(void *, _cosDeviceContext *, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::openDiskOnline(void *, _cosDeviceContext *, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::openDiskOffline(void *, _cosDeviceContext *, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::externalAuth(void *, _cosDeviceContext *, uint8_t, const uint8_t *, uint64_t, const uint8_t *,
                            uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

// The state word is not written, not even zeroed.
CosRet TaxAPI::getAuthState(void *, _cosDeviceContext *, uint32_t, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::clearAuthState(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet TaxAPI::setWorkMode(void *, _cosDeviceContext *, uint8_t)
{
    return CosRet::NOT_SUPPORTED;
}

// mode keeps whatever value the caller had there.
CosRet TaxAPI::getWorkMode(void *, _cosDeviceContext *, uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}

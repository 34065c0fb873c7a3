/*
 * Default behaviour shared by every device-family core: the transport is built once through the
 * family's getUserBaseAPI and cached, and any API getter a family does not override answers OK
 * with a NULL object.
 */
#include "CommonCore.h"

CommonCore::~CommonCore() = default;

CosRet CommonCore::getBaseAPI(BaseAPIEx **out)
{
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    // The build runs only while the cache is empty, so later calls hand out the same pointer; a
    // failed build returns its code before *out is touched.
    if (m_baseAPI == nullptr) {
        CosRet ret = getUserBaseAPI(&m_baseAPI);
        if (ret != CosRet::OK)
            return ret;
    }
    *out = m_baseAPI;
    return CosRet::OK;
}

// This and each getter below forward to nullAPI, which checks the address and clears the caller's
// pointer.
CosRet CommonCore::getNullAPI(void **out)
{
    return nullAPI(out);
}

CosRet CommonCore::getEWalletAPI(EWalletAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getFPAPI(FPAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getAuthAPI(AuthAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getDevAPI(DevAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getSKFAPI(SKFAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getDiskAPI(DiskAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getTestAPI(TestAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getReaderAPI(ReaderAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getNFRVAPI(NFRVAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getTaxAPI(TaxAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getPrinterAPI(PrinterAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getHSWQAPI(HSWQAPI **out)
{
    return nullAPI(out);
}
CosRet CommonCore::getSPIAPI(SPIAPI **out)
{
    return nullAPI(out);
}

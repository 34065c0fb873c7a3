// Base of every device-family core. A core builds the family's transport
// object once (getBaseAPI, which caches it) and one object per API kind the
// family has; the objects are handed out, never owned: the caller (the
// connection's COSInstance) owns and deletes them. Every getter takes the
// address of the caller's pointer and answers ARGUMENTBAD for a NULL address.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "COSAPI_Types.h"
#include "COSCommon.h"

class AuthAPI;
class DevAPI;
class DiskAPI;
class EWalletAPI;
class FPAPI;
class HSWQAPI;
class NFRVAPI;
class PrinterAPI;
class ReaderAPI;
class SKFAPI;
class SPIAPI;
class TaxAPI;
class TestAPI;

class CommonCore
{
public:
    explicit CommonCore(_COSAPI_COSTYPE cosType) : m_cosType(cosType) {}
    // Releases the core's own fields only; the cached transport belongs to
    // whoever took it.
    virtual ~CommonCore();

    // Builds a new transport object of the family (HOST_MEMORY when memory
    // runs out).
    virtual CosRet getUserBaseAPI(BaseAPIEx **out) = 0;
    // The API getters. A kind the family does not have gives OK and *out NULL
    // (getNullAPI). A family's getter builds a new object on the core's
    // transport and stores it in *out, overwriting (not deleting) what *out
    // held; when the transport or the object cannot be built it deletes and
    // clears what *out held and returns the failure's code.
    virtual CosRet getEWalletAPI(EWalletAPI **out);
    virtual CosRet getFPAPI(FPAPI **out);
    virtual CosRet getAuthAPI(AuthAPI **out);
    virtual CosRet getDevAPI(DevAPI **out);
    virtual CosRet getSKFAPI(SKFAPI **out);
    virtual CosRet getDiskAPI(DiskAPI **out);
    virtual CosRet getTestAPI(TestAPI **out);
    virtual CosRet getReaderAPI(ReaderAPI **out);
    virtual CosRet getNFRVAPI(NFRVAPI **out);
    virtual CosRet getTaxAPI(TaxAPI **out);
    virtual CosRet getPrinterAPI(PrinterAPI **out);
    virtual CosRet getHSWQAPI(HSWQAPI **out);
    virtual CosRet getSPIAPI(SPIAPI **out);

    // The core's transport, built on the first call and the same object on
    // every later one. On failure *out is left alone.
    CosRet getBaseAPI(BaseAPIEx **out);
    // *out becomes NULL.
    CosRet getNullAPI(void **out);

    _COSAPI_COSTYPE cosType() const { return m_cosType; }

    CommonCore(const CommonCore &) = delete;
    CommonCore &operator=(const CommonCore &) = delete;

protected:
    template <class Kind> static CosRet nullAPI(Kind **out)
    {
        if (out == nullptr)
            return CosRet::ARGUMENTBAD;
        *out = nullptr;
        return CosRet::OK;
    }

private:
    BaseAPIEx *m_baseAPI = nullptr;
    _COSAPI_COSTYPE m_cosType;
};

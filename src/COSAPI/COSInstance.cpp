/*
 * Owns the fourteen API pointers of one connection: the constructor only copies them, and the
 * destructor releases each slot once.
 */
#include "COSInstance.h"

COSInstance::COSInstance(BaseAPIEx *baseAPI, DevAPI *devAPI, EWalletAPI *ewalletAPI, FPAPI *fpAPI,
                         AuthAPI *authAPI, SKFAPI *skfAPI, DiskAPI *diskAPI, TestAPI *testAPI,
                         ReaderAPI *readerAPI, NFRVAPI *nfrvAPI, TaxAPI *taxAPI, PrinterAPI *printerAPI,
                         HSWQAPI *hswqAPI, SPIAPI *spiAPI)
    : m_baseAPI(baseAPI), m_ewalletAPI(ewalletAPI), m_fpAPI(fpAPI), m_authAPI(authAPI), m_devAPI(devAPI),
      m_skfAPI(skfAPI), m_diskAPI(diskAPI), m_testAPI(testAPI), m_readerAPI(readerAPI), m_nfrvAPI(nfrvAPI),
      m_taxAPI(taxAPI), m_printerAPI(printerAPI), m_hswqAPI(hswqAPI), m_spiAPI(spiAPI)
{
}

namespace
{
// Deleting NULL does nothing, so slots the factory left empty are released without harm; the
// member is nulled afterwards.
template <class T> void release(T *&member)
{
    delete member;
    member = nullptr;
}
} // namespace

COSInstance::~COSInstance()
{
    release(m_baseAPI);
    release(m_devAPI);
    release(m_ewalletAPI);
    release(m_fpAPI);
    release(m_authAPI);
    release(m_skfAPI);
    release(m_diskAPI);
    release(m_testAPI);
    release(m_readerAPI);
    release(m_nfrvAPI);
    release(m_taxAPI);
    release(m_printerAPI);
    release(m_hswqAPI);
    release(m_spiAPI);
}

// The objects of one connection: its transport object and one pointer per API
// kind (any of them may be NULL; the e-wallet API always is). The instance
// owns them all. The function interface reads the members directly.
#pragma once

#include "AuthAPI.h"
#include "BaseAPIEx.h"
#include "DevAPI.h"
#include "DiskAPI.h"
#include "EWalletAPI.h"
#include "FPAPI.h"
#include "HSWQAPI.h"
#include "NFRVAPI.h"
#include "PrinterAPI.h"
#include "ReaderAPI.h"
#include "SKFAPI.h"
#include "SPIAPI.h"
#include "TaxAPI.h"
#include "TestAPI.h"

class COSInstance
{
public:
    // Only stores the pointers (note: the device API comes second here,
    // unlike the member order).
    COSInstance(BaseAPIEx *baseAPI, DevAPI *devAPI, EWalletAPI *ewalletAPI, FPAPI *fpAPI, AuthAPI *authAPI,
                SKFAPI *skfAPI, DiskAPI *diskAPI, TestAPI *testAPI, ReaderAPI *readerAPI, NFRVAPI *nfrvAPI,
                TaxAPI *taxAPI, PrinterAPI *printerAPI, HSWQAPI *hswqAPI, SPIAPI *spiAPI);
    // Deletes the transport first, then the API objects in the order device,
    // e-wallet, fingerprint, PIN, key-store, disk, test, reader, NFRV, tax,
    // printer, extension, SPI. The API objects never use the transport when
    // they are destroyed; the device is closed (DevAPI::uninitdevice) before.
    ~COSInstance();

    COSInstance(const COSInstance &) = delete;
    COSInstance &operator=(const COSInstance &) = delete;

    BaseAPIEx *m_baseAPI;
    EWalletAPI *m_ewalletAPI;
    FPAPI *m_fpAPI;
    AuthAPI *m_authAPI;
    DevAPI *m_devAPI;
    SKFAPI *m_skfAPI;
    DiskAPI *m_diskAPI;
    TestAPI *m_testAPI;
    ReaderAPI *m_readerAPI;
    NFRVAPI *m_nfrvAPI;
    TaxAPI *m_taxAPI;
    PrinterAPI *m_printerAPI;
    HSWQAPI *m_hswqAPI;
    SPIAPI *m_spiAPI;
};

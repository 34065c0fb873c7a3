// Fingerprint object of the USB match-on-chip modules (vendor-class bulk
// transport): the module keeps the templates in numbered slots; the host
// starts an operation, polls it one command per call, lists, compares and
// deletes slots and reads sensor images. Slots are named by index records.
#pragma once
#include "FPAPI_WBFMOCBase.h"

class FPAPI_WBFMOCFPModule : public FPAPI_WBFMOCBase
{
public:
    explicit FPAPI_WBFMOCFPModule(BaseAPIEx_WBFKey *transport) : FPAPI_WBFMOCBase(transport) {}
    ~FPAPI_WBFMOCFPModule() override;

    // 0x31 for an index record of a slot up to 0xFFFF and up to 255 presses;
    // the slot becomes the enrol index once the module accepts.
    CosRet enrollFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_EnrollFPMessage *message) override;
    // One poll; on completion the record (if given) becomes the enrol index.
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *record) override;
    CosRet verifyFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_VerifyFPMessage *message) override;
    using FPAPI::verifyFP;
    // One poll; on a match the first result gets the slot and value, *count 1.
    CosRet getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_VerifyFPResult *results, uint64_t *count) override;
    // ARGUMENTBAD for a NULL count, tested before anything else.
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                    uint64_t count) override;
    // Index records of the same slot are equal without a command; otherwise
    // the module compares the two slots (0xA3, one byte each).
    CosRet isFPRecordsEqual(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *first,
                            const _COSAPI_FPRecord *second) override;
};

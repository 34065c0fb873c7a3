// Fingerprint operations of a connected device. Every operation answers
// NOT_SUPPORTED unless a family overrides it, except the record comparison,
// which works for every family. Records and messages are those of
// COSAPI_FPRecord.h.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"
#include "DeviceContext.h"

class FPAPI
{
public:
    FPAPI() = default;
    virtual ~FPAPI();

    virtual CosRet enrollFP(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *message);
    virtual CosRet getEnrollFPState(void *handle, _cosDeviceContext *context,
                                    const _COSAPI_GetFPStatusParam *param, _COSAPI_FPRecord *record);
    virtual CosRet verifyFP(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPMessage *message);
    virtual CosRet verifyFP(void *handle, _cosDeviceContext *context, uint16_t index);
    virtual CosRet getVerifyFPState(void *handle, _cosDeviceContext *context,
                                    const _COSAPI_GetFPStatusParam *param, _COSAPI_VerifyFPResult *results,
                                    uint64_t *count);
    virtual CosRet abortFP(void *handle, _cosDeviceContext *context);
    virtual CosRet calibrateFP(void *handle, _cosDeviceContext *context);
    virtual CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                             uint64_t *count);
    virtual CosRet getFPListBios(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                                 uint64_t *count);
    virtual CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                            uint64_t count);
    virtual CosRet getEnrollFPData(void *handle, _cosDeviceContext *context, uint8_t *buffer,
                                   uint64_t *length);
    virtual CosRet getEnrollFPModule(void *handle, _cosDeviceContext *context, uint8_t *buffer,
                                     uint64_t *length);
    virtual CosRet importFPData(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                uint64_t length);
    virtual CosRet importFPModule(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                  uint64_t length);
    virtual CosRet enrollImage(void *handle, _cosDeviceContext *context);
    virtual CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                                  uint64_t *length);
    virtual CosRet writeFPName(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                               const char *name);
    virtual CosRet readFPName(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                              char *name, uint64_t *length);
    // OK when both records name the same template, DEV_FP_COMMON_ERROR when
    // they do not; ARGUMENTBAD for a missing, empty, malformed or mismatched
    // pair (see isFPRecordsIdentical).
    virtual CosRet isFPRecordsEqual(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *first,
                                    const _COSAPI_FPRecord *second);
    virtual CosRet getFPVerifyState(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                                    uint8_t *state);
    virtual CosRet setFPSensorParam(void *handle, _cosDeviceContext *context,
                                    const _COSAPI_FPSensorParam *param);
    virtual CosRet getFPSensorParam(void *handle, _cosDeviceContext *context, _COSAPI_FPSensorParam *param);

    // Index records compare by index, data records by length and bytes.
    // Records of different types, empty records, records of unknown types and
    // data records that claim bytes without holding any are ARGUMENTBAD.
    static CosRet isFPRecordsIdentical(const _COSAPI_FPRecord *first, const _COSAPI_FPRecord *second);

    // Lists, in order, the records that have no identical counterpart among
    // references (used to find what an enrolment added by comparing the
    // device's lists after and before it). outCount holds the room of out on
    // entry and the number of such records on return; at most that room is
    // copied, and BUFFER_TOO_SMALL tells that more exist. With out NULL only
    // the number is stored.
    static CosRet findDiff(const _COSAPI_FPRecord *records, uint64_t count,
                           const _COSAPI_FPRecord *references, uint64_t referenceCount, _COSAPI_FPRecord *out,
                           uint64_t *outCount);

    FPAPI(const FPAPI &) = delete;
    FPAPI &operator=(const FPAPI &) = delete;
};

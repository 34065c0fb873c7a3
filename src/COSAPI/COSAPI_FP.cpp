// The fingerprint calls: each forwards to one operation of the connection's
// fingerprint object; records and messages are checked by the object.
#include "COSAPI.h"
#include "COSAPI_Forward.h"

using cosapi_detail::forwardTo;

// The lambda captures the calling function's arguments by reference, so `call` can name them
// directly. forwardTo supplies the object as `fp` together with the handle, and the lambda's
// result is returned as is. deviceContext reaches the object as the caller gave it, NULL included.
#define COSAPI_FP(call)                                                                                      \
    forwardTo(context, &COSInstance::m_fpAPI, [&](FPAPI &fp, void *handle) { return call; })

extern "C" uint32_t COSAPI_EnrollFP(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                    const _COSAPI_EnrollFPMessage *message)
{
    // message goes on as the caller's pointer.
    return COSAPI_FP(fp.enrollFP(handle, deviceContext, message));
}

extern "C" uint32_t COSAPI_GetEnrollFPStateEx(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                              const _COSAPI_GetFPStatusParam *param, _COSAPI_FPRecord *record)
{
    // The Ex form passes param through; the short form reaches this same call with param NULL.
    return COSAPI_FP(fp.getEnrollFPState(handle, deviceContext, param, record));
}

extern "C" uint32_t COSAPI_GetEnrollFPState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            _COSAPI_FPRecord *record)
{
    // Delegates to the Ex form rather than to the object, so it gets the same context checks and
    // results, with a NULL param.
    return COSAPI_GetEnrollFPStateEx(context, deviceContext, nullptr, record);
}

extern "C" uint32_t COSAPI_VerifyFP(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                    const _COSAPI_VerifyFPMessage *message)
{
    // message goes on as the caller's pointer.
    return COSAPI_FP(fp.verifyFP(handle, deviceContext, message));
}

extern "C" uint32_t COSAPI_GetVerifyFPStateEx(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                              const _COSAPI_GetFPStatusParam *param,
                                              _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    // results and count are handed on together.
    return COSAPI_FP(fp.getVerifyFPState(handle, deviceContext, param, results, count));
}

extern "C" uint32_t COSAPI_GetVerifyFPState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    // Same pattern as the enroll short form: the Ex form with a NULL param.
    return COSAPI_GetVerifyFPStateEx(context, deviceContext, nullptr, results, count);
}

extern "C" uint32_t COSAPI_AbortFP(_COSAPIContext *context, _cosDeviceContext *deviceContext)
{
    // Only the handle and the device context reach the object.
    return COSAPI_FP(fp.abortFP(handle, deviceContext));
}

extern "C" uint32_t COSAPI_CalibrateFP(_COSAPIContext *context, _cosDeviceContext *deviceContext)
{
    // Only the handle and the device context reach the object.
    return COSAPI_FP(fp.calibrateFP(handle, deviceContext));
}

extern "C" uint32_t COSAPI_GetFPList(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                     _COSAPI_FPRecord *records, uint64_t *count)
{
    // The same arguments as the BIOS form below, sent to a different method of the object.
    return COSAPI_FP(fp.getFPList(handle, deviceContext, records, count));
}

extern "C" uint32_t COSAPI_GetFPList_BIOS(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                          _COSAPI_FPRecord *records, uint64_t *count)
{
    // Calls getFPListBios, not getFPList, with identical arguments.
    return COSAPI_FP(fp.getFPListBios(handle, deviceContext, records, count));
}

extern "C" uint32_t COSAPI_DeleteFP(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                    const _COSAPI_FPRecord *records, uint64_t count)
{
    // count goes by value as the number of records in the array.
    return COSAPI_FP(fp.deleteFP(handle, deviceContext, records, count));
}

extern "C" uint32_t COSAPI_GetEnrollFPData(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                           uint8_t *buffer, uint64_t *length)
{
    // buffer and length go on as a pair.
    return COSAPI_FP(fp.getEnrollFPData(handle, deviceContext, buffer, length));
}

extern "C" uint32_t COSAPI_GetEnrollFPModule(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                             uint8_t *buffer, uint64_t *length)
{
    // Same shape as the enroll-data call, sent to getEnrollFPModule.
    return COSAPI_FP(fp.getEnrollFPModule(handle, deviceContext, buffer, length));
}

extern "C" uint32_t COSAPI_ImportFPData(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                        const uint8_t *data, uint64_t length)
{
    // data and length go on as a pair.
    return COSAPI_FP(fp.importFPData(handle, deviceContext, data, length));
}

extern "C" uint32_t COSAPI_ImportFPModule(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                          const uint8_t *data, uint64_t length)
{
    // Same shape as the data import, sent to importFPModule.
    return COSAPI_FP(fp.importFPModule(handle, deviceContext, data, length));
}

extern "C" uint32_t COSAPI_EnrollImage(_COSAPIContext *context, _cosDeviceContext *deviceContext)
{
    // No arguments beyond the handle and the device context.
    return COSAPI_FP(fp.enrollImage(handle, deviceContext));
}

extern "C" uint32_t COSAPI_GetSensorImage(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                          uint32_t kind, uint8_t *buffer, uint64_t *length)
{
    // kind is narrowed to its low byte before forwarding: 0x102 reaches the object as 0x02.
    return COSAPI_FP(fp.getSensorImage(handle, deviceContext, static_cast<uint8_t>(kind), buffer, length));
}

extern "C" uint32_t COSAPI_WriteFPName(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                       const _COSAPI_FPRecord *record, const char *name)
{
    // name goes on as a plain C string pointer.
    return COSAPI_FP(fp.writeFPName(handle, deviceContext, record, name));
}

extern "C" uint32_t COSAPI_ReadFPName(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                      const _COSAPI_FPRecord *record, char *name, uint64_t *length)
{
    // name and length go on as a pair with the record.
    return COSAPI_FP(fp.readFPName(handle, deviceContext, record, name, length));
}

extern "C" uint32_t COSAPI_IsFPRecordsEqual(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            const _COSAPI_FPRecord *first, const _COSAPI_FPRecord *second)
{
    // The object's code is the answer; there is no separate output parameter.
    return COSAPI_FP(fp.isFPRecordsEqual(handle, deviceContext, first, second));
}

extern "C" uint32_t COSAPI_GetFPVerifyState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            const _COSAPI_FPRecord *record, uint8_t *state)
{
    // state goes on as the caller's pointer.
    return COSAPI_FP(fp.getFPVerifyState(handle, deviceContext, record, state));
}

extern "C" uint32_t COSAPI_SetFPSensorParam(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            const _COSAPI_FPSensorParam *param)
{
    // param goes on as the caller's pointer.
    return COSAPI_FP(fp.setFPSensorParam(handle, deviceContext, param));
}

extern "C" uint32_t COSAPI_GetFPSensorParam(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            _COSAPI_FPSensorParam *param)
{
    // Mirror of the setter; param is the caller's output pointer.
    return COSAPI_FP(fp.getFPSensorParam(handle, deviceContext, param));
}

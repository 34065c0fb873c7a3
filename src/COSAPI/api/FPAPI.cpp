/*
 * Gives every fingerprint operation of the base class a default that answers NOT_SUPPORTED without
 * touching its arguments, so a family overrides only what its module does. The comparison methods
 * are the exception. isFPRecordsEqual hands its two records to isFPRecordsIdentical, which
 * compares index records by value and data records by their bytes. findDiff uses that same
 * comparison to list the records that a reference list lacks.
 */
#include "FPAPI.h"

#include <cstring>

FPAPI::~FPAPI() = default;

// The handle, context and message are unnamed and unused here, as in every NOT_SUPPORTED default.
CosRet FPAPI::enrollFP(void *, _cosDeviceContext *, const _COSAPI_EnrollFPMessage *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getEnrollFPState(void *, _cosDeviceContext *, const _COSAPI_GetFPStatusParam *,
                               _COSAPI_FPRecord *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::verifyFP(void *, _cosDeviceContext *, const _COSAPI_VerifyFPMessage *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::verifyFP(void *, _cosDeviceContext *, uint16_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getVerifyFPState(void *, _cosDeviceContext *, const _COSAPI_GetFPStatusParam *,
                               _COSAPI_VerifyFPResult *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::abortFP(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::calibrateFP(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getFPList(void *, _cosDeviceContext *, _COSAPI_FPRecord *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getFPListBios(void *, _cosDeviceContext *, _COSAPI_FPRecord *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::deleteFP(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getEnrollFPData(void *, _cosDeviceContext *, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getEnrollFPModule(void *, _cosDeviceContext *, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::importFPData(void *, _cosDeviceContext *, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::importFPModule(void *, _cosDeviceContext *, const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::enrollImage(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getSensorImage(void *, _cosDeviceContext *, uint8_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::writeFPName(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, const char *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::readFPName(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, char *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::isFPRecordsEqual(void *, _cosDeviceContext *, const _COSAPI_FPRecord *first,
                               const _COSAPI_FPRecord *second)
{
    // Handle and context are ignored; the answer depends only on the two records, so it is the
    // same for every family.
    return isFPRecordsIdentical(first, second);
}

CosRet FPAPI::getFPVerifyState(void *, _cosDeviceContext *, const _COSAPI_FPRecord *, uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::setFPSensorParam(void *, _cosDeviceContext *, const _COSAPI_FPSensorParam *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::getFPSensorParam(void *, _cosDeviceContext *, _COSAPI_FPSensorParam *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet FPAPI::isFPRecordsIdentical(const _COSAPI_FPRecord *first, const _COSAPI_FPRecord *second)
{
    // A type mismatch is ARGUMENTBAD rather than a plain difference, so an index record never
    // equals a data record holding the same value.
    if (first == nullptr || second == nullptr || first->type != second->type)
        return CosRet::ARGUMENTBAD;
    switch (first->type) {
    case COSAPI_FPDATA_INDEX:
        // Index records compare their value fields directly: values 3 and 3 give OK, 3 and 4
        // DEV_FP_COMMON_ERROR.
        return first->value == second->value ? CosRet::OK : CosRet::DEV_FP_COMMON_ERROR;
    case COSAPI_FPDATA_DATA: {
        // A data record that claims bytes without holding any is malformed;
        // comparing it would read through a null pointer.
        if ((first->value == 0 && first->length != 0) || (second->value == 0 && second->length != 0))
            return CosRet::ARGUMENTBAD;
        // Different lengths already mean different templates, so no byte is read.
        if (first->length != second->length)
            return CosRet::DEV_FP_COMMON_ERROR;
        // Two empty data records are equal even when their values are both zero.
        if (first->length == 0)
            return CosRet::OK;
        // For data records the value field is the address of the bytes.
        const void *a = reinterpret_cast<const void *>(first->value);
        const void *b = reinterpret_cast<const void *>(second->value);
        return std::memcmp(a, b, first->length) == 0 ? CosRet::OK : CosRet::DEV_FP_COMMON_ERROR;
    }
    default:
        return CosRet::ARGUMENTBAD;
    }
}

CosRet FPAPI::findDiff(const _COSAPI_FPRecord *records, uint64_t count, const _COSAPI_FPRecord *references,
                       uint64_t referenceCount, _COSAPI_FPRecord *out, uint64_t *outCount)
{
    // records must be non-null even when count is 0; references may be null only with
    // referenceCount 0.
    if (outCount == nullptr || records == nullptr || (references == nullptr && referenceCount != 0))
        return CosRet::ARGUMENTBAD;
    // With no records, 0 is stored without reading the capacity in *outCount.
    if (count == 0) {
        *outCount = 0;
        return CosRet::OK;
    }
    // *outCount is read as the room of out; with out null the room is never used.
    const uint64_t room = *outCount;
    uint64_t found = 0;
    bool overflow = false;
    // Example: records A B C, references B, room 1: A goes to out[0], C does not fit, so *outCount
    // becomes 2 and the result is BUFFER_TOO_SMALL.
    for (uint64_t i = 0; i < count; ++i) {
        bool matched = false;
        for (uint64_t k = 0; k < referenceCount && !matched; ++k)
            matched = isFPRecordsIdentical(&records[i], &references[k]) == CosRet::OK;
        if (matched)
            continue;
        if (out != nullptr) {
            if (found < room) {
                uint32_t ret = COSAPI_CopyFPRecord(&out[found], &records[i]);
                // A copy failure returns at once with *outCount still holding the room, though
                // earlier records may already be in out.
                if (ret != 0)
                    return static_cast<CosRet>(ret);
            } else {
                overflow = true;
            }
        }
        // found counts every unmatched record, copied or not, so the caller learns the room it
        // needs.
        ++found;
    }
    *outCount = found;
    return overflow ? CosRet::BUFFER_TOO_SMALL : CosRet::OK;
}

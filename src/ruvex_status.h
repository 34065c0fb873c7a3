// What the framework shows of a running operation: the status callbacks the
// polling loops call, the notification number of a library code, the
// notification texts and the code names of the driver's log lines.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "biometric_common.h"

// The user records the operations hand their callbacks.
struct RuvexEnrollUser {
    bio_dev *dev;
    int32_t uid;
    int32_t idx;
    const char *indexName;
    // Set by the callback when the finished template could not be filed:
    // the code of the refused write and a copy of the template reference
    // (a new list of one, FingerDevice::freeFPList), which the operation
    // deletes from the module once the loop has let the device go.
    uint32_t storeFailure;
    _COSAPI_FPRecord *refused;
};
struct RuvexVerifyUser {
    bio_dev *dev;
    int32_t uid;
    int32_t idx;
};
// Identify and search; search's callback fills the list of matched features.
struct RuvexRangeUser {
    bio_dev *dev;
    int32_t uid;
    int32_t idxStart;
    int32_t idxEnd;
    feature_info *list;
};

// Notification numbers the operations set outside the callbacks.
constexpr int kRuvexNotifyStorageFull = 1043;
constexpr int kRuvexNotifyOpening = 1091;
// Success ("成功"); during a completed enrolment it carries the 100 %.
constexpr int kRuvexNotifySuccess = 1005;

// Notification number of a library return code.
int32_t Ruvex_Util_GetNotifyIdFromCOSRet(int32_t code);
// Constant code name for log lines ("unknown error type" outside the table).
const char *Ruvex_Util_GetCOSAPIRetString(int32_t code);

// The loops' callbacks (FingerEnrollCallback, FingerVerifyCallback); a null
// user record is 0x80000002 and sets nothing.
int32_t ruvex_enroll_callback(int32_t state, uint64_t progress, const _COSAPI_FPRecord *record, void *user);
int32_t ruvex_verify_callback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *results, uint64_t count,
                              void *user);
int32_t ruvex_identify_callback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *results,
                                uint64_t count, void *user);
int32_t ruvex_search_callback(int32_t state, uint8_t final, const _COSAPI_VerifyFPResult *results, uint64_t count,
                              void *user);

// Text of notification number `mid`; enrolling: an enrolment is polling with
// `progress` percent done. Null for numbers without a driver text. A text
// with progress lives in a buffer of the calling thread until its next call.
const char *ruvex_notify_text(int mid, bool enrolling, uint64_t progress);

// The BIOS fingerprint mode's reads: while "bios_fingers" is on, the
// framework user's template is the module slot the firmware enrolled for the
// account of the same name, and features are made from references instead of
// read from the framework database.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "biometric_common.h"
#include "biometric_storage.h"

// The first four bytes are what the firmware's user table stores of it.
struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};

// A new list (FingerDevice::freeFPList) of one slot reference: the user's
// BIOS finger on the connected module. 0x80000002 for a missing record,
// device or out pointer; 0x8000000C for no account, mode off, no entry for
// the account or a module that lists templates by data; 0x80000034 when the
// module holds no template in that slot.
uint32_t ruvex_bios_finger_read(bio_dev *dev, int32_t uid, _COSAPI_FPRecord **list, uint64_t *count);
// The framework feature list of the user's BIOS finger.
uint32_t ruvex_bios_read_infolist(bio_dev *dev, int32_t uid, feature_info **out);
// One feature per reference, named "finger_<uid>_<i>" with index i; the list
// runs from the last reference to the first. Count 0: null list and 0.
uint32_t ruvex_bios_records_2_infolist(bio_dev *dev, int32_t uid, const _COSAPI_FPRecord *records,
                                       uint64_t count, feature_info **out);
// The same from the matched records of verify results.
uint32_t ruvex_bios_verify_results_2_infolist(bio_dev *dev, int32_t uid, const _COSAPI_VerifyFPResult *results,
                                              uint64_t count, feature_info **out);

// Day number of the date: local midnight (no daylight saving) in seconds
// since the epoch, its low 32 bits as a signed number, divided by 86,400
// (truncated toward zero), plus 2.
int32_t get_days(const EFI_TIME *time);

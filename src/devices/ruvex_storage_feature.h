// A template reference as a feature of the framework's database: one sample
// holding the feature sample record (ruvex_storage_record.h) that names the
// template on the connected module.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "biometric_common.h"
#include "biometric_storage.h"

// A new feature (owned by the caller) for the reference: sample number 1
// holds the record's base64 text. 0x80000002 for a missing argument,
// 0x80000035 for template data longer than the record holds.
uint32_t ruvex_record_2_feature_info(bio_dev *dev, int32_t uid, int32_t index, const char *indexName,
                                     const _COSAPI_FPRecord *record, feature_info **out);

// The capture-only modules' reply readers and request builder, apart from the
// transport so they are tested and fuzzed on their own.
#pragma once
#include <cstdint>

#include "COSAPI_FPRecord.h"
#include "COSCommon.h"

// Data bytes of the sensor-parameter command (0x47).
constexpr uint64_t kCaptureOnlySensorParamLength = 16;

// Reads the 0x46 reply data: at least three bytes, each a value
// (zero-extended); RECEIVE_DATA_INVALID, with the record unchanged, when fewer.
CosRet CaptureOnly_ParseSensorParam(const uint8_t *data, uint64_t length, _COSAPI_FPSensorParam *param);
// Builds the 16 data bytes of 0x47: the three values, then zeros.
// ARGUMENTBAD, with nothing written, for a value above 0xFF.
CosRet CaptureOnly_BuildSensorParam(const _COSAPI_FPSensorParam &param, uint8_t out[16]);
// Hands an image or frame back: a NULL buffer answers the length; a buffer
// shorter than the data is BUFFER_TOO_SMALL with nothing copied and *length
// unchanged; else the data is copied and *length set to its size.
CosRet CaptureOnly_HandBack(const uint8_t *data, uint64_t dataLength, uint8_t *buffer, uint64_t *length);

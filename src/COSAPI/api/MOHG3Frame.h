// The host steps that turn a G3 module's raw frame into the image the host
// algorithm takes: crop the centred window, transpose, rescale, each when the
// sensor row switches it on. Apart from the fingerprint object so it is
// tested and fuzzed on its own.
#pragma once
#include <cstdint>
#include <vector>

#include "COSCommon.h"
#include "G3SensorParams.h"

// Reads a raw frame of `length` bytes (raw width x raw height are used; a
// shorter frame is RECEIVE_DATA_INVALID and nothing is read past it) into
// `out`, output width x output height bytes. `dumpCode` is 0 when a step ran,
// else 0x80000001 (the frame went through unchanged). A row whose output is
// larger than its raw frame is ARGUMENTBAD; a failing step returns its code.
CosRet MOHG3_PrepareFrame(const G3SensorParams &s, const uint8_t *frame, uint64_t length,
                          std::vector<uint8_t> &out, uint32_t &dumpCode);

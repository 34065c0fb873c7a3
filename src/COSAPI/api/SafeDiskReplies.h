// Readers of the safe disks' block answers and of the tax disk's APDU
// response data. Each reads only within the bytes given and writes its
// output only on success.
#pragma once
#include <cstdint>

#include "COSCommon.h"

// A block read's answer: exactly `expected` bytes (the blocks asked for),
// else RECEIVE_DATA_INVALID. Copied to `out` when it is not null.
CosRet SafeDiskReply_Blocks(const uint8_t *reply, uint64_t length, uint64_t expected, uint8_t *out);

// The first `need` bytes of a response: RECEIVE_DATA_INVALID when fewer
// arrived; copied to `out` (`need` 0 copies nothing and may take a null `out`).
CosRet TaxReply_Take(const uint8_t *response, uint64_t length, uint64_t need, uint8_t *out);

// Response byte number `index`: RECEIVE_DATA_INVALID when the response is
// shorter.
CosRet TaxReply_Byte(const uint8_t *response, uint64_t length, uint64_t index, uint8_t *out);

// Check shared by the USB transport tests: their libusb code tables agree
// except in the rows for NO_DEVICE, NOT_FOUND and INTERRUPTED.
#pragma once
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace libusbtest
{

// Checks a transport's whole conversion: codes 0 to -12 to their named
// transport codes (the three rows that differ as given), every other code
// from -13 to -99 and every code outside -99..0 to UNKOWN.
inline void expectLibusbCodes(uint32_t (*convert)(int), uint32_t noDevice, uint32_t notFound,
                              uint32_t interrupted)
{
    const uint32_t named[] = {
        0x00000000,  // 0 success
        0x80000003,  // -1 IO
        0x80000002,  // -2 INVALID_PARAM
        0x80000016,  // -3 ACCESS
        noDevice,    // -4 NO_DEVICE
        notFound,    // -5 NOT_FOUND
        0x80000015,  // -6 BUSY
        0x80000013,  // -7 TIMEOUT
        0x80000001,  // -8 OVERFLOW
        0x80000001,  // -9 PIPE
        interrupted, // -10 INTERRUPTED
        0x80000007,  // -11 NO_MEM
        0x8000000A,  // -12 NOT_SUPPORTED
    };
    for (int code = 0; code >= -99; --code) {
        const uint32_t expected = -code < 13 ? named[-code] : 0x80000001u;
        EXPECT_EQ(convert(code), expected) << code;
    }
    for (int code : {1, 100, -100, -1000, INT_MIN, INT_MAX})
        EXPECT_EQ(convert(code), 0x80000001u) << code;
}

} // namespace libusbtest

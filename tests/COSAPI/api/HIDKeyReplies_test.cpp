// The HID keys' device-information readers: the length bounds of each group
// and what each writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "HIDKeyReplies.h"

namespace
{

using Reader = CosRet (*)(const uint8_t *, uint64_t, _COSAPI_DevInfo *);

} // namespace

// The rows pin each reader's bounds: the key serial needs at least 17 bytes; the legacy serial
// answers UNKOWN at 16 and OK at 17; the module version needs 4; the module serial takes 0 to 32
// and the module text 0 to 127.
TEST(HIDKeyReplies, LengthBoundsOfEachGroup)
{
    const struct {
        const char *name;
        Reader read;
        uint64_t n;
        CosRet expected;
    } rows[] = {
        {"key 16", hidkey::readKeySerial, 16, CosRet::RECEIVE_DATA_INVALID},
        {"key 17", hidkey::readKeySerial, 17, CosRet::OK},
        {"legacy 16", hidkey::readLegacySerial, 16, CosRet::UNKOWN},
        {"legacy 17", hidkey::readLegacySerial, 17, CosRet::OK},
        {"version 3", hidkey::readModuleVersion, 3, CosRet::RECEIVE_DATA_INVALID},
        {"version 4", hidkey::readModuleVersion, 4, CosRet::OK},
        {"serial 0", hidkey::readModuleSerial, 0, CosRet::OK},
        {"serial 32", hidkey::readModuleSerial, 32, CosRet::OK},
        {"serial 33", hidkey::readModuleSerial, 33, CosRet::RECEIVE_DATA_INVALID},
        {"text 0", hidkey::readModuleText, 0, CosRet::OK},
        {"text 127", hidkey::readModuleText, 127, CosRet::OK},
        {"text 128", hidkey::readModuleText, 128, CosRet::RECEIVE_DATA_INVALID},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> reply(row.n, 0x41);
        _COSAPI_DevInfo info{};
        // A zero-length reply is passed as a null pointer, so the rows with 0 bytes also show that
        // null data with length 0 is accepted.
        EXPECT_EQ(row.read(reply.empty() ? nullptr : reply.data(), row.n, &info), row.expected);
        // A null info is refused with ARGUMENTBAD on every row, even where the length alone would
        // already be refused.
        EXPECT_EQ(row.read(reply.data(), row.n, nullptr), CosRet::ARGUMENTBAD);
    }
}

TEST(HIDKeyReplies, WhatEachGroupWrites)
{
    // Byte i holds 0x10 + i, so a written value names its offset: 0x19 is reply byte 9.
    std::vector<uint8_t> reply(25);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<uint8_t>(0x10 + i);
    _COSAPI_DevInfo info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(hidkey::readKeySerial(reply.data(), reply.size(), &info), CosRet::OK);
    // The key serial is reply bytes 9 to 16 (0x19 to 0x20), and the other 24 of the 32 bytes end
    // up zero, overwriting the 0xEE fill.
    const uint8_t serial[32] = {0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
    EXPECT_EQ(std::memcmp(info.pbSerialNumber, serial, 32), 0);
    // The key serial reader leaves every field but the serial as it was.
    EXPECT_EQ(info.version, 0xEEEEEEEEu);

    ASSERT_EQ(hidkey::readLegacySerial(reply.data(), reply.size(), &info), CosRet::OK);
    // The legacy reader writes the same 8 bytes as 16 upper-case hex characters with a terminator,
    // over what the previous call left.
    EXPECT_STREQ(reinterpret_cast<const char *>(info.pbSerialNumber), "191A1B1C1D1E1F20");

    std::memset(&info, 0xEE, sizeof info);
    // Three text bytes are copied with a NUL after them, and the serial field keeps its 0xEE fill.
    ASSERT_EQ(hidkey::readModuleText(reply.data(), 3, &info), CosRet::OK);
    EXPECT_STREQ(info.firmwareVersion, "\x10\x11\x12");
    EXPECT_EQ(info.pbSerialNumber[0], 0xEE);
}

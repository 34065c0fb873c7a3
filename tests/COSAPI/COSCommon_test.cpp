/*
 * Checks that two name lookups, COSCommon_GetCOSReturnString over the library table and
 * LocalStorage_BMP::getRetString over the dump table, give the expected name for every code from
 * 0x80000001 to 0x80000061. It also checks that the transport and utility converters map their own
 * codes onto library codes. kAllNames holds one expected name per offset from 0x80000000, and
 * inLibraryTable and inDumpTable say which offsets each table covers, so a single loop can assert
 * both lookups at once. A code that no table holds must give each function's own fallback: a
 * string for the lookups and 0x80000001 for the converters. The last test checks the exact text
 * the entry and exit trace stubs print.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "COSCommon.h"
#include "LocalStorage_BMP.h"

namespace
{

// Names of 0x80000001..0x80000061 in code order, as both tables spell them
// (the dump table's one spelling difference is checked separately).
const char *const kAllNames[] = {
    "UNKOWN",
    "ARGUMENTBAD",
    "COMMUNICATE_FAIL",
    "PERMISSION_INVALID",
    "FILE_NOT_FOUND",
    "3RD_LIB_LOAD_FAIL",
    "3RD_LIB_INIT_FAIL",
    "BUFFER_TOO_SMALL",
    "HOST_MEMORY",
    "CONNECT_FAIL",
    "MUTEX_ERROR",
    "NOT_SUPPORTED",
    "COMMAND_INVALID",
    "IN_DATA_INVALID",
    "RECEIVE_DATA_INVALID",
    "REGISTER_FAIL",
    "ENUM_FAIL",
    "DEVNAME_TOO_LONG",
    "DEVNAME_PARSE_FAIL",
    "DEVTYPE_INVALID",
    "DEVDATA_BUFFER_TOO_SMALL",
    "COSTYPE_UNSUPPORT",
    "DISK_FORMAT_FAIL",
    "FUNC_NOT_IMPLEMENT",
    "CRYPTO_FAIL",
    "DEV_TIMEOUT",
    "DEV_WAITING",
    "DEV_BUSY",
    "DEV_FUNC_INVALID",
    "DEV_FP_COMMON_ERROR",
    "DEV_FP_NO_FINGER",
    "DEV_FP_NOT_FULL_FINGER",
    "DEV_FP_NO_FINGER_FEATURE",
    "DEV_FP_BAD_IMAGE",
    "DEV_FP_REDUNDANT",
    "DEV_FP_GOOD_FINGER",
    "DEV_STORAGE_FULL",
    "DEV_SENSOR_ERROR",
    "DEV_STORAGE_ERROR",
    "DEV_PIN_VERIFY_FAIL",
    "DEV_OP_CANCEL",
    "DEV_NEED_PIN",
    "DEV_PIN_LOCKED",
    "DEV_STATE_INVALID",
    "DEV_RUN_COMMAND_FAIL",
    "DEV_AUTH_FAIL",
    "DEV_PIN_CONFIRM_FAIL",
    "DEV_CHECKDATA_FAIL",
    "DEV_DEV_OPERATING",
    "DEV_PIN_UNINIT",
    "DEV_ALREADY_AVAILABLE",
    "DEV_DATA_NOT_FOUND",
    "DATA_LEN_ERROR",
    "BASEAPI_INVALID",
    "DEV_TYPE_UNSUPPORT",
    "CMD_COMPOSER_INVALID",
    "DEV_STRUCT_INVALID",
    "DEV_P1P2_INVALID",
    "DEV_LE_INVALID",
    "SM_OBJ_ERROR",
    "APP_NOT_OPEN",
    "APP_EXISTS",
    "APP_REOPEN",
    "APP_NOT_FOUND",
    "SYM_KEY_NOT_FOUND",
    "APP_MUTLIOPEN_ERROR",
    "CONT_NOT_FOUND",
    "FILE_EXISTS",
    "CONT_KEYPAIR_NOT_FOUND",
    "CERT_NOT_FOUND",
    "DATA_WRITE_ERROR",
    "ASYM_VERIFY_ERROR",
    "SESSKEY_ALG_INVALID",
    "ASYM_ENC_ERROR",
    "ASYM_DEC_ERROR",
    "ASYM_SIG_ERROR",
    "HASH_ALG_INVALID",
    "NEED_MORE_DATA",
    "KEY_NOT_FOUND",
    "FILE_OFFSET_OVERFLOW",
    "KEYAGREE_DATA_GEN_ERROR",
    "KEYAGREE_ERROR",
    "CON_EXISTS",
    "FILE_SIZE_OVERFLOW",
    "DEV_FP_WAIT_FINGEROFF",
    "VALUE_TYPE_ERROR",
    "CMD_TYPE_INVALID",
    "CMDSET_NOT_SUPPORT",
    "DEV_RETURN_IDLE",
    "RECVPARSER_INVALID",
    "DISK_ALREADY_LOCKED",
    "DISK_ALREADY_UNLOCKED",
    "COMMAND_CRC_ERROR",
    "DEV_FP_NOT_FULL_FINGER_ACCEPT",
    "DEV_FP_SIMILAR",
    "DEV_FP_MULTI_FINGER",
    "DEV_FP_VERIFY_OK_WITHOUT_AUTH",
};
// The sweep reads kAllNames[i - 1] for i up to 0x61, so it relies on exactly one name per offset;
// adding a name without widening the loop, or widening the loop without a name, stops the build
// here.
static_assert(sizeof(kAllNames) / sizeof(kAllNames[0]) == 0x61);

// The library table names offsets 1 to 0x3B, 0x55 and 0x5E to 0x61. The gaps 0x3C to 0x54 and 0x56
// to 0x5D are expected to come back as "unknown error type". For example, 0x59 lies in the second
// gap, so 0x80000059 has no library name.
bool inLibraryTable(uint32_t i)
{
    return i <= 0x3B || i == 0x55 || (i >= 0x5E && i <= 0x61);
}
// The dump table covers 0x02 to 0x60, so offsets 1 and 0x61 fall through to its fallback "UNKOWN".
// For 0x80000001 the fallback is also the name kAllNames gives, so that case passes either way.
bool inDumpTable(uint32_t i)
{
    return i >= 0x02 && i <= 0x60;
}

TEST(ReturnNames, EveryCodeOfBothTables)
{
    EXPECT_STREQ(COSCommon_GetCOSReturnString(0), "OK");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0), "OK");
    for (uint32_t i = 1; i <= 0x61; ++i) {
        // Prints the full code in hex when an expectation fails; without it there is no telling
        // which of the 97 passes went wrong.
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << (0x80000000u + i));
        const uint32_t code = 0x80000000u + i;
        const std::string expected = kAllNames[i - 1];
        EXPECT_EQ(COSCommon_GetCOSReturnString(code), inLibraryTable(i) ? expected : "unknown error type");
        // Offset 0x24 is the one code that both tables name but spell differently, and the dump
        // table's spelling is expected as written.
        std::string dumpExpected = i == 0x24 ? "DEV_FP_GOOG_FINGER" : expected;
        EXPECT_EQ(LocalStorage_BMP::getRetString(code), inDumpTable(i) ? dumpExpected : "UNKOWN");
    }
}

TEST(ReturnNames, OutsideTheTables)
{
    // These codes sit on each side of the tables. 1 and 0x7FFFFFFF lack the high bit, and
    // 0x80000000 is offset 0, which is not success (success is plain 0). 0x80000062 is one past
    // the last name, and 0xFFFFFFFF is the top of the range.
    for (uint32_t code : {1u, 0x7FFFFFFFu, 0x80000000u, 0x80000062u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(COSCommon_GetCOSReturnString(code), "unknown error type");
        EXPECT_STREQ(LocalStorage_BMP::getRetString(code), "UNKOWN");
        EXPECT_STREQ(COSCommon_GetDeviceReturnString(code), "unknown error type");
        EXPECT_EQ(COSCommon_DeviceIoRetConvert(code), 0x80000001u);
    }
    // 0x8000001A is the first code after the transport table's last row, 0x80000019.
    EXPECT_STREQ(COSCommon_GetDeviceReturnString(0x8000001A), "unknown error type");
    EXPECT_EQ(COSCommon_DeviceIoRetConvert(0x8000001A), 0x80000001u);
}

TEST(ReturnNames, TheDocumentedDifferences)
{
    EXPECT_STREQ(COSCommon_GetCOSReturnString(0x80000059), "unknown error type");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000059), "DEV_RETURN_IDLE");
    EXPECT_STREQ(COSCommon_GetCOSReturnString(0x80000061), "DEV_FP_VERIFY_OK_WITHOUT_AUTH");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000061), "UNKOWN");
    EXPECT_STREQ(COSCommon_GetCOSReturnString(0x80000024), "DEV_FP_GOOD_FINGER");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000024), "DEV_FP_GOOG_FINGER");
    EXPECT_STREQ(LocalStorage_BMP::getRetString(0x80000001), "UNKOWN");
}

struct DevRow {
    uint32_t code;
    const char *name;
    uint32_t library;
};

TEST(TransportCodes, EveryRowNamedAndConverted)
{
    // Most rows convert to the library code with the same name, which sits at a different offset
    // because the transport list leaves some names out. For example, 0x80000004
    // (3RD_LIB_LOAD_FAIL) becomes 0x80000006, which kAllNames also names 3RD_LIB_LOAD_FAIL, and
    // 0x80000016 (PERMISSION_INVALID) goes back to 0x80000004. The last two rows have no library
    // counterpart and become 0x80000001.
    const DevRow rows[] = {
        {0, "OK", 0},
        {0x80000001, "UNKOWN", 0x80000001},
        {0x80000002, "ARGUMENTBAD", 0x80000002},
        {0x80000003, "COMMUNICATE_FAIL", 0x80000003},
        {0x80000004, "3RD_LIB_LOAD_FAIL", 0x80000006},
        {0x80000005, "3RD_LIB_INIT_FAIL", 0x80000007},
        {0x80000006, "BUFFER_TOO_SMALL", 0x80000008},
        {0x80000007, "HOST_MEMORY", 0x80000009},
        {0x80000008, "CONNECT_FAIL", 0x8000000A},
        {0x80000009, "MUTEX_ERROR", 0x8000000B},
        {0x8000000A, "CALL_NOT_SUPPORTED", 0x8000000C},
        {0x8000000B, "COMMAND_INVALID", 0x8000000D},
        {0x8000000C, "RECEIVE_DATA_INVALID", 0x8000000F},
        {0x8000000D, "REGISTER_FAIL", 0x80000010},
        {0x8000000E, "ENUM_FAIL", 0x80000011},
        {0x8000000F, "DEVNAME_TOO_LONG", 0x80000012},
        {0x80000010, "DEVNAME_PARSE_FAIL", 0x80000013},
        {0x80000011, "DEVTYPE_INVALID", 0x80000014},
        {0x80000012, "CRYPTO_FAIL", 0x80000019},
        {0x80000013, "TIMEOUT", 0x8000001A},
        {0x80000014, "DEV_WAITING", 0x8000001B},
        {0x80000015, "DEV_BUSY", 0x8000001C},
        {0x80000016, "PERMISSION_INVALID", 0x80000004},
        {0x80000017, "DEV_FUNC_INVALID", 0x8000001D},
        {0x80000018, "DEV_COMMAND_FAIL", 0x80000001},
        {0x80000019, "DEV_COMMUNICATE_INTER", 0x80000001},
    };
    for (const DevRow &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(COSCommon_GetDeviceReturnString(r.code), r.name);
        EXPECT_EQ(COSCommon_DeviceIoRetConvert(r.code), r.library);
    }
    // The typed overload must agree with the 0x80000013 row, whose library code 0x8000001A is
    // DEV_TIMEOUT in kAllNames.
    EXPECT_EQ(COSCommon_ConvertRet(DevRet::TIMEOUT), CosRet::DEV_TIMEOUT);
}

TEST(UtilityCodes, EveryRowConverted)
{
    // Restates the utility mapping. Four codes map one to one: 0x80000009, for instance, becomes
    // 0x8000000C. The offsets 3 to 8 and 0xF to 0x12 collapse to 0x8000000B, and 0xC to 0xE and
    // 0x13 to 0x1B collapse to 0x80000019. Anything else, 0x80000000 included, becomes 0x80000001.
    auto expected = [](uint32_t u) -> uint32_t {
        if (u == 0)
            return 0;
        switch (u) {
        case 0x80000002:
            return 0x80000002;
        case 0x80000009:
            return 0x8000000C;
        case 0x8000000A:
            return 0x80000009;
        case 0x8000000B:
            return 0x80000008;
        default:
            break;
        }
        if (u >= 0x80000003 && u <= 0x80000008)
            return 0x8000000B;
        if (u >= 0x8000000C && u <= 0x8000000E)
            return 0x80000019;
        if (u >= 0x8000000F && u <= 0x80000012)
            return 0x8000000B;
        if (u >= 0x80000013 && u <= 0x8000001B)
            return 0x80000019;
        return 0x80000001;
    };
    // The sweep runs five codes past 0x8000001B, the last mapped one, so the fallback is exercised
    // above the table as well as at 0x80000000.
    for (uint32_t u = 0x80000000; u <= 0x80000020; ++u)
        EXPECT_EQ(COSCommon_CommUtilRetConvert(u), expected(u)) << std::hex << u;
    EXPECT_EQ(COSCommon_CommUtilRetConvert(0), 0u);
    EXPECT_EQ(COSCommon_CommUtilRetConvert(0xFFFFFFFF), 0x80000001u);
    EXPECT_EQ(COSCommon_ConvertRet(UtilRet::BUFFER_TOO_SMALL), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(COSCommon_ConvertRet(UtilRet::HOST_MEMORY), CosRet::HOST_MEMORY);
}

TEST(TraceStubs, PrintAndRefuseMissingTexts)
{
    // Everything the four calls print is captured and compared as one string, so a missing or
    // extra newline from any call fails the test, refused calls included.
    testing::internal::CaptureStdout();
    EXPECT_EQ(COSCommon_EntryStub("COSAPI", "Connect", 12), 0u);
    EXPECT_EQ(COSCommon_ExitStub("COSAPI", "Connect", 40), 0u);
    // A null function or module name is refused with 0x80000002, the ARGUMENTBAD offset in
    // kAllNames.
    EXPECT_EQ(COSCommon_EntryStub("COSAPI", nullptr, 1), 0x80000002u);
    EXPECT_EQ(COSCommon_ExitStub(nullptr, "f", 1), 0x80000002u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCOSAPI: Enter Connect, Line 12\nCOSAPI: Exit Connect, Line 40\n\n");
}

} // namespace

/*
 * Maps library return codes to their names and converts transport and platform-utility codes into
 * library codes. kCodeNames is indexed by code minus 0x80000001 and carries two membership flags,
 * so the library lookup and the image-dump store's lookup share one set of texts through
 * nameInTable. kDevCodes is indexed the same way by transport code and gives both a name and a
 * library code. COSCommon_CommUtilRetConvert searches a small table of code ranges instead. Code 0
 * is success in every function, and a code no table covers ends as the text "unknown error type"
 * or as UNKOWN.
 */
#include "COSCommon.h"

#include <cstddef>
#include <cstdio>

namespace
{

// One row per library code: its name and whether each of the two lookups may show it. A false flag
// makes that lookup treat the code as unnamed.
struct CodeName {
    const char *name;
    bool inLibraryTable;
    bool inDumpTable;
};

// Index i holds code 0x80000000 + i + 1.
constexpr CodeName kCodeNames[] = {
    {"UNKOWN", true, false},                        // 0x80000001
    {"ARGUMENTBAD", true, true},                    // 0x80000002
    {"COMMUNICATE_FAIL", true, true},               // 0x80000003
    {"PERMISSION_INVALID", true, true},             // 0x80000004
    {"FILE_NOT_FOUND", true, true},                 // 0x80000005
    {"3RD_LIB_LOAD_FAIL", true, true},              // 0x80000006
    {"3RD_LIB_INIT_FAIL", true, true},              // 0x80000007
    {"BUFFER_TOO_SMALL", true, true},               // 0x80000008
    {"HOST_MEMORY", true, true},                    // 0x80000009
    {"CONNECT_FAIL", true, true},                   // 0x8000000A
    {"MUTEX_ERROR", true, true},                    // 0x8000000B
    {"NOT_SUPPORTED", true, true},                  // 0x8000000C
    {"COMMAND_INVALID", true, true},                // 0x8000000D
    {"IN_DATA_INVALID", true, true},                // 0x8000000E
    {"RECEIVE_DATA_INVALID", true, true},           // 0x8000000F
    {"REGISTER_FAIL", true, true},                  // 0x80000010
    {"ENUM_FAIL", true, true},                      // 0x80000011
    {"DEVNAME_TOO_LONG", true, true},               // 0x80000012
    {"DEVNAME_PARSE_FAIL", true, true},             // 0x80000013
    {"DEVTYPE_INVALID", true, true},                // 0x80000014
    {"DEVDATA_BUFFER_TOO_SMALL", true, true},       // 0x80000015
    {"COSTYPE_UNSUPPORT", true, true},              // 0x80000016
    {"DISK_FORMAT_FAIL", true, true},               // 0x80000017
    {"FUNC_NOT_IMPLEMENT", true, true},             // 0x80000018
    {"CRYPTO_FAIL", true, true},                    // 0x80000019
    {"DEV_TIMEOUT", true, true},                    // 0x8000001A
    {"DEV_WAITING", true, true},                    // 0x8000001B
    {"DEV_BUSY", true, true},                       // 0x8000001C
    {"DEV_FUNC_INVALID", true, true},               // 0x8000001D
    {"DEV_FP_COMMON_ERROR", true, true},            // 0x8000001E
    {"DEV_FP_NO_FINGER", true, true},               // 0x8000001F
    {"DEV_FP_NOT_FULL_FINGER", true, true},         // 0x80000020
    {"DEV_FP_NO_FINGER_FEATURE", true, true},       // 0x80000021
    {"DEV_FP_BAD_IMAGE", true, true},               // 0x80000022
    {"DEV_FP_REDUNDANT", true, true},               // 0x80000023
    {"DEV_FP_GOOD_FINGER", true, true},             // 0x80000024
    {"DEV_STORAGE_FULL", true, true},               // 0x80000025
    {"DEV_SENSOR_ERROR", true, true},               // 0x80000026
    {"DEV_STORAGE_ERROR", true, true},              // 0x80000027
    {"DEV_PIN_VERIFY_FAIL", true, true},            // 0x80000028
    {"DEV_OP_CANCEL", true, true},                  // 0x80000029
    {"DEV_NEED_PIN", true, true},                   // 0x8000002A
    {"DEV_PIN_LOCKED", true, true},                 // 0x8000002B
    {"DEV_STATE_INVALID", true, true},              // 0x8000002C
    {"DEV_RUN_COMMAND_FAIL", true, true},           // 0x8000002D
    {"DEV_AUTH_FAIL", true, true},                  // 0x8000002E
    {"DEV_PIN_CONFIRM_FAIL", true, true},           // 0x8000002F
    {"DEV_CHECKDATA_FAIL", true, true},             // 0x80000030
    {"DEV_DEV_OPERATING", true, true},              // 0x80000031
    {"DEV_PIN_UNINIT", true, true},                 // 0x80000032
    {"DEV_ALREADY_AVAILABLE", true, true},          // 0x80000033
    {"DEV_DATA_NOT_FOUND", true, true},             // 0x80000034
    {"DATA_LEN_ERROR", true, true},                 // 0x80000035
    {"BASEAPI_INVALID", true, true},                // 0x80000036
    {"DEV_TYPE_UNSUPPORT", true, true},             // 0x80000037
    {"CMD_COMPOSER_INVALID", true, true},           // 0x80000038
    {"DEV_STRUCT_INVALID", true, true},             // 0x80000039
    {"DEV_P1P2_INVALID", true, true},               // 0x8000003A
    {"DEV_LE_INVALID", true, true},                 // 0x8000003B
    {"SM_OBJ_ERROR", false, true},                  // 0x8000003C
    {"APP_NOT_OPEN", false, true},                  // 0x8000003D
    {"APP_EXISTS", false, true},                    // 0x8000003E
    {"APP_REOPEN", false, true},                    // 0x8000003F
    {"APP_NOT_FOUND", false, true},                 // 0x80000040
    {"SYM_KEY_NOT_FOUND", false, true},             // 0x80000041
    {"APP_MUTLIOPEN_ERROR", false, true},           // 0x80000042
    {"CONT_NOT_FOUND", false, true},                // 0x80000043
    {"FILE_EXISTS", false, true},                   // 0x80000044
    {"CONT_KEYPAIR_NOT_FOUND", false, true},        // 0x80000045
    {"CERT_NOT_FOUND", false, true},                // 0x80000046
    {"DATA_WRITE_ERROR", false, true},              // 0x80000047
    {"ASYM_VERIFY_ERROR", false, true},             // 0x80000048
    {"SESSKEY_ALG_INVALID", false, true},           // 0x80000049
    {"ASYM_ENC_ERROR", false, true},                // 0x8000004A
    {"ASYM_DEC_ERROR", false, true},                // 0x8000004B
    {"ASYM_SIG_ERROR", false, true},                // 0x8000004C
    {"HASH_ALG_INVALID", false, true},              // 0x8000004D
    {"NEED_MORE_DATA", false, true},                // 0x8000004E
    {"KEY_NOT_FOUND", false, true},                 // 0x8000004F
    {"FILE_OFFSET_OVERFLOW", false, true},          // 0x80000050
    {"KEYAGREE_DATA_GEN_ERROR", false, true},       // 0x80000051
    {"KEYAGREE_ERROR", false, true},                // 0x80000052
    {"CON_EXISTS", false, true},                    // 0x80000053
    {"FILE_SIZE_OVERFLOW", false, true},            // 0x80000054
    {"DEV_FP_WAIT_FINGEROFF", true, true},          // 0x80000055
    {"VALUE_TYPE_ERROR", false, true},              // 0x80000056
    {"CMD_TYPE_INVALID", false, true},              // 0x80000057
    {"CMDSET_NOT_SUPPORT", false, true},            // 0x80000058
    {"DEV_RETURN_IDLE", false, true},               // 0x80000059
    {"RECVPARSER_INVALID", false, true},            // 0x8000005A
    {"DISK_ALREADY_LOCKED", false, true},           // 0x8000005B
    {"DISK_ALREADY_UNLOCKED", false, true},         // 0x8000005C
    {"COMMAND_CRC_ERROR", false, true},             // 0x8000005D
    {"DEV_FP_NOT_FULL_FINGER_ACCEPT", true, true},  // 0x8000005E
    {"DEV_FP_SIMILAR", true, true},                 // 0x8000005F
    {"DEV_FP_MULTI_FINGER", true, true},            // 0x80000060
    {"DEV_FP_VERIFY_OK_WITHOUT_AUTH", true, false}, // 0x80000061
};
constexpr uint32_t kFirstCode = 0x80000001;
// Follows the table's length, so a row appended at the end widens the accepted range; with the 97
// rows shown it is 0x80000061.
constexpr uint32_t kLastCode = kFirstCode + sizeof(kCodeNames) / sizeof(kCodeNames[0]) - 1;

// Fallback text of both public name lookups.
constexpr const char *kUnknownErrorType = "unknown error type";

// One transport code: its name and the library code COSCommon_DeviceIoRetConvert yields for it.
// Several transport codes may share one library code.
struct DevCodeRow {
    const char *name;
    uint32_t libraryCode;
};

// Index i holds transport code 0x80000000 + i + 1.
constexpr DevCodeRow kDevCodes[] = {
    {"UNKOWN", 0x80000001},
    {"ARGUMENTBAD", 0x80000002},
    {"COMMUNICATE_FAIL", 0x80000003},
    {"3RD_LIB_LOAD_FAIL", 0x80000006},
    {"3RD_LIB_INIT_FAIL", 0x80000007},
    {"BUFFER_TOO_SMALL", 0x80000008},
    {"HOST_MEMORY", 0x80000009},
    {"CONNECT_FAIL", 0x8000000A},
    {"MUTEX_ERROR", 0x8000000B},
    {"CALL_NOT_SUPPORTED", 0x8000000C},
    {"COMMAND_INVALID", 0x8000000D},
    {"RECEIVE_DATA_INVALID", 0x8000000F},
    {"REGISTER_FAIL", 0x80000010},
    {"ENUM_FAIL", 0x80000011},
    {"DEVNAME_TOO_LONG", 0x80000012},
    {"DEVNAME_PARSE_FAIL", 0x80000013},
    {"DEVTYPE_INVALID", 0x80000014},
    {"CRYPTO_FAIL", 0x80000019},
    {"TIMEOUT", 0x8000001A},
    {"DEV_WAITING", 0x8000001B},
    {"DEV_BUSY", 0x8000001C},
    {"PERMISSION_INVALID", 0x80000004},
    {"DEV_FUNC_INVALID", 0x8000001D},
    {"DEV_COMMAND_FAIL", 0x80000001},
    {"DEV_COMMUNICATE_INTER", 0x80000001},
};
// The row count added to 0x80000000: with 25 rows, 0x80000019 is the highest transport code that
// has a row.
constexpr uint32_t kDevLast = 0x80000000 + sizeof(kDevCodes) / sizeof(kDevCodes[0]);

// Row of a transport code, or nullptr outside 0x80000001..kDevLast. Example: 0x80000004 gives
// index 3, the row named "3RD_LIB_LOAD_FAIL" whose library code is 0x80000006.
const DevCodeRow *devRow(uint32_t code)
{
    if (code < 0x80000001 || code > kDevLast)
        return nullptr;
    return &kDevCodes[code - 0x80000001];
}

// Shared body of the two trace stubs. fmt must take two strings and then an int, in that order.
// Nothing is printed when either text is missing.
uint32_t printStub(const char *fmt, const char *module, const char *function, int line)
{
    if (module == nullptr || function == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::printf(fmt, module, function, line);
    return 0;
}

} // namespace

// Checks a code against one of the two flag columns. Example: 0x8000003C is named for the dump
// table but not the library table, so COSCommon_GetCOSReturnString reports it as "unknown error
// type"; 0x80000061 is named only for the library table.
const char *cosret_detail::nameInTable(uint32_t code, bool dumpTable)
{
    // Success has a name in both tables even though it has no row.
    if (code == 0)
        return "OK";
    // The range check must come first because the row index is code minus kFirstCode; any other
    // value would read outside kCodeNames.
    if (code < kFirstCode || code > kLastCode)
        return nullptr;
    const CodeName &row = kCodeNames[code - kFirstCode];
    if (dumpTable) {
        if (!row.inDumpTable)
            return nullptr;
        // The image-dump store has always spelled this one differently; the
        // name ends up in dumped file names, so it stays as it is.
        if (code == toU32(CosRet::DEV_FP_GOOD_FINGER))
            return "DEV_FP_GOOG_FINGER";
        return row.name;
    }
    return row.inLibraryTable ? row.name : nullptr;
}

// Library-table name, never nullptr: an unnamed code gets the fixed fallback text.
extern "C" const char *COSCommon_GetCOSReturnString(uint32_t code)
{
    const char *name = cosret_detail::nameInTable(code, false);
    return name ? name : kUnknownErrorType;
}

// Transport codes use their own table, so one number can be named differently here. 0x80000004 is
// "3RD_LIB_LOAD_FAIL" here but "PERMISSION_INVALID" in the library lookup.
extern "C" const char *COSCommon_GetDeviceReturnString(uint32_t code)
{
    if (code == 0)
        return "OK";
    const DevCodeRow *row = devRow(code);
    return row ? row->name : kUnknownErrorType;
}

// An unlisted nonzero transport code becomes UNKOWN, so a failure is never turned into success.
// Example: 0x80000016 (index 21) converts to 0x80000004.
extern "C" uint32_t COSCommon_DeviceIoRetConvert(uint32_t code)
{
    if (code == 0)
        return 0;
    const DevCodeRow *row = devRow(code);
    return row ? row->libraryCode : toU32(CosRet::UNKOWN);
}

// Maps utility codes by span rather than one by one. The spans do not overlap, so the first match
// is the only match. Example: 0x80000005 lies in 0x80000003..0x80000008 and becomes 0x8000000B.
// 0x80000001 and anything above 0x8000001B fall through to UNKOWN.
extern "C" uint32_t COSCommon_CommUtilRetConvert(uint32_t code)
{
    struct Range {
        uint32_t first, last, library;
    };
    // Each row is an inclusive first..last span and the library code that every code in the span
    // maps to.
    static constexpr Range kRanges[] = {
        {0x80000002, 0x80000002, 0x80000002}, {0x80000003, 0x80000008, 0x8000000B},
        {0x80000009, 0x80000009, 0x8000000C}, {0x8000000A, 0x8000000A, 0x80000009},
        {0x8000000B, 0x8000000B, 0x80000008}, {0x8000000C, 0x8000000E, 0x80000019},
        {0x8000000F, 0x80000012, 0x8000000B}, {0x80000013, 0x8000001B, 0x80000019},
    };
    if (code == 0)
        return 0;
    for (const Range &r : kRanges)
        if (code >= r.first && code <= r.last)
            return r.library;
    return toU32(CosRet::UNKOWN);
}

// Both stubs return 0 after printing, or 0x80000002 when module or function is NULL. The blank
// lines in the two formats frame each traced call.
extern "C" uint32_t COSCommon_EntryStub(const char *module, const char *function, int line)
{
    return printStub("\n%s: Enter %s, Line %d\n", module, function, line);
}

extern "C" uint32_t COSCommon_ExitStub(const char *module, const char *function, int line)
{
    return printStub("%s: Exit %s, Line %d\n\n", module, function, line);
}

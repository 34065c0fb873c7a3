// Library return codes: 0 is success, failures are 0x80000001 upward, each
// with a fixed name. Transport and utility codes enter this space only through
// COSCommon_DeviceIoRetConvert and COSCommon_CommUtilRetConvert.
#pragma once
#include <cstdint>

#include "DeviceIo_Ret.h"
#include "CommUtil_Ret.h"

enum class CosRet : uint32_t {
    OK = 0,
    UNKOWN = 0x80000001,
    ARGUMENTBAD = 0x80000002,
    COMMUNICATE_FAIL = 0x80000003,
    PERMISSION_INVALID = 0x80000004,
    FILE_NOT_FOUND = 0x80000005,
    LIB3RD_LOAD_FAIL = 0x80000006,
    LIB3RD_INIT_FAIL = 0x80000007,
    BUFFER_TOO_SMALL = 0x80000008,
    HOST_MEMORY = 0x80000009,
    CONNECT_FAIL = 0x8000000A,
    MUTEX_ERROR = 0x8000000B,
    NOT_SUPPORTED = 0x8000000C,
    COMMAND_INVALID = 0x8000000D,
    IN_DATA_INVALID = 0x8000000E,
    RECEIVE_DATA_INVALID = 0x8000000F,
    REGISTER_FAIL = 0x80000010,
    ENUM_FAIL = 0x80000011,
    DEVNAME_TOO_LONG = 0x80000012,
    DEVNAME_PARSE_FAIL = 0x80000013,
    DEVTYPE_INVALID = 0x80000014,
    DEVDATA_BUFFER_TOO_SMALL = 0x80000015,
    COSTYPE_UNSUPPORT = 0x80000016,
    DISK_FORMAT_FAIL = 0x80000017,
    FUNC_NOT_IMPLEMENT = 0x80000018,
    CRYPTO_FAIL = 0x80000019,
    DEV_TIMEOUT = 0x8000001A,
    DEV_WAITING = 0x8000001B,
    DEV_BUSY = 0x8000001C,
    DEV_FUNC_INVALID = 0x8000001D,
    DEV_FP_COMMON_ERROR = 0x8000001E,
    DEV_FP_NO_FINGER = 0x8000001F,
    DEV_FP_NOT_FULL_FINGER = 0x80000020,
    DEV_FP_NO_FINGER_FEATURE = 0x80000021,
    DEV_FP_BAD_IMAGE = 0x80000022,
    DEV_FP_REDUNDANT = 0x80000023,
    DEV_FP_GOOD_FINGER = 0x80000024,
    DEV_STORAGE_FULL = 0x80000025,
    DEV_SENSOR_ERROR = 0x80000026,
    DEV_STORAGE_ERROR = 0x80000027,
    DEV_PIN_VERIFY_FAIL = 0x80000028,
    DEV_OP_CANCEL = 0x80000029,
    DEV_NEED_PIN = 0x8000002A,
    DEV_PIN_LOCKED = 0x8000002B,
    DEV_STATE_INVALID = 0x8000002C,
    DEV_RUN_COMMAND_FAIL = 0x8000002D,
    DEV_AUTH_FAIL = 0x8000002E,
    DEV_PIN_CONFIRM_FAIL = 0x8000002F,
    DEV_CHECKDATA_FAIL = 0x80000030,
    DEV_DEV_OPERATING = 0x80000031,
    DEV_PIN_UNINIT = 0x80000032,
    DEV_ALREADY_AVAILABLE = 0x80000033,
    DEV_DATA_NOT_FOUND = 0x80000034,
    DATA_LEN_ERROR = 0x80000035,
    BASEAPI_INVALID = 0x80000036,
    DEV_TYPE_UNSUPPORT = 0x80000037,
    CMD_COMPOSER_INVALID = 0x80000038,
    DEV_STRUCT_INVALID = 0x80000039,
    DEV_P1P2_INVALID = 0x8000003A,
    DEV_LE_INVALID = 0x8000003B,
    SM_OBJ_ERROR = 0x8000003C,
    APP_NOT_OPEN = 0x8000003D,
    APP_EXISTS = 0x8000003E,
    APP_REOPEN = 0x8000003F,
    APP_NOT_FOUND = 0x80000040,
    SYM_KEY_NOT_FOUND = 0x80000041,
    APP_MUTLIOPEN_ERROR = 0x80000042,
    CONT_NOT_FOUND = 0x80000043,
    FILE_EXISTS = 0x80000044,
    CONT_KEYPAIR_NOT_FOUND = 0x80000045,
    CERT_NOT_FOUND = 0x80000046,
    DATA_WRITE_ERROR = 0x80000047,
    ASYM_VERIFY_ERROR = 0x80000048,
    SESSKEY_ALG_INVALID = 0x80000049,
    ASYM_ENC_ERROR = 0x8000004A,
    ASYM_DEC_ERROR = 0x8000004B,
    ASYM_SIG_ERROR = 0x8000004C,
    HASH_ALG_INVALID = 0x8000004D,
    NEED_MORE_DATA = 0x8000004E,
    KEY_NOT_FOUND = 0x8000004F,
    FILE_OFFSET_OVERFLOW = 0x80000050,
    KEYAGREE_DATA_GEN_ERROR = 0x80000051,
    KEYAGREE_ERROR = 0x80000052,
    CON_EXISTS = 0x80000053,
    FILE_SIZE_OVERFLOW = 0x80000054,
    DEV_FP_WAIT_FINGEROFF = 0x80000055,
    VALUE_TYPE_ERROR = 0x80000056,
    CMD_TYPE_INVALID = 0x80000057,
    CMDSET_NOT_SUPPORT = 0x80000058,
    DEV_RETURN_IDLE = 0x80000059,
    RECVPARSER_INVALID = 0x8000005A,
    DISK_ALREADY_LOCKED = 0x8000005B,
    DISK_ALREADY_UNLOCKED = 0x8000005C,
    COMMAND_CRC_ERROR = 0x8000005D,
    DEV_FP_NOT_FULL_FINGER_ACCEPT = 0x8000005E,
    DEV_FP_SIMILAR = 0x8000005F,
    DEV_FP_MULTI_FINGER = 0x80000060,
    DEV_FP_VERIFY_OK_WITHOUT_AUTH = 0x80000061,
};

constexpr uint32_t toU32(CosRet r)
{
    return static_cast<uint32_t>(r);
}

extern "C" {
// Name of a library code ("unknown error type" outside the library's table).
const char *COSCommon_GetCOSReturnString(uint32_t code);
// Name of a transport code ("unknown error type" outside its table).
const char *COSCommon_GetDeviceReturnString(uint32_t code);
// Library code for a transport code.
uint32_t COSCommon_DeviceIoRetConvert(uint32_t code);
// Library code for a platform-utility code.
uint32_t COSCommon_CommUtilRetConvert(uint32_t code);
// Trace aids: print to standard output; 0x80000002 when a text is missing.
uint32_t COSCommon_EntryStub(const char *module, const char *function, int line);
uint32_t COSCommon_ExitStub(const char *module, const char *function, int line);
}

// Typed forms of the two conversions: the only way a code changes space.
inline CosRet COSCommon_ConvertRet(DevRet r)
{
    return static_cast<CosRet>(COSCommon_DeviceIoRetConvert(toU32(r)));
}
inline CosRet COSCommon_ConvertRet(UtilRet r)
{
    return static_cast<CosRet>(COSCommon_CommUtilRetConvert(toU32(r)));
}

namespace cosret_detail
{
// Name of library code `code` in one of the two name tables; nullptr when that
// table does not name it. Shared by the library's and the image-dump store's
// lookups so the texts exist once.
const char *nameInTable(uint32_t code, bool dumpTable);
} // namespace cosret_detail

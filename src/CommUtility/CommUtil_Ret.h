// Platform-utility code space: the codes of the CommUtil_* functions,
// CommMutex and CommThread. Kept apart from the transport and library code
// spaces so that a value cannot cross a layer without its conversion table.
#pragma once
#include <cstdint>

enum class UtilRet : uint32_t {
    OK = 0,
    UNKNOWN = 0x80000001,
    ARGUMENTBAD = 0x80000002,
    MUTEX_CREATE_FAIL = 0x80000003,
    MUTEX_DESTROY_FAIL = 0x80000004,
    MUTEX_UNLOCK_FAIL = 0x80000008,
    NOT_SUPPORTED = 0x80000009,
    HOST_MEMORY = 0x8000000A,
    BUFFER_TOO_SMALL = 0x8000000B,
    CRYPTO_INIT_FAIL = 0x8000000C,
    CRYPTO_FINAL_FAIL = 0x8000000D,
    CRYPTO_UPDATE_FAIL = 0x8000000E,
    MUTEX_LOCK_FAIL = 0x80000012,
};

constexpr uint32_t toU32(UtilRet r)
{
    return static_cast<uint32_t>(r);
}

// Conversion of platform-utility codes into transport codes, apart from the
// registry so that code which seals or locks without the registry (and its
// fuzzers) can use it alone.
#include "DeviceIo.h"

extern "C" uint32_t DEVComm_CommUtilRetConvert(uint32_t code)
{
    struct Range {
        uint32_t first, last;
        DevRet result;
    };
    static constexpr Range kRanges[] = {
        {0, 0, DevRet::OK},
        {0x80000002, 0x80000002, DevRet::ARGUMENTBAD},
        {0x80000003, 0x80000008, DevRet::MUTEX_ERROR},
        {0x80000009, 0x80000009, DevRet::CALL_NOT_SUPPORTED},
        {0x8000000C, 0x8000000E, DevRet::CRYPTO_FAIL},
    };
    for (const Range &r : kRanges)
        if (code >= r.first && code <= r.last)
            return toU32(r.result);
    return toU32(DevRet::UNKOWN);
}

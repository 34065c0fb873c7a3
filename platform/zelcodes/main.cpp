// Lists the device library's return codes with their names, as a person
// checking what a logged code means would want to see them.
#include <cstdio>

#include "COSCommon.h"

int main()
{
    std::printf("zel_t7410 device library %s\n", ZEL_VERSION);
    std::printf("%-12s %s\n", "code", "name");
    for (uint32_t code = 0; code <= 0x61; ++code) {
        uint32_t value = code == 0 ? 0 : 0x80000000u + code;
        std::printf("0x%08X   %s\n", value, COSCommon_GetCOSReturnString(value));
    }
    return 0;
}

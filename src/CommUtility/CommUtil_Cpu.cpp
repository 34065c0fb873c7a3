#include "CommUtil_Cpu.h"

bool CommUtil_CpuHas(CommUtilCpuFeature feature)
{
#if defined(__x86_64__)
    // The feature table may not be filled yet when a static initialiser asks.
    __builtin_cpu_init();
    switch (feature) {
    case CommUtilCpuFeature::Popcnt:
        return __builtin_cpu_supports("popcnt");
    case CommUtilCpuFeature::Avx2:
        return __builtin_cpu_supports("avx2");
    case CommUtilCpuFeature::Avx512Popcnt:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
    }
#else
    (void)feature;
#endif
    return false;
}

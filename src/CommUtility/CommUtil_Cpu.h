// The instruction-set extensions of the processor running the process, asked
// by the hand-tuned loops that pick their form at run time: the library
// itself is built for any x86-64, and elsewhere none of them is reported.
#pragma once

enum class CommUtilCpuFeature {
    Popcnt,
    Avx2,
    Avx512Popcnt, // AVX-512 Foundation with VPOPCNTDQ
};

// Whether the processor has the feature. Safe to call from static
// initialisers of any translation unit.
bool CommUtil_CpuHas(CommUtilCpuFeature feature);

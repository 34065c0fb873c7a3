// Instrumentation of KSAlloc/KSCAlloc/KSFree that exists only in the test
// and benchmark builds of the allocator (the zel_algo_testhooks and
// zel_algo_benchcounters object libraries); the shipped library has neither.
#pragma once
#include <cstdint>

extern "C" {
// Test builds: the k-th KSAlloc/KSCAlloc call from now returns null (k >= 1),
// every other call succeeds; k = 0 disarms the hook.
void KSTestFailNthAlloc(uint64_t k);
// Test builds: KSAlloc/KSCAlloc calls made since the process started.
uint64_t KSTestAllocCalls(void);

// Benchmark builds: bytes currently held through KSAlloc/KSCAlloc and the
// peak since the last reset (reset sets the peak to the current value).
uint64_t KSBenchCurrentBytes(void);
uint64_t KSBenchPeakBytes(void);
void KSBenchResetPeak(void);
}

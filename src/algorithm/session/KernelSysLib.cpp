/*
 * Sends KSAlloc and KSCAlloc through one path, take, which asks sys_alloc for the block, while
 * KSFree hands blocks back to sys_free. Test builds can make one chosen call of that path return
 * null and count every call. Benchmark builds keep a running total of the usable size of held
 * blocks and its peak. In other builds both kinds of instrumentation compile to nothing.
 */
#include "KernelSysLib.h"

#if defined(ZEL_ALGO_TEST_HOOKS) || defined(ZEL_ALGO_BENCH_COUNTERS)
#include "KernelSysLibHooks.h"
#include <atomic>
#include <malloc.h>
#endif

namespace {

#if defined(ZEL_ALGO_TEST_HOOKS)
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_failAt{0}; // absolute call number that fails; 0 = none

bool hookRefuses()
{
    // Every call raises the count, refused or not. The compare-exchange disarms the target as it
    // fires, so exactly one call fails. With 10 calls done, KSTestFailNthAlloc(3) sets the target
    // to 13: calls 11 and 12 succeed and call 13 returns null.
    const uint64_t n = g_calls.fetch_add(1) + 1;
    uint64_t target = g_failAt.load();
    return target != 0 && n == target && g_failAt.compare_exchange_strong(target, 0);
}
#else
constexpr bool hookRefuses() { return false; }
#endif

#if defined(ZEL_ALGO_BENCH_COUNTERS)
std::atomic<uint64_t> g_current{0};
std::atomic<uint64_t> g_peak{0};

void countTaken(void *block)
{
    if (block == nullptr) {
        return;
    }
    // Usable size can exceed the request, so the totals count what the allocator holds. The loop
    // raises the peak only while now is larger, and it reloads peak whenever another thread has
    // moved it.
    const uint64_t now = g_current.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    uint64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void countReleased(void *block)
{
    if (block != nullptr) {
        g_current.fetch_sub(malloc_usable_size(block));
    }
}
#else
void countTaken(void *) {}
void countReleased(void *) {}
#endif

void *take(uint64_t size)
{
    if (hookRefuses()) {
        return nullptr;
    }
    // calloc(1, 0) may hand out null; callers treat null as out of memory, so a
    // zero-size request gets one byte.
    void *block = sys_alloc(1, size == 0 ? 1 : size);
    countTaken(block);
    return block;
}

} // namespace

extern "C" {

void *KSAlloc(uint64_t size)
{
    return take(size);
}

void *KSCAlloc(uint64_t count, uint64_t size)
{
    uint64_t bytes = 0;
    // An overflowing count x size returns null before take is reached, so the test call count does
    // not move.
    if (__builtin_mul_overflow(count, size, &bytes)) {
        return nullptr;
    }
    return take(bytes); // calloc already cleared it
}

void KSFree(void *block)
{
    if (block == nullptr) {
        return;
    }
    countReleased(block);
    sys_free(block);
}

void *KSReAlloc(void)
{
    return nullptr;
}

#if defined(ZEL_ALGO_TEST_HOOKS)
void KSTestFailNthAlloc(uint64_t k)
{
    // k counts from the current call number, and the stored target is absolute.
    g_failAt.store(k == 0 ? 0 : g_calls.load() + k);
}
uint64_t KSTestAllocCalls(void)
{
    return g_calls.load();
}
#endif

#if defined(ZEL_ALGO_BENCH_COUNTERS)
uint64_t KSBenchCurrentBytes(void)
{
    return g_current.load();
}
uint64_t KSBenchPeakBytes(void)
{
    return g_peak.load();
}
void KSBenchResetPeak(void)
{
    // Resetting sets the peak to what is held now, not to zero.
    g_peak.store(g_current.load());
}
#endif
}

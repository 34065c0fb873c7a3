/*
 * Tests the allocation and logging layer. The allocators return zeroed memory and refuse sizes
 * whose product overflows 64 bits. A test hook fails exactly the k-th allocation counted from when
 * it is armed, and KSAlloc and KSCAlloc share that count. output_log filters by the global
 * threshold g_log_level and formats the line; the OutputLog fixture restores the threshold after
 * each test.
 */
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(KernelSysLib, AllocationsAreZeroFilledAndOverflowIsRefused)
{
    auto *block = static_cast<unsigned char *>(KSCAlloc(3, 4));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(block[i], 0) << i;
    }
    KSFree(block);

    auto *plain = static_cast<unsigned char *>(KSAlloc(64));
    ASSERT_NE(plain, nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(plain[i], 0) << i;
    }
    KSFree(plain);

    // 2^33 times 2^33 is 2^66, which overflows uint64_t, so the allocator has to detect the
    // overflow instead of wrapping to a small size.
    EXPECT_EQ(KSCAlloc(uint64_t{1} << 33, uint64_t{1} << 33), nullptr); // 2^66 bytes
    EXPECT_EQ(KSCAlloc(UINT64_MAX, 2), nullptr);
    KSFree(nullptr);
    // KSReAlloc takes no arguments and only ever gives null here.
    EXPECT_EQ(KSReAlloc(), nullptr);
}

TEST(KernelSysLib, FaultHookFailsExactlyTheKthAllocation)
{
    for (uint64_t k = 1; k <= 4; ++k) {
        KSTestFailNthAlloc(k);
        const uint64_t before = KSTestAllocCalls();
        void *blocks[6];
        for (uint64_t i = 1; i <= 6; ++i) {
            // Odd calls use KSAlloc and even calls KSCAlloc, showing that both count toward the
            // same armed index.
            blocks[i - 1] = (i % 2 != 0) ? KSAlloc(8) : KSCAlloc(2, 4);
            EXPECT_EQ(blocks[i - 1] == nullptr, i == k) << "k=" << k << " call " << i;
        }
        // The failed call is counted too: six attempts add six to the call count.
        EXPECT_EQ(KSTestAllocCalls() - before, 6u);
        for (void *b : blocks) {
            // Freeing the null left by the failed call relies on KSFree accepting null, checked
            // above.
            KSFree(b);
        }
    }
    KSTestFailNthAlloc(1);
    // Arming with 0 disarms, so the next allocation succeeds.
    KSTestFailNthAlloc(0); // disarmed before it fired
    void *b = KSAlloc(1);
    EXPECT_NE(b, nullptr);
    KSFree(b);
}

// Runs fn with stdout captured and returns what it printed.
template <typename Fn> std::string printed(Fn fn)
{
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class OutputLog : public testing::Test
{
protected:
    void SetUp() override { saved_ = g_log_level; }
    void TearDown() override { g_log_level = saved_; }
    uint32_t saved_ = 0;
};

TEST_F(OutputLog, ThresholdAndLineFormats)
{
    // Lines below the threshold print nothing, and level 6 and above add an "ERROR !!" prefix. The
    // tag argument never appears in the output.
    ASSERT_EQ(g_log_level, 4u); // the initial threshold
    struct Case {
        uint32_t level;
        const char *expected;
    } cases[] = {
        {3, ""},
        {4, "[ZuroG3AlgorithmAPI.c] [algorithm_initialization:57] 131001 ==> 29 25 53 \n"},
        {5, "[ZuroG3AlgorithmAPI.c] [algorithm_initialization:57] 131001 ==> 29 25 53 \n"},
        {6, "ERROR !! [ZuroG3AlgorithmAPI.c] [algorithm_initialization:57] 131001 ==> 29 25 53 \n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(printed([&] {
                      output_log(c.level, "VOD-ALGOAPI", "ZuroG3AlgorithmAPI.c", "algorithm_initialization", 57,
                                 "131001 ==> %d %d %d", 29, 25, 53);
                  }),
                  c.expected)
            << "level " << c.level;
    }
}

TEST_F(OutputLog, LongMessageIsCutAndNullFormatPrintsNothing)
{
    const std::string longText(2000, 'x');
    const std::string out = printed([&] { output_log(4, "t", "f", "g", 1, "%s", longText.c_str()); });
    // The message body is cut to 1023 characters; the trailing space and newline still follow.
    EXPECT_EQ(out, "[f] [g:1] " + std::string(1023, 'x') + " \n");

    const char *nullFormat = nullptr;
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
    // Even at error level, a null format prints nothing rather than a line with an empty body.
    EXPECT_EQ(printed([&] { output_log(6, "t", "f", "g", 1, nullFormat); }), "");
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

TEST_F(OutputLog, SetDebugLevelLogsTheChangeThenApplies)
{
    EXPECT_EQ(printed([] { set_debug_level(7); }), "ERROR !! [] [:0] set_debug_level 4 -> 7 \n");
    EXPECT_EQ(g_log_level, 7u);
    // Now even errors are below the threshold.
    EXPECT_EQ(printed([] { output_log(6, "t", "f", "g", 1, "hidden"); }), "");
}

} // namespace

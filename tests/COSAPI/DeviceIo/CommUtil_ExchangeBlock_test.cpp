// The per-thread store of exchange blocks: a block given back is the next one
// this thread takes, with what was written wiped; the store keeps only so
// many; blocks cross threads freely and a thread's store is freed when it
// ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "CommUtil_ExchangeBlock.h"

namespace
{

using commutil::ExchangeBlock;

bool allZero(const uint8_t *p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(ExchangeBlock, GivenBackBlocksAreReusedWipedAndOnlySoManyAreKept)
{
    constexpr unsigned kMore = ExchangeBlock::kKeptPerThread + 2;
    std::vector<uint8_t *> blocks;
    for (unsigned i = 0; i < kMore; ++i) {
        uint8_t *b = ExchangeBlock::take();
        ASSERT_NE(b, nullptr);
        std::memset(b, 0xA5, 300);
        b[ExchangeBlock::kSize - 1] = 0x77; // written without being declared
        blocks.push_back(b);
    }
    for (uint8_t *b : blocks)
        ExchangeBlock::give(b, 300);

    // The first ones given back are kept; the later ones went to the heap.
    std::set<uint8_t *> kept(blocks.begin(), blocks.begin() + ExchangeBlock::kKeptPerThread);
    std::vector<uint8_t *> again;
    for (unsigned i = 0; i < ExchangeBlock::kKeptPerThread; ++i) {
        uint8_t *b = ExchangeBlock::take();
        EXPECT_EQ(kept.count(b), 1u) << "a kept block comes back";
        EXPECT_TRUE(allZero(b, 300)) << "what was written is wiped";
        EXPECT_EQ(b[ExchangeBlock::kSize - 1], 0x77) << "only the written part is wiped";
        again.push_back(b);
    }
    for (uint8_t *b : again)
        ExchangeBlock::give(b, ExchangeBlock::kSize);
    ExchangeBlock::give(nullptr, 10);
}

TEST(ExchangeBlock, AWrittenLengthBeyondTheBlockWipesTheBlockOnly)
{
    uint8_t *b = ExchangeBlock::take();
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x3C, ExchangeBlock::kSize);
    ExchangeBlock::give(b, ExchangeBlock::kSize * 4);
    uint8_t *same = ExchangeBlock::take();
    EXPECT_EQ(same, b);
    EXPECT_TRUE(allZero(same, ExchangeBlock::kSize));
    ExchangeBlock::give(same, 0);
}

TEST(ExchangeBlock, BlocksCrossThreadsAndEachThreadsStoreGoesWithIt)
{
    uint8_t *mine = ExchangeBlock::take();
    ASSERT_NE(mine, nullptr);
    const uint64_t before = ExchangeBlock::live(); // this thread's, mine among them
    uint64_t keptThere = 0;
    std::thread other([mine, before, &keptThere] {
        // Given back here and kept by this thread, with more of its own.
        ExchangeBlock::give(mine, 1);
        std::vector<uint8_t *> taken;
        for (unsigned i = 0; i < ExchangeBlock::kKeptPerThread + 1; ++i)
            taken.push_back(ExchangeBlock::take());
        for (uint8_t *b : taken)
            ExchangeBlock::give(b, 0);
        keptThere = ExchangeBlock::live() - (before - 1);
    });
    other.join();
    EXPECT_EQ(keptThere, ExchangeBlock::kKeptPerThread) << "the other thread's store was full";
    EXPECT_EQ(ExchangeBlock::live(), before - 1) << "its store went with it, mine included";
    uint8_t *next = ExchangeBlock::take();
    ASSERT_NE(next, nullptr);
    ExchangeBlock::give(next, 0);
}

} // namespace

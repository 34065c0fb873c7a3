// The matcher's nearest-descriptor kernels: each kernel (skipped when this
// processor lacks it) against the scalar scan over the records, on random
// sets of every size around the block edges, each descriptor length, mixed
// class bits, revoked entries and many ties.
#include "g3_lib.h"
#include "g3_match_scan.h"
#include "../../support/MatchKernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace
{

struct SetDeleter {
    // Lets unique_ptr release sets through the library's own free.
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

// A set of n entries near one base descriptor: few differing bits, so equal
// distances are common.
Set randomSet(int32_t n, std::mt19937_64 &rng, const uint8_t base[64])
{
    // At least one slot is allocated so that n = 0 still gives a set, with count 0.
    Set s(g3_alloc_features(n > 0 ? n : 1));
    s->count = n;
    for (int32_t j = 0; j < n; ++j) {
        g3_feature &e = s->entries[j];
        memcpy(e.descriptor, base, 64);
        // Zero to five flipped bits out of 512 keep every descriptor close to base, so equal
        // distances, and ties between best and second, are frequent.
        const int flips = static_cast<int>(rng() % 6);
        for (int k = 0; k < flips; ++k) {
            const uint64_t bit = rng() % 512;
            e.descriptor[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        // About one entry in five gets class 7 and the rest 0 or 1, giving partitions of very
        // different sizes, some empty.
        e.flag = static_cast<uint8_t>(rng() % 5 == 0 ? 7 : rng() % 2);
        // About one in nine is revoked with angle -1.
        e.angle = static_cast<int16_t>(rng() % 9 == 0 ? -1 : static_cast<int>(rng() % 360));
    }
    return s;
}

// The reference: the scalar scan over the records.
g3scan::Nearest byRecords(const g3_features *s, const g3_feature &q, int32_t words, int32_t *entry)
{
    // Both distances start at kNone and the entry at -1, which stay if no live entry of the
    // query's class exists.
    g3scan::Nearest n{g3scan::kNone, g3scan::kNone, -1};
    *entry = -1;
    for (int32_t j = 0; j < s->count; ++j) {
        const g3_feature &e = s->entries[j];
        // Revoked entries and other classes are skipped, as the index must skip them.
        if (e.angle < 0 || e.flag != q.flag) {
            continue;
        }
        int32_t d = 0;
        // Only the first `words` 64-bit words count, matching the prefix length handed to the
        // kernel.
        for (int32_t w = 0; w < words; ++w) {
            uint64_t a = 0, b = 0;
            memcpy(&a, e.descriptor + 8 * w, 8);
            memcpy(&b, q.descriptor + 8 * w, 8);
            d += __builtin_popcountll(a ^ b);
        }
        // Strict comparisons keep the earliest entry on a tie for best, and an equal distance
        // moves the old best to second: distances 5 then 5 give best 5, second 5 and the first
        // entry.
        if (d < n.best) {
            n.second = n.best;
            n.best = d;
            *entry = j;
        } else if (d < n.second) {
            n.second = d;
        }
    }
    return n;
}

class MatchScanKernel : public ::testing::TestWithParam<std::string>
{
};

TEST_P(MatchScanKernel, FindsWhatTheRecordScanFinds)
{
    const g3scan::Kernel *kernel = test_support::kernelNamed(GetParam());
    ASSERT_NE(kernel, nullptr);
    // Kernels this processor lacks are skipped, not failed.
    if (!kernel->available())
        GTEST_SKIP() << test_support::lacking(GetParam());
    std::mt19937_64 rng(0x5ca11);
    // Sizes on both sides of small powers of two and of larger blocks, and 0, reach each kernel's
    // tail handling.
    const int32_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 64, 65, 127, 300};
    for (int32_t n : sizes) {
        for (int32_t stored = 1; stored <= g3scan::kMaxWords; ++stored) {
            uint8_t base[64];
            for (uint8_t &b : base) {
                b = static_cast<uint8_t>(rng());
            }
            const Set s = randomSet(n, rng, base);
            g3scan::DescIndex ix;
            ASSERT_TRUE(g3scan::build(ix, s.get(), stored));
            EXPECT_EQ(ix.entries, n);
            // Queries come from the same base, so their distances to the set are small and often
            // tied.
            const Set queries = randomSet(12, rng, base);
            for (int32_t words = 1; words <= stored; ++words) {
                for (int32_t i = 0; i < queries->count; ++i) {
                    const g3_feature &q = queries->entries[i];
                    SCOPED_TRACE("n " + std::to_string(n) + " stored " + std::to_string(stored) +
                                 " words " + std::to_string(words) + " query " + std::to_string(i));
                    int32_t entry = -1;
                    const g3scan::Nearest want = byRecords(s.get(), q, words, &entry);
                    const g3scan::Partition *p = g3scan::partition(ix, q.flag);
                    // No partition for the query's class means the reference must find no entry
                    // either.
                    if (p == nullptr) {
                        EXPECT_EQ(entry, -1);
                        continue;
                    }
                    uint64_t words64[g3scan::kMaxWords];
                    // The kernel is handed kMaxWords words whatever `words` is; only the first
                    // `words` may affect the result.
                    memcpy(words64, q.descriptor, sizeof words64);
                    const g3scan::Nearest got = kernel->scan(*p, ix.words, words, words64);
                    EXPECT_EQ(got.best, want.best);
                    EXPECT_EQ(got.second, want.second);
                    // Slots count within the partition; p->entry maps the found slot back to the
                    // set index the reference reports.
                    ASSERT_EQ(got.slot < 0, entry < 0);
                    if (entry >= 0) {
                        EXPECT_EQ(p->entry[got.slot], entry);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MatchScanKernel, ::testing::ValuesIn(test_support::scanKernelNames()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

TEST(MatchScan, IndexReusesItsStorageAndRefusesBadWordCountsAndOversizedSets)
{
    std::mt19937_64 rng(7);
    uint8_t base[64] = {};
    const Set big = randomSet(200, rng, base);
    const Set small = randomSet(20, rng, base);
    g3scan::DescIndex ix;
    ASSERT_TRUE(g3scan::build(ix, big.get(), 8));
    const uint64_t *store = ix.store;
    // The store sized by the 200-entry build is reused for 20 entries.
    ASSERT_TRUE(g3scan::build(ix, small.get(), 3));
    EXPECT_EQ(ix.store, store); // no new allocation for a smaller set
    EXPECT_EQ(ix.entries, 20);
    // Word counts of 0 and 9 are refused, and a refused build leaves the index empty: entries -1
    // and no partition for any class.
    EXPECT_FALSE(g3scan::build(ix, small.get(), 0));
    EXPECT_FALSE(g3scan::build(ix, small.get(), 9));
    EXPECT_EQ(ix.entries, -1);
    EXPECT_EQ(g3scan::partition(ix, 0), nullptr);
    // Beyond the largest set (the kernels keep a slot in kSlotBits bits).
    const Set tooBig = randomSet(G3_MAX_FEATURES + 1, rng, base);
    EXPECT_FALSE(g3scan::build(ix, tooBig.get(), 2));
    const Set largest = randomSet(G3_MAX_FEATURES, rng, base);
    // Exactly G3_MAX_FEATURES is still accepted.
    EXPECT_TRUE(g3scan::build(ix, largest.get(), 2));
}

TEST(MatchScan, SelectionByName)
{
    // The reference comes last; the plain kernel runs everywhere.
    size_t count = 0;
    const g3scan::Kernel *ks = g3scan::kernels(&count);
    ASSERT_GE(count, 2u);
    // The table ends with "reference", whose scan is null, so it cannot be called like the others.
    EXPECT_STREQ(ks[count - 1].name, "reference");
    EXPECT_EQ(ks[count - 1].scan, nullptr);
    const g3scan::Kernel *plain = test_support::kernelNamed("plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->available());

    // An unknown name is refused; null asks for the automatic choice.
    EXPECT_FALSE(g3scan::select("no such kernel"));
    ASSERT_TRUE(g3scan::select("reference"));
    EXPECT_STREQ(g3scan::active().name, "reference");
    ASSERT_TRUE(g3scan::select("plain"));
    EXPECT_STREQ(g3scan::active().name, "plain");
    ASSERT_TRUE(g3scan::select(nullptr));
    // The automatic choice is the first kernel the processor runs.
    size_t first = 0;
    while (!ks[first].available()) {
        ++first;
    }
    EXPECT_STREQ(g3scan::active().name, ks[first].name);
}

} // namespace

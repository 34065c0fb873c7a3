// Image blocks, numeric helpers and the in-place quicksort.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_lib_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

namespace {

class ImageTest : public ::testing::Test {
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

TEST_F(ImageTest, RowPointersAddressContiguousData)
{
    struct Case {
        int32_t elem;
        int32_t w;
        int32_t h;
    };
    for (const Case c : {Case{1, 7, 5}, Case{2, 3, 4}, Case{4, 218, 56}, Case{1, 0, 3}}) {
        void **img = G3CAllocTypeImage(c.w, c.h, c.elem);
        ASSERT_NE(img, nullptr);
        // The data starts right after the row pointers.
        EXPECT_EQ(static_cast<uint8_t *>(img[0]), reinterpret_cast<uint8_t *>(img + c.h));
        for (int32_t r = 0; r < c.h; ++r) {
            EXPECT_EQ(static_cast<uint8_t *>(img[r]), static_cast<uint8_t *>(img[0]) + r * c.w * c.elem);
            for (int32_t b = 0; b < c.w * c.elem; ++b) {
                ASSERT_EQ(static_cast<uint8_t *>(img[r])[b], 0);
            }
        }
        G3FreeImage(img);
    }
}

TEST_F(ImageTest, TypedVariantsAndCopies)
{
    uint8_t **b = G3CAllocByteImage(9, 4);
    uint8_t **b2 = G3AllocByteImage(9, 4);
    uint16_t **s = G3CAllocUShortImage(9, 4);
    uint16_t **s2 = G3CAllocUShortImage(9, 4);
    int32_t **i = G3CAllocIntImage(9, 4);
    int32_t **i2 = G3AllocIntImage(9, 4);
    ASSERT_TRUE(b && b2 && s && s2 && i && i2);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 9; ++c) {
            b[r][c] = static_cast<uint8_t>(r * 9 + c);
            s[r][c] = static_cast<uint16_t>(1000 * r + c);
            i[r][c] = -100000 * r - c;
        }
    }
    G3CopyByteImage(b2, b, 9, 4);
    G3CopyUShortImage(s2, s, 9, 4);
    G3CopyIntImage(i2, i, 9, 4);
    EXPECT_EQ(0, memcmp(b2[0], b[0], 36));
    EXPECT_EQ(0, memcmp(s2[0], s[0], 36 * 2));
    EXPECT_EQ(0, memcmp(i2[0], i[0], 36 * 4));
    EXPECT_EQ(i2[3][8], -300008);
    for (void *p : {static_cast<void *>(b), static_cast<void *>(b2), static_cast<void *>(s), static_cast<void *>(s2),
                    static_cast<void *>(i), static_cast<void *>(i2)}) {
        G3FreeImage(p);
    }
    G3FreeImage(nullptr);
}

TEST_F(ImageTest, OversizeOrNegativeRequestsGiveNull)
{
    // Sizes whose product overflows size_t are refused before the allocator
    // is asked (a wrapped size would hand out a short block).
    const uint64_t calls = KSTestAllocCalls();
    EXPECT_EQ(G3AllocTypeImage(INT32_MAX, INT32_MAX, INT32_MAX), nullptr);
    EXPECT_EQ(G3CAllocTypeImage(INT32_MAX, INT32_MAX, 8), nullptr);
    EXPECT_EQ(G3AllocByteImage(-1, 5), nullptr);
    EXPECT_EQ(G3AllocByteImage(5, -1), nullptr);
    EXPECT_EQ(G3CAllocByteImage(-3, -3), nullptr);
    EXPECT_EQ(G3AllocIntImage(-1, 1), nullptr);
    EXPECT_EQ(G3CAllocIntImage(1, -1), nullptr);
    EXPECT_EQ(G3AllocTypeImage(4, 4, 0), nullptr);
    EXPECT_EQ(KSTestAllocCalls(), calls);
    // Too large for memory but not for size_t: the allocator says no.
    EXPECT_EQ(G3AllocIntImage(INT32_MAX, INT32_MAX), nullptr);
}

TEST_F(ImageTest, OutOfMemoryGivesNull)
{
    KSTestFailNthAlloc(1);
    EXPECT_EQ(G3CAllocByteImage(4, 4), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(G3CAllocUShortImage(4, 4), nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(G3CAllocIntImage(4, 4), nullptr);
}

TEST(NumericHelpers, TableOfCases)
{
    const uint8_t bytes[] = {0x80, 0x7F};
    EXPECT_EQ(G3ByteMin(bytes, 2), 0x7F);
    EXPECT_EQ(G3ByteMax(bytes, 2), 0x80);
    EXPECT_EQ(G3ByteMin(bytes, 0), 0x80);
    const int32_t ints[] = {-1, 5, -7, 3};
    EXPECT_EQ(G3IntMin(ints, 2), -1);
    EXPECT_EQ(G3IntMax(ints, 2), 5);
    EXPECT_EQ(G3IntMin(ints, 4), -7);
    EXPECT_EQ(G3IntMax(ints, -3), -1);
    EXPECT_EQ(G3SqrInt(-46340), 2147395600);
    EXPECT_EQ(G3SqrInt(65536), 0); // wraps in 32 bits
    EXPECT_EQ(G3AbsInt(-9), 9);
    EXPECT_EQ(G3AbsInt(INT32_MIN), INT32_MIN);
    struct Ceil {
        int32_t in;
        int32_t out;
    };
    for (const Ceil c : {Ceil{16384, 1}, Ceil{16385, 2}, Ceil{0, 0}, Ceil{-1, 0}, Ceil{-16384, -1}, Ceil{-16385, -1}}) {
        EXPECT_EQ(Ceil2E14(c.in), c.out) << c.in;
    }
}

int compareInt(const void *a, const void *b)
{
    const int32_t x = *static_cast<const int32_t *>(a);
    const int32_t y = *static_cast<const int32_t *>(b);
    return (x > y) - (x < y);
}

TEST(G3QsortTest, MatchesReferenceSortOnRandomArrays)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        const int n = static_cast<int>(rng() % 600);
        const int spread = round % 3 == 0 ? 4 : 100000; // many equal keys, or few
        std::vector<int32_t> v(n);
        for (auto &x : v) {
            x = static_cast<int32_t>(rng() % spread) - spread / 2;
        }
        std::vector<int32_t> ref = v;
        std::sort(ref.begin(), ref.end());
        G3Qsort(v.data(), n, sizeof(int32_t), compareInt);
        ASSERT_EQ(v, ref) << "n=" << n;
    }
    // Already sorted and reversed inputs of the sizes around the cut-off.
    for (int n : {2, 8, 9, 17, 1000}) {
        std::vector<int32_t> up(n), down(n);
        for (int i = 0; i < n; ++i) {
            up[i] = i;
            down[i] = n - i;
        }
        std::vector<int32_t> r1 = up, r2 = down;
        std::sort(r2.begin(), r2.end());
        G3Qsort(up.data(), n, 4, compareInt);
        G3Qsort(down.data(), n, 4, compareInt);
        EXPECT_EQ(up, r1);
        EXPECT_EQ(down, r2);
    }
}

// Records with a key and a tag: the tag shows where equal keys end up.
struct Tagged {
    uint8_t key;
    char tag;
};

int compareKey(const void *a, const void *b)
{
    return static_cast<const Tagged *>(a)->key - static_cast<const Tagged *>(b)->key;
}

std::string tags(const std::vector<Tagged> &v)
{
    std::string s;
    for (const auto &t : v) {
        s += t.tag;
    }
    return s;
}

TEST(G3QsortTest, OrderOfEqualKeysFollowsTheSteps)
{
    // Selection range (<= 8): the first of the equal maxima found moves to
    // the end first, so equal keys come out reversed.
    std::vector<Tagged> small = {{1, 'a'}, {2, 'b'}, {1, 'c'}, {2, 'd'}, {1, 'e'}};
    G3Qsort(small.data(), 5, sizeof(Tagged), compareKey);
    EXPECT_EQ(tags(small), "ecadb");

    // Ten elements: pivot at index 5 moves to the front, the partition swaps
    // equal keys across, then both parts go through selection.
    std::vector<Tagged> ten = {{3, 'a'}, {1, 'b'}, {3, 'c'}, {2, 'd'}, {1, 'e'},
                               {2, 'f'}, {3, 'g'}, {1, 'h'}, {2, 'i'}, {1, 'j'}};
    G3Qsort(ten.data(), 10, sizeof(Tagged), compareKey);
    for (size_t i = 1; i < ten.size(); ++i) {
        EXPECT_LE(ten[i - 1].key, ten[i].key);
    }
    EXPECT_EQ(tags(ten), "bjehdfiacg");
}

TEST(G3QsortTest, NothingForShortOrEmptyInput)
{
    int32_t one[1] = {5};
    G3Qsort(one, 1, 4, compareInt);
    G3Qsort(one, 0, 4, compareInt);
    G3Qsort(one, -4, 4, compareInt);
    G3Qsort(one, 4, 0, compareInt);
    EXPECT_EQ(one[0], 5);
}

} // namespace

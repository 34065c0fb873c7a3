// Feature sets, lists of sets, match details and the matcher's work records.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "g3_lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

class RecordsTest : public ::testing::Test
{
protected:
    // Passing 0 switches the injected allocation failure off again, so a failure armed late in one
    // test cannot fall on the next test's allocations.
    void TearDown() override { KSTestFailNthAlloc(0); }

    // A set of n entries with recognisable contents; optionally with image,
    // mask and map of its own size.
    static g3_features *makeSet(int32_t n, int32_t capacity, bool parts = false)
    {
        // Capacity may exceed n, so clones and copies can be checked against count rather than
        // capacity; the 40x24 image is four times the 10x6 mask in each direction.
        g3_features *s = g3_alloc_features(capacity);
        EXPECT_NE(s, nullptr);
        s->count = n;
        s->width = 40;
        s->height = 24;
        s->desc_type = 3;
        s->coverage = 100;
        s->quality = 77;
        s->mask_width = 10;
        s->mask_height = 6;
        // Every field depends on i, and descriptor bytes 0 and 60 differ per entry, so a dropped,
        // duplicated or reordered entry changes the bytes entryBytes returns.
        for (int32_t i = 0; i < n; ++i) {
            g3_feature &f = s->entries[i];
            f.x = i;
            f.y = 2 * i;
            f.response = 100u + static_cast<uint32_t>(i);
            f.counter = static_cast<int8_t>(i % 5);
            f.angle = static_cast<int16_t>(i * 7 % 360);
            f.descriptor[0] = static_cast<uint8_t>(i);
            f.descriptor[60] = static_cast<uint8_t>(~i);
        }
        // The parts are sized from the width, height and mask fields set above; bit_mask[5][9] is
        // the last cell of the 10x6 mask, so a copy that stops short of it shows.
        if (parts) {
            s->image = static_cast<uint8_t *>(KSAlloc(40 * 24));
            s->bit_mask = G3CAllocByteImage(10, 6);
            s->byte_map = G3CAllocByteImage(10, 6);
            memset(s->image, 0x5A, 40 * 24);
            s->bit_mask[5][9] = 1;
            s->byte_map[2][3] = 200;
        }
        return s;
    }

    // Only the first count entries are taken, so capacity, header fields and parts never enter the
    // comparison.
    static std::vector<uint8_t> entryBytes(const g3_features *s)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(s->entries);
        return std::vector<uint8_t>(p, p + s->count * sizeof(g3_feature));
    }
};

TEST(RecordHelpers, TableOfCases)
{
    // 0x02, 0x82 and 0xE2 differ only in their high bits and are all accepted, as is 0x03; 0x06
    // and 0x0A are refused.
    for (uint8_t ok : {0x02, 0x82, 0xE2, 0x03}) {
        EXPECT_EQ(is_compatible_features(ok), 1) << int(ok);
    }
    for (uint8_t bad : {0x06, 0x0A}) {
        EXPECT_EQ(is_compatible_features(bad), 0) << int(bad);
    }
    struct Size {
        int32_t n;
        int32_t features;
        int32_t sets;
    };
    // A set may hold 0 to 4096 entries, while the enroll check accepts only 1 to 64: 65 is still a
    // valid set size but not a valid list size, and -1 fails both.
    for (const Size s : {Size{0, 1, 0}, Size{1, 1, 1}, Size{64, 1, 1}, Size{65, 1, 0}, Size{4096, 1, 0},
                         Size{4097, 0, 0}, Size{-1, 0, 0}}) {
        EXPECT_EQ(g3_is_valid_feature_size(s.n), s.features) << s.n;
        EXPECT_EQ(g3_is_valid_enroll_size(s.n), s.sets) << s.n;
    }
    const int32_t three = 3;
    // The size is the header plus count entries, read through the pointer; a null pointer yields
    // 0.
    EXPECT_EQ(g3_feature_size(&three), sizeof(g3_features) + 3 * sizeof(g3_feature));
    EXPECT_EQ(g3_feature_size(nullptr), 0u);
}

TEST(QsortG3f, OrdersByCounterLargestFirst)
{
    g3_feature f[5] = {};
    const int8_t counters[5] = {3, 7, 7, -2, 5};
    g3_feature *p[5];
    for (int i = 0; i < 5; ++i) {
        f[i].counter = counters[i];
        p[i] = &f[i];
    }
    // Only the pointer array is rearranged; the entries stay put, so which entry ends up where can
    // be checked by address.
    qsort_g3f(p, 5);
    std::vector<int> got;
    for (auto *q : p) {
        got.push_back(q->counter);
    }
    EXPECT_EQ(got, (std::vector<int>{7, 7, 5, 3, -2}));
    // Equal counters: the order the steps give. The pivot (entry 2, the
    // second 7) goes to the front, the scan stops at entry 1 from both sides
    // and the pivot is swapped there, so the first 7 leads.
    EXPECT_EQ(p[0], &f[1]);
    EXPECT_EQ(p[1], &f[2]);

    // Signed comparison, pairs, and larger random arrays against a stable
    // reference order of the counter values.
    g3_feature two[2] = {};
    // -128 and 127 are the extremes of int8_t; comparing the raw byte would put -128 (0x80) first,
    // so 127 leading shows the counter is compared as signed.
    two[0].counter = -128;
    two[1].counter = 127;
    g3_feature *tp[2] = {&two[0], &two[1]};
    qsort_g3f(tp, 2);
    EXPECT_EQ(tp[0], &two[1]);

    // 777 entries over only 256 possible counters give many partitions and many ties.
    std::vector<g3_feature> many(777);
    std::vector<g3_feature *> mp;
    uint32_t seed = 99;
    for (auto &m : many) {
        // A linear congruential step; the bits from 16 upward, truncated to int8_t, give both
        // negative and positive counters.
        seed = seed * 1103515245u + 12345u;
        m.counter = static_cast<int8_t>(seed >> 16);
        mp.push_back(&m);
    }
    qsort_g3f(mp.data(), static_cast<int32_t>(mp.size()));
    // Only non-increasing order is asserted, since the order among equal counters is whatever the
    // partition steps give.
    for (size_t i = 1; i < mp.size(); ++i) {
        ASSERT_GE(mp[i - 1]->counter, mp[i]->counter);
    }
}

TEST_F(RecordsTest, FeatureAreaCountsCoveredCells)
{
    // Capacity 4 lets later steps raise count to 2 without reallocating.
    g3_features *s = makeSet(1, 4);
    s->entries[0].x = 0;
    s->entries[0].y = 0;
    // At (0,0) part of the entry's window is clipped by the corner: 4 cells, against 9 for the
    // same entry at (20,12) inside the 10x6 grid.
    EXPECT_EQ(g3_feature_area(s, nullptr), 4);
    s->entries[0].x = 20;
    s->entries[0].y = 12;
    EXPECT_EQ(g3_feature_area(s, nullptr), 9);
    // The second argument holds one byte per entry; a zero leaves entry 0 out, so nothing is
    // covered.
    const uint8_t off[1] = {0};
    EXPECT_EQ(g3_feature_area(s, off), 0);
    // Revoked entries count too; overlapping windows are counted once.
    s->count = 2;
    // entries[1] is a copy moved 4 px right, one cell at the image-to-mask ratio of 4: its 3x3
    // window shares two columns with entry 0's and adds 3 cells to 9.
    s->entries[1] = s->entries[0];
    s->entries[1].x = 24;
    s->entries[1].angle = -1;
    EXPECT_EQ(g3_feature_area(s, nullptr), 12);
    // Far outside the image: nothing.
    s->count = 1;
    s->entries[0].x = -100;
    EXPECT_EQ(g3_feature_area(s, nullptr), 0);
    // With the first allocation failing the area comes out as 0 rather than an error code, so the
    // count relies on an allocation of its own.
    KSTestFailNthAlloc(1);
    s->entries[0].x = 20;
    EXPECT_EQ(g3_feature_area(s, nullptr), 0);
    g3_free_features(s);
}

TEST_F(RecordsTest, RevokedEntriesAndValidList)
{
    // makeSet gives angles of i*7, all non-negative, so only the two -1 entries are revoked.
    g3_features *s = makeSet(6, 6);
    s->entries[0].angle = 0;  // valid
    s->entries[1].angle = -1; // revoked
    s->entries[4].angle = -1;
    EXPECT_EQ(valid_feature_count(s), 4);
    g3_feature *list[6] = {};
    // The list holds pointers into s->entries in index order, skipping revoked ones.
    EXPECT_EQ(get_valid_feature_list(list, s), 4);
    EXPECT_EQ(list[0], &s->entries[0]);
    EXPECT_EQ(list[1], &s->entries[2]);
    EXPECT_EQ(list[3], &s->entries[5]);

    g3_remove_revoked_feature(s);
    // Survivors keep their order; x still equals the original index from makeSet, so xs names the
    // indices that survived.
    ASSERT_EQ(s->count, 4);
    const int32_t xs[4] = {0, 2, 3, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s->entries[i].x, xs[i]); // order kept
    }
    const auto before = entryBytes(s);
    g3_remove_revoked_feature(s); // none revoked: unchanged
    EXPECT_EQ(entryBytes(s), before);

    for (int i = 0; i < 4; ++i) {
        s->entries[i].angle = -1;
    }
    g3_remove_revoked_feature(s);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(valid_feature_count(s), 0);
    g3_free_features(s);
}

TEST_F(RecordsTest, CloneCopyAndRealloc)
{
    // Capacity 8 with count 5 and all parts, so the clones can show both that capacity shrinks to
    // count and which parts follow.
    g3_features *src = makeSet(5, 8, true);
    g3_features *plain = g3_clone_features(src);
    ASSERT_NE(plain, nullptr);
    // The plain clone is sized to the count, not the source's capacity, and copies header fields
    // such as quality but none of image, bit_mask or byte_map.
    EXPECT_EQ(plain->capacity, 5);
    EXPECT_EQ(plain->quality, 77);
    EXPECT_EQ(plain->image, nullptr);
    EXPECT_EQ(plain->bit_mask, nullptr);
    EXPECT_EQ(plain->byte_map, nullptr);
    EXPECT_EQ(entryBytes(plain), entryBytes(src));

    g3_features *plus = g3_clone_features_plus(src);
    ASSERT_NE(plus, nullptr);
    ASSERT_NE(plus->image, nullptr);
    // The last image byte and the planted mask and map cells show each part was copied in full.
    EXPECT_EQ(plus->image[40 * 24 - 1], 0x5A);
    EXPECT_EQ(plus->bit_mask[5][9], 1);
    EXPECT_EQ(plus->byte_map[2][3], 200);
    EXPECT_EQ(entryBytes(plus), entryBytes(src));

    // Plus-clone when the parts cannot be had: the set itself still comes.
    KSTestFailNthAlloc(2);
    g3_features *partial = g3_clone_features_plus(src);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->image, nullptr);
    EXPECT_NE(partial->bit_mask, nullptr);
    g3_free_features(partial);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3_clone_features_plus(src), nullptr);

    // Realloc to the same capacity keeps everything, to another drops parts.
    uint8_t *image = plus->image;
    // At the set's own capacity the record is kept, as the unchanged image pointer shows.
    EXPECT_EQ(g3_realloc_features(&plus, 5), 0);
    EXPECT_EQ(plus->image, image);
    // At another capacity the entries move to a new record without image, bit_mask or byte_map,
    // their bytes still equal to the source's.
    EXPECT_EQ(g3_realloc_features(&plus, 9), 0);
    EXPECT_EQ(plus->capacity, 9);
    EXPECT_EQ(plus->image, nullptr);
    EXPECT_EQ(plus->bit_mask, nullptr);
    EXPECT_EQ(plus->byte_map, nullptr);
    EXPECT_EQ(entryBytes(plus), entryBytes(src));
    g3_features *kept = plus;
    // On a failed allocation the call returns -1000 and leaves both the caller's pointer and the
    // old record as they were.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3_realloc_features(&plus, 12), -1000);
    EXPECT_EQ(plus, kept);
    EXPECT_EQ(plus->capacity, 9);

    g3_free_features(plain);
    g3_free_features(plus);
    g3_free_features(src);
    g3_free_features(nullptr);
}

TEST_F(RecordsTest, RefusesCopiesThatDoNotFit)
{
    g3_features *src = makeSet(5, 5, true);
    g3_features *small = makeSet(2, 3);
    const auto srcEntries = entryBytes(src);
    const auto smallEntries = entryBytes(small);

    // A destination capacity of 3 below the source count of 5 is refused with -1002 before
    // anything is written: count and entry bytes are unchanged.
    EXPECT_EQ(g3_copy_features(small, src), -1002);
    EXPECT_EQ(small->count, 2);
    EXPECT_EQ(entryBytes(small), smallEntries);

    // Shrinking below the current count is refused with the same code and the record is neither
    // replaced nor touched; a negative capacity is refused too.
    EXPECT_EQ(g3_realloc_features(&src, 4), -1002);
    EXPECT_EQ(src->capacity, 5);
    EXPECT_EQ(entryBytes(src), srcEntries);
    EXPECT_NE(src->image, nullptr); // the set was not replaced
    EXPECT_EQ(g3_realloc_features(&src, -1), -1002);

    // A destination whose image is smaller than the source's is refused too.
    g3_features *narrow = makeSet(0, 8, true);
    // narrow has room for 8 entries, so only its width of 10 against the source's 40 makes the
    // copy fail.
    narrow->width = 10;
    EXPECT_EQ(g3_copy_features(narrow, src), -1002);
    EXPECT_EQ(narrow->count, 0);

    // An exact fit is accepted.
    g3_features *fit = g3_alloc_features(5);
    // A capacity equal to the source count is enough; the fresh set from g3_alloc_features has no
    // parts of its own.
    EXPECT_EQ(g3_copy_features(fit, src), 0);
    EXPECT_EQ(entryBytes(fit), srcEntries);

    g3_free_features(fit);
    g3_free_features(narrow);
    g3_free_features(small);
    g3_free_features(src);
}

TEST_F(RecordsTest, ImageCloneAndOutOfMemory)
{
    const uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    // Pixels are read row by row, so row 1, column 2 of a 3-wide, 2-high image is the sixth pixel,
    // 6.
    uint8_t **img = g3_clone_image(pixels, 3, 2);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img[1][2], 6);
    G3FreeImage(img);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3_clone_image(pixels, 3, 2), nullptr);
    KSTestFailNthAlloc(1);
    // g3_alloc_features returns null both on a failed allocation and on a negative capacity.
    EXPECT_EQ(g3_alloc_features(4), nullptr);
    EXPECT_EQ(g3_alloc_features(-1), nullptr);
}

TEST_F(RecordsTest, AppendToLists)
{
    g3_features *set = makeSet(3, 3, true);
    g3_enroll_feature *list = nullptr;
    // A null list is created on first append with 64 slots; g3_append_feature stores a copy
    // without parts.
    ASSERT_EQ(g3_append_feature(&list, set), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->slots, 64);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(list->sets[0]->image, nullptr);
    for (int i = 1; i < 64; ++i) {
        ASSERT_EQ(g3_append_feature_plus(&list, set), 0);
    }
    EXPECT_NE(list->sets[63]->image, nullptr);
    // A full list ignores the append yet returns 0, so only count tells whether a set was stored.
    EXPECT_EQ(g3_append_feature(&list, set), 0); // the 65th is ignored
    EXPECT_EQ(list->count, 64);
    g3_free_enroll_feature(list);

    g3_enroll_feature *none = nullptr;
    KSTestFailNthAlloc(1);
    // Failing the first allocation, the list itself, returns -1000 and leaves the caller's pointer
    // null.
    EXPECT_EQ(g3_append_feature(&none, set), -1000);
    EXPECT_EQ(none, nullptr);
    // A failed copy leaves the list as it was.
    KSTestFailNthAlloc(2);
    // Failing the second, the copy of the set, still returns 0: the new list exists but holds
    // nothing.
    EXPECT_EQ(g3_append_feature(&none, set), 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);
    g3_free_enroll_feature(none);
    g3_free_features(set);
}

TEST_F(RecordsTest, CloneOfListKeepsItsSlots)
{
    g3_features *set = makeSet(4, 4, true);
    g3_enroll_feature *three = g3_alloc_enroll_feature(3);
    ASSERT_NE(three, nullptr);
    three->flag = 5;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(g3_append_feature_plus(&three, set), 0);
    }
    EXPECT_EQ(three->count, 3);
    EXPECT_NE(three->sets[2]->bit_mask, nullptr);
    EXPECT_EQ(g3_append_feature(&three, set), 0); // no slot left
    EXPECT_EQ(three->count, 3);

    // The clone keeps the source's slot count (3, not the 64 of a list made by appending), its
    // count and flag, and stores plain copies without parts.
    g3_enroll_feature *copy = g3_clone_enroll_feature(three);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 3);
    EXPECT_EQ(copy->slots, 3);
    EXPECT_EQ(copy->flag, 5);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(copy->sets[i], nullptr);
        EXPECT_EQ(copy->sets[i]->image, nullptr);
        EXPECT_EQ(copy->sets[i]->bit_mask, nullptr);
        EXPECT_EQ(copy->sets[i]->byte_map, nullptr);
        EXPECT_EQ(entryBytes(copy->sets[i]), entryBytes(set));
    }
    // Appending beyond the clone's slots is refused instead of writing past.
    EXPECT_EQ(g3_append_feature(&copy, set), 0);
    EXPECT_EQ(copy->count, 3);

    // A copy that fails leaves a null slot and the count as the source's.
    KSTestFailNthAlloc(3);
    // Counting the list record as the first allocation and one per set copy, the third is the copy
    // of set 1: that slot stays null while count still reports 3, so code walking a cloned list
    // must allow null slots.
    g3_enroll_feature *holes = g3_clone_enroll_feature(three);
    ASSERT_NE(holes, nullptr);
    EXPECT_EQ(holes->count, 3);
    EXPECT_EQ(holes->sets[1], nullptr);
    g3_free_enroll_feature(holes);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3_clone_enroll_feature(three), nullptr);

    g3_free_enroll_feature(copy);
    g3_free_enroll_feature(three);
    g3_free_enroll_feature(nullptr);
    g3_free_features(set);
}

TEST_F(RecordsTest, PinnedResponses)
{
    g3_option opt = {};
    g3_features *set = makeSet(4, 4);
    set->entries[0].response = 8191;
    set->entries[2].response = 8191;
    set->entries[3].response = 8190;
    g3_enroll_feature *list = nullptr;
    // The list holds two copies of the set, so list counts are twice the per-set counts.
    g3_append_feature(&list, set);
    g3_append_feature(&list, set);

    opt.saturate_response = 0;
    // With saturate_response off nothing is counted and g3_revise_response leaves 8191 alone.
    EXPECT_EQ(g3_count_enroll_feat(list, &opt), 0);
    EXPECT_EQ(g3_count_enroll_feat_by_features(set, &opt), 0);
    g3_revise_response(set, &opt);
    EXPECT_EQ(set->entries[0].response, 8191u);

    opt.saturate_response = 1;
    // With it on each 8191 counts, 2 per set and 4 over the list's two copies; revising lowers
    // just those to 8190, after which the set counts 0, while 8190 and 101 stay.
    EXPECT_EQ(g3_count_enroll_feat(list, &opt), 4);
    EXPECT_EQ(g3_count_enroll_feat_by_features(set, &opt), 2);
    g3_revise_response(set, &opt);
    EXPECT_EQ(set->entries[0].response, 8190u);
    EXPECT_EQ(set->entries[2].response, 8190u);
    EXPECT_EQ(set->entries[1].response, 101u);
    EXPECT_EQ(g3_count_enroll_feat_by_features(set, &opt), 0);

    g3_free_enroll_feature(list);
    g3_free_features(set);
}

TEST_F(RecordsTest, MatchDetails)
{
    g3_match_detail d;
    // Filling the record with 0x7F first shows the allocation writes each checked field rather
    // than relying on zeroed memory.
    memset(&d, 0x7F, sizeof d);
    ASSERT_EQ(g3_alloc_match_detail(&d, 10), 0);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.score, 0u);
    EXPECT_EQ(d.rotation, 0);
    EXPECT_EQ(d.final_score, 0u);
    EXPECT_EQ(d.shared_count, 0);
    // Index 9 is the last element of each of the three arrays of 10, so the writes check their
    // length under ASan.
    d.values[9] = 1;
    d.first[9] = nullptr;
    d.second[9] = nullptr;
    g3_free_match_detail(&d);
    EXPECT_EQ(d.values, nullptr);
    EXPECT_EQ(d.first, nullptr);
    EXPECT_EQ(d.second, nullptr);
    g3_free_match_detail(nullptr);

    for (uint64_t fail = 1; fail <= 3; ++fail) {
        // Whichever of the three allocations fails, the call returns -1000 and none of the three
        // pointers is left set.
        KSTestFailNthAlloc(fail);
        EXPECT_EQ(g3_alloc_match_detail(&d, 4), -1000);
        EXPECT_EQ(d.values, nullptr);
        EXPECT_EQ(d.first, nullptr);
        EXPECT_EQ(d.second, nullptr);
    }

    // A list whose slots are all null frees only itself; a filled one frees
    // details and aligned sets (ASan checks both).
    g3_match_detail_list *empty = g3_alloc_match_detail_list(5);
    ASSERT_NE(empty, nullptr);
    // count equals the requested number of slots although none is filled.
    EXPECT_EQ(empty->count, 5);
    g3_free_match_detail_list(empty);

    g3_match_detail_list *full = g3_alloc_match_detail_list(3);
    ASSERT_NE(full, nullptr);
    // Slots the caller fills are owned by the list from then on: this detail and the aligned set
    // with parts are freed with it.
    full->details[1] = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    ASSERT_EQ(g3_alloc_match_detail(full->details[1], 7), 0);
    full->aligned[2] = makeSet(2, 2, true);
    g3_free_match_detail_list(full);
    g3_free_match_detail_list(nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3_alloc_match_detail_list(2), nullptr);
}

TEST_F(RecordsTest, ExtractInfo)
{
    g3_features *bare = makeSet(2, 2);
    // A set without an image yields no extract info.
    EXPECT_EQ(g3_create_extract_info(bare), nullptr);
    g3_features *withImage = makeSet(2, 2, true);
    g3_extract_info *info = g3_create_extract_info(withImage);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->norm_image, nullptr);
    EXPECT_EQ(info->ml_state, nullptr);
    const uint64_t calls = KSTestAllocCalls();
    g3_free_extract_info(info); // unfilled: only the record
    EXPECT_EQ(KSTestAllocCalls(), calls);

    info = g3_create_extract_info(withImage);
    // Filled by hand with the matrices and byte image the record takes over; byte_width and
    // byte_height match the 40x24 clone.
    info->norm_image = matrix_alloc(40, 24);
    info->grad_x = matrix_alloc(40, 24);
    info->grad_y = matrix_alloc(40, 24);
    info->byte_image = g3_clone_image(withImage->image, 40, 24);
    info->byte_width = 40;
    info->byte_height = 24;
    g3_free_extract_info(info); // filled: everything (ASan leak check)
    g3_free_extract_info(nullptr);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3_create_extract_info(withImage), nullptr);
    g3_free_features(withImage);
    g3_free_features(bare);
}

} // namespace

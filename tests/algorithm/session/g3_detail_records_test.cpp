// Match-detail, detail-list and enrolment-environment records: exact sizes,
// round trips taken from real comparisons and a real enrolment (compared
// field by field), and the refusal of every malformed length, count and
// index.
#include "AlgoFixture.h"
#include "g3_enroll.h"
#include "g3_learning_api.h"
#include "g3_lib_record.h"
#include "g3_match.h"

#include "../../../fuzz/G3DetailFuzz.h"
#include "../../support/g3sets/g3sets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace
{

struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;
struct ListDeleter {
    void operator()(g3_enroll_feature *l) const { g3_free_enroll_feature(l); }
};
using List = std::unique_ptr<g3_enroll_feature, ListDeleter>;
struct DetailListDeleter {
    void operator()(g3_match_detail_list *l) const { g3_free_match_detail_list(l); }
};
using DetailList = std::unique_ptr<g3_match_detail_list, DetailListDeleter>;
// The environment is released in two steps: result is freed through g3_free_enroll_feature and
// cleared first, then g3_free_enroll_environment gets the rest. The tests in this document always
// free result on its own before the environment, so clearing it keeps it from being released
// twice.
struct EnvDeleter {
    void operator()(g3_enroll_environment *e) const
    {
        if (e != nullptr) {
            g3_free_enroll_feature(e->result);
            e->result = nullptr;
        }
        g3_free_enroll_environment(e);
    }
};
using Env = std::unique_ptr<g3_enroll_environment, EnvDeleter>;

// With ZEL_FUZZ_SEED_DIR set (to fuzz/corpus), the round trips also write
// their records as seeds of the fuzzer named, after the lead bytes it reads.
void saveSeed(const char *fuzzer, const char *name, const Bytes &lead, const uint8_t *record, size_t n)
{
    // Seeds are written only when the variable is set, so a normal test run creates no files and
    // this function returns at once.
    const char *dir = getenv("ZEL_FUZZ_SEED_DIR");
    if (dir == nullptr) {
        return;
    }
    const std::string d = std::string(dir) + "/" + fuzzer;
    // The result of mkdir is ignored, so a folder that already exists is fine. If the folder
    // cannot be made, the ofstream fails to open and both writes do nothing.
    mkdir(d.c_str(), 0755);
    std::ofstream out(d + "/" + name, std::ios::binary);
    // The lead bytes go first and the record follows, so each seed file begins with the bytes the
    // fuzzer reads before the record itself.
    out.write(reinterpret_cast<const char *>(lead.data()), static_cast<std::streamsize>(lead.size()));
    out.write(reinterpret_cast<const char *>(record), static_cast<std::streamsize>(n));
}

// A set of n valid entries of descriptor type t, no sections.
g3_features *plainSet(int32_t n, uint8_t t = 2)
{
    // Each entry is built from its index: entry 7 gets x 21, y 14, angle 49, response 107 and
    // descriptor byte 7. Since i*7%360 is never negative, no entry has the negative angle that
    // expectSameSet skips.
    g3_features *s = g3_alloc_features(n);
    s->count = n;
    s->width = 100;
    s->height = 60;
    s->desc_type = t;
    for (int32_t i = 0; i < n; ++i) {
        g3_feature &e = s->entries[i];
        e.x = (3 * i) % 1800;
        e.y = 2 * i;
        e.angle = static_cast<int16_t>(i * 7 % 360);
        e.response = 100 + static_cast<uint32_t>(i);
        e.descriptor[0] = static_cast<uint8_t>(i);
    }
    return s;
}

// A is walked in order, skipping entries with a negative angle. Each entry that remains is paired
// with the next entry of b, so b must hold a's kept entries packed in the same order. Only
// position, angle and counter are compared.
void expectSameSet(const g3_features *a, const g3_features *b)
{
    // Both sets must be null, or neither. Two null sets count as equal.
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a == nullptr) {
        return;
    }
    // Equal valid counts also keep j within b's entries during the walk below.
    ASSERT_EQ(valid_feature_count(a), valid_feature_count(b));
    EXPECT_EQ(a->desc_type, b->desc_type);
    int32_t j = 0;
    for (int32_t i = 0; i < a->count; ++i) {
        if (a->entries[i].angle < 0) {
            continue;
        }
        const g3_feature &x = a->entries[i];
        const g3_feature &y = b->entries[j++];
        EXPECT_EQ(x.x, y.x);
        EXPECT_EQ(x.y, y.y);
        EXPECT_EQ(x.angle, y.angle);
        EXPECT_EQ(x.counter, y.counter);
    }
}

// Pair pointers point into different sets on each side, so they are compared as entry offsets. A
// pair that points at entry 9 of the written aligned set must point at entry 9 of the set the
// reader rebuilt.
void expectSameDetail(const g3_match_detail *a, const g3_match_detail *b, const g3_features *f1,
                      const g3_features *s1, const g3_features *f2, const g3_features *s2)
{
    ASSERT_EQ(a->count, b->count);
    EXPECT_EQ(a->score, b->score);
    EXPECT_EQ(a->rotation, b->rotation);
    EXPECT_EQ(a->dx, b->dx);
    EXPECT_EQ(a->dy, b->dy);
    EXPECT_EQ(a->shared_score, b->shared_score);
    EXPECT_EQ(a->shared_count, b->shared_count);
    for (int32_t i = 0; i < a->count; ++i) {
        EXPECT_EQ(a->values[i], b->values[i]);
        EXPECT_EQ(a->first[i] - f1->entries, b->first[i] - f2->entries);
        EXPECT_EQ(a->second[i] - s1->entries, b->second[i] - s2->entries);
    }
}

// Every test here runs under profile 19. It works on a copy of the global options and draws its
// captures from one master, seed 5, in the VO520 frame.
class DetailRecordTest : public AlgoTest
{
protected:
    void SetUp() override
    {
        AlgoTest::SetUp();
        // Init must succeed before g_opt is copied on the next line.
        ASSERT_EQ(init(19), 0);
        opt_ = *g_opt;
        // opt_ is a copy, so this change stays within the fixture and leaves g_opt alone.
        opt_.ml_descriptor = 0;
        master_ = g3sets::makeMaster(5, g3sets::kVO520);
    }
    // Each capture keeps 80% of the master's entries, flips 20 bits and is shifted by dx, dy. The
    // caller owns the set it returns.
    g3_features *cap(uint64_t seed, int dx = 0, int dy = 0)
    {
        g3sets::CaptureSpec c;
        c.seed = seed;
        c.dx = dx;
        c.dy = dy;
        c.keepPercent = 80;
        c.flippedBits = 20;
        return g3sets::capture(master_, c);
    }
    // A real comparison: template set t (first) and the aligned probe.
    void compare(g3_features *t, g3_features *aligned, g3_match_detail *d)
    {
        int32_t score = 0;
        ASSERT_EQ(g3_match(t, aligned, &opt_, d, &score), 0);
        ASSERT_GT(d->count, 0);
    }
    g3_option opt_{};
    g3sets::Master master_;
};

// -------------------------------------------------------- match detail

TEST_F(DetailRecordTest, DetailOfNoPairsIsEighteenBytes)
{
    // A zeroed detail has no pairs and no pair arrays, so it writes only the fixed 18-byte part.
    g3_match_detail d{};
    int32_t len = 0;
    uint8_t *buf = nullptr;
    // Passing a null buffer pointer makes this a length query. Null sets are accepted because
    // there are no pair indices to map.
    EXPECT_EQ(g3_compress_match_detail(&d, nullptr, &len, nullptr, nullptr), 0);
    EXPECT_EQ(len, 18);
    // The second call allocates buf itself, which is why it is released with KSFree at the end.
    ASSERT_EQ(g3_compress_match_detail(&d, &buf, &len, nullptr, nullptr), 0);
    g3_match_detail back{};
    // The reader returns the number of bytes it consumed, which is all 18 here.
    EXPECT_EQ(g3_decompress_match_detail(&back, buf, static_cast<size_t>(len), nullptr, nullptr), 18);
    EXPECT_EQ(back.count, 0);
    g3_free_match_detail(&back);
    KSFree(buf);
}

TEST_F(DetailRecordTest, DetailRoundTripFromARealComparison)
{
    Set t(cap(1));
    Set aligned(cap(2, 2, 1));
    g3_match_detail d{};
    compare(t.get(), aligned.get(), &d);
    int32_t len = 0;
    uint8_t *buf = nullptr;
    ASSERT_EQ(g3_compress_match_detail(&d, &buf, &len, t.get(), aligned.get()), 0);
    // The record is 18 bytes plus 8 per pair. For example, 30 pairs give 18 + 240 = 258 bytes.
    EXPECT_EQ(len, 18 + 8 * d.count);
    g3_match_detail back{};
    // A return equal to len means the reader used the whole record.
    EXPECT_EQ(g3_decompress_match_detail(&back, buf, static_cast<size_t>(len), t.get(), aligned.get()), len);
    expectSameDetail(&d, &back, t.get(), aligned.get(), t.get(), aligned.get());
    // Every shorter record is refused.
    for (int32_t n = 0; n < len; ++n) {
        EXPECT_EQ(g3_decompress_match_detail(&back, buf, static_cast<size_t>(n), t.get(), aligned.get()),
                  -1001);
    }
    // A pair index past its set.
    Set small(plainSet(1));
    EXPECT_EQ(g3_decompress_match_detail(&back, buf, static_cast<size_t>(len), small.get(), aligned.get()),
              -1001);
    EXPECT_EQ(g3_decompress_match_detail(&back, buf, static_cast<size_t>(len), t.get(), small.get()), -1001);
    // A pair that is not an entry of the set given to the writer.
    EXPECT_EQ(g3_compress_match_detail_to_buffer(&d, buf, small.get(), aligned.get()), -1001);
    // A pair count of 4097 is refused even by the length query, before any pair is looked at.
    d.count = 4097;
    EXPECT_EQ(g3_compress_match_detail(&d, nullptr, &len, t.get(), aligned.get()), -1001);
    // A pair count is put back in d before g3_free_match_detail releases it.
    d.count = back.count;
    // A null detail gives -1002 on both the writing and the reading side. This is kept apart from
    // the -1001 given for a malformed record.
    EXPECT_EQ(g3_compress_match_detail(nullptr, nullptr, &len, nullptr, nullptr), -1002);
    EXPECT_EQ(g3_decompress_match_detail(nullptr, buf, 18, nullptr, nullptr), -1002);
    g3_free_match_detail(&back);
    g3_free_match_detail(&d);
    KSFree(buf);
}

// ---------------------------------------------------------- detail list

TEST_F(DetailRecordTest, OneSlotListOfTenEntriesAndFivePairsIs571Bytes)
{
    // The template holds one hand-made set of ten entries. The detail's first pointers point into
    // it.
    List t(g3_alloc_enroll_feature(1));
    t->sets[0] = plainSet(10);
    t->count = 1;
    // The list is filled by hand with one aligned set, one detail struct and then pair arrays for
    // five pairs.
    DetailList list(g3_alloc_match_detail_list(1));
    list->aligned[0] = plainSet(10);
    list->details[0] = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    ASSERT_EQ(g3_alloc_match_detail(list->details[0], 5), 0);
    list->details[0]->count = 5;
    // Template entry i is paired with aligned entry 9-i, carrying values 0, 10, 20, 30 and 40.
    // Because the order is reversed, a reader that put back indices in their own order would fail
    // the offset check.
    for (int32_t i = 0; i < 5; ++i) {
        list->details[0]->values[i] = 10 * i;
        list->details[0]->first[i] = &t->sets[0]->entries[i];
        list->details[0]->second[i] = &list->aligned[0]->entries[9 - i];
    }
    // Pair_total is the sum of the slot pair counts, 5 here. Overlap is set to 40 only to check
    // that it round trips.
    list->pair_total = 5;
    list->overlap = 40;
    int32_t len = 0;
    uint8_t *buf = nullptr;
    ASSERT_EQ(g3_compress_match_detail_list(list.get(), &buf, &len, t.get(), &opt_), 0);
    // 571 bytes is the fixed size for one slot holding a ten-entry aligned set and five pairs.
    EXPECT_EQ(len, 571);
    Bytes direct(571);
    // The to_buffer form writes into the caller's buffer and returns the number of bytes it wrote.
    // Its bytes must match the allocating form's byte for byte.
    EXPECT_EQ(g3_compress_match_detail_list_to_buffer(list.get(), direct.data(), t.get(), &opt_), 571);
    EXPECT_EQ(memcmp(direct.data(), buf, 571), 0);
    DetailList back(g3_alloc_match_detail_list(1));
    // The list reader returns 0 on success, unlike the detail reader, which returns the number of
    // bytes it consumed.
    ASSERT_EQ(g3_decompress_match_detail_list(back.get(), buf, 571, t.get(), &opt_), 0);
    EXPECT_EQ(back->count, 1);
    EXPECT_EQ(back->pair_total, 5);
    EXPECT_EQ(back->overlap, 40);
    // The aligned set is rebuilt by the reader. Pairs are therefore compared by their offsets into
    // the written and the rebuilt aligned sets, while first pointers still point into the same
    // template set.
    expectSameSet(list->aligned[0], back->aligned[0]);
    expectSameDetail(list->details[0], back->details[0], t->sets[0], list->aligned[0], t->sets[0],
                     back->aligned[0]);
    // Every length from 0 to 570 must be refused, each read going into a fresh list.
    for (size_t n = 0; n < 571; ++n) {
        DetailList cut(g3_alloc_match_detail_list(1));
        EXPECT_LT(g3_decompress_match_detail_list(cut.get(), buf, n, t.get(), &opt_), 0) << n;
    }
    KSFree(buf);
}

TEST_F(DetailRecordTest, ListRoundTripFromARealTemplateComparison)
{
    List t(g3_alloc_enroll_feature(3));
    for (uint64_t i = 0; i < 3; ++i) {
        // Three captures are taken, shifted by 0, 1 and 2 along x. Each one is the template set
        // for one slot.
        t->sets[t->count++] = cap(10 + i, static_cast<int>(i), 0);
    }
    DetailList list(g3_alloc_match_detail_list(3));
    for (int32_t k = 0; k < 3; ++k) {
        // Each slot gets a new copy of the same shifted capture. That copy is compared with a
        // different template set, giving three real details.
        list->aligned[k] = cap(20, 1, 1);
        list->details[k] = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
        compare(t->sets[k], list->aligned[k], list->details[k]);
        // Pair_total is built as the sum of the three slot counts. The reader must give back this
        // same sum.
        list->pair_total += list->details[k]->count;
    }
    list->overlap = 77;
    int32_t len = 0;
    uint8_t *buf = nullptr;
    ASSERT_EQ(g3_compress_match_detail_list(list.get(), &buf, &len, t.get(), &opt_), 0);
    DetailList back(g3_alloc_match_detail_list(3));
    ASSERT_EQ(g3_decompress_match_detail_list(back.get(), buf, static_cast<size_t>(len), t.get(), &opt_), 0);
    EXPECT_EQ(back->pair_total, list->pair_total);
    EXPECT_EQ(back->overlap, 77);
    for (int32_t k = 0; k < 3; ++k) {
        expectSameSet(list->aligned[k], back->aligned[k]);
        expectSameDetail(list->details[k], back->details[k], t->sets[k], list->aligned[k], t->sets[k],
                         back->aligned[k]);
    }
    // A cache of the template's sets and a probe, for the cache fuzzer (both
    // sealed by it): flags, maximum, count, cache length, E record, G record.
    {
        uint8_t *e = nullptr;
        int32_t elen = 0;
        ASSERT_EQ(g3_compress_enroll_feature(t.get(), &e, &elen, &opt_), 0);
        uint8_t *g = nullptr;
        int32_t glen = 0;
        ASSERT_EQ(g3_compress_feature(list->aligned[0], &g, &glen, &opt_), 0);
        // The cache length is written low byte first as two bytes. The G record of the probe is
        // appended by saveSeed as the record.
        Bytes seed = {3, 4, 3, static_cast<uint8_t>(elen), static_cast<uint8_t>(elen >> 8)};
        seed.insert(seed.end(), e, e + elen);
        saveSeed("fuzz_g3_cache", "three_sets_matching_probe", seed, g, static_cast<size_t>(glen));
        // Here the cache count and the cache length are zero, so the probe's G record follows the
        // five lead bytes directly.
        Bytes fresh = {3, 1, 0, 0, 0};
        saveSeed("fuzz_g3_cache", "empty_cache", fresh, g, static_cast<size_t>(glen));
        KSFree(e);
        KSFree(g);
    }
    // The caller's list must have room for every slot, and the template
    // every set.
    DetailList narrow(g3_alloc_match_detail_list(2));
    EXPECT_EQ(g3_decompress_match_detail_list(narrow.get(), buf, static_cast<size_t>(len), t.get(), &opt_),
              -1001);
    // This template has only one set, so the record's slots 1 and 2 name sets it lacks.
    List shortT(g3_alloc_enroll_feature(2));
    shortT->sets[shortT->count++] = g3_clone_features(t->sets[0]);
    EXPECT_EQ(g3_decompress_match_detail_list(back.get(), buf, static_cast<size_t>(len), shortT.get(), &opt_),
              -1001);
    // Refusals of the writer: a missing slot, a count out of range.
    g3_features *held = list->aligned[1];
    list->aligned[1] = nullptr;
    EXPECT_EQ(g3_compress_match_detail_list(list.get(), nullptr, &len, t.get(), &opt_), -1001);
    list->aligned[1] = held;
    // The writer refuses a pair total of 4097, the same bound as a single detail's count.
    list->pair_total = 4097;
    EXPECT_EQ(g3_compress_match_detail_list(list.get(), nullptr, &len, t.get(), &opt_), -1001);
    KSFree(buf);
}

TEST_F(DetailRecordTest, FixedSetRecordsRoundTrip)
{
    // The detail fuzzer's own sets: a detail of five pairs and a one-slot list.
    Set first(g3fuzz::fixedDetailSet(0));
    // Pairs use entries 0, 2, 4, 6, 8 of the first set and entries 11 down to 7 of the second.
    Set second(g3fuzz::fixedDetailSet(1));
    g3_match_detail d{};
    ASSERT_EQ(g3_alloc_match_detail(&d, 5), 0);
    d.count = 5;
    d.score = 640;
    d.rotation = 3;
    d.dx = -2;
    d.dy = 4;
    for (int32_t i = 0; i < 5; ++i) {
        d.values[i] = 30 + i;
        d.first[i] = &first->entries[2 * i];
        d.second[i] = &second->entries[11 - i];
    }
    // 18 + 8 * 5 = 58 bytes, the exact size the to_buffer writer returns.
    Bytes rec(18 + 8 * 5);
    ASSERT_EQ(g3_compress_match_detail_to_buffer(&d, rec.data(), first.get(), second.get()), 58);
    g3_match_detail back{};
    ASSERT_EQ(g3_decompress_match_detail(&back, rec.data(), rec.size(), first.get(), second.get()), 58);
    expectSameDetail(&d, &back, first.get(), second.get(), first.get(), second.get());
    // This seed has the lead byte 0. The list seed below has the lead byte 1 ahead of its record.
    saveSeed("fuzz_g3_detail", "detail_5pairs", {0}, rec.data(), rec.size());

    List t(g3_alloc_enroll_feature(2));
    t->sets[t->count++] = g3fuzz::fixedDetailSet(0);
    t->sets[t->count++] = g3fuzz::fixedDetailSet(1);
    DetailList list(g3_alloc_match_detail_list(1));
    // The aligned slot is a new copy of fixed set 1, and its pairs point at entries 3 to 7.
    list->aligned[0] = g3fuzz::fixedDetailSet(1);
    list->details[0] = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    ASSERT_EQ(g3_alloc_match_detail(list->details[0], 5), 0);
    list->details[0]->count = 5;
    for (int32_t i = 0; i < 5; ++i) {
        list->details[0]->values[i] = i;
        list->details[0]->first[i] = &t->sets[0]->entries[i];
        list->details[0]->second[i] = &list->aligned[0]->entries[i + 3];
    }
    list->pair_total = 5;
    list->overlap = 25;
    uint8_t *buf = nullptr;
    int32_t len = 0;
    ASSERT_EQ(g3_compress_match_detail_list(list.get(), &buf, &len, t.get(), &opt_), 0);
    // Reading a one-slot record into a list with room for two slots succeeds, so the room may
    // exceed the record's slot count.
    DetailList again(g3_alloc_match_detail_list(2));
    EXPECT_EQ(g3_decompress_match_detail_list(again.get(), buf, static_cast<size_t>(len), t.get(), &opt_), 0);
    saveSeed("fuzz_g3_detail", "list_1slot", {1}, buf, static_cast<size_t>(len));
    KSFree(buf);
    // Back and d are plain structs on the stack, so only their pair arrays are freed here.
    g3_free_match_detail(&back);
    g3_free_match_detail(&d);
}

// ----------------------------------------------------------- environment

class EnvRecordTest : public DetailRecordTest
{
protected:
    // The length query and the allocating write must agree exactly. An estimate that is too large
    // or too small fails here. A write that gives no buffer yields an empty Bytes.
    Bytes write(const g3_enroll_environment *env)
    {
        int32_t estimate = 0;
        EXPECT_EQ(g3_compress_enroll_environment(env, nullptr, &estimate, &opt_), 0);
        uint8_t *buf = nullptr;
        int32_t len = 0;
        EXPECT_EQ(g3_compress_enroll_environment(env, &buf, &len, &opt_), 0);
        EXPECT_EQ(len, estimate);
        Bytes out = buf != nullptr ? Bytes(buf, buf + len) : Bytes();
        KSFree(buf);
        return out;
    }
    // The record is read into a fresh environment and checked against the expected code. The
    // result is returned inside an Env, so it is released even when the read fails.
    static Env read(const Bytes &r, const g3_option *opt, int32_t expected = 0)
    {
        Env env(g3_enroll_init2());
        EXPECT_EQ(g3_decompress_enroll_environment(env.get(), r.data(), r.size(), opt), expected);
        return env;
    }
    // Scalar fields are compared first. Then the per-slot arrays are compared over capacity slots,
    // counters and details over the set_count square, and images up to image_count. The result is
    // compared only for sets that meet min_pairs.
    void expectSameEnvironment(const g3_enroll_environment *a, const g3_enroll_environment *b)
    {
        EXPECT_EQ(a->reserved_a, b->reserved_a);
        EXPECT_EQ(a->reserved_b, b->reserved_b);
        EXPECT_EQ(a->set_count, b->set_count);
        EXPECT_EQ(a->image_width, b->image_width);
        EXPECT_EQ(a->image_height, b->image_height);
        EXPECT_EQ(a->capacity, b->capacity);
        EXPECT_EQ(a->area, b->area);
        EXPECT_EQ(a->reserved_c, b->reserved_c);
        EXPECT_EQ(a->image_count, b->image_count);
        EXPECT_EQ(a->spare_count, b->spare_count);
        const int32_t cap = a->capacity;
        const int32_t n = a->set_count;
        ASSERT_EQ(a->used == nullptr, b->used == nullptr);
        if (a->used != nullptr) {
            EXPECT_EQ(memcmp(a->used, b->used, static_cast<size_t>(cap)), 0);
        }
        ASSERT_EQ(a->links == nullptr, b->links == nullptr);
        if (a->links != nullptr && cap > 0) {
            // The cap*cap bytes are compared starting from links[0]. This relies on the rows of
            // links lying back to back in one block.
            EXPECT_EQ(memcmp(a->links[0], b->links[0], static_cast<size_t>(cap * cap)), 0);
        }
        for (int32_t i = 0; a->sets != nullptr && i < cap; ++i) {
            expectSameSet(a->sets[i], b->sets[i]);
        }
        for (int32_t i = 0; a->spare_sets != nullptr && i < cap; ++i) {
            expectSameSet(a->spare_sets[i], b->spare_sets[i]);
        }
        expectSameSet(a->last, b->last);
        ASSERT_EQ(a->counters == nullptr, b->counters == nullptr);
        for (int32_t r = 0; a->counters != nullptr && r < n; ++r) {
            for (int32_t c = 0; c < n; ++c) {
                const uint8_t *x = a->counters[r][c];
                const uint8_t *y = b->counters[r][c];
                // A counters cell carries its column set's entry count in bytes. It reads back
                // only if it existed and that set is present and not empty. For example, cells in
                // column 3 read back null once set 3 has been freed.
                const bool kept = x != nullptr && a->sets[c] != nullptr && a->sets[c]->count > 0;
                ASSERT_EQ(kept, y != nullptr) << r << "," << c;
                if (kept) {
                    EXPECT_EQ(memcmp(x, y, static_cast<size_t>(a->sets[c]->count)), 0);
                }
            }
        }
        for (int32_t i = 0; i < a->image_count; ++i) {
            const uint8_t *const *x = a->images != nullptr ? a->images[i] : nullptr;
            ASSERT_EQ(x == nullptr, b->images[i] == nullptr);
            if (x != nullptr) {
                EXPECT_EQ(
                    memcmp(x[0], b->images[i][0], static_cast<size_t>(a->image_width * a->image_height)), 0);
            }
        }
        ASSERT_EQ(a->swipe_state == nullptr, b->swipe_state == nullptr);
        if (a->swipe_state != nullptr) {
            EXPECT_EQ(memcmp(a->swipe_state, b->swipe_state, G3_ENV_SWIPE_STATE_SIZE), 0);
        }
        // The rebuilt result must exist only when the written one had sets. Sets with fewer valid
        // entries than min_pairs are dropped, and the ones that remain are packed in order. Their
        // count must equal the number kept.
        ASSERT_EQ(a->result != nullptr && a->result->count > 0, b->result != nullptr);
        if (b->result != nullptr) {
            int32_t kept = 0;
            for (int32_t i = 0; i < a->result->count; ++i) {
                if (valid_feature_count(a->result->sets[i]) >= opt_.min_pairs) {
                    expectSameSet(a->result->sets[i], b->result->sets[kept++]);
                }
            }
            EXPECT_EQ(b->result->count, kept);
        }
        // Details come back only as header fields such as scores and offsets. Each rebuilt detail
        // has count 0 and no pair arrays.
        ASSERT_EQ(a->details != nullptr && n > 0, b->details != nullptr);
        for (int32_t r = 0; b->details != nullptr && r < n; ++r) {
            for (int32_t c = 0; c < n; ++c) {
                const g3_match_detail *x = a->details[r][c];
                const g3_match_detail *y = b->details[r][c];
                ASSERT_EQ(x == nullptr, y == nullptr);
                if (x != nullptr) {
                    EXPECT_EQ(x->score, y->score);
                    EXPECT_EQ(x->rotation, y->rotation);
                    EXPECT_EQ(x->dx, y->dx);
                    EXPECT_EQ(x->dy, y->dy);
                    EXPECT_EQ(x->shared_score, y->shared_score);
                    EXPECT_EQ(x->shared_count, y->shared_count);
                    EXPECT_EQ(x->final_score, y->final_score);
                    EXPECT_EQ(y->count, 0);
                    EXPECT_EQ(y->first, nullptr);
                }
            }
        }
    }
    void roundTrip(const g3_enroll_environment *env, const char *seed)
    {
        const Bytes r = write(env);
        ASSERT_FALSE(r.empty());
        saveSeed("fuzz_g3_environment", seed, {0}, r.data(), r.size());
        Env back = read(r, &opt_);
        expectSameEnvironment(env, back.get());
        // The rebuilt environment writes the same record, detail pairs aside.
        const Bytes again = write(back.get());
        // Only the sizes are compared, because the bytes of the pairs are not carried over.
        EXPECT_EQ(again.size(), r.size());
        // Memory running out at any allocation of the reader: -1000, nothing kept.
        for (uint64_t k = 1;; ++k) {
            Env oom(g3_enroll_init2());
            KSTestFailNthAlloc(k);
            const int32_t rc = g3_decompress_enroll_environment(oom.get(), r.data(), r.size(), &opt_);
            // The failure is turned off with 0 right after the call, so the checks and the next
            // Env are not affected.
            KSTestFailNthAlloc(0);
            if (rc == 0) {
                break;
            }
            ASSERT_EQ(rc, -1000) << k;
            EXPECT_EQ(oom->sets, nullptr);
            EXPECT_EQ(oom->result, nullptr);
        }
        // Every shorter record is refused, leaving the environment empty.
        for (size_t n = 0; n < r.size(); n += 1 + n / 64) {
            Env cut(g3_enroll_init2());
            EXPECT_LT(g3_decompress_enroll_environment(cut.get(), r.data(), n, &opt_), 0) << n;
            EXPECT_EQ(cut->sets, nullptr);
            EXPECT_EQ(cut->capacity, 0);
        }
    }
};

TEST_F(EnvRecordTest, EmptyEnvironmentIs62Bytes)
{
    Env env(g3_enroll_init2());
    const Bytes r = write(env.get());
    // An environment made by g3_enroll_init2 writes a 62-byte record whose first byte is 'R'.
    EXPECT_EQ(r.size(), 62u);
    saveSeed("fuzz_g3_environment", "empty", {0}, r.data(), r.size());
    EXPECT_EQ(r[0], 'R');
    Env back = read(r, &opt_);
    EXPECT_EQ(back->used, nullptr);
    // Even an empty environment reads back with an images array, though with no used array.
    EXPECT_NE(back->images, nullptr);
    Bytes e = r;
    e[0] = 'E';
    // A record whose first byte is changed to 'E' is refused with -1001.
    read(e, &opt_, -1001);
    EXPECT_EQ(g3_decompress_enroll_environment(nullptr, r.data(), r.size(), &opt_), -1002);
    int32_t len = 0;
    EXPECT_EQ(g3_compress_enroll_environment(nullptr, nullptr, &len, &opt_), -1002);
}

TEST_F(EnvRecordTest, RealEnrolmentRoundTripsInBothPhases)
{
    // With an enroll_count of 12, capacity is sized for the 12 captures added across both phases.
    opt_.enroll_count = 12;
    g3_enroll_environment *env = g3_enroll_init(&opt_);
    ASSERT_NE(env, nullptr);
    int32_t overlap = 0;
    // Cross-test phase: separate captures with their links, counters and
    // details.
    for (uint64_t i = 0; i < 3; ++i) {
        Set f(cap(30 + i, static_cast<int>(i), static_cast<int>(i % 2)));
        g3_enroll_add_feature(f.get(), env, &overlap, &opt_);
    }
    ASSERT_GE(env->set_count, 2);
    // The swipe state and one image carry single marker bytes, so the raw byte copies are checked
    // at a known spot.
    env->swipe_state = static_cast<uint8_t *>(KSCAlloc(G3_ENV_SWIPE_STATE_SIZE, 1));
    env->swipe_state[100] = 9;
    env->image_width = 57;
    env->image_height = 46;
    env->image_count = 1;
    env->images[0] = G3CAllocByteImage(57, 46);
    env->images[0][3][4] = 77;
    // The old last set is freed before it is replaced by an unrelated capture.
    g3_free_features(env->last);
    env->last = cap(40);
    // A nonzero value in this field checks that it is carried through the record unchanged.
    env->reserved_c = 0xDEADBEEF;
    roundTrip(env, "cross_test_phase");
    // After the merge: the result template is carried too.
    for (uint64_t i = 3; i < 12; ++i) {
        Set f(cap(30 + i, static_cast<int>(i % 4), static_cast<int>(i % 3)));
        g3_enroll_add_feature(f.get(), env, &overlap, &opt_);
    }
    ASSERT_NE(g3_enroll_result(env, &opt_), nullptr);
    ASSERT_GT(env->result->count, 0);
    roundTrip(env, "merged");
    // G3_enroll_final hands back its template, and the test frees that template here.
    g3_free_enroll_feature(g3_enroll_final(env, &opt_));
}

TEST_F(EnvRecordTest, LargeCounterArraysAreSizedFromTheirContent)
{
    // Four sets of 1000 entries with counters: far more bytes than the
    // capacity-based estimate of a capacity-4 environment.
    opt_.enroll_count = 4;
    Env env(g3_enroll_init(&opt_));
    env->set_count = 4;
    for (int32_t i = 0; i < 4; ++i) {
        env->sets[i] = plainSet(1000);
        for (int32_t c = 0; c < 4; ++c) {
            // Each cell gets 1001 bytes filled with c + i. Only a set's 1000-entry count is
            // compared.
            env->counters[c][i] = static_cast<uint8_t *>(KSAlloc(1001));
            memset(env->counters[c][i], c + i, 1001);
        }
    }
    // A counters cell whose set slot was emptied is stored empty.
    g3_free_features(env->sets[3]);
    env->sets[3] = nullptr;
    const Bytes r = write(env.get());
    // Three remaining sets times four rows times 1000 counter bytes is 12000 bytes. The record
    // must be larger than that, so its length must come from the content and not from capacity.
    EXPECT_GT(r.size(), 3u * 4u * 1000u);
    Env back = read(r, &opt_);
    expectSameEnvironment(env.get(), back.get());
    EXPECT_EQ(back->counters[0][3], nullptr);
}

TEST_F(EnvRecordTest, CapacityAndCountsAreBounded)
{
    Env env(g3_enroll_init2());
    int32_t len = 0;
    // Each of these headers is refused by the length query: a capacity above 255, a set count
    // above the capacity, and an image count above the capacity.
    env->capacity = 256;
    EXPECT_EQ(g3_compress_enroll_environment(env.get(), nullptr, &len, &opt_), -1001);
    env->capacity = 4;
    env->set_count = 5;
    EXPECT_EQ(g3_compress_enroll_environment(env.get(), nullptr, &len, &opt_), -1001);
    env->set_count = 0;
    env->image_count = 5;
    EXPECT_EQ(g3_compress_enroll_environment(env.get(), nullptr, &len, &opt_), -1001);
    env->image_count = 0;
    // Capacity 64: its cubed length wraps to 0 in 16 bits yet still reads
    // back as present.
    opt_.enroll_count = 64;
    Env big(g3_enroll_init(&opt_));
    const Bytes r = write(big.get());
    Env back = read(r, &opt_);
    EXPECT_NE(back->counters, nullptr);
    EXPECT_EQ(back->capacity, 64);
    // A header whose capacity is above 255, or whose set count exceeds it.
    Bytes bad = write(env.get());
    bad[17] = 0x00;
    bad[18] = 0x01; // capacity 256
    read(bad, &opt_, -1001);
    bad = write(env.get());
    bad[5] = 9; // set_count 9 > capacity 4
    read(bad, &opt_, -1001);
}

} // namespace

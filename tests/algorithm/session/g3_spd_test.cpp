// Sensor-pattern and fixed-pattern detection: the session's block mask, the
// fixed-pattern finder and the reference transfer, and the per-pixel SPD
// with its map-size helpers, on hand-made sets and kit captures.
#include "../../support/g3sets/g3sets.h"
#include "AlgoFixture.h"
#include "g3_lib_record.h"
#include "g3_spd.h"
#include "img_util.h"
#include "spd_mask.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Lets unique_ptr release feature sets through g3_free_features.
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

// Fills a g3_option for a host type through g3api_set_opt. The tests use types 29, 19 and 22.
g3_option option_for(int32_t type)
{
    g3_option opt{};
    EXPECT_EQ(g3api_set_opt(type, &opt), 0);
    return opt;
}

// Every entry starts with angle 10. An angle of -1 later marks a revoked feature, so 10 means
// kept.
g3_feature entry(int32_t x, int32_t y, uint8_t flag, uint8_t fill)
{
    g3_feature f{};
    f.x = x;
    f.y = y;
    f.flag = flag;
    f.angle = 10;
    f.response = 500;
    memset(f.descriptor, fill, sizeof f.descriptor);
    return f;
}

// The set size is 218 by 56, the map size for type 29 (see SpdSizes), so entry coordinates address
// map cells directly.
Set make_set(const std::vector<g3_feature> &entries, uint8_t desc_type = 3)
{
    Set s(g3_alloc_features(static_cast<int32_t>(entries.size())));
    s->count = static_cast<int32_t>(entries.size());
    s->width = 218;
    s->height = 56;
    s->desc_type = desc_type;
    s->coverage = 100;
    s->quality = 80;
    if (!entries.empty()) {
        memcpy(s->entries, entries.data(), entries.size() * sizeof(g3_feature));
    }
    return s;
}

// Collects each entry's angle, with -1 standing for revoked.
std::vector<int16_t> angles(const g3_features *s)
{
    std::vector<int16_t> out;
    for (int32_t i = 0; i < s->count; ++i) {
        out.push_back(s->entries[i].angle);
    }
    return out;
}

// ---------------------------------------------------------------- fixed-pattern finder

TEST(FixPatternFinder, ProbeIdenticalToTheReferenceLosesEveryTwin)
{
    const g3_option opt = option_for(29);
    const g3sets::Master m = g3sets::makeMaster(5, g3sets::kRI528);
    Set ref(g3sets::capture(m, {}));
    // An exact clone means every probe feature has a twin in the reference. All of them are
    // revoked, and the percentage comes out as 128 for the whole set, not 100.
    Set probe(g3_clone_features(ref.get()));
    ASSERT_GT(probe->count, 20);
    int32_t pct = -7;
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), probe.get(), &opt, &pct), probe->count);
    EXPECT_EQ(pct, 128);
    for (int16_t a : angles(probe.get())) {
        EXPECT_EQ(a, -1);
    }
    // An unrelated capture (another master) keeps its features.
    Set other(g3sets::capture(g3sets::makeMaster(6, g3sets::kRI528), {}));
    // Unrelated features revoke nothing, and the percentage is written as 0, not left at the
    // previous 128.
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), other.get(), &opt, &pct), 0);
    EXPECT_EQ(pct, 0);
}

// Which probe features the rule revokes, one case per row: position within
// the tolerance (2), the class, the descriptor distance within max_distance.
struct FinderCase {
    // The row name doubles as the gtest parameter name.
    const char *name;
    int32_t dx, dy;
    uint8_t probe_flag;
    // This is the number of flipped low bits, equal to the Hamming distance the finder sees
    // between the two descriptors.
    int flipped_bits; // in the first descriptor word
    int16_t probe_angle;
    int16_t ref_angle;
    bool revoked;
};

class FixPatternRule : public ::testing::TestWithParam<FinderCase>
{
};

// The tolerance is inclusive in both axes: an offset of (2,-2) is revoked, 3 is not. The probe's
// flag must match the reference's. A distance of 40 against max_distance 40 is revoked, 41 is not.
// A feature already at -1 on either side is skipped.
TEST_P(FixPatternRule, PositionClassAndDistance)
{
    const FinderCase &c = GetParam();
    g3_option opt = option_for(29);
    opt.fixed_pattern_tolerance = 2;
    opt.max_distance = 40;
    g3_feature r = entry(100, 30, 1, 0xA5);
    r.angle = c.ref_angle;
    g3_feature p = entry(100 + c.dx, 30 + c.dy, c.probe_flag, 0xA5);
    p.angle = c.probe_angle;
    for (int b = 0; b < c.flipped_bits; ++b) {
        // Bit b goes to byte b/8, so up to 64 flips stay within the first eight-byte word.
        p.descriptor[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
    }
    Set ref = make_set({r});
    // The second probe entry is far away with another descriptor and stays at angle 10. With two
    // features, one revocation gives 1*128/2 = 64.
    Set probe = make_set({p, entry(10, 10, 0, 0x11)});
    int32_t pct = -1;
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), probe.get(), &opt, &pct), c.revoked ? 1 : 0);
    EXPECT_EQ(probe->entries[0].angle, c.revoked ? -1 : c.probe_angle);
    EXPECT_EQ(probe->entries[1].angle, 10);
    EXPECT_EQ(pct, c.revoked ? 64 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixPatternRule,
    ::testing::Values(FinderCase{"same", 0, 0, 1, 0, 10, 10, true},
                      FinderCase{"corner_of_tolerance", 2, -2, 1, 0, 10, 10, true},
                      FinderCase{"column_beyond", 3, 0, 1, 0, 10, 10, false},
                      FinderCase{"row_beyond", 0, -3, 1, 0, 10, 10, false},
                      FinderCase{"other_class", 0, 0, 0, 0, 10, 10, false},
                      FinderCase{"distance_at_limit", 1, 1, 1, 40, 10, 10, true},
                      FinderCase{"distance_beyond", 0, 0, 1, 41, 10, 10, false},
                      FinderCase{"probe_already_revoked", 0, 0, 1, 0, -1, 10, false},
                      FinderCase{"reference_revoked", 0, 0, 1, 0, 10, -1, false}),
    [](const ::testing::TestParamInfo<FinderCase> &i) { return std::string(i.param.name); });

TEST(FixPatternFinder, DescriptorWordsFollowTheProbesType)
{
    g3_option opt = option_for(29);
    // A word differing in all 64 bits exceeds max_distance 63. The feature is revoked only when
    // that word is not compared.
    opt.max_distance = 63;
    // Reference and probe differ in all 64 bits of word k alone: revoked
    // exactly when word k lies beyond the words compared.
    struct Row {
        uint8_t desc_type;
        int word;
        bool revoked;
    };
    // Types 0 and 1 compare words 0 to 2, type 2 words 0 to 5, and types 3 and 4 all eight, so a
    // difference in word 7 still keeps the feature.
    const Row rows[] = {
        {0, 2, false}, {0, 3, true},  {1, 2, false}, {1, 3, true}, // three words
        {2, 5, false}, {2, 6, true},                                // six words
        {3, 7, false}, {4, 7, false},                               // eight words
    };
    for (const Row &row : rows) {
        g3_feature r = entry(50, 20, 0, 0);
        g3_feature p = entry(50, 20, 0, 0);
        memset(p.descriptor + 8 * row.word, 0xFF, 8);
        Set ref = make_set({r}, row.desc_type);
        Set probe = make_set({p}, row.desc_type);
        // A null percentage pointer is accepted.
        g3_fix_pattern_finder(ref.get(), probe.get(), &opt, nullptr);
        EXPECT_EQ(probe->entries[0].angle == -1, row.revoked) << "type " << int(row.desc_type) << " word "
                                                               << row.word;
    }
}

TEST(FixPatternFinder, OneReferenceFeatureRevokesEveryTwinOnce)
{
    const g3_option opt = option_for(29);
    // Two reference features near the same three probe features: each probe
    // feature is revoked and counted once.
    Set ref = make_set({entry(40, 20, 0, 0x33), entry(41, 20, 0, 0x33)});
    Set probe = make_set({entry(40, 20, 0, 0x33), entry(41, 21, 0, 0x33), entry(42, 19, 0, 0x33),
                          entry(150, 40, 0, 0x33)});
    int32_t pct = 0;
    // Two reference features reach the same three nearby probe features. Each probe feature is
    // counted once, giving 3 revoked and 3*128/4 = 96. The feature at (150,40) is out of reach.
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), probe.get(), &opt, &pct), 3);
    EXPECT_EQ(pct, 3 * 128 / 4);
    EXPECT_EQ(angles(probe.get()), (std::vector<int16_t>{-1, -1, -1, 10}));
}

TEST(FixPatternFinder, EmptyProbeAndMissingArguments)
{
    const g3_option opt = option_for(29);
    Set ref = make_set({entry(40, 20, 0, 0x33)});
    Set empty = make_set({});
    int32_t pct = 99;
    // No features: 0, not a division by zero.
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), empty.get(), &opt, &pct), 0);
    EXPECT_EQ(pct, 0);
    Set probe = make_set({entry(40, 20, 0, 0x33)});
    pct = 99;
    // A null reference, probe or option gives 0, leaves the percentage at 99 and revokes nothing.
    EXPECT_EQ(g3_fix_pattern_finder(nullptr, probe.get(), &opt, &pct), 0);
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), nullptr, &opt, &pct), 0);
    EXPECT_EQ(g3_fix_pattern_finder(ref.get(), probe.get(), nullptr, &pct), 0);
    EXPECT_EQ(pct, 99);
    EXPECT_EQ(probe->entries[0].angle, 10);
}

// ---------------------------------------------------------------- reference transfer

struct BufferDeleter {
    // Frees buffers handed out by the library with KSFree.
    void operator()(uint8_t *p) const { KSFree(p); }
};
using Buffer = std::unique_ptr<uint8_t, BufferDeleter>;

// Each test starts from init(29) with detection off. TearDown frees any global reference and
// switches detection off, so no reference reaches the next test.
class FixPatternRef : public AlgoTest
{
protected:
    void SetUp() override
    {
        AlgoTest::SetUp();
        ASSERT_EQ(init(29), 0);
        g_fixed_pattern_enable = 0;
    }
    void TearDown() override
    {
        g3_free_features(g_fixed_pattern_ref);
        g_fixed_pattern_ref = nullptr;
        g_fixed_pattern_enable = 0;
        AlgoTest::TearDown();
    }

    // A probe record in its envelope, as extraction hands it out.
    static Bytes sealed(const g3_features *set)
    {
        // The record is compressed, then encrypted in place with the probe key selector, which
        // updates len. The Bytes copy is built before keep frees buf.
        uint8_t *buf = nullptr;
        int32_t len = 0;
        EXPECT_EQ(g3_compress_feature(set, &buf, &len, g_opt), 0);
        Buffer keep(buf);
        EXPECT_EQ(g3api_encrypt_feature(buf, &len, G3_PROBE_KEY_SELECTOR), 0);
        return Bytes(buf, buf + len);
    }

    static int32_t put(const Bytes &b)
    {
        // The data field is not const, so the bytes are passed through a const_cast.
        g3_fix_pattern_data d{static_cast<int32_t>(b.size()), const_cast<uint8_t *>(b.data())};
        return set_fix_pattern_ref(&d);
    }

    // Raw entry bytes allow a byte-exact comparison of two sets.
    static Bytes entriesOf(const g3_features *s)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(s->entries);
        return Bytes(p, p + sizeof(g3_feature) * static_cast<size_t>(s->count));
    }

    Set probe_{g3sets::capture(g3sets::makeMaster(21, g3sets::kRI528), {})};
};

TEST_F(FixPatternRef, SetGetRoundTripAndTheStateRules)
{
    g3_fix_pattern_data out{};
    EXPECT_EQ(set_fix_pattern_ref(nullptr), -1007);
    EXPECT_EQ(get_fix_pattern_ref(nullptr), -1007);
    // With no reference held, get gives -1019.
    EXPECT_EQ(get_fix_pattern_ref(&out), -1019);
    EXPECT_EQ(g_fixed_pattern_enable, 0);

    const Bytes first = sealed(probe_.get());
    ASSERT_EQ(put(first), 0);
    ASSERT_NE(g_fixed_pattern_ref, nullptr);
    // A successful set takes the unpacked probe as the reference and switches detection on.
    EXPECT_EQ(g_fixed_pattern_enable, 1);
    const Bytes held = entriesOf(g_fixed_pattern_ref);
    EXPECT_EQ(g_fixed_pattern_ref->count, probe_->count);

    // A second reference is refused and changes nothing, not even the flag.
    g_fixed_pattern_enable = 0;
    g3_features *before = g_fixed_pattern_ref;
    // While a reference is held, a second set gives -1004 and changes neither the pointer nor the
    // flag.
    EXPECT_EQ(put(first), -1004);
    EXPECT_EQ(g_fixed_pattern_ref, before);
    EXPECT_EQ(g_fixed_pattern_enable, 0);
    g_fixed_pattern_enable = 1;

    ASSERT_EQ(get_fix_pattern_ref(&out), 0);
    // got takes ownership of the handed-out record. It stays alive until the end of the test,
    // after the set below has read it.
    Buffer got(out.data);
    // Handing out moves the reference to the caller: the global is cleared, detection goes off,
    // and a second get gives -1019.
    EXPECT_EQ(g_fixed_pattern_ref, nullptr);
    EXPECT_EQ(g_fixed_pattern_enable, 0);
    EXPECT_GT(out.size, 0);
    EXPECT_LE(out.size, 40960 + G3_ENVELOPE_OVERHEAD);
    g3_fix_pattern_data again{};
    EXPECT_EQ(get_fix_pattern_ref(&again), -1019);

    // What was handed out is the same reference again.
    ASSERT_EQ(set_fix_pattern_ref(&out), 0);
    EXPECT_EQ(entriesOf(g_fixed_pattern_ref), held);
    EXPECT_EQ(g_fixed_pattern_enable, 1);
}

TEST_F(FixPatternRef, BrokenRecordIsRefusedButSwitchesDetectionOn)
{
    Bytes b = sealed(probe_.get());
    // Even when refused, a set switches detection on.
    b[0] ^= 0xFF; // not an envelope
    EXPECT_EQ(put(b), -1010);
    EXPECT_EQ(g_fixed_pattern_ref, nullptr);
    EXPECT_EQ(g_fixed_pattern_enable, 1);
    g_fixed_pattern_enable = 0;
    g3_fix_pattern_data none{0, nullptr};
    // An empty record gives -1007 and still switches detection on.
    EXPECT_EQ(set_fix_pattern_ref(&none), -1007);
    EXPECT_EQ(g_fixed_pattern_enable, 1);
    // A damaged record inside a good envelope.
    uint8_t junk[40] = {'X'};
    int32_t len = 30;
    // The junk is encrypted in a 40-byte buffer starting from length 30. Its envelope is valid but
    // its record is not, which gives -1027.
    ASSERT_EQ(g3api_encrypt_feature(junk, &len, G3_PROBE_KEY_SELECTOR), 0);
    EXPECT_EQ(put(Bytes(junk, junk + len)), -1027);
    EXPECT_EQ(g_fixed_pattern_ref, nullptr);
}

TEST_F(FixPatternRef, FailedHandOutKeepsTheReference)
{
    g_fixed_pattern_enable = 1;
    struct Row {
        int32_t entries;
        uint8_t desc_type;
        int32_t result;
    };
    // 4000 entries write a record far above 40960 bytes; descriptor type 4
    // cannot be written at all.
    for (const Row &row : {Row{4000, 3, -1008}, Row{10, 4, -1010}}) {
        Set big(g3_alloc_features(row.entries));
        big->count = row.entries;
        big->width = 218;
        big->height = 56;
        big->desc_type = row.desc_type;
        for (int32_t i = 0; i < row.entries; ++i) {
            // Positions wrap over the 218 by 56 frame.
            big->entries[i] = entry(i % 218, i % 56, 0, 0x5A);
        }
        // The global takes ownership of the set and frees it at the end of the row.
        g_fixed_pattern_ref = big.release();
        g3_fix_pattern_data out{};
        EXPECT_EQ(get_fix_pattern_ref(&out), row.result);
        EXPECT_NE(g_fixed_pattern_ref, nullptr);
        EXPECT_EQ(g_fixed_pattern_enable, 1);
        EXPECT_EQ(out.data, nullptr);
        g3_free_features(g_fixed_pattern_ref);
        g_fixed_pattern_ref = nullptr;
    }
}

TEST_F(FixPatternRef, EveryAllocationFailureLeavesTheStateWhole)
{
    const Bytes b = sealed(probe_.get());
    // set: each failing allocation gives a code and holds nothing.
    int32_t rc = -1;
    // k runs up from 1 until an attempt no longer hits a failing allocation. Each failure gives
    // -1000, -1009 or -1027 and holds no reference.
    for (uint64_t k = 1; k < 50 && rc != 0; ++k) {
        KSTestFailNthAlloc(k);
        rc = put(b);
        KSTestFailNthAlloc(0);
        if (rc != 0) {
            EXPECT_EQ(g_fixed_pattern_ref, nullptr) << k;
            EXPECT_TRUE(rc == -1000 || rc == -1009 || rc == -1027) << k << " " << rc;
        }
    }
    ASSERT_EQ(rc, 0);
    // get: a failure keeps the reference and the flag, so it can be retried.
    g3_features *held = g_fixed_pattern_ref;
    rc = -1;
    g3_fix_pattern_data out{};
    // A failed get must keep both the reference and the flag so it can be retried. The loop ends
    // with the first complete hand-out.
    for (uint64_t k = 1; k < 50 && rc != 0; ++k) {
        KSTestFailNthAlloc(k);
        rc = get_fix_pattern_ref(&out);
        KSTestFailNthAlloc(0);
        if (rc != 0) {
            EXPECT_EQ(g_fixed_pattern_ref, held) << k;
            EXPECT_EQ(g_fixed_pattern_enable, 1) << k;
        }
    }
    ASSERT_EQ(rc, 0);
    // The successful hand-out belongs to the caller and is freed here.
    KSFree(out.data);
}

// ---------------------------------------------------------------- block-mask SPD

class SpdApi : public AlgoTest
{
protected:
    // g_spd_info is global. TearDown releases it so each test starts without a record.
    void SetUp() override
    {
        AlgoTest::SetUp();
        ASSERT_EQ(init(29), 0);
    }
    void TearDown() override
    {
        g3api_uninit_spd();
        AlgoTest::TearDown();
    }
};

// Moving ridges of a kit master, optionally with the kit's fixed scratches.
synth::Image kit_capture(int i, bool scratched, synth::Sensor s = synth::Sensor::RI528)
{
    // The static master is built once for all captures. Seeds 1000+i vary each capture.
    static const synth::Master m = synth::make_master(77);
    synth::Image img = synth::make_capture(m, s, 1000 + static_cast<uint64_t>(i)).img;
    if (scratched) {
        synth::scratch_overlay(img);
    }
    return img;
}

// Slanted ridges whose phase and angle change from capture to capture,
// optionally under the kit's fixed scratches.
synth::Image moving_ridges(int i, bool scratched)
{
    // Only i changes between captures, so the ridges move while any scratch overlay stays in
    // place.
    synth::Image img = synth::sinusoid(120, 25, 8.0, 60.0 + 7 * (i % 3), 120.0, 1.3 * i);
    if (scratched) {
        synth::scratch_overlay(img);
    }
    return img;
}

TEST_F(SpdApi, InitOnceUninitAndFailures)
{
    // A 120 by 25 capture gives a 218 by 56 mask under type 29.
    ASSERT_EQ(g3api_init_spd(120, 25), 0);
    spd_mask_info *first = g_spd_info;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mask_width, 218);
    EXPECT_EQ(first->mask_height, 56);
    // Whatever the new size, the first record stays.
    EXPECT_EQ(g3api_init_spd(57, 46), 0);
    EXPECT_EQ(g_spd_info, first);
    EXPECT_EQ(g_spd_info->mask_width, 218);
    EXPECT_EQ(g3api_uninit_spd(), 0);
    EXPECT_EQ(g_spd_info, nullptr);
    // A second uninit with no record still returns 0.
    EXPECT_EQ(g3api_uninit_spd(), 0);

    // A failure at the first allocation gives -1009, at the second it gives 2, and a zero width
    // gives 3. None of them leaves a record.
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3api_init_spd(120, 25), -1009);
    KSTestFailNthAlloc(2);
    EXPECT_EQ(g3api_init_spd(120, 25), 2);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(g_spd_info, nullptr);
    EXPECT_EQ(g3api_init_spd(0, 25), 3);
    EXPECT_EQ(g_spd_info, nullptr);
}

TEST_F(SpdApi, MaskFollowsTheBlockMaskStepsAndFindsTheScratch)
{
    // The options are copied so the parallel record works with exactly the session's values.
    const g3_option opt = *g_opt;
    uint32_t mw = 0, mh = 0;
    // Without a record there is no mask.
    EXPECT_EQ(g3api_get_spd_mask(kit_capture(0, true).px.data(), 120, 25, &mw, &mh), nullptr); // no record
    ASSERT_EQ(g3api_init_spd(120, 25), 0);
    const synth::Image c0 = kit_capture(0, true);
    EXPECT_EQ(g3api_get_spd_mask(nullptr, 120, 25, &mw, &mh), nullptr);
    EXPECT_EQ(g3api_get_spd_mask(c0.px.data(), 120, 25, nullptr, &mh), nullptr);
    EXPECT_EQ(g3api_get_spd_mask(c0.px.data(), 120, 25, &mw, nullptr), nullptr);
    // A capture of another size gives no mask and changes nothing.
    const synth::Image other = kit_capture(0, true, synth::Sensor::VO520);
    EXPECT_EQ(g3api_get_spd_mask(other.px.data(), 57, 46, &mw, &mh), nullptr);
    // A foreign-size capture is refused before it counts as a frame.
    EXPECT_EQ(g_spd_info->frames, 0);

    // The same captures through the block-mask steps directly.
    spd_mask_info ref{};
    ASSERT_EQ(spd_mask_info_init(&ref, 120, 25, &opt), 0);
    for (int i = 0; i < 8; ++i) {
        const synth::Image c = moving_ridges(i, true);
        // The returned pointer is the record's own mask storage. It must match, byte for byte, a
        // parallel record run through begin, finder and end.
        uint8_t *mask = g3api_get_spd_mask(c.px.data(), 120, 25, &mw, &mh);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask, g_spd_info->mask[0]);
        EXPECT_EQ(mw, 218u);
        EXPECT_EQ(mh, 56u);
        ref.current = const_cast<uint8_t *>(c.px.data());
        ref.width = 120;
        ref.height = 25;
        ASSERT_EQ(spd_mask_begin(&ref, &opt), 0);
        ASSERT_EQ(spd_mask_finder(&ref, &opt), 0);
        spd_mask_end(&ref);
        ASSERT_EQ(0, memcmp(mask, ref.mask[0], 218 * 56)) << i;
    }
    // The scratch is masked (edges that persist across the captures).
    const size_t masked = size_t(std::count(g_spd_info->mask[0], g_spd_info->mask[0] + 218 * 56, 255));
    EXPECT_GT(masked, 200u);
    spd_mask_info_uninit(&ref);

    // The same moving ridges without the scratch leave (almost) nothing masked.
    ASSERT_EQ(g3api_uninit_spd(), 0);
    ASSERT_EQ(g3api_init_spd(120, 25), 0);
    uint8_t *clean = nullptr;
    for (int i = 0; i < 8; ++i) {
        const synth::Image c = moving_ridges(i, false);
        clean = g3api_get_spd_mask(c.px.data(), 120, 25, &mw, &mh);
        ASSERT_NE(clean, nullptr);
    }
    // Without the scratch, fewer than a tenth of the scratch run's masked cells remain.
    EXPECT_LT(size_t(std::count(clean, clean + 218 * 56, 255)), masked / 10);
}

TEST_F(SpdApi, SetMaskTakesOnlyTheRecordsOwnSize)
{
    const Bytes mask(218 * 56, 255);
    // Without a record, set gives -1028.
    EXPECT_EQ(g3api_set_spd_mask(mask.data(), 218, 56), -1028); // no record
    ASSERT_EQ(g3api_init_spd(120, 25), 0);
    EXPECT_EQ(g3api_set_spd_mask(nullptr, 218, 56), -1007);
    struct Size {
        int32_t w, h;
    };
    // Any size other than 218 by 56, including the swapped 56 by 218, gives -1028 and leaves the
    // mask all zero.
    for (const Size s : {Size{217, 56}, Size{218, 57}, Size{56, 218}, Size{0, 0}, Size{-218, -56}}) {
        EXPECT_EQ(g3api_set_spd_mask(mask.data(), s.w, s.h), -1028) << s.w << " x " << s.h;
        EXPECT_EQ(std::count(g_spd_info->mask[0], g_spd_info->mask[0] + 218 * 56, 0), 218 * 56);
    }
    Bytes saved(218 * 56);
    for (size_t i = 0; i < saved.size(); ++i) {
        // Every seventh byte is set, so cell 0 is masked and cell 1 is not.
        saved[i] = (i % 7 == 0) ? 255 : 0;
    }
    EXPECT_EQ(g3api_set_spd_mask(saved.data(), 218, 56), 0);
    EXPECT_EQ(0, memcmp(g_spd_info->mask[0], saved.data(), saved.size()));
    // Verify revokes on the restored mask.
    Set set = make_set({entry(0, 0, 0, 1), entry(1, 0, 0, 1)});
    // Of the entries at (0,0) and (1,0), only the first lies on a masked cell. Half revoked gives
    // 50, a percentage out of 100.
    EXPECT_EQ(g3_revoke_features_by_spd_mask(g_spd_info->mask, 218, 56, set.get()), 50);
}

// ---------------------------------------------------------------- map-size helpers

struct SizeCase {
    // Each row holds a host type and capture size, the size after adding border rows and columns,
    // the resampled map size, and the border in map cells.
    int32_t type;
    int32_t w, h;
    int32_t ext_w, ext_h;
    int32_t map_w, map_h;
    int32_t border_x, border_y;
};

class SpdSizes : public ::testing::TestWithParam<SizeCase>
{
};

// calc_extend_width_height and calc_resample_width_height are applied in turn to reach the map
// size. create_map_image and scaling_image must give that same size.
TEST_P(SpdSizes, ExtendResampleMapAndScaledImage)
{
    const SizeCase &c = GetParam();
    const g3_option opt = option_for(c.type);
    int32_t w = c.w, h = c.h;
    calc_extend_width_height(&w, &h, &opt);
    EXPECT_EQ(w, c.ext_w);
    EXPECT_EQ(h, c.ext_h);
    calc_resample_width_height(&w, &h, &opt);
    EXPECT_EQ(w, c.map_w);
    EXPECT_EQ(h, c.map_h);

    G3ByteImagePtr map(create_map_image(c.w, c.h, &opt));
    ASSERT_TRUE(map);
    // A new map is all zero.
    EXPECT_EQ(std::count(map.get()[0], map.get()[0] + size_t(c.map_w) * c.map_h, 0), c.map_w * c.map_h);

    // A uniform capture: uniform inside, the zero border around it.
    uint8_t **img = G3AllocByteImage(c.w, c.h);
    memset(img[0], 200, size_t(c.w) * c.h);
    // Release 1 hands img to scaling_image, so the test never frees it.
    g3_scaled_image *s = scaling_image(img, c.w, c.h, 1, &opt); // takes img
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, c.map_w);
    EXPECT_EQ(s->height, c.map_h);
    EXPECT_EQ(s->border_x, c.border_x);
    EXPECT_EQ(s->border_y, c.border_y);
    EXPECT_EQ(s->image[c.map_h / 2][c.map_w / 2], 200);
    // Row 0 is checked as zero only when the border is deeper than one row.
    if (c.border_y > 1) {
        EXPECT_EQ(s->image[0][c.map_w / 2], 0);
    }
    free_scaled_image(s);
}

// For type 29 the extension adds three rows on each side (25 to 31). At 1860/1024, 120 becomes
// 217.97, rounded to 218, 31 becomes 56, and the three border rows become 5.
INSTANTIATE_TEST_SUITE_P(Sensors, SpdSizes,
                         ::testing::Values(SizeCase{29, 120, 25, 120, 31, 218, 56, 0, 5},
                                           SizeCase{19, 57, 46, 57, 46, 107, 86, 0, 0},
                                           SizeCase{22, 120, 28, 126, 34, 229, 62, 5, 5}));

TEST(SpdSizeHelpers, RoundingAndTheCallersImage)
{
    g3_option opt{};
    opt.resample_scale = 1536; // 1.5
    opt.border_code = 0;
    // Resampling rounds halves away from zero: 3 times 1.5 is 4.5, which becomes 5, and 1.5
    // becomes 2.
    int32_t w = 3, h = 1; // 4.5 -> 5 (halves away from zero), 1.5 -> 2
    calc_resample_width_height(&w, &h, &opt);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 2);
    w = -3;
    h = 0; // -4.5 -> -5, 0 stays 0
    calc_resample_width_height(&w, &h, &opt);
    EXPECT_EQ(w, -5);
    EXPECT_EQ(h, 0);
    w = 10;
    h = 10;
    calc_extend_width_height(&w, &h, &opt); // code 0: nothing
    EXPECT_EQ(w, 10);
    // Border codes 0 and -11 both leave the size unchanged.
    opt.border_code = -11;
    calc_extend_width_height(&w, &h, &opt);
    EXPECT_EQ(w, 10);

    // Release 0 leaves the capture with the caller.
    opt = option_for(29);
    G3ByteImagePtr img(G3CAllocByteImage(120, 25));
    g3_scaled_image *s = scaling_image(img.get(), 120, 25, 0, &opt);
    ASSERT_NE(s, nullptr);
    free_scaled_image(s);
    img.get()[24][119] = 1; // still ours (ASan)
    // A zero width or a null option gives no image.
    EXPECT_EQ(scaling_image(img.get(), 0, 25, 0, &opt), nullptr);
    EXPECT_EQ(create_map_image(120, 25, nullptr), nullptr);
    // Release 1 takes the capture also when no image can be made (ASan: no leak).
    EXPECT_EQ(scaling_image(G3CAllocByteImage(4, 4), 4, 0, 1, &opt), nullptr);
}

// ---------------------------------------------------------------- per-pixel SPD

struct SpdRecord {
    // The record is zero-initialised, so its destructor can run whether or not init was ever
    // called.
    g3_spd_info s{};
    ~SpdRecord()
    {
        // A capture given but not begun is freed here, before uninit.
        G3FreeImage(s.current); // a capture handed over but never begun
        s.current = nullptr;
        g3_spd_info_uninit(&s);
    }
    // Hands a raw capture to the record (which owns it from now on).
    void give(const synth::Image &raw)
    {
        uint8_t **img = G3AllocByteImage(raw.w, raw.h);
        memcpy(img[0], raw.px.data(), raw.px.size());
        s.current = img;
        s.width = raw.w;
        s.height = raw.h;
    }
    // begin's failure is returned as is. Otherwise finder's result is returned, which is 0 for the
    // first capture and 1 after that, and end runs in either case.
    int32_t add(const synth::Image &raw, const g3_option &opt)
    {
        give(raw);
        int32_t rc = g3_spd_begin(&s, 0, &opt);
        if (rc != 0) {
            return rc;
        }
        rc = g3_spd_finder(&s, &opt);
        g3_spd_end(&s);
        return rc;
    }
    // Copies the whole map, map_width by map_height cells.
    std::vector<uint8_t> map() const
    {
        return std::vector<uint8_t>(s.map[0], s.map[0] + size_t(s.map_width) * size_t(s.map_height));
    }
};

class SpdPixel : public ::testing::Test
{
protected:
    // Disarms allocation failures even when a failed ASSERT left the test early.
    void TearDown() override { KSTestFailNthAlloc(0); }
    g3_option opt_ = option_for(29);
};

TEST_F(SpdPixel, FirstCaptureSeedsTheAverageThenOneThirdWeights)
{
    SpdRecord r;
    // Init returns the record's own map and enables the record.
    uint8_t **map = g3_spd_info_init(&r.s, 120, 25, &opt_);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map, r.s.map);
    EXPECT_EQ(r.s.enabled, 1);
    EXPECT_EQ(r.s.map_width, 218);
    EXPECT_EQ(r.s.map_height, 56);

    r.give(synth::constant(120, 25, 40));
    ASSERT_EQ(g3_spd_begin(&r.s, 0, &opt_), 0);
    ASSERT_NE(r.s.average, nullptr);
    EXPECT_EQ(r.s.current, nullptr);
    EXPECT_EQ(r.s.count, 1);
    // After begin, width and height describe the resampled capture without the border: 56 minus 2
    // times 5 rows gives 46.
    EXPECT_EQ(r.s.width, 218);
    EXPECT_EQ(r.s.height, 46);
    EXPECT_EQ(r.s.border_x, 0);
    EXPECT_EQ(r.s.border_y, 5);
    EXPECT_EQ(g3_spd_finder(&r.s, &opt_), 0);
    // The crop's outer rows repeat their neighbours: uniform throughout.
    EXPECT_EQ(std::count(r.s.average[0], r.s.average[0] + 218 * 46, 40), 218 * 46);

    // Second capture weight 1/2, third 1/3, fourth and later still 1/3.
    const struct {
        uint8_t grey;
        int count;
        uint8_t average;
    } steps[] = {{100, 2, 70}, {160, 3, 100}, {220, 3, 140}, {140, 3, 140}};
    for (const auto &st : steps) {
        EXPECT_EQ(r.add(synth::constant(120, 25, st.grey), opt_), 1);
        EXPECT_EQ(r.s.count, st.count);
        EXPECT_EQ(r.s.current, nullptr);
        EXPECT_EQ(r.s.average[23][109], st.average);
    }
    // Uniform captures carry no edge: the map stays clear.
    const auto m = r.map();
    EXPECT_EQ(std::count(m.begin(), m.end(), 0), 218 * 56);
}

TEST_F(SpdPixel, CountersStepByOneWithinZeroToFour)
{
    SpdRecord r;
    ASSERT_NE(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
    r.s.border_x = 0;
    r.s.border_y = 5;
    // The image is placed at border_y, so it covers map rows 5 to 50, and rows 4 and 51 stay 0.
    G3ByteImagePtr on(G3AllocByteImage(218, 46));
    memset(on.get()[0], 255, 218 * 46);
    G3ByteImagePtr off(G3CAllocByteImage(218, 46));
    const int expected_on[] = {1, 2, 3, 4, 4, 4};
    // A set pixel raises its cell by one each run, up to 4.
    for (int v : expected_on) {
        add_to_spd_map(on.get(), 218, 46, &r.s);
        EXPECT_EQ(r.s.map[5][0], v);
        EXPECT_EQ(r.s.map[50][217], v);
        EXPECT_EQ(r.s.map[4][0], 0);  // the border rows are not touched
        EXPECT_EQ(r.s.map[51][0], 0);
    }
    const int expected_off[] = {3, 2, 1, 0, 0};
    // A clear pixel lowers its cell by one each run, down to 0.
    for (int v : expected_off) {
        add_to_spd_map(off.get(), 218, 46, &r.s);
        EXPECT_EQ(r.s.map[30][100], v);
    }
    // An image wider than the map never writes outside it (ASan).
    G3ByteImagePtr wide(G3AllocByteImage(300, 80));
    memset(wide.get()[0], 255, 300 * 80);
    // The 300 by 80 image is clipped to the map. Starting from all zero, one run leaves 1 as the
    // maximum anywhere.
    add_to_spd_map(wide.get(), 300, 80, &r.s);
    const auto m = r.map();
    EXPECT_EQ(*std::max_element(m.begin(), m.end()), 1);
}

// Vertical and horizontal bright lines at fixed places of the raw capture.
void draw_grid(synth::Image &img)
{
    // Vertical lines run at x = 15, 45, 75 and 105, and one horizontal line at row 12.
    for (int y = 0; y < img.h; ++y) {
        for (int x = 15; x < img.w; x += 30) {
            img.at(x, y) = 255;
        }
    }
    for (int x = 0; x < img.w; ++x) {
        img.at(x, 12) = 255;
    }
}

// Map cells within two cells of a grid line, and cells at least six away.
struct GridCells {
    std::vector<bool> on, far;
};

GridCells grid_cells(int map_w, int map_h)
{
    GridCells g{std::vector<bool>(size_t(map_w) * map_h), std::vector<bool>(size_t(map_w) * map_h)};
    for (int y = 0; y < map_h; ++y) {
        for (int x = 0; x < map_w; ++x) {
            // Back to raw coordinates (scale 1860 / 1024, three border rows).
            const double rx = x * 1024.0 / 1860.0;
            const double ry = y * 1024.0 / 1860.0 - 3;
            double d = std::abs(ry - 12);
            for (int gx = 15; gx < 120; gx += 30) {
                d = std::min(d, std::abs(rx - gx));
            }
            // Rows outside raw rows 1 to 23 are left out.
            const bool inside = ry >= 1 && ry <= 23;
            g.on[size_t(y) * map_w + x] = inside && d <= 1.0;
            g.far[size_t(y) * map_w + x] = inside && d >= 3.5;
        }
    }
    return g;
}

struct Share {
    double on = 0, far = 0;
};

// For each group, this is the fraction of cells whose counter reaches level.
Share high_share(const std::vector<uint8_t> &map, const GridCells &g, int level)
{
    size_t on = 0, on_n = 0, far = 0, far_n = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        if (g.on[i]) {
            ++on_n;
            on += map[i] >= level;
        }
        if (g.far[i]) {
            ++far_n;
            far += map[i] >= level;
        }
    }
    return {double(on) / double(on_n), double(far) / double(far_n)};
}

TEST_F(SpdPixel, FixedGridOnMovingCapturesRaisesItsCellsOnly)
{
    const GridCells cells = grid_cells(218, 56);
    SpdRecord grid, clean;
    ASSERT_NE(g3_spd_info_init(&grid.s, 120, 25, &opt_), nullptr);
    ASSERT_NE(g3_spd_info_init(&clean.s, 120, 25, &opt_), nullptr);
    for (int i = 0; i < 10; ++i) {
        synth::Image c = kit_capture(i, false);
        // Each capture goes to both records, clean first, then with the grid drawn on it. Only the
        // grid moves nothing from capture to capture.
        ASSERT_EQ(clean.add(c, opt_), i == 0 ? 0 : 1);
        draw_grid(c);
        ASSERT_EQ(grid.add(c, opt_), i == 0 ? 0 : 1);
        for (uint8_t v : grid.map()) {
            ASSERT_LE(v, 4);
        }
    }
    // The counters are judged at fixed_pattern_tolerance, the same level at which revoke takes a
    // feature.
    const Share g = high_share(grid.map(), cells, opt_.fixed_pattern_tolerance);
    const Share c = high_share(clean.map(), cells, opt_.fixed_pattern_tolerance);
    RecordProperty("grid_on", std::to_string(g.on));
    RecordProperty("grid_far", std::to_string(g.far));
    RecordProperty("clean_on", std::to_string(c.on));
    RecordProperty("clean_far", std::to_string(c.far));
    EXPECT_GT(g.on, 0.6);
    EXPECT_LT(g.far, 0.1);
    EXPECT_LT(c.on, 0.1);
    EXPECT_LT(c.far, 0.1);

    // Features on the grid are revoked, the others kept.
    Set set = make_set({entry(27, 27, 0, 1), entry(82, 30, 0, 1), entry(50, 35, 0, 1), entry(140, 45, 0, 1)});
    const auto gm = grid.map();
    std::vector<bool> want;
    for (int32_t i = 0; i < set->count; ++i) {
        // The expected result is taken from the map: a feature is revoked when its cell counter
        // reaches the tolerance.
        want.push_back(gm[size_t(set->entries[i].y) * 218 + set->entries[i].x] >= opt_.fixed_pattern_tolerance);
    }
    const int32_t pct = g3_spd_revoke(&grid.s, set.get(), &opt_);
    int revoked = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        EXPECT_EQ(set->entries[i].angle == -1, want[size_t(i)]) << i;
        revoked += want[size_t(i)];
    }
    EXPECT_GE(revoked, 1);
    // The percentage is out of 100 over all four features, and it is also stored in
    // revoked_percent.
    EXPECT_EQ(pct, revoked * 100 / 4);
    EXPECT_EQ(grid.s.revoked_percent, pct);
    // Clean captures revoke next to nothing of a full set.
    Set full(g3sets::capture(g3sets::makeMaster(3, g3sets::kRI528), {}));
    EXPECT_LT(g3_spd_revoke(&clean.s, full.get(), &opt_), 10);

    // Without the grid the counters fall back by one per run.
    for (int i = 10; i < 16; ++i) {
        ASSERT_EQ(grid.add(kit_capture(i, false), opt_), 1);
    }
    EXPECT_LT(high_share(grid.map(), cells, opt_.fixed_pattern_tolerance).on, 0.1);
}

TEST_F(SpdPixel, RevokeEdgesAndEmptySet)
{
    SpdRecord r;
    Set set = make_set({entry(5, 5, 0, 1), entry(-1, 3, 0, 1), entry(300, 3, 0, 1)});
    // A record that is not enabled revokes nothing.
    EXPECT_EQ(g3_spd_revoke(&r.s, set.get(), &opt_), 0); // not enabled
    ASSERT_NE(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
    r.s.map[5][5] = 2;
    // Only (5,5) lies on a raised cell. The entries at x -1 and 300 fall outside the map and are
    // kept, so 1 of 3 gives 33.
    EXPECT_EQ(g3_spd_revoke(&r.s, set.get(), &opt_), 33);
    EXPECT_EQ(angles(set.get()), (std::vector<int16_t>{-1, 10, 10}));
    Set empty = make_set({});
    // An empty set gives 0 and resets revoked_percent.
    EXPECT_EQ(g3_spd_revoke(&r.s, empty.get(), &opt_), 0);
    EXPECT_EQ(r.s.revoked_percent, 0);
}

TEST_F(SpdPixel, ForeignCapturesReinitAndUninit)
{
    SpdRecord r;
    r.give(synth::constant(120, 25, 9));
    // Begin on a record that is not enabled gives -2 and still frees the capture.
    EXPECT_EQ(g3_spd_begin(&r.s, 0, &opt_), -2); // not enabled: the capture is released
    EXPECT_EQ(r.s.current, nullptr);
    ASSERT_NE(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
    ASSERT_EQ(r.add(synth::constant(120, 25, 60), opt_), 0);
    // A capture of another size would leave the map: refused, nothing changes.
    r.give(synth::constant(57, 46, 9));
    // A capture of another size is refused with -2 and freed, and the count stays at 1.
    EXPECT_EQ(g3_spd_begin(&r.s, 0, &opt_), -2);
    EXPECT_EQ(r.s.current, nullptr);
    EXPECT_EQ(r.s.count, 1);
    EXPECT_EQ(g3_spd_begin(&r.s, 0, &opt_), -2); // no capture
    // A raw capture not yet begun never meets the average (ASan).
    r.give(synth::constant(120, 25, 9));
    // finder ignores a capture that has not been begun. The capture stays held and the average
    // keeps 60.
    EXPECT_EQ(g3_spd_finder(&r.s, &opt_), 0);
    g3_spd_end(&r.s);
    EXPECT_NE(r.s.current, nullptr);
    EXPECT_EQ(r.s.average[20][100], 60);
    ASSERT_EQ(g3_spd_begin(&r.s, 0, &opt_), 0);
    EXPECT_EQ(r.s.count, 2);
    g3_spd_end(&r.s);
    // Re-init for the same size keeps the average, for another drops it.
    uint8_t **avg = r.s.average;
    ASSERT_NE(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
    EXPECT_EQ(r.s.average, avg);
    ASSERT_NE(g3_spd_info_init(&r.s, 57, 46, &opt_), nullptr);
    EXPECT_EQ(r.s.average, nullptr);
    EXPECT_EQ(r.s.map_width, 104);
    EXPECT_EQ(r.s.map_height, 94);
    // A size that gives no map: nothing is held, not enabled.
    EXPECT_EQ(g3_spd_info_init(&r.s, 0, 46, &opt_), nullptr);
    EXPECT_EQ(r.s.enabled, 0);
    EXPECT_EQ(g3_spd_info_uninit(&r.s), 0);
    ASSERT_NE(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
    r.s.revoked_percent = 5;
    // uninit clears the enabled flag, revoked_percent and the map. finder on the cleared record
    // returns 0.
    EXPECT_EQ(g3_spd_info_uninit(&r.s), 0);
    EXPECT_EQ(r.s.enabled, 0);
    EXPECT_EQ(r.s.revoked_percent, 0);
    EXPECT_EQ(r.s.map, nullptr);
    EXPECT_EQ(g3_spd_finder(&r.s, &opt_), 0);
}

TEST_F(SpdPixel, EveryAllocationFailureKeepsTheRecordUsable)
{
    {
        SpdRecord r;
        // The first allocation is the map. If it fails, the record stays disabled.
        KSTestFailNthAlloc(1); // the map
        EXPECT_EQ(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(r.s.enabled, 0);
    }
    // begin and finder: each failure answers -1 and leaves the average and
    // the map as they were.
    const synth::Image first = kit_capture(0, true);
    const synth::Image second = kit_capture(1, true);
    bool done = false;
    // Each round fails the k-th allocation during begin or finder. The loop ends with the first
    // round that reaches finder's normal result 1.
    for (uint64_t k = 1; !done && k < 40; ++k) {
        SpdRecord r;
        ASSERT_NE(g3_spd_info_init(&r.s, 120, 25, &opt_), nullptr);
        ASSERT_EQ(r.add(first, opt_), 0);
        const std::vector<uint8_t> avg(r.s.average[0], r.s.average[0] + 218 * 46);
        r.give(second);
        KSTestFailNthAlloc(k);
        int32_t rc = g3_spd_begin(&r.s, 0, &opt_);
        if (rc == 0) {
            rc = g3_spd_finder(&r.s, &opt_);
        }
        KSTestFailNthAlloc(0);
        if (rc == -1) {
            // A failed round leaves the average byte for byte as it was, keeps the record enabled,
            // and a later add still works.
            EXPECT_EQ(0, memcmp(avg.data(), r.s.average[0], avg.size())) << k;
            EXPECT_EQ(r.s.count, r.s.current == nullptr ? 1 : 2) << k;
            EXPECT_EQ(r.s.enabled, 1);
            // Usable afterwards.
            g3_spd_end(&r.s);
            EXPECT_GE(r.add(second, opt_), 0);
        } else {
            EXPECT_EQ(rc, 1) << k;
            done = true;
        }
    }
    EXPECT_TRUE(done);
}

} // namespace

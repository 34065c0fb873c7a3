// Sensor-pattern block mask: geometry, the per-capture update on kit
// captures with a fixed scratch, the empty-capture test, restart and fold of
// the average, revocation, and the packed state with its reader.
#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "img_util.h"
#include "spd_mask.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

g3_option option_for(synth::Sensor s)
{
    g3_option opt{};
    EXPECT_EQ(g3api_set_opt(static_cast<int32_t>(s), &opt), 0);
    return opt;
}

// An info that cleans up after itself.
struct Info {
    spd_mask_info s{};
    ~Info() { spd_mask_info_uninit(&s); }
    Bytes counters() const { return Bytes(s.counters, s.counters + size_t(s.mask_width) * s.mask_height); }
    Bytes mask() const { return Bytes(s.mask[0], s.mask[0] + size_t(s.mask_width) * s.mask_height); }
    Bytes average() const
    {
        return s.average ? Bytes(s.average, s.average + size_t(s.width) * s.height) : Bytes();
    }
    size_t masked() const
    {
        const uint8_t *m = s.mask[0];
        size_t n = 0;
        for (size_t k = 0; k < size_t(s.mask_width) * size_t(s.mask_height); ++k) {
            n += m[k] == 255 ? 1 : 0;
        }
        return n;
    }
};

// One full update with a raw capture; returns the first nonzero result.
int32_t update(spd_mask_info &info, const synth::Image &raw, const g3_option &opt)
{
    info.current = const_cast<uint8_t *>(raw.px.data());
    info.width = raw.w;
    info.height = raw.h;
    int32_t rc = spd_mask_begin(&info, &opt);
    if (rc != 0) {
        return rc;
    }
    rc = spd_mask_finder(&info, &opt);
    if (rc != 0) {
        return rc;
    }
    spd_mask_end(&info);
    return 0;
}


class SpdMask : public ::testing::Test
{
protected:
    void TearDown() override { KSTestFailNthAlloc(0); }
};

synth::Image flat(int w, int h, uint8_t v)
{
    return synth::constant(w, h, v);
}

// Ridges that move from capture to capture: slanted sinusoids whose phase
// and angle change with i (a finger never lands the same way twice).
synth::Image ridges(int i)
{
    return synth::sinusoid(120, 25, 8.0, 60.0 + 7 * (i % 3), 120.0, 1.3 * i);
}

// A packed state written from the byte layout (not by the library).
Bytes packed_state(int frames, uint32_t l, const Bytes &average, const Bytes &counters)
{
    Bytes out = {1, uint8_t(frames), uint8_t(l), uint8_t(l >> 8), uint8_t(l >> 16), uint8_t(l >> 24)};
    out.insert(out.end(), average.begin(), average.end());
    for (size_t i = 0; i < counters.size(); i += 2) {
        const uint8_t lo = i + 1 < counters.size() ? counters[i + 1] : 0;
        out.push_back(uint8_t(counters[i] << 4 | lo));
    }
    return out;
}

// RI528 geometry: mask 218 x 56, prepared capture 218 x 46 five rows in.
constexpr int kMaskW = 218, kMaskH = 56, kPrepW = 218, kPrepH = 46;
constexpr size_t kMaskN = size_t(kMaskW) * kMaskH, kPrepN = size_t(kPrepW) * kPrepH;

// A ready RI528 info holding the given state.
void load_state(Info &info, const g3_option &opt, int frames, const Bytes &average, const Bytes &counters)
{
    ASSERT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
    const Bytes p = packed_state(frames, uint32_t(average.size()), average, counters);
    ASSERT_EQ(unpack_spd_mask_info(p.data(), int32_t(p.size()), &info.s), 0);
}

// The scratch overlay's pixels in mask coordinates: the raw scratch mask
// through the same border and resampling, and a band three pixels wider on
// each side (the reach of the two dilations and the edge operator).
struct LineRegion {
    Bytes line, band;
};

LineRegion scratch_region()
{
    synth::Image blank(120, 25, 0);
    const synth::Image raw = synth::scratch_overlay(blank);
    synth::Image ext(120, 31, 0);
    for (int y = 0; y < 25; ++y) {
        memcpy(&ext.px[size_t(y + 3) * 120], &raw.px[size_t(y) * 120], 120);
    }
    G3ByteImagePtr r(resample_image(ext.px.data(), 120, 31, kMaskW, kMaskH));
    LineRegion out;
    out.line.assign(kMaskN, 0);
    for (size_t k = 0; k < kMaskN; ++k) {
        out.line[k] = r.get()[0][k] > 0 ? 255 : 0;
    }
    Bytes a = out.line, b(kMaskN);
    for (int pass = 0; pass < 3; ++pass) {
        dilated_3x3(a.data(), b.data(), kMaskW, kMaskH, 1);
        // Keep the line itself too (dilation ignores the outer frame).
        for (size_t k = 0; k < kMaskN; ++k) {
            a[k] = b[k] | a[k];
        }
    }
    out.band = a;
    return out;
}

struct Coverage {
    double line = 0;      // share of line pixels masked
    double off_band = 0;  // share of masked pixels outside the band
    bool all_five = true; // every line pixel's counter is 5
};

Coverage coverage(const Info &info, const LineRegion &r)
{
    const Bytes m = info.mask();
    const Bytes c = info.counters();
    size_t on = 0, n = 0, masked = 0, off = 0;
    Coverage cv;
    for (size_t k = 0; k < m.size(); ++k) {
        if (r.line[k]) {
            ++n;
            on += m[k] != 0;
            cv.all_five = cv.all_five && c[k] == 5;
        }
        if (m[k]) {
            ++masked;
            off += r.band[k] == 0;
        }
    }
    cv.line = n ? double(on) / double(n) : 0;
    cv.off_band = masked ? double(off) / double(masked) : 0;
    return cv;
}

// ---------------------------------------------------------------- geometry and the first capture

struct GeometryCase {
    synth::Sensor sensor;
    int raw_w, raw_h;
    int mask_w, mask_h, border_x, border_y, prep_w, prep_h;
    int packed_len;
};

class SpdMaskGeometry : public ::testing::TestWithParam<GeometryCase>
{
};

TEST_P(SpdMaskGeometry, InitSizesFirstCaptureAndPackedLength)
{
    const GeometryCase &g = GetParam();
    const g3_option opt = option_for(g.sensor);
    Info info;
    ASSERT_EQ(spd_mask_info_init(&info.s, g.raw_w, g.raw_h, &opt), 0);
    // A second init on a ready info frees the first state (ASan: no leak).
    ASSERT_EQ(spd_mask_info_init(&info.s, g.raw_w, g.raw_h, &opt), 0);
    EXPECT_EQ(info.s.ready, 1);
    EXPECT_EQ(info.s.mask_width, g.mask_w);
    EXPECT_EQ(info.s.mask_height, g.mask_h);
    EXPECT_EQ(info.s.border_x, g.border_x);
    EXPECT_EQ(info.s.border_y, g.border_y);
    EXPECT_EQ(info.s.frames, 0);
    EXPECT_EQ(info.s.average, nullptr);

    // Nothing gathered: the one-byte "no state" record.
    int32_t len = 0;
    EXPECT_EQ(pack_spd_mask_info(&info.s, nullptr, &len), 0);
    EXPECT_EQ(len, 1);

    const synth::Image raw = synth::sinusoid(g.raw_w, g.raw_h, 8.0, 30.0, 120.0, 0.0);
    info.s.current = const_cast<uint8_t *>(raw.px.data());
    info.s.width = g.raw_w;
    info.s.height = g.raw_h;
    ASSERT_EQ(spd_mask_begin(&info.s, &opt), 0);
    EXPECT_EQ(info.s.width, g.prep_w);
    EXPECT_EQ(info.s.height, g.prep_h);
    EXPECT_EQ(info.s.frames, 1);
    EXPECT_NE(info.s.average, nullptr);
    EXPECT_EQ(info.s.current, nullptr); // the first capture only seeds the average
    EXPECT_EQ(spd_mask_finder(&info.s, &opt), 0);
    spd_mask_end(&info.s);
    EXPECT_EQ(info.s.frames, 1);
    EXPECT_EQ(info.masked(), 0u);

    EXPECT_EQ(pack_spd_mask_info(&info.s, nullptr, &len), 0);
    EXPECT_EQ(len, g.packed_len);
    uint8_t *buf = nullptr;
    ASSERT_EQ(pack_spd_mask_info(&info.s, &buf, &len), 0);
    EXPECT_EQ(len, g.packed_len);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 1);
    const uint32_t l = uint32_t(g.prep_w * g.prep_h);
    EXPECT_EQ(Bytes(buf + 2, buf + 6), (Bytes{uint8_t(l), uint8_t(l >> 8), uint8_t(l >> 16), uint8_t(l >> 24)}));
    EXPECT_EQ(Bytes(buf + 6, buf + 6 + l), info.average());
    KSFree(buf);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, SpdMaskGeometry,
    ::testing::Values(
        // 120 x 25 with three border rows a side: 120 x 31 -> 218 x 56, border rows 5.
        GeometryCase{synth::Sensor::RI528, 120, 25, 218, 56, 0, 5, 218, 46, 6 + 10028 + 6104},
        // No border: 57 x 46 -> 107 x 86.
        GeometryCase{synth::Sensor::VO520, 57, 46, 107, 86, 0, 0, 107, 86, 6 + 9202 + 4601}),
    [](const auto &info) { return std::string(synth::sensor_name(info.param.sensor)); });

TEST_F(SpdMask, BadArgumentsAndForeignCaptures)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Info info;
    EXPECT_EQ(spd_mask_info_init(nullptr, 120, 25, &opt), 3);
    EXPECT_EQ(spd_mask_info_init(&info.s, 120, 25, nullptr), 3);
    EXPECT_EQ(spd_mask_info_init(&info.s, 0, 25, &opt), 3);
    EXPECT_EQ(info.s.ready, 0);

    // Not ready: 1, and the caller's capture is not kept.
    synth::Image raw = ridges(0);
    info.s.current = raw.px.data();
    info.s.width = raw.w;
    info.s.height = raw.h;
    EXPECT_EQ(spd_mask_begin(&info.s, &opt), 1);
    EXPECT_EQ(info.s.current, nullptr);
    EXPECT_EQ(spd_mask_finder(&info.s, &opt), 1);

    ASSERT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
    EXPECT_EQ(spd_mask_finder(&info.s, &opt), 1); // no average yet
    ASSERT_EQ(update(info.s, raw, opt), 0);
    const Bytes avg = info.average();

    // A capture of another size would not fit the mask: refused, state kept.
    const synth::Image other = flat(57, 46, 120);
    EXPECT_EQ(update(info.s, other, opt), 3);
    EXPECT_EQ(info.s.current, nullptr);
    EXPECT_EQ(info.s.width, kPrepW);
    EXPECT_EQ(info.s.height, kPrepH);
    EXPECT_EQ(info.s.frames, 1);
    EXPECT_EQ(info.average(), avg);
    info.s.current = nullptr;
    info.s.width = 120;
    info.s.height = 25;
    EXPECT_EQ(spd_mask_begin(&info.s, &opt), 3); // no capture
    EXPECT_EQ(info.s.width, kPrepW);

    // A finder without options drops the prepared capture (no leak).
    info.s.current = raw.px.data();
    info.s.width = raw.w;
    info.s.height = raw.h;
    ASSERT_EQ(spd_mask_begin(&info.s, &opt), 0);
    EXPECT_NE(info.s.current, nullptr);
    EXPECT_EQ(spd_mask_finder(&info.s, nullptr), 3);
    EXPECT_EQ(info.s.current, nullptr);
    EXPECT_EQ(info.average(), avg);
}

// The first and last rows (and columns) of the prepared capture mix in the
// zero border during resampling; the repair repeats their inner neighbours,
// so a uniform capture stays uniform.
TEST_F(SpdMask, PreparedCaptureOfUniformIsUniform)
{
    for (const int border : {3, 33, 20, 0}) {
        SCOPED_TRACE(border);
        g3_option opt = option_for(synth::Sensor::RI528);
        opt.border_code = border;
        Info info;
        ASSERT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
        ASSERT_EQ(update(info.s, flat(120, 25, 245), opt), 0);
        const Bytes avg = info.average();
        ASSERT_FALSE(avg.empty());
        EXPECT_EQ(std::count(avg.begin(), avg.end(), uint8_t(245)), std::ptrdiff_t(avg.size()));
    }
    // Without a border the prepared capture is the resampled capture.
    const g3_option opt = option_for(synth::Sensor::VO520);
    Info info;
    ASSERT_EQ(spd_mask_info_init(&info.s, 57, 46, &opt), 0);
    const synth::Image raw = synth::sinusoid(57, 46, 7.0, 20.0, 150.0, 0.5);
    ASSERT_EQ(update(info.s, raw, opt), 0);
    G3ByteImagePtr ref(resample_image(raw.px.data(), 57, 46, 107, 86));
    EXPECT_EQ(info.average(), Bytes(ref.get()[0], ref.get()[0] + 107 * 86));
}

// ---------------------------------------------------------------- averaging, fold and restart

struct WeightCase {
    int stored_frames;   // frames before the capture
    int prospective;     // A for average 100, capture 200
    int folded;          // average after the fold
};

TEST_F(SpdMask, ProspectiveAverageAndFoldWeights)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    // t = frames after begin; t <= 2: ((t-1) c + a) / t; else
    // ((t - t/2 - 1) a + (t/2 + 1) c) / t, truncating.
    const WeightCase cases[] = {
        {1, 150, 150}, // t 2
        {2, 166, 166}, // t 3: (100 + 400) / 3
        {3, 175, 175}, // t 4: (100 + 600) / 4
        {4, 160, 160}, // t 5: (200 + 600) / 5
        {5, 160, 160}, // stays 5
    };
    Bytes many(kMaskN, 0);
    std::fill(many.begin(), many.begin() + 65, 3); // 65 nonzero: fold
    for (const WeightCase &c : cases) {
        SCOPED_TRACE(c.stored_frames);
        Info info;
        load_state(info, opt, c.stored_frames, Bytes(kPrepN, 100), many);
        const synth::Image raw = flat(120, 25, 200);
        info.s.current = const_cast<uint8_t *>(raw.px.data());
        info.s.width = 120;
        info.s.height = 25;
        ASSERT_EQ(spd_mask_begin(&info.s, &opt), 0);
        EXPECT_EQ(info.s.frames, std::min(c.stored_frames + 1, 5));
        Bytes a(kPrepN);
        // Re-arm the counters after the finder (a flat capture lowers them).
        ASSERT_EQ(spd_mask_finder_v1(&info.s, &opt, a.data()), 0);
        EXPECT_EQ(std::count(a.begin(), a.end(), uint8_t(c.prospective)), std::ptrdiff_t(kPrepN));
        memcpy(info.s.counters, many.data(), kMaskN);
        spd_mask_end(&info.s);
        EXPECT_EQ(info.s.current, nullptr);
        EXPECT_EQ(info.average(), Bytes(kPrepN, uint8_t(c.folded)));
        EXPECT_EQ(info.s.frames, std::min(c.stored_frames + 1, 5));
    }
}

TEST_F(SpdMask, AverageRestartsAtSixtyFourNonzeroCounters)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    for (const int nonzero : {0, 1, 64, 65}) {
        SCOPED_TRACE(nonzero);
        Bytes counters(kMaskN, 0);
        std::fill(counters.begin(), counters.begin() + nonzero, 2);
        Info info;
        load_state(info, opt, 4, Bytes(kPrepN, 100), counters);
        const synth::Image raw = flat(120, 25, 200);
        info.s.current = const_cast<uint8_t *>(raw.px.data());
        info.s.width = 120;
        info.s.height = 25;
        ASSERT_EQ(spd_mask_begin(&info.s, &opt), 0);
        spd_mask_end(&info.s);
        if (nonzero <= 64) {
            EXPECT_EQ(info.average(), Bytes(kPrepN, 200));
            EXPECT_EQ(info.s.frames, 1);
        } else {
            EXPECT_EQ(info.average(), Bytes(kPrepN, 160));
            EXPECT_EQ(info.s.frames, 5);
        }
        EXPECT_EQ(info.s.current, nullptr);
    }
}

// ---------------------------------------------------------------- empty captures and flat edge maps

TEST_F(SpdMask, EmptyCaptureOnlyLowersCounters)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Bytes counters(kMaskN);
    for (size_t k = 0; k < kMaskN; ++k) {
        counters[k] = uint8_t(k % 6);
    }
    const synth::Image texture = ridges(3);
    Info seed;
    ASSERT_EQ(spd_mask_info_init(&seed.s, 120, 25, &opt), 0);
    ASSERT_EQ(update(seed.s, texture, opt), 0);
    Info info;
    load_state(info, opt, 3, seed.average(), counters);
    const Bytes mask = info.mask();
    const Bytes avg = info.average();

    const synth::Image bright = flat(120, 25, 245);
    info.s.current = const_cast<uint8_t *>(bright.px.data());
    info.s.width = 120;
    info.s.height = 25;
    ASSERT_EQ(spd_mask_begin(&info.s, &opt), 0);
    ASSERT_EQ(spd_mask_finder(&info.s, &opt), 0);
    Bytes lowered(kMaskN);
    for (size_t k = 0; k < kMaskN; ++k) {
        lowered[k] = counters[k] ? uint8_t(counters[k] - 1) : 0;
    }
    EXPECT_EQ(info.counters(), lowered);
    EXPECT_EQ(info.mask(), mask); // the mask is not recomputed
    EXPECT_EQ(info.average(), avg);
    EXPECT_EQ(info.s.frames, 4);
    spd_mask_end(&info.s);
}

// Process_empty decides at 96 %: on the RI528 prepared size there are
// 19 x 3 blocks, so 55 bright flat blocks (96 %) are empty and 54 (94 %) not.
TEST_F(SpdMask, EmptyDecisionAtNinetySixPercent)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Info info;
    ASSERT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
    for (const int dark : {0, 1, 2, 3}) {
        SCOPED_TRACE(dark);
        G3ByteImagePtr img(G3AllocByteImage(kPrepW, kPrepH));
        memset(img.get()[0], 245, kPrepN);
        // Grid: left (218 - 209) / 2 = 4, top (46 - 33) / 2 = 6.
        for (int b = 0; b < dark; ++b) {
            for (int y = 0; y < 11; ++y) {
                memset(img.get()[6 + y] + 4 + 11 * b, 100, 11);
            }
        }
        const int pct = (57 - dark) * 100 / 57;
        EXPECT_EQ(calc_block_data_range(img.get()[0], kPrepW, kPrepH), pct);
        memset(info.s.counters, 1, kMaskN);
        const int32_t rc = process_empty(img.get(), kPrepW, kPrepH, &info.s);
        EXPECT_EQ(rc, pct >= 96 ? 0 : 1);
        EXPECT_EQ(info.s.counters[0], pct >= 96 ? 0 : 1);
    }
}

TEST_F(SpdMask, BlockRangeBrightFlatRule)
{
    struct Case {
        const char *name;
        int w, h;
        std::vector<std::pair<int, uint8_t>> fill; // (count, value) in the one 11 x 11 block
        int pct;
    };
    // 16 x 16: one block at (2, 2); the rest is 0.
    const Case cases[] = {
        {"mean 239", 16, 16, {{121, 239}}, 100},
        {"mean 238", 16, 16, {{121, 238}}, 0},
        // 60 x 245 + 61 x 235: mean 239, deviation 360 + 244 = 604.
        {"deviation 604", 16, 16, {{60, 245}, {61, 235}}, 100},
        // 61 x 245 + 60 x 235: mean 240, deviation 605.
        {"deviation 605", 16, 16, {{61, 245}, {60, 235}}, 0},
        // No whole block: reported as 0 % (not empty).
        {"15 wide", 15, 40, {}, 0},
        {"15 high", 40, 15, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img(size_t(c.w) * c.h, c.fill.empty() ? 255 : 0);
        int k = 0;
        for (const auto &[count, v] : c.fill) {
            for (int i = 0; i < count; ++i, ++k) {
                img[size_t(2 + k / 11) * c.w + 2 + k % 11] = v;
            }
        }
        EXPECT_EQ(calc_block_data_range(img.data(), c.w, c.h), c.pct);
    }
    EXPECT_EQ(calc_block_data_range(nullptr, 16, 16), 0);
}

// A uniform capture that is not bright enough to be empty has a flat edge
// map: no division by zero, no edges, so nothing is masked and set counters
// fall one step per capture: masked through four captures, free after five.
TEST_F(SpdMask, UniformCaptureAddsNoEdgesAndCountersFall)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    {
        Info fresh;
        ASSERT_EQ(spd_mask_info_init(&fresh.s, 120, 25, &opt), 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(update(fresh.s, flat(120, 25, 150), opt), 0);
            EXPECT_EQ(fresh.masked(), 0u);
        }
    }
    // Counters at 5 on three mask rows over a flat 150 average.
    Bytes counters(kMaskN, 0);
    std::fill(counters.begin() + 20 * kMaskW, counters.begin() + 23 * kMaskW, 5);
    Info info;
    load_state(info, opt, 5, Bytes(kPrepN, 150), counters);
    EXPECT_EQ(info.masked(), size_t(3 * kMaskW));
    const synth::Image grey = flat(120, 25, 150);
    for (int capture = 1; capture <= 5; ++capture) {
        SCOPED_TRACE(capture);
        ASSERT_EQ(update(info.s, grey, opt), 0);
        const Bytes c = info.counters();
        EXPECT_EQ(std::count(c.begin(), c.end(), uint8_t(5 - capture)),
                  std::ptrdiff_t(capture < 5 ? 3 * kMaskW : kMaskN));
        EXPECT_EQ(info.masked(), capture < 5 ? size_t(3 * kMaskW) : 0u);
    }
}

// ---------------------------------------------------------------- a fixed scratch over moving ridges

TEST_F(SpdMask, FixedScratchIsMaskedAndFadesWithoutIt)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    const LineRegion region = scratch_region();
    Info info;
    ASSERT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
    for (int i = 0; i < 10; ++i) {
        synth::Image c = ridges(i);
        synth::scratch_overlay(c);
        ASSERT_EQ(update(info.s, c, opt), 0);
    }
    const Coverage full = coverage(info, region);
    EXPECT_TRUE(full.all_five);
    EXPECT_EQ(full.line, 1.0);
    // Little else: with these captures no masked pixel lies outside the
    // band of three pixels around the line (allow 3 %).
    EXPECT_LE(full.off_band, 0.03);
    RecordProperty("masked_off_line_percent", std::to_string(full.off_band * 100));

    // Without the scratch. The first captures still see it through the old
    // average (weight 2/5 in the prospective average), so it stays fully
    // masked through four captures; its counters then fall and it is gone
    // after eight.
    std::vector<double> line;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(update(info.s, ridges(10 + i), opt), 0);
        line.push_back(coverage(info, region).line);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(line[size_t(i)], 1.0) << "capture " << i + 1;
    }
    EXPECT_LT(line[4], 1.0);
    EXPECT_LE(line[7], 0.02);
}

// ---------------------------------------------------------------- revocation

TEST_F(SpdMask, RevocationOnMaskPixelsOfTheSameGeometry)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Bytes counters(kMaskN, 0);
    counters[10 * kMaskW + 20] = 1;
    counters[30 * kMaskW + 200] = 5;
    Info info;
    load_state(info, opt, 1, Bytes(kPrepN, 128), counters);

    struct Pt {
        int x, y;
        bool revoked;
    };
    const Pt pts[] = {{20, 10, true}, {200, 30, true}, {21, 10, false}, {-1, 10, false},
                      {218, 10, false}, {20, 56, false}, {5000, -7, false}, {0, 0, false}};
    g3_features *set = g3_alloc_features(8);
    ASSERT_NE(set, nullptr);
    set->count = 8;
    set->width = kMaskW;
    set->height = kMaskH;
    for (int i = 0; i < 8; ++i) {
        set->entries[i].x = pts[i].x;
        set->entries[i].y = pts[i].y;
        set->entries[i].angle = 90;
    }
    EXPECT_EQ(g3_revoke_features_by_spd_mask(info.s.mask, kMaskW, kMaskH, set), 2 * 100 / 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(set->entries[i].angle, pts[i].revoked ? -1 : 90) << i;
    }

    // A set of another geometry revokes nothing.
    for (int i = 0; i < 8; ++i) {
        set->entries[i].angle = 90;
    }
    set->width = 107;
    set->height = 86;
    EXPECT_EQ(g3_revoke_features_by_spd_mask(info.s.mask, kMaskW, kMaskH, set), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(set->entries[i].angle, 90);
    }
    set->count = 0;
    set->width = kMaskW;
    set->height = kMaskH;
    EXPECT_EQ(g3_revoke_features_by_spd_mask(info.s.mask, kMaskW, kMaskH, set), 0);
    EXPECT_EQ(g3_revoke_features_by_spd_mask(nullptr, kMaskW, kMaskH, set), 0);
    g3_free_features(set);
}

// ---------------------------------------------------------------- packed state

// A state built by the scratch captures.
Bytes scratch_state(const g3_option &opt, Info &info)
{
    EXPECT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
    for (int i = 0; i < 6; ++i) {
        synth::Image c = ridges(i);
        synth::scratch_overlay(c);
        EXPECT_EQ(update(info.s, c, opt), 0);
    }
    uint8_t *buf = nullptr;
    int32_t len = 0;
    EXPECT_EQ(pack_spd_mask_info(&info.s, &buf, &len), 0);
    Bytes out(buf, buf + len);
    KSFree(buf);
    return out;
}

TEST_F(SpdMask, PackThenUnpackRestoresTheState)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Info src;
    const Bytes packed = scratch_state(opt, src);
    ASSERT_EQ(packed.size(), 16138u);
    // The counters as the layout stores them: high nibble first.
    const Bytes c = src.counters();
    EXPECT_GT(std::count_if(c.begin(), c.end(), [](uint8_t v) { return v == 5; }), 0);
    EXPECT_EQ(packed, packed_state(src.s.frames, uint32_t(kPrepN), src.average(), c));

    Info dst;
    ASSERT_EQ(spd_mask_info_init(&dst.s, 120, 25, &opt), 0);
    ASSERT_EQ(unpack_spd_mask_info(packed.data(), int32_t(packed.size()), &dst.s), 0);
    EXPECT_EQ(dst.s.frames, src.s.frames);
    EXPECT_EQ(dst.average(), src.average());
    EXPECT_EQ(dst.counters(), src.counters());
    EXPECT_EQ(dst.mask(), src.mask());
    EXPECT_EQ(dst.s.width, kPrepW);
    EXPECT_EQ(dst.s.height, kPrepH);

    // "No state" leaves everything alone.
    const uint8_t none[] = {0};
    ASSERT_EQ(unpack_spd_mask_info(none, 1, &dst.s), 0);
    EXPECT_EQ(dst.counters(), src.counters());
    // And the two go on identically.
    synth::Image next = ridges(6);
    synth::scratch_overlay(next);
    ASSERT_EQ(update(src.s, next, opt), 0);
    ASSERT_EQ(update(dst.s, next, opt), 0);
    EXPECT_EQ(dst.counters(), src.counters());
    EXPECT_EQ(dst.average(), src.average());
}

TEST_F(SpdMask, MalformedPackedStatesChangeNothing)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Info src;
    const Bytes good = scratch_state(opt, src);
    constexpr size_t counterAt = 6 + kPrepN;
    struct Case {
        const char *name;
        std::function<void(Bytes &)> edit;
        int32_t rc;
        bool applied;
    };
    const Case cases[] = {
        {"no state", [](Bytes &b) { b[0] = 0; }, 0, false},
        {"marker 2", [](Bytes &b) { b[0] = 2; }, 3, false},
        {"short by one", [](Bytes &b) { b.pop_back(); }, 3, false},
        {"header only", [](Bytes &b) { b.resize(6); }, 3, false},
        {"five bytes", [](Bytes &b) { b.resize(5); }, 3, false},
        {"L plus one", [](Bytes &b) { b[2] += 1; }, 3, false},
        {"L of VO520", [](Bytes &b) { b[2] = uint8_t(9202); b[3] = uint8_t(9202 >> 8); }, 3, false},
        {"L negative", [](Bytes &b) { b[5] = 0x80; }, 3, false},
        {"frames 0", [](Bytes &b) { b[1] = 0; }, 3, false},
        {"frames 6", [](Bytes &b) { b[1] = 6; }, 3, false},
        {"high nibble 6", [](Bytes &b) { b[counterAt + 100] = 0x60; }, 3, false},
        {"low nibble 15", [](Bytes &b) { b.back() = 0x0F; }, 3, false},
        {"trailing bytes", [](Bytes &b) { b.insert(b.end(), {1, 2, 3}); }, 0, true},
        {"unchanged", [](Bytes &) {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The target holds a different state (one flat capture in).
        Info dst;
        ASSERT_EQ(spd_mask_info_init(&dst.s, 120, 25, &opt), 0);
        ASSERT_EQ(update(dst.s, flat(120, 25, 90), opt), 0);
        memset(dst.s.counters, 2, kMaskN);
        const Bytes avg = dst.average(), cnt = dst.counters(), msk = dst.mask();
        const int frames = dst.s.frames;
        Bytes b = good;
        c.edit(b);
        EXPECT_EQ(unpack_spd_mask_info(b.data(), int32_t(b.size()), &dst.s), c.rc);
        if (c.applied) {
            EXPECT_EQ(dst.average(), src.average());
            EXPECT_EQ(dst.counters(), src.counters());
        } else {
            EXPECT_EQ(dst.average(), avg);
            EXPECT_EQ(dst.counters(), cnt);
            EXPECT_EQ(dst.mask(), msk);
            EXPECT_EQ(dst.s.frames, frames);
        }
    }
    // Null bytes, null info, an info that is not ready.
    Info idle;
    EXPECT_EQ(unpack_spd_mask_info(nullptr, 10, &src.s), 3);
    EXPECT_EQ(unpack_spd_mask_info(good.data(), int32_t(good.size()), nullptr), 3);
    EXPECT_EQ(unpack_spd_mask_info(good.data(), int32_t(good.size()), &idle.s), 3);
    EXPECT_EQ(unpack_spd_mask_info(good.data(), 0, &src.s), 3);
    EXPECT_EQ(idle.s.average, nullptr);
    int32_t len = 0;
    EXPECT_EQ(pack_spd_mask_info(&idle.s, nullptr, &len), 3);
}

// ---------------------------------------------------------------- memory

TEST_F(SpdMask, EveryAllocationFailureKeepsTheState)
{
    const g3_option opt = option_for(synth::Sensor::RI528);
    Info src;
    const Bytes packed = scratch_state(opt, src);
    synth::Image next = ridges(7);
    synth::scratch_overlay(next);
    const Bytes raw = next.px;

    int failures = 0;
    for (uint64_t k = 1; k < 64; ++k) {
        SCOPED_TRACE(k);
        Info info;
        ASSERT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 0);
        ASSERT_EQ(unpack_spd_mask_info(packed.data(), int32_t(packed.size()), &info.s), 0);
        const Bytes avg = info.average(), cnt = info.counters(), msk = info.mask();
        KSTestFailNthAlloc(k);
        const int32_t rc = update(info.s, next, opt);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(next.px, raw); // the caller's capture is untouched (and never freed)
        if (rc == 0) {
            break;
        }
        ++failures;
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(info.s.current, nullptr);
        EXPECT_EQ(info.average(), avg);
        EXPECT_EQ(info.counters(), cnt);
        EXPECT_EQ(info.mask(), msk);
        EXPECT_EQ(info.s.width, kPrepW);
    }
    EXPECT_GE(failures, 4); // border, resample, crop, finder work images, blob filter

    // Init: not ready, nothing held.
    for (uint64_t k = 1; k <= 2; ++k) {
        Info info;
        KSTestFailNthAlloc(k);
        EXPECT_EQ(spd_mask_info_init(&info.s, 120, 25, &opt), 2);
        KSTestFailNthAlloc(0);
        EXPECT_EQ(info.s.ready, 0);
    }
    // Pack: nothing handed out.
    uint8_t *buf = nullptr;
    int32_t len = 0;
    KSTestFailNthAlloc(1);
    EXPECT_EQ(pack_spd_mask_info(&src.s, &buf, &len), 2);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(buf, nullptr);
    // Unpack into an info without an average: unchanged.
    Info empty;
    ASSERT_EQ(spd_mask_info_init(&empty.s, 120, 25, &opt), 0);
    KSTestFailNthAlloc(1);
    EXPECT_EQ(unpack_spd_mask_info(packed.data(), int32_t(packed.size()), &empty.s), 2);
    KSTestFailNthAlloc(0);
    EXPECT_EQ(empty.s.average, nullptr);
    EXPECT_EQ(empty.s.frames, 0);
    EXPECT_EQ(empty.counters(), Bytes(kMaskN, 0));
}

} // namespace

// The auxiliary entry points, the image conversions and the reference-image
// matching.
#include "SessionFixture.h"

#include "ImageDetectVdm.h"
#include "dl_api.h"
#include "g3_aux_api.h"
#include "g3_swipe.h"
#include "img_util.h"
#include "synth.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace
{

using sessiontest::Host;
using sessiontest::kRI528Host;

// A synthetic RI528 capture (120 x 25 unless asked otherwise).
Bytes capture(uint32_t finger, int w = 120, int h = 25)
{
    // The master and the capture seeds both depend on the finger number, so each finger gives its
    // own image and the same finger always gives the same bytes.
    const synth::Master m = synth::make_master(synth::seed_of(1, 29, finger, synth::kMasterImpression));
    return synth::make_capture(m, w, h, synth::seed_of(1, 29, finger, 3),
                               synth::standard_params(synth::Sensor::RI528))
        .img.px;
}

// ------------------------------------------------------------ general setter

TEST_F(AlgoTest, VersionRecordAndSwitches)
{
    struct Row {
        int32_t type;
        const char *first;
    };
    // Sensor type 29 gets the RI528 prefix in the first field; 31, 0 and 40 all fall back to the
    // Unknow prefix, while the two version fields after it do not depend on the sensor.
    const Row rows[] = {{31, "Unknow_1.7.21_R15.2"},
                        {29, "RI528_1.7.21_R15.2"},
                        {0, "Unknow_1.7.21_R15.2"},
                        {40, "Unknow_1.7.21_R15.2"}};
    for (const Row &r : rows) {
        g_g3_sensor_type = r.type;
        uint8_t out[G3_VERSION_RECORD];
        // Filling with 0xEE shows which bytes the call writes: anything still 0xEE was left alone.
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(algorithm_do_other(G3_DO_VERSION, nullptr, out), 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(out), r.first) << r.type;
        EXPECT_STREQ(reinterpret_cast<const char *>(out + 30), "1.6.2.29");
        EXPECT_STREQ(reinterpret_cast<const char *>(out + 60), "1.0.2.31");
        // Each field ends at its zero; the bytes after it stay the caller's.
        EXPECT_EQ(out[30 + 9], 0xEE);
    }
    // A version request with no output buffer is refused with -1007 rather than written through a
    // null pointer.
    EXPECT_EQ(g3api_algorithm_do_other(G3_DO_VERSION, nullptr, nullptr), -1007);

    const uint8_t one = 1;
    const uint8_t zero = 0;
    g_fixed_pattern_enable = 0;
    g_verify_queue_alloc = 0;
    // The combined code sets both globals from the one input byte; G3_DO_QUEUE with 0 then clears
    // only the queue flag and leaves the fixed-pattern flag at 1.
    EXPECT_EQ(g3api_algorithm_do_other(G3_DO_FIXED_PATTERN_AND_QUEUE, &one, nullptr), 0);
    EXPECT_EQ(g_fixed_pattern_enable, 1);
    EXPECT_EQ(g_verify_queue_alloc, 1);
    EXPECT_EQ(g3api_algorithm_do_other(G3_DO_QUEUE, &zero, nullptr), 0);
    EXPECT_EQ(g_fixed_pattern_enable, 1);
    EXPECT_EQ(g_verify_queue_alloc, 0);
    // An unrecognised code such as 904 is accepted with 0 and changes nothing, while a known code
    // with a null input is -1007.
    EXPECT_EQ(g3api_algorithm_do_other(904, nullptr, nullptr), 0);
    EXPECT_EQ(g3api_algorithm_do_other(G3_DO_QUEUE, nullptr, nullptr), -1007);
    // The flag is a global that outlives this test, so it is put back to 0 here for the tests that
    // follow.
    g_fixed_pattern_enable = 0;
}

TEST_F(AlgoTest, FingerOnAndOff)
{
    // Both the plain and the g3api setter write the same global, so either one's value is seen by
    // the other.
    set_finger_on(1);
    EXPECT_EQ(g_finger_on_state, 1);
    g3api_set_finger_on(0);
    EXPECT_EQ(g_finger_on_state, 0);
    // Finger-off must release the held maximum image and its features and null both globals; the
    // second call below checks that the null globals are tolerated.
    g_max_img = G3AllocByteImage(4, 4);
    g_max_img_width = g_max_img_height = 4;
    g_max_img_feat = g3_alloc_features(3);
    g3api_finger_off();
    EXPECT_EQ(g_max_img, nullptr);
    EXPECT_EQ(g_max_img_feat, nullptr);
    g3api_finger_off(); // nothing held: no effect
}

// --------------------------------------------------------------- measures

TEST_F(AlgoTest, MeasureWrappersRefuseNullOutputs)
{
    Bytes img = capture(1);
    int32_t v = 0;
    uint32_t u = 0;
    // The wet detector and the BSD count refuse a null image or a null result with -1007, while
    // g3api_wet_finger_detect uses -1028 for the same faults.
    EXPECT_EQ(algo_wet_finger_detector(img.data(), 120, 25, nullptr), -1007);
    EXPECT_EQ(algo_wet_finger_detector(nullptr, 120, 25, &v), -1007);
    EXPECT_EQ(algo_count_percentage_bsd(img.data(), 120, 25, nullptr), -1007);
    EXPECT_EQ(g3api_wet_finger_detect(img.data(), 120, 25, 4, 60, 14, nullptr), -1028);
    EXPECT_EQ(g3api_wet_finger_detect(nullptr, 120, 25, 4, 60, 14, &u), -1028);
    EXPECT_EQ(g3api_get_img_percentage_qty(img.data(), 120, 25, nullptr, &u), -1007);
    EXPECT_EQ(g3api_get_img_qty(img.data(), 120, 25, &v, nullptr), -1007);

    // The wrappers measure a copy: the caller's bytes stay as they were.
    const Bytes before = img;
    // Both wrappers write into the same v, so the check on v after the BSD count only sees the BSD
    // percentage.
    EXPECT_EQ(algo_wet_finger_detector(img.data(), 120, 25, &v), 0);
    EXPECT_EQ(algo_count_percentage_bsd(img.data(), 120, 25, &v), 0);
    EXPECT_GT(v, 0);
    EXPECT_EQ(img, before);
    // Sizes that cannot be copied.
    EXPECT_EQ(algo_count_percentage_bsd(img.data(), 0, 25, &v), -1000);
    // 65536 x 65536 is 2^32 pixels, a count that does not fit in 32 bits; as with a zero width,
    // the copy is refused with -1000.
    EXPECT_EQ(algo_count_percentage_bsd(img.data(), 65536, 65536, &v), -1000);
}

TEST_F(AlgoTest, BlockQualityOfACapture)
{
    ASSERT_EQ(init(29), 0);
    Bytes img = capture(2);
    int32_t pct = -1;
    uint32_t q = 999;
    // The percentage is checked as 0..100 and the block quality as at most 100; pct is reset to -1
    // before each call so a write is visible.
    ASSERT_EQ(g3api_get_img_percentage_qty(img.data(), 120, 25, &pct, &q), 0);
    EXPECT_GE(pct, 0);
    EXPECT_LE(pct, 100);
    EXPECT_LE(q, 100u);
    pct = -1;
    ASSERT_EQ(g3api_get_img_qty(img.data(), 120, 25, &pct, &q), 0);
    EXPECT_GE(pct, 0);
    EXPECT_LE(pct, 100);
    // Smaller than the central window: refused.
    EXPECT_EQ(g3api_get_img_qty(img.data(), 100, 20, &pct, &q), -1028);
}

// ------------------------------------------------------------- VDM coverage

TEST(VdmEdgeRule, PenaltyBands)
{
    // Each row gives the coverage v, the edge length l, the factor k and the wanted score.
    struct Row {
        int32_t v, l, k, want;
    };
    const Row rows[] = {
        {64, 50, 1, 68},  // Q 78, P (78 - 150) / 16 = -4
        {64, 50, 2, 72},  //
        {64, 96, 1, 64},  // Q 150: no penalty
        {64, 128, 1, 64}, // Q 200
        {64, 256, 1, 39}, // Q 400, P 25
        {64, 256, 2, 14}, //
        {10, 100, 2, 0},  // Q 1000, P 62: clamped at 0
        {128, 0, 2, 128}, // Q 0, P -9: clamped at 128
        {0, 3, 1, 0},     // no coverage: Q = 300, P 18
    };
    // Across all rows the score is v minus k times the penalty, kept within 0..128: with P 25, 64
    // - 25 = 39 for k 1 and 64 - 50 = 14 for k 2; with P -9, 128 + 18 = 146 is cut to 128.
    for (const Row &r : rows) {
        EXPECT_EQ(g3_vdm_edge_score(r.v, r.l, r.k), r.want) << r.v << " " << r.l << " " << r.k;
    }
}

TEST(VdmDetectionRoutines, WhatTheCheckReliesOn)
{
    // Edge length of a 10 x 10 square of 255 at rows and columns 1..10.
    Bytes sq(12 * 12, 0);
    // The square fills columns and rows 1 to 10 and leaves a one-pixel ring of zero around it.
    for (int y = 1; y <= 10; ++y) {
        for (int x = 1; x <= 10; ++x) {
            sq[static_cast<size_t>(y * 12 + x)] = 255;
        }
    }
    // A 12 x 1 view of the same bytes has no second row and gives an edge length of 0.
    EXPECT_EQ(IDcheck_edge_length(sq.data(), 12, 12), 19);
    EXPECT_EQ(IDcheck_edge_length(sq.data(), 12, 1), 0);
    // Grey conversion: times 4 modulo 256.
    Bytes g = {0, 1, 63, 64, 65, 200};
    IDvdm_to_gray(g.data(), 6, 1);
    // Worked: 63 * 4 = 252, 64 * 4 = 256 wraps to 0, 200 * 4 = 800 wraps to 32.
    EXPECT_EQ(g, (Bytes{0, 4, 252, 0, 4, 32}));
    // Stripes removed: every column ends with the same mean.
    Bytes st(20 * 6);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 20; ++x) {
            // Each column has a mean of 40 + 9x + 3: the even rows lie 3 below it and the odd rows
            // 3 above it.
            st[static_cast<size_t>(y * 20 + x)] = static_cast<uint8_t>(40 + 9 * x + (y % 2) * 6);
        }
    }
    IPremove_vertical_line_byte(st.data(), 20, 6);
    for (int x = 0; x < 20; ++x) {
        int sum = 0;
        for (int y = 0; y < 6; ++y) {
            sum += st[static_cast<size_t>(y * 20 + x)];
        }
        // After the shift by the smallest difference, the three even rows hold 0 and the three odd
        // rows hold 6, so every column sums to 18 whatever its x.
        EXPECT_EQ(sum, 18) << x; // differences -3 / +3 around the mean, less the smallest (-3)
    }
    // The network takes only 120 x 25 and writes nothing otherwise.
    Bytes vo(57 * 46, 30);
    int32_t cov = 1234;
    // cov starts at 1234 so the check below can prove that a refused size leaves the output
    // untouched.
    EXPECT_EQ(IPml_vdm_RI528(vo.data(), 57, 46, WGT_VDM_528, &cov), -1000);
    EXPECT_EQ(cov, 1234);
    // No 16 x 16 block fits a 12 x 12 image: 0, as for 6 x 6.
    Bytes tex = synth::checkerboard(12, 12, 2, 10, 240).px;
    // With no whole 16 x 16 block, both sizes yield 0 rather than a division by a zero block
    // count.
    EXPECT_EQ(IP613_check_vdm_coverage(tex.data(), 12, 12, 10, 10), 0);
    EXPECT_EQ(IP613_check_vdm_coverage(tex.data(), 6, 6, 10, 10), 0);
}

TEST_F(AlgoTest, VdmTypesWithoutAMethod)
{
    Bytes img = capture(3);
    // Types 0, 10, 11 and the largest value have no method and give -1 without touching the null
    // mask.
    for (uint32_t type : {0u, 10u, 11u, 0xFFFFFFFFu}) {
        EXPECT_EQ(algo_check_vdm_coverage(img.data(), 120, 25, nullptr, type), -1) << type;
    }
    EXPECT_EQ(algo_check_vdm_coverage(nullptr, 120, 25, nullptr, 3), -1);
    EXPECT_EQ(algo_check_vdm_coverage(img.data(), 0, 25, nullptr, 3), -1);
    // Type 1 on 35 x 29 = 1015 pixels: E = 0.
    Bytes small(35 * 29, 128);
    // The same -1 comes from a null image, a zero width, or type 1 on an image of only 1015
    // pixels.
    EXPECT_EQ(algo_check_vdm_coverage(small.data(), 35, 29, nullptr, 1), -1);
    // Memory out on either work image.
    for (uint64_t k = 1; k <= 2; ++k) {
        // Failing the first or the second allocation covers each of the two work images; 0 turns
        // the injection off again before the next pass.
        KSTestFailNthAlloc(k);
        EXPECT_EQ(algo_check_vdm_coverage(img.data(), 120, 25, nullptr, 8), -1) << k;
        KSTestFailNthAlloc(0);
    }
}

// The edge path composed by hand from the measures it calls.
int32_t edgePathByHand(Bytes x, uint32_t type, Bytes &mask)
{
    // The image is taken by value, so the caller's copy stays untouched while this path modifies
    // it in place.
    const int32_t w = 120;
    const int32_t h = 25;
    int32_t k = 1;
    // For type 5 the stripes are removed before the grey conversion, in the order the checked
    // routine is expected to use.
    if (type == 5) {
        IPremove_vertical_line_byte(x.data(), w, h);
    }
    if (type == 3 || type == 5 || type == 6) {
        IDvdm_to_gray(x.data(), w, h);
    }
    if (type == 7) {
        reverse_color(x.data(), w, h);
    }
    // Types 6 and 7 double the penalty factor that goes into the edge score.
    if (type == 6 || type == 7) {
        k = 2;
    }
    uint8_t **img = G3AllocByteImage(w, h);
    uint8_t **m = G3AllocByteImage(w, h);
    // The copy goes through row 0 for all w * h bytes, so it relies on the allocated rows lying in
    // one contiguous block.
    memcpy(img[0], x.data(), x.size());
    memset(m[0], 0, x.size());
    medium_filter(img[0], w, h);
    int32_t v = 0;
    // The BSD count fills the mask and the coverage v; the edge length of that mask then feeds the
    // score together with v and k.
    count_percentage_bsd_opt2(img, w, h, m, 0, 128, 1, &v);
    mask.assign(m[0], m[0] + x.size());
    const int32_t r = g3_vdm_edge_score(v, IDcheck_edge_length(m[0], w, h), k);
    G3FreeImage(img);
    G3FreeImage(m);
    return r;
}

TEST_F(AlgoTest, VdmMethodsByType)
{
    // VDM captures are 6-bit.
    Bytes img = capture(4);
    for (uint8_t &p : img) {
        // Shifting right by 2 keeps every pixel at 63 or below, so the times-4 grey step ends at
        // 252 and never wraps.
        p = static_cast<uint8_t>(p >> 2);
    }
    const Bytes before = img;
    for (uint32_t type : {3u, 5u, 6u, 7u}) {
        Bytes want;
        const int32_t expect = edgePathByHand(img, type, want);
        // The mask starts as 0x5A so any byte the call fails to write shows up against the
        // hand-built mask.
        Bytes mask(img.size(), 0x5A);
        // For each edge type the result and the mask must equal the hand-composed path, and the
        // score must lie in 0..128.
        EXPECT_EQ(algo_check_vdm_coverage(img.data(), 120, 25, mask.data(), type), expect) << type;
        EXPECT_EQ(mask, want) << type;
        EXPECT_GE(expect, 0);
        EXPECT_LE(expect, 128);
    }
    // Types 8 and 9 give what the detection routines give.
    Bytes x = img;
    // x is a separate copy, as the detection routines work in place and img must stay as it was
    // for the later checks.
    EXPECT_EQ(algo_check_vdm_coverage(img.data(), 120, 25, nullptr, 8),
              IP613_check_vdm_coverage(x.data(), 120, 25, 10, 10));
    int32_t cov = -7;
    ASSERT_EQ(IPml_vdm_RI528(x.data(), 120, 25, WGT_VDM_528, &cov), 0);
    // Type 9 returns the network coverage cut to 0..100, so the expected value is clamped here in
    // the same way.
    const int32_t clamped = cov < 0 ? 0 : (cov > 100 ? 100 : cov);
    EXPECT_EQ(algo_check_vdm_coverage(img.data(), 120, 25, nullptr, 9), clamped);
    // A size the network does not take: the result stays -1.
    EXPECT_EQ(algo_check_vdm_coverage(img.data(), 100, 25, nullptr, 9), -1);
    // 12 x 12 gives 0 as the grid arithmetic does; 6 x 6 gives 0 without
    // dividing by zero.
    EXPECT_EQ(algo_check_vdm_coverage(img.data(), 12, 12, nullptr, 8), 0);
    // Both small sizes give 0 through type 8, the same as the direct calls in
    // VdmDetectionRoutines.
    EXPECT_EQ(algo_check_vdm_coverage(img.data(), 6, 6, nullptr, 8), 0);
    // Types 1, 2 and 4 run on the copy and stay in their ranges.
    for (uint32_t type : {1u, 2u, 4u}) {
        const int32_t r = algo_check_vdm_coverage(img.data(), 120, 25, nullptr, type);
        // These types are only held to a result of -1 or above, since no hand-built value is
        // compared.
        EXPECT_GE(r, -1) << type;
    }
    // After every type has run, the caller's image must still equal its starting bytes.
    EXPECT_EQ(img, before);
    Bytes inv = img;
    reverse_color(inv.data(), 120, 25);
    // The inverse is 255 minus the pixel, checked here on the first byte.
    EXPECT_EQ(inv[0], 255 - img[0]);
}

// ------------------------------------------------------------ best image

TEST_F(AlgoTest, BestImageOfAStack)
{
    const Bytes ridge = capture(5);
    const Bytes flat(120 * 25, 128);
    uint32_t index = 99;
    // A single ridge image in a stack of one gives index 0; the flat images of constant 128 lose
    // to ridge content in each stack below.
    EXPECT_EQ(g3api_algo_get_good_img(ridge.data(), 120, 25, 120, 25, 0, 0, &index), 0);
    EXPECT_EQ(index, 0u);

    // Stacks the images one below the other, giving a 120 x 75 buffer for three 120 x 25 images.
    auto stack = [](std::initializer_list<const Bytes *> parts) {
        Bytes s;
        for (const Bytes *p : parts) {
            s.insert(s.end(), p->begin(), p->end());
        }
        return s;
    };
    Bytes s = stack({&ridge, &flat, &flat});
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 75, 120, 25, 1, 2, &index), 0);
    EXPECT_EQ(index, 0u);
    s = stack({&flat, &ridge, &flat});
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 75, 120, 25, 1, 2, &index), 0);
    EXPECT_EQ(index, 1u);
    // With three identical images the scores tie and index 2 is reported, so the comparison lets a
    // later equal score replace the earlier one.
    s = stack({&ridge, &ridge, &ridge}); // ties: the later image wins
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 75, 120, 25, 1, 2, &index), 0);
    EXPECT_EQ(index, 2u);

    index = 99;
    // A zero image size, a stack shorter than one image, or a null buffer is refused with -1028.
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 75, 120, 0, 0, 0, &index), -1028);
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 75, 0, 25, 0, 0, &index), -1028);
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 24, 120, 25, 0, 0, &index), -1028);
    EXPECT_EQ(g3api_algo_get_good_img(nullptr, 120, 75, 120, 25, 0, 0, &index), -1028);
    // A stack narrower than its n images.
    EXPECT_EQ(g3api_algo_get_good_img(s.data(), 100, 75, 120, 25, 0, 0, &index), -1028);
    // index keeps its 99, so a refused call writes nothing to it.
    EXPECT_EQ(index, 99u);
    // Each of the first four allocations is failed in turn, and every failure must surface as
    // -1009.
    for (uint64_t k = 1; k <= 4; ++k) {
        KSTestFailNthAlloc(k);
        EXPECT_EQ(g3api_algo_get_good_img(s.data(), 120, 75, 120, 25, 0, 0, &index), -1009) << k;
        KSTestFailNthAlloc(0);
    }
}

// ------------------------------------------------------- conversion

TEST_F(AlgoTest, ConversionTablesBySensor)
{
    const Bytes img = capture(6);
    Bytes want(img.size(), 0);
    Bytes got(img.size(), 0);
    ASSERT_EQ(init(29), 0);
    // With sensor 29 each conversion must equal a direct table run: the wet table first, then the
    // heavy-to-light table into want.
    IMLgenerate_WettoNormal(img.data(), want.data(), 120, 25, Mar15_w2n_5028_W2N_table);
    EXPECT_EQ(g3api_wet_to_normal(img.data(), got.data(), 120, 25), 0);
    EXPECT_EQ(got, want);
    IMLgenerate_WettoNormal(img.data(), want.data(), 120, 25, Jul16_h2l_2499_H2L_table);
    EXPECT_EQ(g3api_heavy_to_light(img.data(), got.data(), 120, 25), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(g3api_wet_to_normal(nullptr, got.data(), 120, 25), -1007);
    EXPECT_EQ(g3api_heavy_to_light(img.data(), nullptr, 120, 25), -1007);
    // The init and uninit calls only switch the wet_to_normal option between 1 and 0.
    g3api_wet_to_normal_init();
    EXPECT_EQ(g_opt->wet_to_normal, 1);
    g3api_wet_to_normal_uninit();
    EXPECT_EQ(g_opt->wet_to_normal, 0);

    // The test switches to sensor 23, where heavy-to-light logs a line and still gives the same
    // bytes as the heavy-to-light table in want.
    reset();
    ASSERT_EQ(init(23), 0);
    std::fill(got.begin(), got.end(), 0);
    const std::string log =
        printed([&] { EXPECT_EQ(g3api_heavy_to_light(img.data(), got.data(), 120, 25), 0); });
    EXPECT_NE(log.find("997103==>616_h2l_not_train"), std::string::npos);
    EXPECT_EQ(got, want);
}

TEST_F(AlgoTest, SuperResolution)
{
    ASSERT_EQ(init(29), 0);
    const Bytes img = capture(7, 108, 21);
    // The output holds 151 x 38 bytes and is filled with 0x77 to show whether a refused call
    // writes to it.
    Bytes out(151 * 38, 0x77);
    _extract_info info{};
    info.width = info.second_width = 108;
    info.height = info.second_height = 21;
    // Under sensor 29 the call is refused with -1030 before any byte of the output is written.
    EXPECT_EQ(g3api_super_resolution(img.data(), out.data(), &info), -1030);
    EXPECT_EQ(out, Bytes(151 * 38, 0x77));
    EXPECT_EQ(g3api_super_resolution(nullptr, out.data(), &info), -1007);

    reset();
    ASSERT_EQ(init(23), 0);
    // Odd values for the scale and the border code make it visible that init replaces them and
    // uninit brings them back.
    g_opt->resample_scale = 1111;
    g_opt->border_code = 33;
    const g3_option optBefore = *g_opt;
    // second_width and second_height are set to junk: init overwrites them with the incoming 108 x
    // 21 before it sets width and height to 151 x 38.
    info.second_width = 5;
    info.second_height = 6;
    const _extract_info infoBefore = info;
    std::string log = printed([&] { EXPECT_EQ(g3api_super_resolution_init(&info), 0); });
    EXPECT_NE(log.find("996502==>151 38 1330 0"), std::string::npos);
    EXPECT_EQ(info.width, 151);
    EXPECT_EQ(info.height, 38);
    EXPECT_EQ(info.second_width, 108);
    EXPECT_EQ(info.second_height, 21);
    EXPECT_EQ(g_opt->resample_scale, 1330);
    EXPECT_EQ(g_opt->border_code, 0);

    // After init the conversion succeeds and writes the output.
    ASSERT_EQ(g3api_super_resolution(img.data(), out.data(), &info), 0);
    EXPECT_NE(out, Bytes(151 * 38, 0x77));

    // Uninit puts back the width, height, scale and border code saved by init.
    EXPECT_EQ(g3api_super_resolution_uninit(&info), 0);
    EXPECT_EQ(info.width, infoBefore.width);
    EXPECT_EQ(info.height, infoBefore.height);
    EXPECT_EQ(g_opt->resample_scale, 1111);
    EXPECT_EQ(g_opt->border_code, 33);
    // Everything but the saved copies is as before.
    g3_option now = *g_opt;
    // The saved copies are the only fields allowed to differ, so they are copied over before the
    // byte compare of the whole option struct.
    now.saved_scale = optBefore.saved_scale;
    now.saved_border_code = optBefore.saved_border_code;
    EXPECT_EQ(memcmp(&now, &optBefore, sizeof now), 0);
    // Memory out on the copy.
    info.second_width = 108;
    info.second_height = 21;
    KSTestFailNthAlloc(1);
    EXPECT_EQ(g3api_super_resolution(img.data(), out.data(), &info), -1000);
    KSTestFailNthAlloc(0);
}

// ------------------------------------------------------ reference matching

TEST(ReferenceImages, SetIsTheGeneratedKitCrops)
{
    // 65772 bytes are 29 crops of 2268 bytes each.
    EXPECT_EQ(sizeof(QD6_IMG_DATA), 65772u);
    // Each reference has ridge contrast, and no two are the same.
    for (int k = 0; k < G3_MLQ_REFS; ++k) {
        const uint8_t *p = QD6_IMG_DATA + k * 2268;
        const auto mm = std::minmax_element(p, p + 2268);
        // A crop whose brightest and darkest pixel differ by 60 or less counts as lacking ridge
        // contrast.
        EXPECT_GT(*mm.second - *mm.first, 60) << k;
        if (k > 0) {
            EXPECT_NE(memcmp(p, p - 2268, 2268), 0) << k;
        }
    }
}

TEST_F(AlgoTest, ReferenceMatchingExtractsFivePerCall)
{
    ASSERT_EQ(init(29), 0);
    // A null result is -1007, and so is a valid buffer before the reference features exist; the
    // zeroed array is only large enough to be read as a result.
    EXPECT_EQ(g3api_match_mlq(nullptr, QD6_IMG_DATA), -1007);
    int32_t dummy[G3_MLQ_REFS * 4 + 1] = {};
    // Before the references exist.
    EXPECT_EQ(g3api_match_mlq(reinterpret_cast<g3_mlq_result *>(dummy), QD6_IMG_DATA), -1007);

    // Init creates the result with every score at -1 and a count of 0, and allocates the
    // per-reference feature table with every entry still null.
    g3_mlq_result *r = g3api_mlq_init();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(g_qfeat, nullptr);
    for (int k = 0; k < G3_MLQ_REFS; ++k) {
        EXPECT_EQ(r->score[k], -1);
        EXPECT_EQ(g_qfeat[k], nullptr);
    }
    EXPECT_EQ(r->count, 0);

    // The capture: reference 3 itself.
    const uint8_t *capture3 = QD6_IMG_DATA + 3 * 2268;
    // Each call builds five more references: 5 to 25 over five calls, then only the last 4 to
    // reach 29, and no further change on the seventh call.
    const int32_t counts[] = {5, 10, 15, 20, 25, 29, 29};
    int32_t first[5] = {};
    for (int call = 0; call < 7; ++call) {
        ASSERT_EQ(g3api_match_mlq(r, capture3), 0) << call;
        EXPECT_EQ(r->count, counts[call]);
        for (int k = 0; k < G3_MLQ_REFS; ++k) {
            // Exactly the references built so far carry a score of 0 or more; the rest stay at -1.
            EXPECT_EQ(r->score[k] >= 0, k < r->count) << call << " " << k;
        }
        for (int k = 0; k < 5; ++k) {
            if (call == 0) {
                first[k] = r->score[k];
            }
            // Scores once given are kept: the first five never change on later calls.
            EXPECT_EQ(r->score[k], first[k]) << call << " " << k;
        }
    }
    // The capture matches its own reference best.
    for (int k = 0; k < G3_MLQ_REFS; ++k) {
        if (k != 3) {
            EXPECT_GT(r->score[3], r->score[k]) << k;
        }
    }
    // Matched against itself, reference 3 needs no shift and no rotation.
    EXPECT_EQ(r->dx[3], 0);
    EXPECT_EQ(r->dy[3], 0);
    EXPECT_EQ(r->rotation[3], 0);
    // Uninit releases the feature table and nulls the global; a null result is refused with -1007.
    EXPECT_EQ(g3api_mlq_uninit(r), 0);
    EXPECT_EQ(g_qfeat, nullptr);
    EXPECT_EQ(g3api_mlq_uninit(nullptr), -1007);

    // All references at once.
    ASSERT_EQ(mlq_rundb_init(), 0);
    for (int k = 0; k < G3_MLQ_REFS; ++k) {
        EXPECT_NE(g_qfeat[k], nullptr) << k;
    }
    mlq_rundb_uninit();
    EXPECT_EQ(g_qfeat, nullptr);
}

// ------------------------------------------- sessions (scripted extractor)

class AuxSessionTest : public sessiontest::SessionTest
{
protected:
    // The returned struct points into ptrs_ and lens_, so it stays valid only until the next
    // record call or the end of the fixture; a null template gets a null pointer and length 0.
    _verify_init_ record(std::vector<Bytes *> &ts)
    {
        ptrs_.clear();
        lens_.clear();
        for (Bytes *t : ts) {
            ptrs_.push_back(t != nullptr ? t->data() : nullptr);
            lens_.push_back(t != nullptr ? static_cast<int32_t>(t->size()) : 0);
        }
        return _verify_init_{ptrs_.data(), lens_.data(), static_cast<int32_t>(ts.size())};
    }
    // The template repacked with an easy-mode counter.
    static Bytes withEasyMode(const Bytes &t, uint8_t counter)
    {
        // Unpacks the template and packs it again with the given counter; the packed buffer comes
        // from the library and is freed with KSFree after copying.
        sessiontest::List l = sessiontest::unpackTemplate(t);
        uint8_t *packed = nullptr;
        int32_t len = 0;
        EXPECT_EQ(g3_pack_enroll_template(l.get(), &packed, &len, &counter), 0);
        Bytes out(packed, packed + len);
        KSFree(packed);
        return out;
    }
    static uint8_t easyMode(const Bytes &t)
    {
        g3_enroll_feature *l = nullptr;
        // 0xFF stays only if the unpack call does not write the counter.
        uint8_t e = 0xFF;
        EXPECT_EQ(g3_unpack_enroll_template(&l, t.data(), static_cast<int32_t>(t.size()), &e), 0);
        g3_free_enroll_feature(l);
        return e;
    }
    std::vector<uint8_t *> ptrs_;
    std::vector<int32_t> lens_;
};

TEST_P(AuxSessionTest, TemplateCheck)
{
    Bytes t = enrolTemplateA();
    EXPECT_EQ(algo_check_enroll_template(t.data(), static_cast<uint32_t>(t.size())), 0);
    Bytes bad = t;
    // One flipped bit 20 bytes before the end is enough for the template to be rejected with
    // -1025.
    bad[bad.size() - 20] ^= 0x01;
    EXPECT_EQ(algo_check_enroll_template(bad.data(), static_cast<uint32_t>(bad.size())), -1025);
    EXPECT_EQ(algo_check_enroll_template(nullptr, 10), -1008);
    // Too long: refused before a byte is read.
    const long page = sysconf(_SC_PAGESIZE);
    // An inaccessible page: any read of it would fault, so these calls can only pass by rejecting
    // the length first.
    void *none = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    EXPECT_EQ(algo_check_enroll_template(static_cast<uint8_t *>(none), 286721), -1008);
    uint32_t a = 0, b = 0, c = 0;
    // The quality call rejects these lengths with -1008 as well, and also a length of 0.
    EXPECT_EQ(g3api_evaluate_enroll_quality(static_cast<uint8_t *>(none), 286726, &a, &b, &c), -1008);
    EXPECT_EQ(g3api_evaluate_enroll_quality(static_cast<uint8_t *>(none), 0, &a, &b, &c), -1008);
    munmap(none, static_cast<size_t>(page));
}

TEST_P(AuxSessionTest, TemplateQualityShares)
{
    Bytes t = enrolTemplateA();
    sessiontest::List l = sessiontest::unpackTemplate(t);
    ASSERT_TRUE(l);
    int32_t total = 0;
    int32_t largest = 0;
    for (int32_t i = 0; i < l->count; ++i) {
        const int32_t v = valid_feature_count(l->sets[i]);
        total += v;
        largest = std::max(largest, v);
    }
    uint32_t ts = 0, ls = 0, area = 0;
    ASSERT_EQ(g3api_evaluate_enroll_quality(t.data(), static_cast<uint32_t>(t.size()), &ts, &ls, &area), 0);
    // Worked: 1200 valid features in all would give 1200 * 100 / 2463 = 48; the largest share is
    // the largest set's valid count as a percentage of that total.
    EXPECT_EQ(ts, static_cast<uint32_t>(total * 100 / 2463));
    EXPECT_EQ(ls, static_cast<uint32_t>(largest * 100 / total));
    EXPECT_EQ(area, static_cast<uint32_t>(g3_enroll_area(l.get())));
    EXPECT_EQ(g3api_evaluate_enroll_quality(t.data(), static_cast<uint32_t>(t.size()), &ts, nullptr, &area),
              -1007);

    // Only an angle of exactly -1 marks a revoked entry.
    g3_features *set = l->sets[0];
    ASSERT_GE(set->count, 3);
    for (int32_t i = 0; i < set->count; ++i) {
        set->entries[i].angle = 10;
    }
    set->entries[0].angle = -1;
    set->entries[1].angle = -1;
    // Entries 0 and 1 hold -1 and count; -2 does not, so the result is 2, and a null set counts 0.
    set->entries[2].angle = -2;
    EXPECT_EQ(illigel_features(set), 2);
    EXPECT_EQ(illigel_features(nullptr), 0);
}

TEST_P(AuxSessionTest, EasyModeOff)
{
    Bytes t = enrolTemplateA();
    Bytes e1 = withEasyMode(t, 3);
    Bytes e2 = withEasyMode(t, 9);
    ASSERT_EQ(easyMode(e1), 3);
    ASSERT_EQ(easyMode(e2), 9);

    std::vector<Bytes *> none;
    // An empty list of templates is accepted and returns 0.
    _verify_init_ empty = record(none);
    EXPECT_EQ(disable_easy_mode(&empty), 0);

    std::vector<Bytes *> two{&e1, &e2};
    _verify_init_ vi = record(two);
    ASSERT_EQ(disable_easy_mode(&vi), 0);
    for (int i = 0; i < 2; ++i) {
        // The templates are read back through ptrs_ and lens_, the arrays the call was given, so
        // whatever it stores there is what gets checked.
        Bytes now(ptrs_[static_cast<size_t>(i)],
                  ptrs_[static_cast<size_t>(i)] + lens_[static_cast<size_t>(i)]);
        EXPECT_EQ(easyMode(now), 0) << i;
        sessiontest::List a = sessiontest::unpackTemplate(now);
        sessiontest::List b = sessiontest::unpackTemplate(t);
        ASSERT_TRUE(a && b);
        // Apart from the counter, the rewritten template must hold the same sets and
        // byte-identical features as the source.
        ASSERT_EQ(a->count, b->count);
        for (int32_t k = 0; k < a->count; ++k) {
            EXPECT_EQ(a->sets[k]->count, b->sets[k]->count);
            EXPECT_EQ(memcmp(a->sets[k]->entries, b->sets[k]->entries,
                             sizeof(g3_feature) * static_cast<size_t>(a->sets[k]->count)),
                      0);
        }
    }

    // A damaged second template: the first stays rewritten, the call fails.
    Bytes f1 = withEasyMode(t, 4);
    Bytes f2 = withEasyMode(t, 4);
    // The damaged copy fails the check; the call returns -1025, keeps the first template's rewrite
    // and leaves the bytes of the second as they were.
    f2[f2.size() - 20] ^= 0x01;
    const Bytes f2Before = f2;
    std::vector<Bytes *> mixed{&f1, &f2};
    _verify_init_ vm = record(mixed);
    EXPECT_EQ(disable_easy_mode(&vm), -1025);
    EXPECT_EQ(easyMode(Bytes(ptrs_[0], ptrs_[0] + lens_[0])), 0);
    EXPECT_EQ(f2, f2Before);
    // Null and oversized entries are skipped.
    Bytes g = withEasyMode(t, 5);
    std::vector<Bytes *> skip{nullptr, &g};
    _verify_init_ vs = record(skip);
    // A length of 286721 is passed over like the null entry, and the valid template after it is
    // still rewritten.
    lens_[0] = 286721;
    EXPECT_EQ(disable_easy_mode(&vs), 0);
    EXPECT_EQ(easyMode(Bytes(ptrs_[1], ptrs_[1] + lens_[1])), 0);
    EXPECT_EQ(disable_easy_mode(nullptr), -1007);
}

TEST_P(AuxSessionTest, DuplicateCheckDatabaseDuringEnrolment)
{
    Bytes t = enrolTemplateA();
    std::vector<Bytes *> one{&t};
    _verify_init_ vi = record(one);
    g3_enroll_context *ctx = openEnrolment(6);
    // A null context or a null database is refused with -1007 before any state is checked.
    EXPECT_EQ(algo_enroll_setDB(nullptr, &vi), -1007);
    EXPECT_EQ(enroll_setDB(ctx, nullptr), -1007);
    // Outside an enrolment.
    g_g3_algo_api_state = G3_STATE_IDLE;
    // Loading outside an enrolment gives -1022 and leaves both the API state and the check flag
    // unchanged.
    EXPECT_EQ(enroll_setDB(ctx, &vi), -1022);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_IDLE);
    EXPECT_EQ(ctx->db_check, 0);
    g_g3_algo_api_state = G3_STATE_ENROLLING;
    // A context whose magic does not start with 'R' is refused with -1010; the byte is restored
    // for the calls that follow.
    ctx->magic[0] = 'X';
    EXPECT_EQ(enroll_setDB(ctx, &vi), -1010);
    ctx->magic[0] = 'R';

    ASSERT_EQ(enroll_setDB(ctx, &vi), 0);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLING);
    EXPECT_EQ(ctx->db_check, 1);
    EXPECT_NE(g_g3_enroll_db.templates[0], nullptr);
    // A capture of the enrolled finger now hits the loaded database and gives -1004, while the
    // other master is accepted.
    push(cap(50));
    EXPECT_EQ(enrollOne(), -1004);
    push(cap(51, &masterB_));
    EXPECT_EQ(enrollOne(), 1);
    EXPECT_EQ(enroll_uninit(ctx), 0);
    // The context has been closed here, so the fixture pointer is cleared to keep teardown from
    // closing it again.
    ctx_ = nullptr;
    EXPECT_EQ(g_g3_enroll_db.templates[0], nullptr);

    // A load that fails takes the flag back.
    ctx = openEnrolment(6);
    std::vector<Bytes *> six{&t, &t, &t, &t, &t, &t};
    // Six templates are more than the load takes: -1024, with the check flag put back to 0 and the
    // enrolment still open.
    _verify_init_ many = record(six);
    EXPECT_EQ(enroll_setDB(ctx, &many), -1024);
    EXPECT_EQ(ctx->db_check, 0);
    EXPECT_EQ(g_g3_algo_api_state, G3_STATE_ENROLLING);
}

TEST_P(AuxSessionTest, MatchTwoImages)
{
    // The pixels do not matter here: each image's features come from the scripted captures pushed
    // before the call.
    const Bytes img(120 * 25, 128);
    push(cap(60));
    // The second capture is shifted by 6 and -4, which the reported offset must reproduce to
    // within one.
    push(cap(61, nullptr, 6, -4));
    int32_t score = -1, dx = 0, dy = 0, rot = 99;
    ASSERT_EQ(algo_match_two_image(img.data(), 120, 25, img.data(), 120, 25, &score, &dx, &dy, &rot), 0);
    EXPECT_GT(score, 0);
    EXPECT_NEAR(dx, 6, 1);
    EXPECT_NEAR(dy, -4, 1);
    EXPECT_NEAR(rot, 0, 1);
    // Null outputs are allowed.
    push(cap(60));
    push(cap(61, nullptr, 6, -4));
    EXPECT_EQ(
        algo_match_two_image(img.data(), 120, 25, img.data(), 120, 25, nullptr, nullptr, nullptr, nullptr),
        0);

    // An empty first slot in the script gives -1, and an empty second slot after a good first
    // gives -2.
    push(nullptr);
    EXPECT_EQ(algo_match_two_image(img.data(), 120, 25, img.data(), 120, 25, &score, &dx, &dy, &rot), -1);
    push(cap(62));
    push(nullptr);
    EXPECT_EQ(algo_match_two_image(img.data(), 120, 25, img.data(), 120, 25, &score, &dx, &dy, &rot), -2);
    // A null image is refused with -1000 before either capture is taken, which leaves the script
    // empty.
    EXPECT_EQ(algo_match_two_image(nullptr, 120, 25, img.data(), 120, 25, &score, &dx, &dy, &rot), -1000);
    EXPECT_TRUE(sessiontest::script().empty());
}

// The suite runs once, on the RI528 host only.
INSTANTIATE_TEST_SUITE_P(Hosts, AuxSessionTest, ::testing::Values(kRI528Host), sessiontest::hostName);

} // namespace

/*
 * Checks that g3api_set_opt fills a g3_option record for each sensor type with the values the
 * local copy of the sensor table predicts. The expected record is built by expected() in four
 * steps. It zeroes the record, applies the kDefaults name/value list, applies the row for the type
 * from kRows (following "as type N" references recursively), then copies the three derived fields.
 * Text names are turned into members through kFields, a map of pointer-to-member entries, so one
 * loop can compare every integer field. Further tests check return codes for unsupported types and
 * null, that an installed prediction callback survives, and the values of a newly allocated
 * record.
 */
#include "g3_sensor_config.h"

#include "dl_api_predict.h"
#include "g3_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace {

using Field = int32_t g3_option::*;

// Stringizes the member name and takes its pointer-to-member, so each entry ties the text used in
// kDefaults and kRows to the g3_option field it sets; every name those strings use must appear
// here or applyPairs fails the test.
#define FIELD(n) {#n, &g3_option::n}
const std::map<std::string, Field> kFields = {
    FIELD(smooth_size), FIELD(keypoint_threshold), FIELD(keep_image), FIELD(descriptor_type),
    FIELD(border_margin), FIELD(resample_scale), FIELD(coverage_method), FIELD(normalize_method),
    FIELD(norm_var_param), FIELD(smooth_method), FIELD(ml_descriptor), FIELD(derivative_method),
    FIELD(intensity_mode), FIELD(orientation_param), FIELD(second_angle_ratio), FIELD(angle_histogram),
    FIELD(border_code), FIELD(max_keypoints), FIELD(norm_smooth), FIELD(norm_var_window), FIELD(keypoint_spacing),
    FIELD(keypoint_margin), FIELD(descriptor_mode), FIELD(free_input), FIELD(wet_method), FIELD(bad_block_method),
    FIELD(ratio_test), FIELD(pair_scale), FIELD(max_distance), FIELD(rotation_window), FIELD(offset_window),
    FIELD(match_threshold), FIELD(score_base), FIELD(min_pairs), FIELD(union_param_a), FIELD(union_param_b),
    FIELD(secondary_pairs), FIELD(learn_max_overlap), FIELD(config_value), FIELD(verify_param),
    FIELD(hypothesis_passes), FIELD(rotation_voting), FIELD(stop_pairs), FIELD(fixed_pattern_tolerance),
    FIELD(spd_threshold), FIELD(predict_mode), FIELD(distance_base), FIELD(predict_upper), FIELD(predict_lower),
    FIELD(relational_filter), FIELD(normalize_score), FIELD(uniqueness_mode), FIELD(uniqueness_low),
    FIELD(uniqueness_high), FIELD(min_overlap), FIELD(separate_captures), FIELD(enroll_count),
    FIELD(redundant_limit), FIELD(bridge_low), FIELD(bridge_high), FIELD(bridge_count), FIELD(bridge_percent),
    FIELD(redundancy_mode), FIELD(redundancy_threshold), FIELD(merge_score), FIELD(learning_threshold),
    FIELD(template_size_limit), FIELD(enroll_method), FIELD(swipe_enroll), FIELD(saturate_response),
    FIELD(match_param), FIELD(saved_scale), FIELD(saved_border_code), FIELD(wet_to_normal),
};
#undef FIELD

// Applied to a zeroed record for every type, supported or not; score_base, saved_scale and
// saved_border_code are absent because expected() derives them afterwards from the final row
// values.
const char *kDefaults =
    "smooth_size 16, keypoint_threshold 1000, keep_image 0, descriptor_type 3, border_margin 9, resample_scale "
    "1792, coverage_method 1, normalize_method 2, norm_var_param 0, smooth_method 2, ml_descriptor 0, "
    "derivative_method 1, intensity_mode 0, orientation_param 0, second_angle_ratio 0, angle_histogram 648, "
    "border_code 0, max_keypoints 512, norm_smooth 5, norm_var_window 8, keypoint_spacing 7, keypoint_margin 11, "
    "descriptor_mode 1, free_input 0, wet_method 0, bad_block_method 0, ratio_test 700, pair_scale 1024, "
    "max_distance 115, rotation_window 7, offset_window 8, match_threshold 660, score_base 660, min_pairs 5, "
    "union_param_a -1, union_param_b 24, secondary_pairs 0, learn_max_overlap 100, config_value 0, verify_param 0, "
    "hypothesis_passes 0, rotation_voting 1, stop_pairs 18, fixed_pattern_tolerance 2, spd_threshold 82, "
    "predict_mode 1, distance_base 128, predict_upper 1200, predict_lower 0, relational_filter 0, normalize_score "
    "0, uniqueness_mode 0, uniqueness_low 16, uniqueness_high 28, min_overlap 35, separate_captures 10, "
    "enroll_count 20, redundant_limit 5, bridge_low 240, bridge_high 0, bridge_count 550, bridge_percent 75, "
    "redundancy_mode 1, redundancy_threshold 20, merge_score 240, learning_threshold 735, template_size_limit "
    "170000, enroll_method 0, swipe_enroll 0, saturate_response 0, match_param 0, wet_to_normal 0";

// The per-sensor rows as written in the sensor table: the differences from
// the defaults, or "as type N" (with "except"/"with" changes).
const std::map<int32_t, std::string> kRows = {
    {5, "learn_max_overlap 85"},
    {7, "keypoint_threshold 1200, ratio_test 720, match_threshold 620, union_param_a 8, union_param_b 28, learning_threshold 870"},
    {8, "intensity_mode 1, ratio_test 900, min_pairs 7, union_param_a 6, union_param_b 36, secondary_pairs 1, learning_threshold 1100, match_param 32"},
    {9, "angle_histogram 604, ratio_test 720, union_param_a 7, union_param_b 26, learning_threshold 965, match_param 12"},
    {11, "resample_scale 1024"},
    {14, "keypoint_threshold 1200, ratio_test 720, match_threshold 620, union_param_a 8, union_param_b 28"},
    {16, "keypoint_threshold 1205, keep_image 1, resample_scale 1127, ratio_test 938, max_distance 127, rotation_window 8, offset_window 7"},
    {17, "resample_scale 1280"},
    {18, "keypoint_threshold 1255, resample_scale 1280, ratio_test 872, max_distance 123, rotation_window 9, offset_window 6, union_param_a 7, union_param_b 32"},
    {19, "smooth_size 15, resample_scale 1920, ratio_test 720, match_threshold 620, union_param_a 7, union_param_b 26, learning_threshold 670"},
    {20, "keypoint_threshold 1205, resample_scale 1127, ratio_test 938, max_distance 127, rotation_window 8, offset_window 7"},
    {21, "smooth_size 13, keypoint_threshold 840, keep_image 2, resample_scale 1860, orientation_param 400, second_angle_ratio 1000, border_code 3, keypoint_margin 9, ratio_test 800, max_distance 112, rotation_window 8, offset_window 9, match_threshold 900, union_param_a 7, union_param_b 6, secondary_pairs 1, hypothesis_passes 4, predict_mode 3, predict_upper 1100, predict_lower 620, separate_captures 4, bridge_low 600, redundancy_threshold 80, learning_threshold 900, template_size_limit 280000, enroll_method 8"},
    {22, "smooth_size 13, keypoint_threshold 800, keep_image 2, resample_scale 1860, orientation_param 400, second_angle_ratio 950, border_code 33, keypoint_margin 9, ratio_test 850, max_distance 116, rotation_window 8, offset_window 9, match_threshold 700, union_param_a 7, union_param_b 6, secondary_pairs 1, hypothesis_passes 4, predict_mode 3, predict_upper 950, predict_lower 520, relational_filter 1, separate_captures 4, bridge_low 600, redundancy_threshold 80, learning_threshold 700, template_size_limit 280000, enroll_method 8"},
    {23, "smooth_size 13, keypoint_threshold 800, keep_image 2, resample_scale 1860, norm_var_param 18, orientation_param 400, second_angle_ratio 950, border_code 3, keypoint_margin 9, ratio_test 850, max_distance 116, rotation_window 8, offset_window 9, match_threshold 700, union_param_a 7, union_param_b 9, secondary_pairs 1, hypothesis_passes 4, predict_mode 3, predict_upper 1300, predict_lower 520, relational_filter 1, uniqueness_mode 2, uniqueness_low 29, uniqueness_high 14, separate_captures 4, bridge_low 600, bridge_high 10000, redundancy_threshold 80, learning_threshold 700, template_size_limit 280000, enroll_method 8"},
    {24, "as type 21"},
    {25, "intensity_mode 1, ratio_test 900, max_distance 116, offset_window 7, match_threshold 580, min_pairs 7, union_param_a 16, union_param_b 34, secondary_pairs 1, learning_threshold 700, match_param 8"},
    {26, "smooth_size 15, resample_scale 2048, orientation_param 400, second_angle_ratio 800, ratio_test 650, max_distance 108, rotation_window 6, offset_window 12, match_threshold 550, union_param_a 6, union_param_b 20, learning_threshold 600, match_param 12"},
    {27, "keypoint_threshold 800, resample_scale 2048, orientation_param 400, max_distance 117, match_threshold 500, min_pairs 7, union_param_a 6, union_param_b 20, secondary_pairs 1, learn_max_overlap 85, config_value 6, learning_threshold 550, template_size_limit 240000"},
    {28, "as type 22 except border_code 3, predict_upper 1350"},
    {29, "smooth_size 13, keypoint_threshold 840, keep_image 2, resample_scale 1860, orientation_param 400, second_angle_ratio 900, border_code 3, keypoint_margin 9, ratio_test 900, max_distance 112, rotation_window 8, offset_window 9, match_threshold 1000, min_pairs 6, union_param_a 7, union_param_b 6, secondary_pairs 1, hypothesis_passes 4, predict_mode 3, predict_upper 1300, predict_lower 620, relational_filter 1, uniqueness_mode 2, separate_captures 4, bridge_low 600, redundancy_threshold 80, learning_threshold 1000, template_size_limit 280000, enroll_method 8"},
    {30, "smooth_size 11, keypoint_threshold 400, keep_image 2, border_margin 8, resample_scale 1654, ml_descriptor 1, orientation_param 400, second_angle_ratio 1000, border_code 2, ratio_test 820, max_distance 45, rotation_window 9, offset_window 5, match_threshold 650, min_pairs 6, union_param_a 9, union_param_b 12, secondary_pairs 1, learn_max_overlap 85, hypothesis_passes 4, distance_base 65, separate_captures 14, bridge_low 420, learning_threshold 850, template_size_limit 280000"},
    {31, ""},
    {32, ""},
    {33, "keypoint_threshold 1205, keep_image 1, resample_scale 1127, coverage_method 0, max_keypoints 1024, ratio_test 1000, max_distance 123, rotation_window 8, offset_window 9, match_threshold 710, min_pairs 4, secondary_pairs 1, hypothesis_passes 2, predict_mode 0, bridge_low 32767, redundancy_mode 3, redundancy_threshold 8000, merge_score 650, learning_threshold 800, template_size_limit 1200000"},
    {34, "smooth_size 15, resample_scale 1920, border_code 22, ratio_test 720, match_threshold 620, union_param_a 7, union_param_b 26, learning_threshold 620"},
    {35, "smooth_size 13, keypoint_threshold 800, keep_image 2, resample_scale 1328, norm_var_param 18, orientation_param 400, second_angle_ratio 990, border_code 55, keypoint_margin 9, ratio_test 850, rotation_window 8, offset_window 9, match_threshold 700, union_param_a 7, union_param_b 9, secondary_pairs 1, hypothesis_passes 4, predict_mode 3, predict_upper 1300, predict_lower 520, relational_filter 1, uniqueness_mode 2, uniqueness_low 29, uniqueness_high 14, separate_captures 4, enroll_count 15, bridge_low 600, bridge_high 10000, redundancy_threshold 80, learning_threshold 700, template_size_limit 280000, enroll_method 8"},
    {36, "as type 35 except ml_descriptor 1, ratio_test 920, max_distance 43, match_threshold 600, distance_base 85, predict_mode 1, predict_lower 500, bridge_low 580, learning_threshold 600"},
    {135, "as type 7 with learning_threshold 620, match_param 8"},
    {136, "as type 8 with learning_threshold 660, match_param 40"},
    {137, "as type 9 with learning_threshold 660, match_param 20"},
    {147, "as type 19 with learning_threshold 620, match_param 8"},
    {153, "as type 25 with learning_threshold 580, match_param 16"},
    {154, "as type 26 with learning_threshold 550, match_param 20"},
};

// Walks text such as "ratio_test 720, min_pairs 7" item by item and writes each value into o
// through kFields; later writes replace earlier ones, which is how a row's values override the
// defaults.
void applyPairs(const std::string &text, g3_option &o)
{
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::stringstream words(item);
        std::string name;
        int32_t value = 0;
        // An item that does not yield both a word and an integer, such as the empty rows of types
        // 31 and 32, is skipped rather than treated as an error.
        if (!(words >> name >> value)) {
            continue;
        }
        auto it = kFields.find(name);
        // An unknown name fails the test, and because ASSERT returns from this void function, any
        // pairs after it are left unapplied.
        ASSERT_NE(it, kFields.end()) << name;
        o.*(it->second) = value;
    }
}

// Applies the row for type on top of what o already holds; a type with no row leaves o untouched,
// so unsupported types keep the plain defaults.
void applyRow(int32_t type, g3_option &o)
{
    auto row = kRows.find(type);
    if (row == kRows.end()) {
        return;
    }
    std::string text = row->second;
    // The prefix "as type " is 8 characters long. Example: type 28 reads "as type 22 except
    // border_code 3, predict_upper 1350", so substr(8) starts at "22" and base becomes 22. The
    // remaining " except border_code 3, predict_upper 1350" then loses its prefix, so only those
    // two overrides go on top of row 22, giving border_code 3 instead of 33.
    if (text.rfind("as type ", 0) == 0) {
        std::stringstream in(text.substr(8));
        int32_t base = 0;
        in >> base;
        // The base is applied before the rest so the referring row's own values win; the base row
        // may itself be a reference and is resolved the same way.
        applyRow(base, o);
        std::string rest;
        // Reads everything after the number, keeping the leading space the prefixes below expect;
        // for "as type 21" this is empty and applyPairs then changes nothing.
        std::getline(in, rest);
        for (const char *word : {" except ", " with "}) {
            if (rest.rfind(word, 0) == 0) {
                rest = rest.substr(strlen(word));
            }
        }
        text = rest;
    }
    applyPairs(text, o);
}

// Builds the record the library should produce for type: zeroing makes fields absent from every
// list compare as 0, then come the defaults, the type number and the row.
g3_option expected(int32_t type)
{
    g3_option o;
    memset(&o, 0, sizeof o);
    applyPairs(kDefaults, o);
    o.sensor_type = type;
    applyRow(type, o);
    // Type 149 has no row, so it is unsupported, yet it is still expected to carry these two
    // values on top of the defaults, as HostSensorsAndSpecialTypes checks.
    if (type == 149) {
        applyPairs("learning_threshold 660, match_param 8", o);
    }
    // The derived fields are copied after the row so they follow its final values; for type 28,
    // saved_border_code is 3 from the override, not 33 from type 22.
    o.score_base = o.match_threshold;
    o.saved_scale = o.resample_scale;
    o.saved_border_code = o.border_code;
    return o;
}

// Runs types 0 to 40 and a list of high and negative numbers through g3api_set_opt and compares
// every field in kFields, plus the pointer fields, against expected(). Unsupported types are
// compared too, since their defaults are expected to be written as well.
TEST(G3SensorConfig, EveryTypeMatchesItsRow)
{
    std::vector<int32_t> types;
    for (int32_t t = 0; t <= 40; ++t) {
        types.push_back(t);
    }
    // 149 and 155 have no row and -1 is negative, so these exercise the -1002 path next to the
    // supported high types.
    for (int32_t t : {135, 136, 137, 147, 149, 153, 154, 155, -1}) {
        types.push_back(t);
    }
    for (int32_t type : types) {
        g3_option got;
        memset(&got, 0xA5, sizeof got); // every field must be written
        // Set explicitly because g3api_set_opt leaves predict_net as found for types without a
        // network, as the callback test shows, so the fill pattern would otherwise survive the
        // call.
        got.predict_net = nullptr;
        const int32_t rc = g3api_set_opt(type, &got);
        // Support is defined only by presence in kRows, so types 31 and 32, whose rows are empty,
        // must still return 0.
        const bool supported = kRows.count(type) != 0;
        EXPECT_EQ(rc, supported ? 0 : -1002) << "type " << type;
        const g3_option want = expected(type);
        EXPECT_EQ(got.sensor_type, type);
        for (const auto &[name, field] : kFields) {
            EXPECT_EQ(got.*field, want.*field) << "type " << type << " field " << name;
        }
        EXPECT_EQ(got.predict_weights, nullptr);
        EXPECT_EQ(got.predict_flags, nullptr);
        // Only type 36 has the learned descriptor, with its built-in table.
        EXPECT_EQ(got.descriptor_net, type == 36 ? IMLDescriptor_ET617_18x18 : nullptr) << type;
        EXPECT_EQ(got.descriptor_weights, type == 36 ? VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR : nullptr) << type;
        // Types whose rows share a base share a network: row 24 refers to 21, and row 36 to 35.
        const std::map<int32_t, g3_predict_net_fn> nets = {
            {29, IMLmatch_predict_RI528_50x10},  {21, IMLmatch_predict_ET523_55x10},
            {24, IMLmatch_predict_ET523_55x10},  {22, IMLmatch_predict_ET525_17x17_dist486},
            {23, IMLmatch_predict_ZA616_45x8},   {28, IMLmatch_predict_ET525_dist486},
            {35, IMLmatch_predict_ET617_42x9},   {36, IMLmatch_predict_ET617_42x9}};
        EXPECT_EQ(got.predict_net, nets.count(type) ? nets.at(type) : nullptr) << type;
    }
}

// Reuses one record across calls, so each check also shows that a call rewrites what the previous
// type left behind; after type 29, type 19 reports enroll_method 0 rather than 29's 8.
TEST(G3SensorConfig, HostSensorsAndSpecialTypes)
{
    g3_option o;
    ASSERT_EQ(g3api_set_opt(29, &o), 0);
    EXPECT_EQ(o.match_threshold, 1000);
    EXPECT_EQ(o.learning_threshold, 1000);
    EXPECT_EQ(o.template_size_limit, 280000);
    EXPECT_EQ(o.resample_scale, 1860);
    // score_base and the saved fields mirror match_threshold, resample_scale and border_code of
    // row 29.
    EXPECT_EQ(o.score_base, 1000);
    EXPECT_EQ(o.saved_scale, 1860);
    EXPECT_EQ(o.saved_border_code, 3);

    ASSERT_EQ(g3api_set_opt(19, &o), 0);
    EXPECT_EQ(o.match_threshold, 620);
    EXPECT_EQ(o.learning_threshold, 670);
    EXPECT_EQ(o.resample_scale, 1920);
    EXPECT_EQ(o.smooth_size, 15);
    EXPECT_EQ(o.enroll_method, 0);

    // An unsupported type returns -1002 yet still stores the type number and the defaults, here
    // match_threshold 660 and learning_threshold 735.
    EXPECT_EQ(g3api_set_opt(2, &o), -1002);
    EXPECT_EQ(o.sensor_type, 2);
    EXPECT_EQ(o.match_threshold, 660);
    EXPECT_EQ(o.learning_threshold, 735);

    // 149 returns -1002 but still gets learning_threshold 660 and match_param 8 over the defaults,
    // while match_threshold stays at the default 660.
    EXPECT_EQ(g3api_set_opt(149, &o), -1002);
    EXPECT_EQ(o.learning_threshold, 660);
    EXPECT_EQ(o.match_param, 8);
    EXPECT_EQ(o.match_threshold, 660);

    // Row 147 is "as type 19 with ...", so it keeps 19's smoothing, scale and match_threshold 620
    // and takes its own learning_threshold and match_param.
    ASSERT_EQ(g3api_set_opt(147, &o), 0);
    EXPECT_EQ(o.smooth_size, 15);
    EXPECT_EQ(o.resample_scale, 1920);
    EXPECT_EQ(o.match_threshold, 620);
    EXPECT_EQ(o.learning_threshold, 620);
    EXPECT_EQ(o.match_param, 8);

    EXPECT_EQ(g3api_set_opt(33, &o), 0);
    EXPECT_EQ(o.template_size_limit, 1200000);

    // A null record is reported with the same code as an unsupported type.
    EXPECT_EQ(g3api_set_opt(29, nullptr), -1002);
}

// Installs a callback and a non-null predict_weights, then sets type 19, which has no network of
// its own; the callback must remain while predict_weights is cleared. The return code is not
// checked here.
TEST(G3SensorConfig, SetOptKeepsAnInstalledPredictionCallback)
{
    g3_option o;
    memset(&o, 0, sizeof o);
    // Having no captures lets the lambda convert to the plain function pointer g3_predict_net_fn,
    // which the comparison at the end relies on.
    auto fake = [](g3_check_block *, int32_t, int32_t, const int32_t *) -> int32_t { return 7; };
    o.predict_net = fake;
    // Any non-null address serves, since only its clearing to null is checked.
    o.predict_weights = reinterpret_cast<const int32_t *>(&o);
    g3api_set_opt(19, &o);
    EXPECT_EQ(o.predict_net, static_cast<g3_predict_net_fn>(fake));
    EXPECT_EQ(o.predict_weights, nullptr);
}

// g3_alloc_option must hand out a record already holding the type 0 values, which are the plain
// defaults because type 0 has no row.
TEST(G3SensorConfig, AllocatedRecordHoldsTypeZeroDefaults)
{
    g3_option *o = g3_alloc_option();
    ASSERT_NE(o, nullptr);
    const g3_option want = expected(0);
    for (const auto &[name, field] : kFields) {
        EXPECT_EQ(o->*field, want.*field) << name;
    }
    EXPECT_EQ(o->predict_net, nullptr);
    g3_free_option(o);
    // Passing null to g3_free_option is part of the test: the call must return without crashing.
    g3_free_option(nullptr);
}

} // namespace

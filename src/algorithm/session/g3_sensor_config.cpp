// Per-sensor option records. The defaults and the per-sensor rows are data:
// one table of (field, value) pairs each; g3api_set_opt only applies them.
#include "g3_sensor_config.h"

#include "KernelSysLib.h"
#include "g3_dl_interface.h"

#include <string.h>

namespace {

using Field = int32_t g3_option::*;

// Pointer to an int32 member plus its value, so one loop can write any field of the record.
struct FieldValue {
    Field field;
    int32_t value;
};

// Every int32 field that is not zero by default (sensor_type and the fields
// that follow others are set apart).
const FieldValue kDefaults[] = {
    {&g3_option::smooth_size, 16},
    {&g3_option::keypoint_threshold, 1000},
    {&g3_option::descriptor_type, 3},
    {&g3_option::border_margin, 9},
    {&g3_option::resample_scale, 1792},
    {&g3_option::coverage_method, 1},
    {&g3_option::normalize_method, 2},
    {&g3_option::smooth_method, 2},
    {&g3_option::derivative_method, 1},
    {&g3_option::angle_histogram, 648},
    {&g3_option::max_keypoints, 512},
    {&g3_option::norm_smooth, 5},
    {&g3_option::norm_var_window, 8},
    {&g3_option::keypoint_spacing, 7},
    {&g3_option::keypoint_margin, 11},
    {&g3_option::descriptor_mode, 1},
    {&g3_option::ratio_test, 700},
    {&g3_option::pair_scale, 1024},
    {&g3_option::max_distance, 115},
    {&g3_option::rotation_window, 7},
    {&g3_option::offset_window, 8},
    {&g3_option::match_threshold, 660},
    {&g3_option::score_base, 660},
    {&g3_option::min_pairs, 5},
    {&g3_option::union_param_a, -1},
    {&g3_option::union_param_b, 24},
    {&g3_option::learn_max_overlap, 100},
    {&g3_option::rotation_voting, 1},
    {&g3_option::stop_pairs, 18},
    {&g3_option::fixed_pattern_tolerance, 2},
    {&g3_option::spd_threshold, 82},
    {&g3_option::predict_mode, 1},
    {&g3_option::distance_base, 128},
    {&g3_option::predict_upper, 1200},
    {&g3_option::uniqueness_low, 16},
    {&g3_option::uniqueness_high, 28},
    {&g3_option::min_overlap, 35},
    {&g3_option::separate_captures, 10},
    {&g3_option::enroll_count, 20},
    {&g3_option::redundant_limit, 5},
    {&g3_option::bridge_low, 240},
    {&g3_option::bridge_count, 550},
    {&g3_option::bridge_percent, 75},
    {&g3_option::redundancy_mode, 1},
    {&g3_option::redundancy_threshold, 20},
    {&g3_option::merge_score, 240},
    {&g3_option::learning_threshold, 735},
    {&g3_option::template_size_limit, 170000},
};

// A row entry with no field applies the whole row of the type given as value
// first ("as type N").
constexpr Field kAsType = nullptr;

// One sensor-type override. When field is kAsType, value names another type whose whole row is
// applied at that point, and later entries of the same type then override it. Type 28 takes 22's
// row, then sets border_code 3 and predict_upper 1350.
struct RowEntry {
    int32_t type;
    Field field;
    int32_t value;
};

// Shorthand for pointer-to-member spellings in the table; it is undefined right after kRows.
#define F(name) &g3_option::name
// apply_row scans the entire table for each type, so grouping is cosmetic. What matters is order
// within one type: entries apply top to bottom and the last write wins. That is why each kAsType
// entry comes first in its row, as for 36, which inherits 35 and then changes ml_descriptor,
// max_distance and the rest.
const RowEntry kRows[] = {
    {5, F(learn_max_overlap), 85},

    {7, F(keypoint_threshold), 1200}, {7, F(ratio_test), 720}, {7, F(match_threshold), 620},
    {7, F(union_param_a), 8}, {7, F(union_param_b), 28}, {7, F(learning_threshold), 870},

    {8, F(intensity_mode), 1}, {8, F(ratio_test), 900}, {8, F(min_pairs), 7}, {8, F(union_param_a), 6},
    {8, F(union_param_b), 36}, {8, F(secondary_pairs), 1}, {8, F(learning_threshold), 1100}, {8, F(match_param), 32},

    {9, F(angle_histogram), 604}, {9, F(ratio_test), 720}, {9, F(union_param_a), 7}, {9, F(union_param_b), 26},
    {9, F(learning_threshold), 965}, {9, F(match_param), 12},

    {11, F(resample_scale), 1024},

    {14, F(keypoint_threshold), 1200}, {14, F(ratio_test), 720}, {14, F(match_threshold), 620},
    {14, F(union_param_a), 8}, {14, F(union_param_b), 28},

    {16, F(keypoint_threshold), 1205}, {16, F(keep_image), 1}, {16, F(resample_scale), 1127},
    {16, F(ratio_test), 938}, {16, F(max_distance), 127}, {16, F(rotation_window), 8}, {16, F(offset_window), 7},

    {17, F(resample_scale), 1280},

    {18, F(keypoint_threshold), 1255}, {18, F(resample_scale), 1280}, {18, F(ratio_test), 872},
    {18, F(max_distance), 123}, {18, F(rotation_window), 9}, {18, F(offset_window), 6}, {18, F(union_param_a), 7},
    {18, F(union_param_b), 32},

    {19, F(smooth_size), 15}, {19, F(resample_scale), 1920}, {19, F(ratio_test), 720}, {19, F(match_threshold), 620},
    {19, F(union_param_a), 7}, {19, F(union_param_b), 26}, {19, F(learning_threshold), 670},

    {20, F(keypoint_threshold), 1205}, {20, F(resample_scale), 1127}, {20, F(ratio_test), 938},
    {20, F(max_distance), 127}, {20, F(rotation_window), 8}, {20, F(offset_window), 7},

    {21, F(smooth_size), 13}, {21, F(keypoint_threshold), 840}, {21, F(keep_image), 2},
    {21, F(resample_scale), 1860}, {21, F(orientation_param), 400}, {21, F(second_angle_ratio), 1000},
    {21, F(border_code), 3}, {21, F(keypoint_margin), 9}, {21, F(ratio_test), 800}, {21, F(max_distance), 112},
    {21, F(rotation_window), 8}, {21, F(offset_window), 9}, {21, F(match_threshold), 900},
    {21, F(union_param_a), 7}, {21, F(union_param_b), 6}, {21, F(secondary_pairs), 1},
    {21, F(hypothesis_passes), 4}, {21, F(predict_mode), 3}, {21, F(predict_upper), 1100},
    {21, F(predict_lower), 620}, {21, F(separate_captures), 4}, {21, F(bridge_low), 600},
    {21, F(redundancy_threshold), 80}, {21, F(learning_threshold), 900}, {21, F(template_size_limit), 280000},
    {21, F(enroll_method), 8},

    {22, F(smooth_size), 13}, {22, F(keypoint_threshold), 800}, {22, F(keep_image), 2},
    {22, F(resample_scale), 1860}, {22, F(orientation_param), 400}, {22, F(second_angle_ratio), 950},
    {22, F(border_code), 33}, {22, F(keypoint_margin), 9}, {22, F(ratio_test), 850}, {22, F(max_distance), 116},
    {22, F(rotation_window), 8}, {22, F(offset_window), 9}, {22, F(match_threshold), 700},
    {22, F(union_param_a), 7}, {22, F(union_param_b), 6}, {22, F(secondary_pairs), 1},
    {22, F(hypothesis_passes), 4}, {22, F(predict_mode), 3}, {22, F(predict_upper), 950},
    {22, F(predict_lower), 520}, {22, F(relational_filter), 1}, {22, F(separate_captures), 4},
    {22, F(bridge_low), 600}, {22, F(redundancy_threshold), 80}, {22, F(learning_threshold), 700},
    {22, F(template_size_limit), 280000}, {22, F(enroll_method), 8},

    {23, F(smooth_size), 13}, {23, F(keypoint_threshold), 800}, {23, F(keep_image), 2},
    {23, F(resample_scale), 1860}, {23, F(norm_var_param), 18}, {23, F(orientation_param), 400},
    {23, F(second_angle_ratio), 950}, {23, F(border_code), 3}, {23, F(keypoint_margin), 9},
    {23, F(ratio_test), 850}, {23, F(max_distance), 116}, {23, F(rotation_window), 8}, {23, F(offset_window), 9},
    {23, F(match_threshold), 700}, {23, F(union_param_a), 7}, {23, F(union_param_b), 9},
    {23, F(secondary_pairs), 1}, {23, F(hypothesis_passes), 4}, {23, F(predict_mode), 3},
    {23, F(predict_upper), 1300}, {23, F(predict_lower), 520}, {23, F(relational_filter), 1},
    {23, F(uniqueness_mode), 2}, {23, F(uniqueness_low), 29}, {23, F(uniqueness_high), 14},
    {23, F(separate_captures), 4}, {23, F(bridge_low), 600}, {23, F(bridge_high), 10000},
    {23, F(redundancy_threshold), 80}, {23, F(learning_threshold), 700}, {23, F(template_size_limit), 280000},
    {23, F(enroll_method), 8},

    {24, kAsType, 21},

    {25, F(intensity_mode), 1}, {25, F(ratio_test), 900}, {25, F(max_distance), 116}, {25, F(offset_window), 7},
    {25, F(match_threshold), 580}, {25, F(min_pairs), 7}, {25, F(union_param_a), 16}, {25, F(union_param_b), 34},
    {25, F(secondary_pairs), 1}, {25, F(learning_threshold), 700}, {25, F(match_param), 8},

    {26, F(smooth_size), 15}, {26, F(resample_scale), 2048}, {26, F(orientation_param), 400},
    {26, F(second_angle_ratio), 800}, {26, F(ratio_test), 650}, {26, F(max_distance), 108},
    {26, F(rotation_window), 6}, {26, F(offset_window), 12}, {26, F(match_threshold), 550},
    {26, F(union_param_a), 6}, {26, F(union_param_b), 20}, {26, F(learning_threshold), 600}, {26, F(match_param), 12},

    {27, F(keypoint_threshold), 800}, {27, F(resample_scale), 2048}, {27, F(orientation_param), 400},
    {27, F(max_distance), 117}, {27, F(match_threshold), 500}, {27, F(min_pairs), 7}, {27, F(union_param_a), 6},
    {27, F(union_param_b), 20}, {27, F(secondary_pairs), 1}, {27, F(learn_max_overlap), 85},
    {27, F(config_value), 6}, {27, F(learning_threshold), 550}, {27, F(template_size_limit), 240000},

    {28, kAsType, 22}, {28, F(border_code), 3}, {28, F(predict_upper), 1350},

    {29, F(smooth_size), 13}, {29, F(keypoint_threshold), 840}, {29, F(keep_image), 2},
    {29, F(resample_scale), 1860}, {29, F(orientation_param), 400}, {29, F(second_angle_ratio), 900},
    {29, F(border_code), 3}, {29, F(keypoint_margin), 9}, {29, F(ratio_test), 900}, {29, F(max_distance), 112},
    {29, F(rotation_window), 8}, {29, F(offset_window), 9}, {29, F(match_threshold), 1000}, {29, F(min_pairs), 6},
    {29, F(union_param_a), 7}, {29, F(union_param_b), 6}, {29, F(secondary_pairs), 1},
    {29, F(hypothesis_passes), 4}, {29, F(predict_mode), 3}, {29, F(predict_upper), 1300},
    {29, F(predict_lower), 620}, {29, F(relational_filter), 1}, {29, F(uniqueness_mode), 2},
    {29, F(separate_captures), 4}, {29, F(bridge_low), 600}, {29, F(redundancy_threshold), 80},
    {29, F(learning_threshold), 1000}, {29, F(template_size_limit), 280000}, {29, F(enroll_method), 8},

    {30, F(smooth_size), 11}, {30, F(keypoint_threshold), 400}, {30, F(keep_image), 2}, {30, F(border_margin), 8},
    {30, F(resample_scale), 1654}, {30, F(ml_descriptor), 1}, {30, F(orientation_param), 400},
    {30, F(second_angle_ratio), 1000}, {30, F(border_code), 2}, {30, F(ratio_test), 820},
    {30, F(max_distance), 45}, {30, F(rotation_window), 9}, {30, F(offset_window), 5},
    {30, F(match_threshold), 650}, {30, F(min_pairs), 6}, {30, F(union_param_a), 9}, {30, F(union_param_b), 12},
    {30, F(secondary_pairs), 1}, {30, F(learn_max_overlap), 85}, {30, F(hypothesis_passes), 4},
    {30, F(distance_base), 65}, {30, F(separate_captures), 14}, {30, F(bridge_low), 420},
    {30, F(learning_threshold), 850}, {30, F(template_size_limit), 280000},

    // 31 and 32: the defaults.
    {31, kAsType, 0},
    {32, kAsType, 0},

    {33, F(keypoint_threshold), 1205}, {33, F(keep_image), 1}, {33, F(resample_scale), 1127},
    {33, F(coverage_method), 0}, {33, F(max_keypoints), 1024}, {33, F(ratio_test), 1000},
    {33, F(max_distance), 123}, {33, F(rotation_window), 8}, {33, F(offset_window), 9},
    {33, F(match_threshold), 710}, {33, F(min_pairs), 4}, {33, F(secondary_pairs), 1},
    {33, F(hypothesis_passes), 2}, {33, F(predict_mode), 0}, {33, F(bridge_low), 32767},
    {33, F(redundancy_mode), 3}, {33, F(redundancy_threshold), 8000}, {33, F(merge_score), 650},
    {33, F(learning_threshold), 800}, {33, F(template_size_limit), 1200000},

    {34, F(smooth_size), 15}, {34, F(resample_scale), 1920}, {34, F(border_code), 22}, {34, F(ratio_test), 720},
    {34, F(match_threshold), 620}, {34, F(union_param_a), 7}, {34, F(union_param_b), 26},
    {34, F(learning_threshold), 620},

    {35, F(smooth_size), 13}, {35, F(keypoint_threshold), 800}, {35, F(keep_image), 2},
    {35, F(resample_scale), 1328}, {35, F(norm_var_param), 18}, {35, F(orientation_param), 400},
    {35, F(second_angle_ratio), 990}, {35, F(border_code), 55}, {35, F(keypoint_margin), 9},
    {35, F(ratio_test), 850}, {35, F(rotation_window), 8}, {35, F(offset_window), 9},
    {35, F(match_threshold), 700}, {35, F(union_param_a), 7}, {35, F(union_param_b), 9},
    {35, F(secondary_pairs), 1}, {35, F(hypothesis_passes), 4}, {35, F(predict_mode), 3},
    {35, F(predict_upper), 1300}, {35, F(predict_lower), 520}, {35, F(relational_filter), 1},
    {35, F(uniqueness_mode), 2}, {35, F(uniqueness_low), 29}, {35, F(uniqueness_high), 14},
    {35, F(separate_captures), 4}, {35, F(enroll_count), 15}, {35, F(bridge_low), 600},
    {35, F(bridge_high), 10000}, {35, F(redundancy_threshold), 80}, {35, F(learning_threshold), 700},
    {35, F(template_size_limit), 280000}, {35, F(enroll_method), 8},

    {36, kAsType, 35}, {36, F(ml_descriptor), 1}, {36, F(ratio_test), 920}, {36, F(max_distance), 43},
    {36, F(match_threshold), 600}, {36, F(distance_base), 85}, {36, F(predict_mode), 1},
    {36, F(predict_lower), 500}, {36, F(bridge_low), 580}, {36, F(learning_threshold), 600},

    // Aliases: the row of the base type, learning_threshold = that row's
    // match_threshold, and their own match_param.
    {135, kAsType, 7}, {135, F(learning_threshold), 620}, {135, F(match_param), 8},
    {136, kAsType, 8}, {136, F(learning_threshold), 660}, {136, F(match_param), 40},
    {137, kAsType, 9}, {137, F(learning_threshold), 660}, {137, F(match_param), 20},
    {147, kAsType, 19}, {147, F(learning_threshold), 620}, {147, F(match_param), 8},
    {153, kAsType, 25}, {153, F(learning_threshold), 580}, {153, F(match_param), 16},
    {154, kAsType, 26}, {154, F(learning_threshold), 550}, {154, F(match_param), 20},

    // Not a supported type: refused after these values.
    {149, F(learning_threshold), 660}, {149, F(match_param), 8},
};
#undef F

// A type is supported when the table has a row for it (149 has values but
// is refused).
bool supported(int32_t type)
{
    // Type 149 has entries in the table but is refused explicitly, so its values are still applied
    // while the call returns -1002.
    if (type == 149) {
        return false;
    }
    // Any entry makes a type supported, including a lone kAsType entry such as 31's, which points
    // at type 0. Type 0 has no entries, so it counts as unsupported.
    for (const RowEntry &e : kRows) {
        if (e.type == type) {
            return true;
        }
    }
    return false;
}

// Applies the row of a type; "as type" entries nest at most one level deep in
// the table, the depth limit only guards against a table mistake.
void apply_row(int32_t type, g3_option *record, int depth)
{
    // Guards against a kAsType chain that loops back on itself, which would otherwise recurse
    // without end. Past depth 4 the rest of the chain is silently dropped.
    if (depth > 4) {
        return;
    }
    for (const RowEntry &e : kRows) {
        if (e.type != type) {
            continue;
        }
        if (e.field == kAsType) {
            // Applies the base row in place, so entries of this type that follow it override the
            // inherited values.
            apply_row(e.value, record, depth + 1);
        } else {
            record->*e.field = e.value;
        }
    }
}

} // namespace

extern "C" {

// Builds the record in four layers: zero, defaults, sensor row, network pointers, then derived
// fields. Each layer overwrites the one before, so later steps see the row's final values. The
// record is filled completely even when the return is -1002 for an unsupported type.
int32_t g3api_set_opt(int32_t type, g3_option *record)
{
    if (record == nullptr) {
        return -1002;
    }
    // Step 1: every field to its default; predict_net is left as it is (only
    // the network selection writes it).
    const g3_predict_net_fn predict_net = record->predict_net;
    // Every field missing from kDefaults starts at 0, for example ml_descriptor, intensity_mode
    // and bridge_high, unless the row sets it.
    memset(record, 0, sizeof *record);
    record->predict_net = predict_net;
    for (const FieldValue &d : kDefaults) {
        record->*d.field = d.value;
    }
    // Set after the defaults so the record keeps the requested code even for an unsupported type.
    record->sensor_type = type;

    // Step 2: the per-sensor row.
    apply_row(type, record, 0);

    // Step 3: the network entry points of the type.
    if (g3_predict_net_fn net = g3_select_predict_net(type)) {
        // predict_net changes only when the selector returns non-null; otherwise the value saved
        // before the reset survives.
        record->predict_net = net;
    }
    // Unlike predict_net, both descriptor pointers are overwritten unconditionally with whatever
    // the selectors return.
    record->descriptor_net = g3_select_descriptor_net(type);
    record->descriptor_weights = g3_select_descriptor_weights(type);

    // Step 4: the derived fields.
    record->score_base = record->match_threshold;
    // These copies must follow apply_row: for type 19 saved_scale becomes 1920, not the default
    // 1792. The same holds for score_base just above, which follows the row's match_threshold,
    // such as 620 for type 7.
    record->saved_scale = record->resample_scale;
    record->saved_border_code = record->border_code;

    // Checked last, so the record is complete whatever the result.
    return supported(type) ? 0 : -1002;
}

// The type 0 fill leaves the defaults with no sensor row, and its -1002 result is not checked. A
// null return means the allocation failed.
g3_option *g3_alloc_option(void)
{
    auto *record = static_cast<g3_option *>(KSAlloc(sizeof(g3_option)));
    if (record != nullptr) {
        g3api_set_opt(0, record);
    }
    return record;
}

void g3_free_option(g3_option *record)
{
    // Releases a record obtained from g3_alloc_option.
    KSFree(record);
}
}

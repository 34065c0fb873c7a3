// The option record: every tuning value of the host algorithm, built per
// sensor type by g3api_set_opt. The process holds one instance, g_opt
// (ZuroG3AlgorithmAPI.h).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct g3_check_block;
struct g3_predict_flags;

// Match-prediction callback: check block, grid width and height, weight table;
// returns output 1 minus output 0 of the network in 1/256.
typedef int32_t (*g3_predict_net_fn)(struct g3_check_block *block, int32_t width, int32_t height,
                                     const int32_t *table);
// Descriptor callback: n x n patch, weight table, 16 descriptor bytes (ORed
// into), work area. 0, or negative when it could not compute the descriptor
// (the keypoint is then revoked).
typedef int32_t (*g3_descriptor_net_fn)(const uint8_t *patch, int32_t n, const int32_t *table,
                                        uint8_t *descriptor, void *work);

typedef struct g3_option {
    int32_t sensor_type;
    int32_t smooth_size;
    int32_t keypoint_threshold;
    int32_t keep_image;
    int32_t descriptor_type;
    int32_t border_margin;
    int32_t resample_scale;
    int32_t coverage_method;
    int32_t normalize_method;
    int32_t norm_var_param;
    int32_t smooth_method;
    int32_t ml_descriptor;
    int32_t derivative_method;
    int32_t intensity_mode;
    int32_t orientation_param;
    int32_t second_angle_ratio;
    int32_t angle_histogram;
    int32_t border_code;
    int32_t max_keypoints;
    int32_t norm_smooth;
    int32_t norm_var_window;
    int32_t keypoint_spacing;
    int32_t keypoint_margin;
    int32_t descriptor_mode;
    int32_t free_input;
    int32_t wet_method;
    int32_t bad_block_method;
    int32_t ratio_test;
    int32_t pair_scale;
    int32_t max_distance;
    int32_t rotation_window;
    int32_t offset_window;
    int32_t match_threshold;
    int32_t score_base;
    int32_t min_pairs;
    int32_t union_param_a;
    int32_t union_param_b;
    int32_t secondary_pairs;
    int32_t learn_max_overlap;
    int32_t config_value;
    int32_t verify_param;
    int32_t hypothesis_passes;
    int32_t rotation_voting;
    int32_t stop_pairs;
    int32_t fixed_pattern_tolerance;
    int32_t spd_threshold;
    int32_t predict_mode;
    int32_t distance_base;
    int32_t predict_upper;
    int32_t predict_lower;
    int32_t relational_filter;
    int32_t normalize_score;
    int32_t uniqueness_mode;
    int32_t uniqueness_low;
    int32_t uniqueness_high;
    int32_t min_overlap;
    int32_t separate_captures;
    int32_t enroll_count;
    int32_t redundant_limit;
    int32_t bridge_low;
    int32_t bridge_high;
    int32_t bridge_count;
    int32_t bridge_percent;
    int32_t redundancy_mode;
    int32_t redundancy_threshold;
    int32_t merge_score;
    int32_t learning_threshold;
    int32_t template_size_limit;
    int32_t enroll_method;
    int32_t swipe_enroll;
    int32_t saturate_response;
    int32_t match_param;
    int32_t saved_scale;
    int32_t saved_border_code;
    int32_t wet_to_normal;
    const int32_t *descriptor_weights;
    const int32_t *predict_weights;
    g3_descriptor_net_fn descriptor_net;
    g3_predict_net_fn predict_net;
    struct g3_predict_flags *predict_flags;
} g3_option;

// Largest packed template the algorithm accepts (bytes).
#define G3_MAX_TEMPLATE_SIZE 286720

// Fills every field of record for the sensor type. Returns 0 for a supported
// type; -1002 for any other (the record then holds the defaults with the type
// code) or a null record.
int32_t g3api_set_opt(int32_t type, g3_option *record);
// A zeroed record filled for type 0; null when memory is exhausted.
g3_option *g3_alloc_option(void);
void g3_free_option(g3_option *record);

#ifdef __cplusplus
}
#endif

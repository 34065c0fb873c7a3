// Records the whole host algorithm shares: feature sets and their entries,
// lists of sets (templates), match details, and the matcher's work records;
// image blocks and integer matrices come from their own headers.
//
// Every record is allocated and released in pairs through KSAlloc/KSCAlloc/
// KSFree; every release accepts null. Results: 0 success, -1000 out of
// memory, -1002 a request the record cannot hold.
#pragma once
#include "g3_lib_image.h"
#include "g3_lib_matrix.h"
#include "g3_sensor_config.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Largest number of entries in a feature set and of sets in a template.
#define G3_MAX_FEATURES 4096
#define G3_MAX_ENROLL_SETS 64
// Response that marks a pinned feature of an enrolled template.
#define G3_PINNED_RESPONSE 8191

typedef struct g3_feature {
    int32_t x;          // column in resampled-image pixels
    int32_t y;          // row
    uint32_t response;  // keypoint strength, 13 bits
    uint8_t flag;       // class bit of the keypoint
    int8_t counter;     // reference counter
    int16_t angle;      // whole degrees 0..359; negative: revoked
    uint8_t uniqueness; // uniqueness within its set
    uint8_t descriptor[64];
} g3_feature;

typedef struct g3_features {
    int32_t count; // entries in use, valid and revoked
    uint16_t width;
    uint16_t height;
    uint8_t desc_type;
    uint8_t coverage;
    uint8_t quality;
    uint8_t *image;     // width x height bytes, owned, may be null
    uint8_t **bit_mask; // partial mask on the 4-pixel grid, owned, may be null
    uint8_t **byte_map; // uniqueness map on the same grid, owned, may be null
    int32_t mask_width;
    int32_t mask_height;
    int32_t capacity;     // entries allocated
    g3_feature entries[]; // in the same allocation, right after the header
} g3_features;

g3_features *g3_alloc_features(int32_t n);
void g3_free_features(g3_features *set);
// 0; -1002 (nothing changed) when dst's capacity is below src's count.
int32_t g3_copy_features(g3_features *dst, const g3_features *src);
g3_features *g3_clone_features(const g3_features *src);
g3_features *g3_clone_features_plus(const g3_features *src);
// 0; -1000 when memory runs out; -1002 when n is below the set's count or
// negative. On failure the set is untouched.
int32_t g3_realloc_features(g3_features **set, int32_t n);
void g3_remove_revoked_feature(g3_features *set);
int32_t valid_feature_count(const g3_features *set);
int32_t get_valid_feature_list(g3_feature **out, g3_features *set);
int32_t is_compatible_features(uint8_t flags);
int32_t g3_is_valid_feature_size(int32_t n);
int32_t g3_is_valid_enroll_size(int32_t n);
size_t g3_feature_size(const int32_t *count);
uint8_t **g3_clone_image(const uint8_t *pixels, int32_t w, int32_t h);
int32_t g3_feature_area(const g3_features *set, const uint8_t *flags);
// Sorts feature pointers by counter, largest first.
void qsort_g3f(g3_feature **features, int32_t n);

// A list of sets: an enrolled finger. The slot array follows the header in
// the same allocation; `slots` is its length.
typedef struct g3_enroll_feature {
    int32_t count; // sets in the list
    uint8_t flag;  // cache-learning count of the template
    int32_t slots; // length of sets[]
    g3_features *sets[];
} g3_enroll_feature;

g3_enroll_feature *g3_alloc_enroll_feature(int32_t n);
void g3_free_enroll_feature(g3_enroll_feature *list);
g3_enroll_feature *g3_clone_enroll_feature(const g3_enroll_feature *list);
int32_t g3_append_feature(g3_enroll_feature **list, const g3_features *set);
int32_t g3_append_feature_plus(g3_enroll_feature **list, const g3_features *set);

typedef struct g3_match_detail {
    int32_t count;   // matched pairs
    int32_t *values; // per-pair distance values, owned
    uint32_t score;
    int16_t rotation; // degrees carrying the second set onto the first
    int16_t dx;       // shifts applied after the rotation
    int16_t dy;
    g3_feature **first;  // paired entries of the first set, owned array
    g3_feature **second; // their partners in the second set, owned array
    int16_t shared_score;
    int16_t shared_count;
    uint32_t final_score;
} g3_match_detail;

typedef struct g3_match_detail_list {
    int32_t count; // slots, one per set of the template compared
    int32_t pair_total;
    int32_t overlap;           // percent
    g3_match_detail **details; // per slot, or null; owned
    g3_features **aligned;     // per slot, or null; owned
} g3_match_detail_list;

int32_t g3_alloc_match_detail(g3_match_detail *detail, int32_t n);
void g3_free_match_detail(g3_match_detail *detail);
g3_match_detail_list *g3_alloc_match_detail_list(int32_t n);
void g3_free_match_detail_list(g3_match_detail_list *list);

void g3_revise_response(g3_features *set, const g3_option *opt);
int32_t g3_count_enroll_feat(const g3_enroll_feature *list, const g3_option *opt);
int32_t g3_count_enroll_feat_by_features(const g3_features *set, const g3_option *opt);

// Sampling cache of descriptor computation: the normalised image, its
// derivatives, the byte image and the learned-descriptor work area.
typedef struct g3_extract_info {
    int_matrix *norm_image;
    int_matrix *grad_x;
    int_matrix *grad_y;
    uint8_t **byte_image;
    uint16_t byte_width;
    uint16_t byte_height;
    void *ml_state;
} g3_extract_info;

// The four coarse maps the matcher paints over a probe; references only.
typedef struct g3_check_block {
    uint16_t **distance_map;
    uint16_t **response_map;
    uint8_t **partial_map;
    uint8_t **uniqueness_map;
} g3_check_block;

g3_extract_info *g3_create_extract_info(const g3_features *set);
void g3_free_extract_info(g3_extract_info *info);

#ifdef __cplusplus
}
#endif

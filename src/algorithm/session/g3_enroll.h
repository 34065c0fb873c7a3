// Feature-set union, fusion and template learning, the size rule, and the
// enrolment engine that builds a template from the captures of one
// enrolment.
#pragma once
#include "g3_lib.h"
#include "g3_template.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ------------------------------------------------------ union and learning

// Merges src into *dst along detail: paired entries keep the better one,
// unpaired src entries not near a dst entry are appended (at most 4096
// entries). 0, or -1000 when dst cannot be enlarged; *dst may be replaced.
int32_t union_feature(g3_features **dst, g3_features *src, g3_match_detail *detail, int32_t replace_near,
                      const g3_option *opt);
int32_t g3_enroll_fusion(g3_enroll_feature *list, const g3_option *opt);
int32_t g3_enroll_fusion_v2(g3_enroll_feature *list, const g3_option *opt);
// 0; -1002 for a null detail list; -1003 when nothing was learned; or the
// size rule's code.
int32_t g3_learning(g3_enroll_feature *list, g3_match_detail_list *details, const g3_option *opt);
// Prunes features until the template's E record fits template_size_limit.
int32_t g3_keep_feature_size(g3_enroll_feature *list, const g3_option *opt);
int32_t get_group_bridge_threshold(const g3_features *a, const g3_features *b, int32_t score,
                                   const g3_option *opt);
// Percentage of b's occupied 8 x 8 cells also occupied by a; 0 for an empty b.
int32_t counting_merge_percentage(const g3_features *a, const g3_features *b, const g3_option *opt);
g3_feature *feat_is_near(const g3_features *set, int32_t x, int32_t y, int32_t radius);

// ------------------------------------------------------- enrolment engine

typedef struct g3_enroll_environment {
    int16_t reserved_a;
    int16_t reserved_b;
    int32_t set_count;
    int32_t image_width;
    int32_t image_height;
    int32_t capacity;
    int32_t area;
    uint32_t reserved_c;
    int32_t image_count;
    int32_t spare_count;
    uint8_t *used;                // capacity marks
    uint8_t **links;              // capacity x capacity
    g3_features **sets;           // capacity
    uint8_t ***counters;          // capacity x capacity byte arrays
    uint8_t ***images;            // capacity byte images
    g3_features *last;
    g3_features **spare_sets;     // capacity
    uint8_t *swipe_state;         // 2208 bytes or null
    g3_enroll_feature *result;    // not owned
    g3_enroll_feature *reference_template;
    g3_match_detail ***details;   // capacity x capacity
    g3_match_detail *chain_alignment;
    int32_t extra_count;
    g3_features **extra_sets;     // capacity, or null
    int32_t merge_failed;         // the cross-test merge ran out of memory
} g3_enroll_environment;

g3_enroll_environment *g3_enroll_init(const g3_option *opt);
g3_enroll_environment *g3_enroll_init2(void);
// 0 accepted; 3 redundant; -1002 null overlap; -1000; -1008 when the cross
// test table is full; or a matcher code.
int32_t g3_enroll_add_feature(const g3_features *f, g3_enroll_environment *env, int32_t *overlap,
                              const g3_option *opt);
// Extracts the capture's features and adds them as g3_enroll_add_feature does,
// keeping a copy of the capture at index set_count of images (counted in
// image_count, so the release frees it). The extraction's code on failure.
int32_t g3_enroll_add_image(uint8_t **image, int32_t width, int32_t height, g3_enroll_environment *env,
                            int32_t *overlap, const g3_option *opt);
int32_t g3_enroll_add_feature_swipe(const g3_features *f, g3_enroll_environment *env, void *ignored,
                                    const g3_option *opt);
g3_enroll_feature *g3_enroll_generate(const g3_enroll_feature *captures, int32_t *overlap, const g3_option *opt);
// The environment's template, merged from the cross-test table on first use;
// null when the merge runs out of memory (and on every later call, as the
// table it consumed cannot be merged again).
g3_enroll_feature *g3_enroll_result(g3_enroll_environment *env, const g3_option *opt);
// The finished template or null; env is released in every case.
g3_enroll_feature *g3_enroll_final(g3_enroll_environment *env, const g3_option *opt);
int32_t g3_enroll_area(const g3_enroll_feature *list);
void g3_feature_area_length(const g3_features *set, int32_t *width, int32_t *height);
int32_t cross_test(g3_enroll_environment *env, int32_t row, int32_t col, const g3_features *f,
                   const g3_option *opt);
int32_t redundant_test(const g3_features *a, g3_features *b, const g3_option *opt);
int32_t check_redundant(const g3_match_detail *detail, int32_t r);
int32_t choose_base(uint8_t **links, const g3_enroll_environment *env, uint8_t mark);
g3_features *merge_feature(g3_features *base, int32_t b, uint8_t **links, g3_enroll_environment *env,
                           int32_t sx, int32_t sy, int32_t rotation, uint8_t mark, const g3_option *opt);
// 0, or -1000 when a copy or a union ran out of memory (what was merged so
// far is in result; the table is partly consumed).
int32_t g3_enroll_merge(g3_enroll_environment *env, const g3_option *opt);
void g3_free_enroll_environment(g3_enroll_environment *env);
void g3_free_cross_test_data(g3_enroll_environment *env);
void g3_free_enroll_list(g3_enroll_environment *env);

#ifdef __cplusplus
}
#endif

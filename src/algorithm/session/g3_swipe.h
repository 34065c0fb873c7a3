// Swipe enrolment: the swipe modes of the one-capture entry (frames measured
// with the quick matcher, selected, painted on a coverage map, added to the
// template at finger-up), swipe-touch enrolment in phases, the comparison of
// two templates with its redundancy measure and the duplicate check of two
// packed templates, the area map painters and capture chaining.
#pragma once
#include "g3_session.h"
#include "qm_lib.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Swipe-touch parameters: the context's five swipe_params in this order.
typedef struct g3_swipe_param {
    int32_t qm_score_limit;    // 1264: a closer capture than this score (within offset_limit) is not kept
    int32_t offset_limit;      // 1265
    int32_t phase_capacity;    // captures kept per phase at most
    int32_t progress_span;     // 1262: travel worth 34 percent; cap of the travel counted per phase
    int32_t short_phase_limit; // 1263: a phase of 2 up to this many captures is short
} g3_swipe_param;

// Swipe-touch state: the context's eleven swipe_progress words in this order.
typedef struct g3_swipe_progress {
    int32_t offset_x;
    int32_t offset_y;
    int32_t travel_x;
    int32_t travel_y;
    int32_t qm_score;
    int32_t base_progress;
    int32_t progress;
    int32_t phase_count;
    int32_t total_count;
    int32_t redundancy;
    int32_t reserved;
} g3_swipe_progress;

// Coverage map block of the swipe modes: one allocation holding this header
// and then the current and the backup map of width x height bytes each.
typedef struct g3_enroll_map_parm {
    int32_t x;
    int32_t y;
    int32_t x_backup;
    int32_t y_backup;
    uint8_t *map;
    uint8_t *map_backup;
    int32_t width;
    int32_t height;
} g3_enroll_map_parm;

// Codes of swipe-touch enrolment.
#define G3_SWIPE_KEPT 3001
#define G3_SWIPE_NOT_KEPT 3002
#define G3_SWIPE_ENROLLED 3003
#define G3_SWIPE_LITTLE_ADDED 3004
#define G3_SWIPE_SHORT_PHASE 3005

// Largest packed template the duplicate check reads.
#define G3_PACKED_TEMPLATE_LIMIT 286720

// Frame registration as the swipe modes reach it: qm_match unless a test has
// put a scripted matcher in its place.
typedef int32_t (*g3_qm_match_fn)(const qm_features *a, qm_features *b, qm_match_detail *detail,
                                  const qm_option *opt);
extern g3_qm_match_fn g3_swipe_qm_match;

// Finger newly placed (set by the auxiliary API; read and cleared by the
// swipe modes).
extern uint8_t g_finger_on_state;
extern const int32_t shake_x[9];
extern const int32_t shake_y[9];

// The swipe modes of g3api_enroll_ex (every mode but 0 and 2); the caller has
// checked context, progress and state.
int32_t g3_swipe_enroll_ex(const uint8_t *image, int32_t width, int32_t height, g3_enroll_context *ctx,
                           int32_t *progress, int32_t map_width, int32_t map_height, int32_t *dx, int32_t *dy,
                           int32_t *match_score, int32_t *direction, int32_t *engine_out);
int32_t append_image_to_buf(g3_enroll_context *ctx, const uint8_t *frame, int32_t width, int32_t height);
int32_t redundant_check_by_match(const g3_enroll_feature *tmpl, int32_t overlap_limit, const g3_features *f);
int32_t duplicate_check(int32_t check, int32_t frame_index, const g3_features *f);
// Zeroed block for a map of width x height (both at least 1), or null.
g3_enroll_map_parm *alloc_enroll_map_parm(int32_t width, int32_t height);

int32_t g3api_swipe_touch_enroll(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx);
int32_t swipe_touch_enroll(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx);
int32_t swipe_phase(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx);
int32_t swipe_phase_append_image(g3_enroll_context *ctx, const uint8_t *image, int32_t w, int32_t h);
int32_t swipe_phase_enroll_image(g3_enroll_context *ctx, int32_t w, int32_t h, int32_t *engine_out);
int32_t swipe_phase_enroll_image_v2(g3_enroll_context *ctx, int32_t w, int32_t h, int32_t *redundancy);
// Progress after a phase of count captures that travelled travel (already
// capped at the span); *code (the phase enrolment's code) becomes 3005 for a
// short phase and 2 when the progress reaches 100.
int32_t swipe_phase_advance(const g3_swipe_param *p, int32_t base, int32_t count, int32_t travel,
                            int32_t redundancy, int32_t *code);
void calculate_offset(g3_enroll_context *ctx);
void reset_swipe_phase_data(g3_enroll_context *ctx);

int32_t g3_compare_enroll(const g3_enroll_feature *a, g3_enroll_feature *b, g3_match_detail_list *list,
                          const g3_option *opt, int32_t *score, int32_t mode);
int32_t compare_enroll_redundant(const g3_enroll_feature *a, g3_enroll_feature *b, g3_match_detail_list *list,
                                 const g3_option *opt, int32_t *score_out, int32_t *count_out);
// 101 same finger, 104 not; -1007 a null template or a length above 286720;
// the reader's code for a template that does not open; -1000 a failed
// comparison; -1022 before the algorithm is initialised.
int32_t g3api_algo_enroll_duplicate_check(const uint8_t *a, const uint8_t *b, int32_t length_a,
                                          int32_t length_b, const int32_t *threshold);
int32_t enroll_duplicate_check(const uint8_t *a, const uint8_t *b, int32_t length_a, int32_t length_b,
                               const int32_t *threshold);
int32_t algo_enroll_duplicate_check(const uint8_t *a, const uint8_t *b, int32_t length_a, int32_t length_b,
                                    const int32_t *threshold);

// Paints rows y0..y1-1, columns x0..x1-1 (clipped to the map) with 255;
// returns the non-zero cells of the whole map.
int32_t map_area(uint8_t *map, int32_t w, int32_t h, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
int32_t g3_swipe_enroll_area_v1(uint8_t *map, int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t *x,
                                int32_t *y);
int32_t g3_swipe_enroll_area_v2(uint8_t *map, int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t *x,
                                int32_t *y);
int32_t g3_swipe_enroll_area_fill(uint8_t *map, int32_t w, int32_t h, int32_t cw, int32_t ch, int32_t *x,
                                  int32_t *y);

void merge_match_detail(g3_match_detail *acc, const g3_match_detail *step);
int32_t g3_enroll_chain(g3_features *capture, g3_enroll_environment *env, const g3_option *opt);
int32_t g3_enroll_chain2(const g3_features *capture, const g3_features *previous, g3_enroll_feature *tmpl,
                         g3_match_detail **chain, const g3_option *opt);

#ifdef __cplusplus
}
#endif

// The host's two sessions over the process-wide algorithm: the touch
// enrolment (context, settings, captures, template hand-over) and the verify
// session (database of up to five templates, probe extraction, matching,
// learning, verify queue and stacked image).
#pragma once
#include "ZuroG3AlgorithmAPI.h"
#include "g3_enroll.h"
#include "g3_lib.h"
#include "spd_mask.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Feature extraction as the sessions reach it: g3_extract unless a test has
// put a scripted extractor in its place. The image is a byte image block of
// width x height that stays the caller's.
typedef int32_t (*g3_extract_fn)(uint8_t **image, int32_t width, int32_t height, g3_features **out,
                                 const g3_option *opt);
extern g3_extract_fn g3_session_extract;

// ---------------------------------------------------------------- enrolment

#define G3_SWIPE_SETTINGS_SIZE 20
#define G3_SWIPE_PARAMS 5
#define G3_SWIPE_PROGRESS 11
#define G3_SWIPE_POSITIONS 200

// State of the one-capture swipe enrolment, kept in the context.
typedef struct g3_swipe_control {
    uint8_t first_frame;
    uint8_t block_index;
    uint8_t jitter;
    uint8_t chain_checks;
    uint8_t position_count;
    uint8_t boost;
    uint8_t fast_count;
    uint8_t mark_count;
    int32_t block_offsets[5];
    int32_t last_result;
    int32_t moved[2];
    int32_t moved_undirected[2];
    int32_t draw_size;
    int32_t block_target;
    int32_t block_share;
    int32_t remaining_backup;
    int32_t progress_backup;
    int32_t frame_count;
    int32_t position[2];
    int8_t history_x[G3_SWIPE_POSITIONS];
    int8_t history_y[G3_SWIPE_POSITIONS];
    void *map_block; // coverage map block (one KSAlloc), or null
} g3_swipe_control;

struct g3_enroll_context {
    uint8_t magic[2]; // 'R', 'D' while the context is live
    int32_t remaining;
    int32_t template_taken;
    int32_t mode;
    int32_t db_check;
    int32_t count_redundant;
    int32_t redundant_mark;
    int32_t redundant_pending;
    int32_t area_divisor;
    int32_t min_length;
    g3_enroll_environment *environment;
    uint8_t *swipe_settings; // G3_SWIPE_SETTINGS_SIZE bytes
    g3_swipe_control *swipe_control;
    int32_t *swipe_params;   // G3_SWIPE_PARAMS
    int32_t *swipe_progress; // G3_SWIPE_PROGRESS
};

// Capture count of each new enrolment and the upper bound of the count
// settings; 80 at process start.
extern int32_t g_init_max_enroll;
extern int32_t g_last_percentage;
extern uint8_t g_easy_mode_count;
extern uint8_t *g_return_enrolltemplate;

int32_t g3api_enroll_append_img(const uint8_t *image, int32_t width, int32_t height, int32_t *engine_out,
                                g3_enroll_context *ctx);

// ------------------------------------------------------------------- verify

#define G3_VERIFY_SLOTS 5
#define G3_QUEUE_DEPTH 8
// Bytes of the host's buffers for a probe and an updated template.
#define G3_PROBE_BUFFER_SIZE 40960
#define G3_TEMPLATE_BUFFER_SIZE 286720

typedef struct g3_enroll_db {
    int32_t count; // templates given to the last verify_init
    int32_t used;  // slots in use (empty ones included)
    g3_enroll_feature *templates[G3_VERIFY_SLOTS];
    uint8_t easy_mode[G3_VERIFY_SLOTS];
} g3_enroll_db;
extern g3_enroll_db g_g3_enroll_db;

// Verify learns only while g_learning is above 0 (2 at start) and g_nbl is
// 1 or 3 (1 at start).
extern int32_t g_learning;
extern int32_t g_nbl;
extern uint8_t g_verify_queue_enable;

// One queue of recently matched probes per slot; the list is five of them.
struct g3_verify_queue {
    int32_t count;
    g3_features **sets; // G3_QUEUE_DEPTH
};
int32_t add_queue(struct g3_verify_queue *queue, const g3_features *features);
int32_t queue_match(const g3_features *probe, int32_t *slot, int32_t *score);
int32_t clean_queue(struct g3_verify_queue *queue);

// Stacked image (pixel-wise maximum of consecutive captures) and its features.
extern uint8_t **g_max_img;
extern int32_t g_max_img_width;
extern int32_t g_max_img_height;
extern g3_features *g_max_img_feat;

// Pattern detection as verify uses it (the pattern detection unit owns
// these): the SPD mask, the fixed-pattern reference and its switch, and the
// finder that revokes the probe's features sitting on the reference's.
extern spd_mask_info *g_spd_info;
extern g3_features *g_fixed_pattern_ref;
extern uint8_t g_fixed_pattern_enable;
int32_t g3_fix_pattern_finder(const g3_features *reference, g3_features *probe, const g3_option *opt,
                              int32_t *percentage);

int32_t g3_verify_one_finger(const g3_features *probe, g3_enroll_feature *tmpl, int32_t *learned,
                             int32_t learning, int32_t *score);
void SortMatchingIndex(int32_t *order, int32_t count, int32_t slot);

#ifdef __cplusplus
}
#endif

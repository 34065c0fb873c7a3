// The matcher: comparison of two feature sets (descriptor pairing, alignment
// voting, extension after alignment, clean-up and scoring), the descriptor
// uniqueness it can weigh pairs with, and the feature transforms it uses.
//
// F is the first set (read only), S the second set: S is rotated and shifted
// into F's frame in place, so callers pass a copy when they need it again.
// Integer arithmetic throughout.
#pragma once
#include "g3_lib.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bit 15 of a pair value marks a pair rejected during alignment.
#define G3_PAIR_MARK 0x8000
// Axes of the shift histograms.
#define G3_AXIS_X 0
#define G3_AXIS_Y 1
#define G3_AXIS_ANGLE 2

// Position of a second-set entry before alignment.
typedef struct g3_saved_pos {
    int32_t x;
    int32_t y;
    int16_t angle;
} g3_saved_pos;

// ------------------------------------------------------------- comparison

// Compares F with S (S is aligned in place); detail (may be null) receives the
// pairs and the alignment, score the sum of the pair shares. 0, or -1000 when
// memory runs out.
int32_t g3_match(const g3_features *F, g3_features *S, const g3_option *opt, g3_match_detail *detail,
                 int32_t *score);
// The comparison with its work records: quick (0/1) pairs only three of every
// four first-set entries on fewer descriptor words; used (one byte per S
// entry, may be null) carries the entries paired by earlier sets of one
// template; cache (may be null) samples S's image; check (may be null) gets
// the coverage maps painted.
int32_t _g3_match(const g3_features *F, g3_features *S, const g3_option *opt, g3_match_detail *detail,
                  int32_t quick, uint8_t *used, g3_extract_info *cache, g3_check_block *check,
                  int32_t *score);

void increase_matched_ref(g3_match_detail *pairs);
g3_feature *find_matched_feat(const g3_feature *entry, const g3_match_detail *pairs, int32_t *value);
int32_t find_feat_near_bound(const g3_features *set, int32_t *min_x, int32_t *min_y, int32_t *max_x,
                             int32_t *max_y);
g3_feature *feat_is_near_new(const g3_features *set, const g3_feature *e, int32_t limit, int32_t *distance);
int32_t diff_feature(uint64_t word);
// Differing bits of the first `words` 64-bit words (at most 8), times 4 in
// quick mode.
int32_t count_hamming_distance(const uint8_t *a, const uint8_t *b, int32_t words, int32_t quick);
int32_t get_match_round_num(void);

// --------------------------------------------------------------- extension

int32_t find_near_matched_feat(const g3_feature *e, const g3_match_detail *pairs, int32_t limit);
g3_feature *select_low_qty(g3_features *S, const g3_match_detail *pairs, const uint8_t *used);
// Paints d into the check block's cell of S's entry s at its saved position.
void output_p1_map(g3_check_block *check, const g3_features *S, const g3_feature *s,
                   const g3_saved_pos *saved, int32_t d);

// -------------------------------------------------------------- uniqueness

// Both return 0, or -1000 when their scratch or the map cannot be allocated
// (the set then has no map and its uniqueness values are not refreshed).
int32_t fill_uniqueness(g3_features *set, int32_t quick);
int32_t create_uniqueness_map(g3_features *set);
void clear_uniqueness(g3_features *set);
int32_t adjust_dist_by_uniqueness(int32_t d, int32_t u, const g3_option *opt);

// ------------------------------------------------- alignment and transforms

int16_t angle_abs_diff(int16_t a, int16_t b);
int16_t angle_diff(int16_t a, int16_t b);
int16_t add_rotation(int16_t a, int16_t b);
int32_t choose_rotation(const g3_match_detail *pairs, int32_t w, const g3_option *opt);
int32_t filter_offset_fields(g3_match_detail *pairs, int32_t axis, int32_t w, const g3_option *opt);
int32_t choose_best_offset(g3_match_detail *pairs, const int32_t *d, const int32_t *p, int32_t axis,
                           int32_t *remaining, const g3_option *opt);
void keypoint_relational_filtering(g3_match_detail *pairs);
void g3_rotate_kf(int32_t *x, int32_t *y, int32_t c, int32_t s, int32_t cx, int32_t cy);
void g3_rotate_feature_new10_2(g3_features *set, int32_t r);
void g3_rotate_and_shift_feature(g3_features *set, const g3_match_detail *pairs, int32_t a);
void g3_shift_feature(g3_features *set, int32_t dx, int32_t dy);
void g3_rotate_feature(g3_features *set, int32_t r);
void ep_to_vp(int32_t x, int32_t y, int32_t *out_x, int32_t *out_y, int32_t dx, int32_t dy, int32_t r,
              int32_t width, int32_t height);
void g3_rotate_feature_new10(g3_features *set, int32_t r);

int16_t field_diff(const g3_feature *first, const g3_feature *second, int32_t axis);
// Inserts every pair's difference on the axis into out (pairs->count values).
void move_field_to_sorted_array(const g3_match_detail *pairs, int32_t axis, int16_t *out);
void sort_insert(int16_t *array, int32_t n, int16_t value);
int32_t choose_average(const int16_t *array, int32_t n, int32_t tolerance);
g3_feature *feat_is_near_2(g3_features *a, g3_features *b, int32_t index);

// Cosine and sine of the rotation by -r at 1/1024.
void g3_rotation_1024(int32_t r, int32_t *c, int32_t *s);

#ifdef __cplusplus
}
#endif

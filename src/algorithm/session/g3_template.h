// Template comparison: a probe against every set of an enrolled template,
// with probe entries claimed by several sets counted once, the match-
// prediction correction of uncertain set scores and the covered share of the
// probe; the score mappings applied to its result; the order of a template's
// sets by size.
#pragma once
#include "g3_lib.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The predict-flag record of the option record: `ran` becomes 1 whenever the
// match-prediction callback has run.
typedef struct g3_predict_flags {
    uint8_t ran;
} g3_predict_flags;

// Compares probe with every set of list; result (may be null) receives the
// aligned probe and the pairs of every passing set, the pair total and the
// overlap. 0 and the template score, a matcher error, or -1000 when memory
// runs out (score 0 then). A perfect value of 0 or more disables the
// prediction.
int32_t _g3_match_enroll(const g3_enroll_feature *list, const g3_features *probe, g3_match_detail_list *result,
                         const g3_option *opt, int32_t quick, int32_t perfect, int32_t *score);
int32_t g3_match_enroll(const g3_enroll_feature *list, const g3_features *probe, g3_match_detail_list *result,
                        const g3_option *opt, int32_t *score);
int32_t g3_match_enroll_quick(const g3_enroll_feature *list, const g3_features *probe,
                              g3_match_detail_list *result, const g3_option *opt, int32_t *score);
int32_t g3_match_enroll_perfect(const g3_enroll_feature *list, const g3_features *probe,
                                g3_match_detail_list *result, const g3_option *opt, int32_t perfect,
                                int32_t *score);

// Marks every unmarked entry of aligned that lies within squared distance 9
// of an entry of set (entries: the set's entry array) inside aligned's
// bounding box widened by 3.
void mark_nearby_feature(const g3_features *set, const g3_feature *entries, const g3_features *aligned,
                         uint8_t *marks);
// Orders the sets by number of valid entries, largest first.
void sort_enroll_features(g3_enroll_feature *list);

// Confidence 0..1000 of a network value (its magnitude through the knots).
int32_t g3_predict_confidence(int32_t rc);
// Score adjustment of the prediction for network value rc under the mode
// (4 and 5 clip rc) and the band lower..upper.
int32_t g3_predict_adjustment(int32_t rc, int32_t mode, int32_t upper, int32_t lower);

// Maps score s from threshold `from` to threshold `to`.
int32_t g3_normalize_score(int32_t s, int32_t from, int32_t to);
// Threshold-relative score from network value x.
int32_t normalize_predict_score(int32_t s, int32_t x, const g3_option *opt);
// Signed probability in 1/1024 of network value x.
int32_t get_predict_probability(int32_t x);

#ifdef __cplusplus
}
#endif

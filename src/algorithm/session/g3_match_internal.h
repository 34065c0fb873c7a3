// Pieces the matcher's source files share; not part of its interface.
#pragma once
#include "g3_match.h"
#include "g3_match_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rotation histogram of a pair list: w + 360 bins, bin e for angle e - w/2,
// padded circularly on both sides. Null when memory runs out.
int32_t *g3_rotation_histogram(const g3_match_detail *pairs, int32_t w, const g3_option *opt);
// First window of w bins with the largest total T over that histogram, and
// S, the sum of angle x votes over the window.
void g3_rotation_window(const int32_t *bins, int32_t w, int64_t *T, int64_t *S);

#ifdef __cplusplus
}
#endif

// State of one comparison handed to the extension.
struct g3_match_run {
    const g3_features *F;
    g3_features *S;
    const g3_option *opt;
    g3_match_detail *pairs; // the main list
    int32_t capacity;       // of the main list
    const g3_saved_pos *saved;
    g3_extract_info *cache;
    g3_check_block *check;
    uint8_t *used;
    bool uniqueness; // U
    int32_t T2;
    int32_t words; // W
    int32_t quick;
    int32_t *score;
};

// Distance of two entries' descriptors for this comparison.
inline int32_t g3_run_distance(const g3_match_run &run, const g3_feature *a, const g3_feature *b)
{
    return count_hamming_distance(a->descriptor, b->descriptor, run.words, run.quick);
}

// Appends a pair when the list has room; false when it is full.
bool g3_append_pair(g3_match_detail *pairs, int32_t capacity, g3_feature *f, g3_feature *s, int32_t v);
// Index of the pair whose second entry is s, or -1.
int32_t g3_pair_of_second(const g3_match_detail *pairs, const g3_feature *s);
// Recovers pairs after alignment (re-extraction or neighbourhood pass).
void g3_match_extend(g3_match_run &run);

// Descriptor words a comparison of S counts (quick: the shorter count).
int32_t g3_match_words(const g3_features *S, const g3_option *opt, int32_t quick);
// _g3_match with the packed index of S's descriptors when the caller has one
// (built from S as it stands, or from the set S is a fresh copy of, with at
// least the words of the comparison); null or a stale index: the comparison
// builds one in its thread's work area.
int32_t g3_match_indexed(const g3_features *F, g3_features *S, const g3_option *opt, g3_match_detail *detail,
                         int32_t quick, uint8_t *used, g3_extract_info *cache, g3_check_block *check,
                         const g3scan::DescIndex *index, int32_t *score);

// Single-purpose entry points of the algorithm interface beside enrolment and
// verify: the general setter and version query, image measures, the VDM
// coverage check, the two-image match, packed-template checks, the easy-mode
// switch, the best image of a stack, the finger-on / finger-off signals, the
// image-to-image conversions and the reference-image matching.
#pragma once
#include "ZuroAlgorithmAPI.h"
#include "g3_lib.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Identifiers of g3api_algorithm_do_other.
#define G3_DO_VERSION 901
#define G3_DO_FIXED_PATTERN_AND_QUEUE 902
#define G3_DO_QUEUE 903
#define G3_VERSION_FIELD 30
#define G3_VERSION_RECORD (3 * G3_VERSION_FIELD)

// 901 writes the 90-byte version record to output; 902 / 903 read one input
// byte. 0; -1007 when the pointer the identifier needs is null.
int32_t g3api_algorithm_do_other(int32_t id, const uint8_t *input, uint8_t *output);
// The measures work on a copy of the caller's image. A null image or output
// gives -1007 and nothing is measured; -1000 when the copy cannot be made.
int32_t g3api_algo_wet_finger_detector(const uint8_t *image, int32_t w, int32_t h, int32_t *wet);
int32_t g3api_wet_finger_detect(const uint8_t *image, int32_t w, int32_t h, int32_t radius, int32_t dark,
                                int32_t dev_limit, uint32_t *percentage);
int32_t g3api_algo_count_percentage_bsd(const uint8_t *image, int32_t w, int32_t h, int32_t *coverage);
// Coverage of a VDM image by the method of the type (1..9); -1 for other
// types, a null image or when memory runs out. mask (w x h, may be null)
// receives the coverage mask of types 1, 3, 5, 6 and 7.
int32_t g3api_algo_check_vdm_coverage(const uint8_t *image, int32_t w, int32_t h, uint8_t *mask,
                                      uint32_t type);
// The edge rule of the VDM check: coverage v (0..128), edge length l, factor k.
int32_t g3_vdm_edge_score(int32_t v, int32_t l, int32_t k);
void reverse_color(uint8_t *image, int32_t w, int32_t h);
int32_t g3api_algo_match_two_image(const uint8_t *image1, int32_t w1, int32_t h1, const uint8_t *image2,
                                   int32_t w2, int32_t h2, int32_t *score, int32_t *dx, int32_t *dy,
                                   int32_t *rotation);
int32_t g3api_algo_check_enroll_template(const uint8_t *stored, uint32_t length);
int32_t g3api_evaluate_enroll_quality(const uint8_t *stored, uint32_t length, uint32_t *total_share,
                                      uint32_t *largest_share, uint32_t *area);
void judge_enroll_feature(const g3_enroll_feature *list, uint32_t *total_share, uint32_t *largest_share,
                          uint32_t *area);
int32_t illigel_features(const g3_features *set);
int32_t g3api_disable_easy_mode(_verify_init_ *templates);
int32_t g3api_algo_enroll_setDB(g3_enroll_context *ctx, _verify_init_ *templates);
int32_t g3api_algo_get_good_img(const uint8_t *stack, int32_t stack_w, int32_t stack_h, int32_t img_w,
                                int32_t img_h, int32_t logged1, int32_t logged2, uint32_t *index);
int32_t g3api_get_img_percentage_qty(const uint8_t *image, int32_t w, int32_t h, int32_t *percentage,
                                     uint32_t *quality);
int32_t g3api_get_img_qty(const uint8_t *image, int32_t w, int32_t h, int32_t *percentage, uint32_t *quality);
void g3api_set_finger_on(uint8_t state);
void g3api_finger_off(void);

// ---------------------------------------------------------------- conversion

int32_t g3api_wet_to_normal(const uint8_t *image, uint8_t *output, int32_t w, int32_t h);
void g3api_wet_to_normal_init(void);
void g3api_wet_to_normal_uninit(void);
int32_t g3api_heavy_to_light(const uint8_t *image, uint8_t *output, int32_t w, int32_t h);
int32_t g3api_super_resolution_init(_extract_info *info);
int32_t g3api_super_resolution_uninit(_extract_info *info);
int32_t g3api_super_resolution(const uint8_t *image, uint8_t *output, _extract_info *info);

// ---------------------------------------------------------------- reference images

#define G3_MLQ_REFS 29
#define G3_MLQ_W 108
#define G3_MLQ_H 21
#define G3_MLQ_STEP 5
extern const uint8_t QD6_IMG_DATA[G3_MLQ_REFS * G3_MLQ_W * G3_MLQ_H];

typedef struct g3_mlq_result {
    int32_t score[G3_MLQ_REFS];
    int32_t dx[G3_MLQ_REFS];
    int32_t dy[G3_MLQ_REFS];
    int32_t rotation[G3_MLQ_REFS];
    int32_t count;
} g3_mlq_result;

// Extracted references (G3_MLQ_REFS pointers), null until initialised.
extern g3_features **g_qfeat;

g3_mlq_result *g3api_mlq_init(void);
int32_t g3api_match_mlq(g3_mlq_result *result, const uint8_t *image);
int32_t g3api_mlq_uninit(g3_mlq_result *result);
int32_t mlq_rundb_init(void);
void mlq_rundb_uninit(void);

#ifdef __cplusplus
}
#endif

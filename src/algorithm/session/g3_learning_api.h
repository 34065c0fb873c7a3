// Learning outside verify (deferred learning, the learning cache, learning
// from raw captures) and the byte records of match details, detail lists and
// the enrolment environment. No caller inside the system uses them; they are
// part of the algorithm's interface, and none is exported from the driver.
//
// Configuration (g3api_set_algo_config / g3api_get_algo_config, declared with
// the other g3api_ functions; g3_config.cpp): 2000 keep_image, 2001 the
// capture count of the next enrolment (any value is taken; an environment
// too small for separate_captures is refused by the enrolment engine), 2002
// the match and learning thresholds in policy words 0 and 4 and the option
// record, all four as unsigned 16-bit (70000 stores 4464), 2003
// config_value, 2004 merge_score, 2005 the accuracy level 0..5 (policy word 1
// and normalize_score are set before the level is checked). -1889 for any
// other id or level.
//
// Caller buffers that receive a packed template or cache (v.out_template of
// g3api_learning, the cache's data, the template buffers of the capture
// operations) carry no capacity: the caller gives room for the largest packed
// result, an E record of at most 286720 bytes plus the 5-byte envelope
// (G3_MAX_ENVELOPE_SIZE). A buffer is rewritten only after a successful pack.
//
// Results: 0 success; -1000 out of memory; -1001 a malformed record or a
// request the record cannot hold; -1002 a null argument of the record
// functions; -1003 nothing learned; -1007 a null argument of the API
// functions; -1009 no working memory; -1012 a bad cache size or count; -1019 no
// probe or no extraction; -1028 a slot, mode or maximum out of range.
#pragma once
#include "ZuroAlgorithmAPI.h"
#include "g3_enroll.h"
#include "g3_lib.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ------------------------------------------------------- learning cache

// Largest packed cache accepted on entry (a largest template in its envelope).
#define G3_MAX_CACHE_SIZE 286725
#define G3_MAX_CACHE_SETS 64

// A packed learning cache held by the caller: a packed template (E record in
// its envelope) of at most 64 sets.
typedef struct g3_cache_info {
    int32_t size;  // bytes of packed cache in data
    int32_t count; // sets in the cache; 0: empty (data holds nothing yet)
    uint8_t *data; // caller's buffer, with room for the packed result
} g3_cache_info;

// Learns v's probe (or the stacked image's features after a second-pass hit)
// into the template of database slot 0..4 when verify left learning to this
// call (v.learning 2); then, when the template's cache-learning count is below
// limit, learns at most one set of the cache into it. 0 also when nothing was
// learned; v.out_template, v.out_size and v.updated are set when the template
// changed. -1028 a learning mode other than 2 or a slot outside 0..4; -1007
// an empty slot; -1019 no probe; -1009; -1000; an unpack or pack code.
int32_t g3api_learning(_verify_info_ *v, int32_t slot, g3_cache_info *cache, int32_t limit);
// Adds v's probe to the packed cache (at most maximum sets, maximum <= 64).
// -1007 null cache or v; -1019 null data or probe; -1012 size above 286725,
// count below 0 or probe size below 1; -1028 maximum above 64; -1009; an
// unpack, insertion or pack code. The cache is rewritten only on success.
int32_t g3api_cache_add(g3_cache_info *cache, _verify_info_ *v, int32_t maximum);
// Inserts the probe into the cache list: deepens the sets it matches, fuses
// several matched sets into the best one, or opens a new set 0 (dropping the
// last set of a full cache). -1002 for a null argument, else the last
// comparison's code.
int32_t g3_cache_add(g3_enroll_feature *cache, int32_t maximum, const g3_features *probe,
                     const g3_option *opt);
// Learns at most one cached set into the template (on a copy of opt with
// predict_mode 1) and counts it in the template's flag (saturating at 255).
// 0 one set learned; -1003 none; -1000.
int32_t g3_cache_learning(g3_enroll_feature *tmpl, g3_enroll_feature *cache, const g3_option *opt);

// ------------------------------------------------ learning from captures

// n images of w x h bytes back to back; the template buffer holds *size
// bytes of packed template and receives the repacked one.
int32_t g3api_try_match_learning(const uint8_t *images, int32_t w, int32_t h, int32_t n, uint8_t *tmpl,
                                 int32_t *size);
// As above, with the captures first folded into one base set that is learned
// or appended. -1007 for a null argument; -1001 when no capture extracts.
int32_t g3api_append_image_into_template(const uint8_t *images, int32_t w, int32_t h, int32_t n,
                                         uint8_t *tmpl, int32_t *size);
// Adds one capture to a running enrolment when it brings new area: 1
// processed, -1 bad image (*progress = the last progress), -1007, -1010 bad
// context, -1000, -1019, -1009.
int32_t g3api_enroll_learning(const uint8_t *image, int32_t w, int32_t h, g3_enroll_context *ctx,
                              int32_t *progress, int32_t *overlap);
// Flags, in each stretch of closely following captures, the one with the
// best coverage. 101, 104 for more than 35 images, -1007, -1000.
int32_t g3api_find_try_index(const uint8_t *images, int32_t w, int32_t h, int32_t n, uint8_t *flags);

// ------------------------------------------------------------- records

#define G3_DETAIL_HEADER_SIZE 18
#define G3_DETAIL_LIST_HEADER_SIZE 12
#define G3_ENV_HEADER_SIZE 42
#define G3_ENV_DETAIL_BLOCK 56
#define G3_ENV_SWIPE_STATE_SIZE 2208
// Largest capacity an environment record holds (its tables are capacity^2
// and capacity^3 long); environments open with 80.
#define G3_ENV_MAX_CAPACITY 255

// Match-detail record: 18 + 8 x count bytes; pair indices are entry indices
// of the first and second set. Bytes written, or -1001 (count outside
// 0..4096, a pair outside its set), -1002.
int32_t g3_compress_match_detail_to_buffer(const g3_match_detail *detail, uint8_t *buffer,
                                           const g3_features *first, const g3_features *second);
// *length receives the record length; with a non-null buffer pointer a new
// buffer (KSFree) is filled. 0, -1000, -1001 (buffer pointer set to null),
// -1002.
int32_t g3_compress_match_detail(const g3_match_detail *detail, uint8_t **buffer, int32_t *length,
                                 const g3_features *first, const g3_features *second);
// Reads a record of at most length bytes against the two sets; the detail's
// arrays are (re)allocated for the stored count. Bytes consumed, or -1000,
// -1001 (count outside 0..4096, a record shorter than it states, a pair index
// outside its set), -1002.
int32_t g3_decompress_match_detail(g3_match_detail *detail, const uint8_t *record, size_t length,
                                   const g3_features *first, const g3_features *second);

// Detail-list record: count, pair_total, overlap, count G records of the
// aligned sets, count detail records (detail k: template set k, aligned set k).
// Bytes written, -1001 (count outside 1..64, missing arrays or slots,
// pair_total outside 0..4096, a template without set k) or the G writer's
// code; the buffer holds the length g3_compress_match_detail_list reports.
int32_t g3_compress_match_detail_list_to_buffer(const g3_match_detail_list *list, uint8_t *buffer,
                                                const g3_enroll_feature *tmpl, const g3_option *opt);
int32_t g3_compress_match_detail_list(const g3_match_detail_list *list, uint8_t **buffer, int32_t *length,
                                      const g3_enroll_feature *tmpl, const g3_option *opt);
// Reads a list record into list, whose count on entry is its number of slots
// (the record may use at most that many); what the slots held is released
// first, and on failure everything read is released. 0, -1000, -1001, -1002
// or the G reader's code.
int32_t g3_decompress_match_detail_list(g3_match_detail_list *list, const uint8_t *record, size_t length,
                                        const g3_enroll_feature *tmpl, const g3_option *opt);

// R record of an enrolment environment: 42-byte header and ten sections.
// *length receives the exact length of the record; with a non-null buffer
// pointer a buffer of that length (KSFree) is filled. A present part whose
// 16-bit length field would read 0 (a product that wraps) stores 0xFFFF. A
// counters cell whose set is missing is stored with length 0; detail blocks
// carry zeros where the in-memory record holds references. 0; -1000; -1001
// (capacity above 255, set, image or spare count above capacity, a part the
// format cannot hold; the buffer pointer is set to null); -1002.
int32_t g3_compress_enroll_environment(const g3_enroll_environment *env, uint8_t **buffer, int32_t *length,
                                       const g3_option *opt);
// Rebuilds a zeroed environment from a record of length bytes. Restored
// details keep their alignment and scores but carry no pairs (count 0). The
// result list (64 slots) is the caller's to release, as with the engine.
// On failure the environment is emptied and zeroed again. 0, -1000, -1001
// (not an R record, any count, length or cell that disagrees with the header,
// the sets or the bytes left), -1002, or the G reader's code.
int32_t g3_decompress_enroll_environment(g3_enroll_environment *env, const uint8_t *record, size_t length,
                                         const g3_option *opt);

#ifdef __cplusplus
}
#endif

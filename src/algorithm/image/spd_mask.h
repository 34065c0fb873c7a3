// Sensor-pattern (SPD) block mask: marks the places of the sensor where an
// edge pattern persists from capture to capture (a scratch, a residue, a
// fixed artefact) so that features found there can be revoked.
//
// Each capture updates a running average of the prepared captures and one
// persistence counter (0..5) per mask pixel; a pixel whose counter is above
// 0 is masked. Per capture the caller sets `current`, `width` and `height` to
// its raw capture and runs spd_mask_begin, spd_mask_finder and spd_mask_end,
// then reads `mask`. The caller's raw capture always stays the caller's.
//
// Results: 0 success; 1 not ready (begin) or no average yet (finder);
// 2 memory ran out (average, counters and mask as they were, `current` holds
// no capture); 3 a bad argument or packed state (nothing changed).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "g3_lib.h"
#include "g3_sensor_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPD_MAX_COUNTER 5
#define SPD_MAX_FRAMES 5

typedef struct spd_mask_info {
    uint8_t *average; // running average, width x height, owned
    // On entry to spd_mask_begin the caller's raw capture (not owned);
    // afterwards the prepared capture (owned) or null.
    uint8_t *current;
    // On entry to spd_mask_begin the raw capture size; otherwise the size of
    // the prepared capture (and of the average).
    int32_t width;
    int32_t height;
    int32_t frames;   // captures in the average, at most 5
    int32_t border_x; // resampled border columns on each side of the prepared capture
    int32_t border_y; // resampled border rows on each side
    uint8_t *counters; // mask_width x mask_height persistence counters 0..5, owned
    int32_t mask_width;
    int32_t mask_height;
    uint8_t **mask; // byte image block: 255 where the counter is above 0, owned
    int32_t ready;  // 1 after a successful spd_mask_info_init
} spd_mask_info;

// (Re)builds the state for raw captures of raw_w x raw_h: frees whatever a
// ready info holds, allocates cleared counters and mask of the mask size
// (raw size plus the border_code border, resampled by resample_scale), and
// leaves no average, no current capture and frames 0. 0; 2 when memory runs
// out and 3 for a null argument or a size without a usable mask (not ready
// in both cases).
int32_t spd_mask_info_init(spd_mask_info *info, int32_t raw_w, int32_t raw_h, const g3_option *opt);
// Frees everything a ready info owns; not ready afterwards. Null accepted.
void spd_mask_info_uninit(spd_mask_info *info);

// Prepares the raw capture in `current` (width x height): border, resample,
// crop, edge repair; frames = min(frames + 1, 5); the first capture becomes
// the average, later ones the current capture. 0; 1 not ready; 2 memory;
// 3 no capture or a capture whose size does not give this info's mask.
// On any failure `current` is null and nothing else has changed.
int32_t spd_mask_begin(spd_mask_info *info, const g3_option *opt);
// spd_mask_finder_v1 without the output copy.
int32_t spd_mask_finder(spd_mask_info *info, const g3_option *opt);
// Updates the counters and the mask from the current capture. 1 when there
// is no average; 0 without doing anything when there is no current capture;
// 0 after the update (an empty capture only lowers the nonzero counters);
// 2 when memory runs out and 3 for a null option (current dropped, nothing
// else changed). out, when not null, receives the width x height
// prospective average.
int32_t spd_mask_finder_v1(spd_mask_info *info, const g3_option *opt, uint8_t *out);
// Folds the current capture into the average, or restarts the average from
// it (frames 1) when 64 or fewer counters are nonzero. Nothing without a
// current capture.
void spd_mask_end(spd_mask_info *info);

// 1 when the capture (rows of w x h) is not empty; otherwise every nonzero
// counter of info falls by 1 and the result is 0.
int32_t process_empty(uint8_t **rows, int32_t w, int32_t h, spd_mask_info *info);
// Percentage of the centred 11 x 11 blocks that are bright (mean above 238)
// and flat (absolute deviation sum below 605); 0 when the capture holds no
// block (width or height under 16).
int32_t calc_block_data_range(const uint8_t *bytes, int32_t w, int32_t h);

// Revokes (angle -1) every feature on a nonzero pixel of the mask_w x mask_h
// mask; features outside the mask count nothing, and a set whose width and
// height are not the mask's revokes nothing. Returns revoked x 100 / count
// (0 for an empty set or a null argument).
int32_t g3_revoke_features_by_spd_mask(uint8_t **mask, int32_t mask_w, int32_t mask_h, g3_features *set);

// Packed state: 1, frames, L = width x height (int32 little-endian), the
// average, then the mask_width x mask_height counters two per byte (high
// nibble first). An info without an average packs as the single byte 0
// ("no state"). With out null only *out_len is set; otherwise *out receives
// a KSAlloc'd buffer the caller frees with KSFree. 0; 2 memory; 3 a null
// info or length pointer, or an info that is not ready.
int32_t pack_spd_mask_info(const spd_mask_info *info, uint8_t **out, int32_t *out_len);
// Restores frames, the average and the counters (and the mask from them)
// from length bytes. 0 (also without change when byte 0 is 0); 2 when the
// average cannot be allocated; 3 for a null info or bytes, an info that is
// not ready, or bytes that are not a state of this info's geometry (short,
// wrong L, frames outside 1..5, a counter above 5). Nothing changes unless
// the result is 0.
int32_t unpack_spd_mask_info(const uint8_t *bytes, int32_t length, spd_mask_info *info);

#ifdef __cplusplus
}
#endif

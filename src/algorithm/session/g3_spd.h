// Removal of features that belong to the sensor rather than to the finger.
//
// Sensor-pattern (SPD) block mask of the session: g3api_init_spd makes the
// process-wide mask state g_spd_info, each g3api_get_spd_mask adds a capture
// to it, and verify revokes probe features lying on its mask.
//
// Fixed-pattern detection: verify keeps the previous probe as a reference
// (g_fixed_pattern_ref, while g_fixed_pattern_enable is set) and revokes the
// features of a new probe that sit where a reference feature sat with the
// same class and a close descriptor (g3_fix_pattern_finder). The caller can
// take the reference out and put it back across sessions.
//
// Per-pixel SPD (g3_spd_*): the same idea on a counter map of its own, one
// counter 0..4 per cell of the bordered and resampled capture.
#pragma once
#include <stdint.h>

#include "ZuroAlgorithmAPI.h"
#include "g3_lib.h"
#include "g3_sensor_config.h"
#include "spd_mask.h"

#ifdef __cplusplus
extern "C" {
#endif

// Null until g3api_init_spd; while set, verify revokes on its mask.
extern spd_mask_info *g_spd_info;
// The reference probe of fixed-pattern detection, or null.
extern g3_features *g_fixed_pattern_ref;
// Fixed-pattern detection on (nonzero) or off.
extern uint8_t g_fixed_pattern_enable;

// ---------------------------------------------------------------- block-mask SPD

// Makes and initialises g_spd_info for raw captures of width x height, once:
// while it is set nothing changes and the result is 0. -1009 when the record
// cannot be allocated; a failing spd_mask_info_init returns its code and
// leaves g_spd_info null.
int32_t g3api_init_spd(int32_t width, int32_t height);
// Releases g_spd_info (null afterwards). 0.
int32_t g3api_uninit_spd(void);
// Adds the width x height capture to the accumulation and returns the mask
// bytes (mask_width x mask_height, owned by the record, valid until the next
// call or g3api_uninit_spd), or null: a null argument, no g_spd_info, or an
// update step that fails. The capture stays the caller's.
uint8_t *g3api_get_spd_mask(const uint8_t *image, int32_t width, int32_t height, uint32_t *mask_width,
                            uint32_t *mask_height);
// Puts a mask saved from g3api_get_spd_mask back. 0; -1007 for a null mask;
// -1028 without g_spd_info or when width x height is not the record's mask
// size (nothing is copied).
int32_t g3api_set_spd_mask(const uint8_t *mask, int32_t width, int32_t height);

// ---------------------------------------------------------------- fixed-pattern detection

// Revokes (angle -1) every valid probe feature lying within
// fixed_pattern_tolerance of a valid reference feature of the same class
// whose descriptor is within max_distance; *percentage (may be null)
// receives revoked x 128 / the probe's count, 0 for a probe without
// features. Returns the number revoked; nothing happens (result 0) for a
// null set or option record.
int32_t g3_fix_pattern_finder(const g3_features *reference, g3_features *probe, const g3_option *opt,
                              int32_t *percentage);

// Unpacks the enveloped probe record as the new reference. 0; -1007 null
// record; -1004 a reference is already held (nothing changes); -1000 when the
// copy cannot be made; the unpack's code. Detection is switched on whenever
// the first two tests pass.
int32_t g3api_set_fix_pattern_ref(const g3_fix_pattern_data *record);
// Hands the reference out as an enveloped probe record (record->data from
// KSAlloc, released by the caller with KSFree; record->size its length),
// drops it and switches detection off. 0; -1007 null record; -1019 no
// reference; -1010 the record cannot be written; -1008 its length is outside
// 1..40960; -1009 sealing failed. On failure nothing changes.
int32_t g3api_get_fix_pattern_ref(g3_fix_pattern_data *record);

// ---------------------------------------------------------------- per-pixel SPD

// Adds 2 x (border_code / 10) to the width and 2 x (border_code mod 10) to
// the height when border_code is above 0.
void calc_extend_width_height(int32_t *width, int32_t *height, const g3_option *opt);
// Scales both by resample_scale / 1024, rounded to nearest.
void calc_resample_width_height(int32_t *width, int32_t *height, const g3_option *opt);
// A cleared byte image of the extended, then resampled size; null when it
// cannot be allocated or the size is empty.
uint8_t **create_map_image(int32_t width, int32_t height, const g3_option *opt);

// A capture pasted centred into a zero border and resampled.
typedef struct g3_scaled_image {
    uint8_t **image; // width x height, owned
    int32_t width;
    int32_t height;
    int32_t border_x; // resampled border columns on each side
    int32_t border_y; // resampled border rows on each side
} g3_scaled_image;

// The width x height capture pasted centred into a cleared buffer extended by
// border_code and resampled by resample_scale, with the border offsets scaled
// the same way. With release set the capture is released in every case.
// Null when memory runs out or the sizes give no image.
g3_scaled_image *scaling_image(uint8_t **image, int32_t width, int32_t height, int32_t release,
                               const g3_option *opt);
void free_scaled_image(g3_scaled_image *scaled);

#define G3_SPD_MAX_COUNT 3   // captures averaged with full weight
#define G3_SPD_MAX_COUNTER 4 // highest map counter

typedef struct g3_spd_info {
    // Running average of the cropped captures, width x height, owned.
    uint8_t **average;
    // Before g3_spd_begin the raw capture the caller hands over (owned from
    // then on); after it the cropped capture, or null.
    uint8_t **current;
    int32_t width;  // of current: raw before g3_spd_begin, cropped after it
    int32_t height;
    uint8_t count;  // captures averaged, 1..3
    int32_t border_x; // resampled border columns on each side of the crop within the map
    int32_t border_y;
    uint8_t **map; // counters 0..4, map_width x map_height, owned
    int32_t enabled;
    int32_t revoked_percent; // of the last g3_spd_revoke
    int32_t map_width;
    int32_t map_height;
} g3_spd_info;

// (Re)creates the counter map for raw captures of width x height; an average
// of another geometry is dropped with it. Returns the map; null when it
// cannot be made (the record is then released and not enabled).
uint8_t **g3_spd_info_init(g3_spd_info *info, int32_t width, int32_t height, const g3_option *opt);
// Releases current, average and map; enabled and revoked_percent 0. 0 when
// it released anything, else the old enabled value.
int32_t g3_spd_info_uninit(g3_spd_info *info);
// Resamples and crops the raw capture in current (released in every case);
// the first crop becomes the average, later ones the current capture.
// 0; -1 when memory runs out; -2 not enabled, no capture, or a capture that
// does not give this record's map. On failure current is null and nothing
// else has changed.
int32_t g3_spd_begin(g3_spd_info *info, int32_t unused, const g3_option *opt);
// Counter update from the binary width x height image: up by 1 (to at most
// 4) where it is nonzero, down by 1 (to at least 0) elsewhere.
void add_to_spd_map(uint8_t **binary, int32_t width, int32_t height, g3_spd_info *info);
// 1 when the map was updated, 0 when there is no average or no begun
// current capture, -1 when a work image cannot be made.
int32_t g3_spd_finder(g3_spd_info *info, const g3_option *opt);
// Folds a begun current capture into average and releases it; a raw
// capture still waiting for g3_spd_begin is left alone.
void g3_spd_end(g3_spd_info *info);
// Revokes every feature on a counter at least fixed_pattern_tolerance;
// revoked_percent = revoked x 100 / count (0 for an empty set). Returns it.
int32_t g3_spd_revoke(g3_spd_info *info, g3_features *set, const g3_option *opt);

#ifdef __cplusplus
}
#endif

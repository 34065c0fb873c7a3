// Wet-finger entropy test of the detection library and the log table it
// shares with the image utility library. This header names no image record,
// so both libraries' units can include it.
#pragma once
#include <stdint.h>

// round(65536 log10 k) for k = 1..128, entry 0 = 0: the image utility
// library's LOG_2e16 under this library's name (one table).
extern const int32_t (&IDLOG_2e16)[129];

// Wet percentage 0..100 of a byte image from the entropy of its per-row and
// per-column dark (<= 39) counts. The counts index IDLOG_2e16, so w and h
// must be 3..130; other sizes, a null pointer or a lost work buffer give
// ID_ERR_ARGUMENT (-1001). *pct is 0 from the first step on.
int32_t IDget_wet_percentage(const uint8_t *img, int32_t w, int32_t h, int32_t *pct);

// Sensor-pattern (SPD) block mask: state, per-capture update, empty-capture
// test, feature revocation and the packed state.
#include "spd_mask.h"

#include "KernelSysLib.h"
#include "img_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// The steps' constants in one place.
constexpr int32_t kBlobMinSize = 64;      // edge components smaller than this are noise
constexpr int32_t kDilateThreshold = 128; // binary maps hold 0 / 255
// spd_mask_end counts the nonzero counters. At 64 or fewer it restarts the average from the
// current capture with frames 1; above 64 it folds the capture into the average.
constexpr int32_t kRestartCounters = 64;  // at or below: the average restarts
// Each block covers 121 pixels. calc_block_data_range fits (side - 5) / 11 blocks per side and
// centres them.
constexpr int32_t kBlockSide = 11;        // empty test: 11 x 11 blocks
constexpr int32_t kBlockArea = kBlockSide * kBlockSide;
constexpr int32_t kBrightMean = 238;     // a bright block's mean is above this
// A sum of 605 over 121 pixels is a mean absolute deviation of 5 grey levels, so a flat block
// deviates on average by less than 5.
constexpr int32_t kFlatDeviation = 605;  // and its absolute deviation sum below this
// process_empty treats a capture as empty when calc_block_data_range returns at least this
// percentage.
constexpr int32_t kEmptyPercent = 96;    // share of such blocks that makes a capture empty
// geometry_of uses this one bound for both the raw sides and the resampled mask sides.
constexpr int32_t kMaxSide = 8192;       // largest mask side the state accepts
// The header holds the format byte 1, frames, and the average length L as four little-endian
// bytes.
constexpr size_t kPackedHeader = 6;

// v x scale / 1024 rounded to nearest, halves away from zero.
int64_t scaled(int64_t v, int64_t scale)
{
    const int64_t p = v * scale;
    // Example: v = 7, scale = 1536 gives p = 10752, which is 10.5 x 1024, and (10752 + 512) >> 10
    // = 11. For p = -512 (-0.5) the sum is -1, and the arithmetic shift floors it to -1, so halves
    // move away from zero on both sides.
    return (p + 511 + (p > 0 ? 1 : 0)) >> 10;
}

// The sizes every capture of one raw size goes through.
struct Geometry {
    int32_t e = 0, f = 0;         // raw border columns / rows per side
    int32_t ext_w = 0, ext_h = 0; // raw size with the border
    int32_t mask_w = 0, mask_h = 0;
    int32_t border_x = 0, border_y = 0;
    int32_t prep_w = 0, prep_h = 0; // the prepared (cropped) capture
};

// Derives the whole chain from the raw size: raw plus border, resampled by resample_scale / 1024,
// the resampled border, and the prepared crop between the borders. Example: raw 100 x 80,
// border_code 23 and scale 512 give ext 104 x 86, mask 52 x 43, border 1 x 2 and prepared 50 x 39.
// Returns false when a side or the scale is out of range, or when the crop leaves nothing.
bool geometry_of(int32_t raw_w, int32_t raw_h, const g3_option *opt, Geometry *g)
{
    if (raw_w < 1 || raw_h < 1 || raw_w > kMaxSide || raw_h > kMaxSide || opt->resample_scale <= 0 ||
        opt->resample_scale > 8 * 1024) {
        return false;
    }
    const int32_t b = opt->border_code;
    // The border code packs both sides in decimal: tens give columns per side, units give rows, so
    // 23 gives e = 2 and f = 3. A code of zero or below gives no border.
    g->e = b > 0 ? b / 10 : 0;
    g->f = b > 0 ? b % 10 : 0;
    g->ext_w = raw_w + 2 * g->e;
    g->ext_h = raw_h + 2 * g->f;
    const int64_t mw = scaled(g->ext_w, opt->resample_scale);
    const int64_t mh = scaled(g->ext_h, opt->resample_scale);
    const int64_t bx = scaled(g->e, opt->resample_scale);
    const int64_t by = scaled(g->f, opt->resample_scale);
    // The checks run in 64 bits before narrowing, so a resampled side above 8192 is rejected
    // rather than wrapped.
    if (mw < 1 || mh < 1 || mw > kMaxSide || mh > kMaxSide || mw - 2 * bx < 1 || mh - 2 * by < 1) {
        return false;
    }
    g->mask_w = static_cast<int32_t>(mw);
    g->mask_h = static_cast<int32_t>(mh);
    g->border_x = static_cast<int32_t>(bx);
    g->border_y = static_cast<int32_t>(by);
    g->prep_w = g->mask_w - 2 * g->border_x;
    g->prep_h = g->mask_h - 2 * g->border_y;
    return true;
}

inline size_t area(int32_t w, int32_t h)
{
    // Both factors widen to size_t before the product, so image offsets are formed at pointer
    // width.
    return static_cast<size_t>(w) * static_cast<size_t>(h);
}

// Prepared capture size of a ready info (the average's size).
inline int32_t prepared_w(const spd_mask_info *info)
{
    // This is meaningful only after a successful init has set mask_width and border_x. It equals
    // Geometry::prep_w for the info's raw size.
    return info->mask_width - 2 * info->border_x;
}
inline int32_t prepared_h(const spd_mask_info *info)
{
    return info->mask_height - 2 * info->border_y;
}

// A capture that goes no further: `current` holds none, and width / height
// describe the average again. The caller's raw capture is never freed here.
void drop_raw(spd_mask_info *info)
{
    // Only the pointer is forgotten, because before preparation `current` still points to the
    // caller's raw capture.
    info->current = nullptr;
    // A not-ready info has no prepared size, so its width and height stay as the caller set them.
    if (info->ready) {
        info->width = prepared_w(info);
        info->height = prepared_h(info);
    }
}

// Drops an owned prepared capture.
void drop_prepared(spd_mask_info *info)
{
    // Use this only for a capture that spd_mask_begin allocated; the caller's raw capture must go
    // through drop_raw instead.
    KSFree(info->current);
    info->current = nullptr;
}

void refresh_mask(spd_mask_info *info)
{
    // Every mask pixel is rebuilt, border included. mask[0] is addressed as one mask_width x
    // mask_height block.
    const size_t n = area(info->mask_width, info->mask_height);
    uint8_t *m = info->mask[0];
    for (size_t i = 0; i < n; ++i) {
        m[i] = info->counters[i] > 0 ? 255 : 0;
    }
}

// Edge map of a w x h image block stretched to bytes in dst, then binarised
// at the percentile of its interior histogram (columns and rows from 1).
void binary_edges(int16_t **edges, int32_t w, int32_t h, uint8_t **dst, int32_t percent)
{
    // normalize stretches the signed edge responses into bytes in dst before the histogram is
    // taken.
    normalize(edges, w, h, dst);
    int32_t hist[256] = {};
    const img_roi roi = {1, w - 1, 1, h - 1};
    get_image_histo_roi(dst[0], w, 0, hist, &roi);
    int32_t th = get_threshold_value_histo(w - 1, h - 1, hist, 256, percent);
    // A pixel without any gradient is never an edge: when most of the map is
    // flat the percentile lands on 0, which would mark every pixel.
    th = std::max(th, 1);
    binarize_image_th(dst[0], w, h, th, 0, 255);
}

} // namespace

extern "C" {

// Returns 3 for a null info before touching anything. A ready info is torn down first, so
// re-initialising for another raw size frees the old buffers. The pointers of a not-ready info are
// overwritten without being freed.
int32_t spd_mask_info_init(spd_mask_info *info, int32_t raw_w, int32_t raw_h, const g3_option *opt)
{
    if (info == nullptr) {
        return 3;
    }
    if (info->ready) {
        spd_mask_info_uninit(info);
    }
    info->average = nullptr;
    info->current = nullptr;
    info->counters = nullptr;
    info->mask = nullptr;
    info->frames = 0;
    info->ready = 0;
    Geometry g;
    // A bad option or size after the reset leaves the info not ready with every pointer null.
    if (opt == nullptr || !geometry_of(raw_w, raw_h, opt, &g)) {
        return 3;
    }
    // KSCAlloc(count, 1) clears the counters, so every pixel starts unmasked.
    uint8_t *counters = static_cast<uint8_t *>(KSCAlloc(area(g.mask_w, g.mask_h), 1));
    uint8_t **mask = G3CAllocByteImage(g.mask_w, g.mask_h);
    if (counters == nullptr || mask == nullptr) {
        KSFree(counters);
        G3FreeImage(mask);
        return 2;
    }
    info->counters = counters;
    info->mask = mask;
    info->mask_width = g.mask_w;
    info->mask_height = g.mask_h;
    info->border_x = g.border_x;
    info->border_y = g.border_y;
    // width and height start as the prepared size, which is the same state drop_raw restores after
    // a dropped capture.
    info->width = g.prep_w;
    info->height = g.prep_h;
    info->ready = 1;
    return 0;
}

void spd_mask_info_uninit(spd_mask_info *info)
{
    if (info == nullptr || !info->ready) {
        return;
    }
    // `current` is freed here as well. Uninit must therefore not run while `current` still holds
    // the caller's raw capture, that is, after the caller sets it and before spd_mask_begin.
    KSFree(info->current);
    KSFree(info->average);
    KSFree(info->counters);
    G3FreeImage(info->mask);
    info->current = nullptr;
    info->average = nullptr;
    info->counters = nullptr;
    info->mask = nullptr;
    info->frames = 0;
    info->ready = 0;
}

// The caller must have set `current`, `width` and `height` to its raw capture. Each failure path
// ends in drop_raw, which forgets the raw pointer and restores the prepared size.
int32_t spd_mask_begin(spd_mask_info *info, const g3_option *opt)
{
    if (info == nullptr) {
        return 1;
    }
    if (!info->ready) {
        info->current = nullptr;
        return 1;
    }
    const uint8_t *raw = info->current;
    Geometry g;
    // The capture must give exactly this info's mask, or the counter update
    // would leave the mask.
    if (raw == nullptr || opt == nullptr || !geometry_of(info->width, info->height, opt, &g) ||
        g.mask_w != info->mask_width || g.mask_h != info->mask_height || g.border_x != info->border_x ||
        g.border_y != info->border_y) {
        drop_raw(info);
        return 3;
    }
    // The raw size is read here, before width and height are overwritten with the prepared size.
    const int32_t raw_w = info->width;
    const int32_t raw_h = info->height;

    // 1. The raw capture centred in a zeroed bordered image.
    uint8_t *bordered = nullptr;
    const uint8_t *src = raw;
    // With no border the raw capture goes straight to the resampler. Otherwise it is copied,
    // centred, into a zero frame that KSCAlloc clears.
    if (g.e > 0 || g.f > 0) {
        bordered = static_cast<uint8_t *>(KSCAlloc(area(g.ext_w, g.ext_h), 1));
        if (bordered == nullptr) {
            drop_raw(info);
            return 2;
        }
        for (int32_t y = 0; y < raw_h; ++y) {
            // Raw row y lands in bordered row y + f at column e. For example, e = 2 and f = 3 put
            // raw (0, 0) at bordered (2, 3).
            memcpy(bordered + area(g.ext_w, y + g.f) + g.e, raw + area(raw_w, y), static_cast<size_t>(raw_w));
        }
        src = bordered;
    }
    // 2. Resampled to the mask size.
    uint8_t **resampled = resample_image(src, g.ext_w, g.ext_h, g.mask_w, g.mask_h);
    // The bordered copy is freed before the resample result is checked, so it is freed exactly
    // once on every later path.
    KSFree(bordered);
    if (resampled == nullptr) {
        drop_raw(info);
        return 2;
    }
    // 3. The border cropped off.
    uint8_t *prep = static_cast<uint8_t *>(KSAlloc(area(g.prep_w, g.prep_h)));
    if (prep == nullptr) {
        G3FreeImage(resampled);
        drop_raw(info);
        return 2;
    }
    for (int32_t y = 0; y < g.prep_h; ++y) {
        // Prepared row y is resampled row y + border_y, starting at column border_x. With a 1 x 2
        // border the crop starts at resampled row 2, column 1.
        memcpy(prep + area(g.prep_w, y), resampled[y + g.border_y] + g.border_x, static_cast<size_t>(g.prep_w));
    }
    G3FreeImage(resampled);
    // 4. The first and last rows and columns mix in the zero border: repeat
    // their inner neighbours.
    if (opt->border_code != 0) {
        const size_t pw = static_cast<size_t>(g.prep_w);
        // A side is repaired only when its resampled border is nonzero and an inner neighbour row
        // or column exists.
        if (g.border_y > 0 && g.prep_h >= 2) {
            memcpy(prep, prep + pw, pw);
            memcpy(prep + area(g.prep_w, g.prep_h - 1), prep + area(g.prep_w, g.prep_h - 2), pw);
        }
        if (g.border_x > 0 && g.prep_w >= 2) {
            for (int32_t y = 0; y < g.prep_h; ++y) {
                uint8_t *row = prep + area(g.prep_w, y);
                row[0] = row[1];
                row[pw - 1] = row[pw - 2];
            }
        }
    }
    // 5, 6.
    info->frames = std::min(info->frames + 1, SPD_MAX_FRAMES);
    info->width = g.prep_w;
    info->height = g.prep_h;
    // The first capture has nothing to compare with. It becomes the average and `current` stays
    // null, so the finder and end do nothing for it.
    if (info->average == nullptr) {
        info->average = prep;
        info->current = nullptr;
    } else {
        info->current = prep;
    }
    return 0;
}

int32_t spd_mask_finder(spd_mask_info *info, const g3_option *opt)
{
    return spd_mask_finder_v1(info, opt, nullptr);
}

int32_t spd_mask_finder_v1(spd_mask_info *info, const g3_option *opt, uint8_t *out)
{
    // The finder compares the prepared capture in `current` with the stored average. a, b and
    // edges are scratch images of the prepared size.
    if (info == nullptr || !info->ready || info->average == nullptr) {
        return 1;
    }
    // No current capture counts as success with nothing to do. This covers the first capture and a
    // capture already dropped.
    if (info->current == nullptr) {
        return 0;
    }
    if (opt == nullptr) {
        drop_prepared(info);
        return 3;
    }
    const int32_t w = info->width;
    const int32_t h = info->height;
    const size_t n = area(w, h);
    G3ByteImagePtr a(G3AllocByteImage(w, h));
    G3ByteImagePtr b(G3AllocByteImage(w, h));
    int16_t **edges = reinterpret_cast<int16_t **>(G3CAllocTypeImage(w, h, 2));
    if (!a || !b || edges == nullptr) {
        G3FreeImage(edges);
        drop_prepared(info);
        return 2;
    }
    const uint8_t *cur = info->current;
    const uint8_t *avg = info->average;

    // 1. The prospective average.
    const int32_t t = std::max(info->frames, 1);
    uint8_t *pa = a.get()[0];
    if (t <= 2) {
        for (size_t i = 0; i < n; ++i) {
            pa[i] = static_cast<uint8_t>(((t - 1) * cur[i] + avg[i]) / t);
        }
    } else {
        const int32_t wc = t / 2 + 1;
        const int32_t wa = t - wc;
        for (size_t i = 0; i < n; ++i) {
            pa[i] = static_cast<uint8_t>((wa * avg[i] + wc * cur[i]) / t);
        }
    }
    // out receives the prospective average here, before a is overwritten by its edge map.
    if (out != nullptr) {
        memcpy(out, pa, n);
    }
    // 2. An empty capture only lowers the counters.
    memcpy(b.get()[0], cur, n);
    if (process_empty(b.get(), w, h, info) == 0) {
        G3FreeImage(edges);
        return 0;
    }
    // 3, 4. Strong edges of the prospective and of the stored average.
    scharr_edge_detection(a.get(), w, h, edges);
    binary_edges(edges, w, h, a.get(), opt->spd_threshold);
    memset(edges[0], 0, n * sizeof(int16_t));
    scharr_edge_detection_1d(avg, w, h, edges);
    binary_edges(edges, w, h, b.get(), opt->spd_threshold);
    G3FreeImage(edges);
    // 5. Edges in both, without small blobs, widened twice.
    uint8_t *pb = b.get()[0];
    // Only edges present in both the prospective and the stored average survive.
    for (size_t i = 0; i < n; ++i) {
        pa[i] &= pb[i];
    }
    // Components under 64 pixels are removed. A nonzero result is reported as memory failure, with
    // the capture dropped.
    if (blob_img_filter(pa, w, h, kBlobMinSize, 0) != 0) {
        drop_prepared(info);
        return 2;
    }
    // The two passes ping-pong between pa and pb, so the twice-widened map ends up in pa.
    dilated_3x3(pa, pb, w, h, kDilateThreshold);
    dilated_3x3(pb, pa, w, h, kDilateThreshold);
    // 6. Counters of the prepared area (the border lies around it).
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t *edge = pa + area(w, y);
        uint8_t *c = info->counters + area(info->mask_width, y + info->border_y) + info->border_x;
        for (int32_t x = 0; x < w; ++x) {
            if (edge[x] != 0) {
                if (c[x] < SPD_MAX_COUNTER) {
                    ++c[x];
                }
            } else if (c[x] > 0) {
                --c[x];
            }
        }
    }
    // 7.
    refresh_mask(info);
    return 0;
}

void spd_mask_end(spd_mask_info *info)
{
    if (info == nullptr || !info->ready || info->current == nullptr) {
        return;
    }
    const size_t masked = area(info->mask_width, info->mask_height);
    int32_t nonzero = 0;
    for (size_t i = 0; i < masked; ++i) {
        nonzero += info->counters[i] != 0 ? 1 : 0;
    }
    // With more than 64 nonzero counters the average absorbs the capture using the finder's
    // weights, so it equals the prospective average. For example, frames 3 gives f = 2 and (avg +
    // 2 cur) / 3.
    if (nonzero > kRestartCounters && info->average != nullptr) {
        const size_t n = area(info->width, info->height);
        const int32_t e = std::max(info->frames, 1);
        uint8_t *avg = info->average;
        const uint8_t *cur = info->current;
        if (e <= 2) {
            for (size_t i = 0; i < n; ++i) {
                avg[i] = static_cast<uint8_t>(((e - 1) * cur[i] + avg[i]) / e);
            }
        } else {
            const int32_t f = e / 2 + 1;
            for (size_t i = 0; i < n; ++i) {
                avg[i] = static_cast<uint8_t>(((e - f) * avg[i] + f * cur[i]) / e);
            }
        }
        drop_prepared(info);
        return;
    }
    // Otherwise the old average is discarded and the already-owned capture becomes the average.
    // frames restarts at 1, and the next begin raises it to 2.
    KSFree(info->average);
    info->average = info->current;
    info->current = nullptr;
    info->frames = 1;
}

int32_t process_empty(uint8_t **rows, int32_t w, int32_t h, spd_mask_info *info)
{
    // Unusable arguments and a bright-flat share under 96 percent both count as not empty.
    if (rows == nullptr || w <= 0 || h <= 0 || calc_block_data_range(rows[0], w, h) < kEmptyPercent) {
        return 1;
    }
    // Emptiness is reported even for a null or not-ready info; only the counter update needs a
    // ready one. Every counter, border included, falls by one and never goes below 0.
    if (info != nullptr && info->ready && info->counters != nullptr) {
        const size_t n = area(info->mask_width, info->mask_height);
        for (size_t i = 0; i < n; ++i) {
            if (info->counters[i] > 0) {
                --info->counters[i];
            }
        }
    }
    return 0;
}

int32_t calc_block_data_range(const uint8_t *bytes, int32_t w, int32_t h)
{
    if (bytes == nullptr || w < 16 || h < 16) {
        return 0; // no whole block: nothing counts as empty
    }
    // Blocks per side leave at least 5 pixels spare and are centred. w = 100 gives 95 / 11 = 8
    // blocks spanning 88 pixels, starting at column (100 - 88) / 2 = 6. w = 16 gives one block, so
    // bx * by is never zero below.
    const int32_t bx = (w - 5) / kBlockSide;
    const int32_t by = (h - 5) / kBlockSide;
    const int32_t left = (w - kBlockSide * bx) / 2;
    const int32_t top = (h - kBlockSide * by) / 2;
    int32_t counted = 0;
    for (int32_t j = 0; j < by; ++j) {
        for (int32_t i = 0; i < bx; ++i) {
            const uint8_t *origin = bytes + area(w, top + j * kBlockSide) + left + i * kBlockSide;
            int32_t sum = 0;
            for (int32_t y = 0; y < kBlockSide; ++y) {
                for (int32_t x = 0; x < kBlockSide; ++x) {
                    sum += origin[area(w, y) + static_cast<size_t>(x)];
                }
            }
            // The mean is an integer. A block at 238 or below is not bright and skips the
            // deviation pass.
            const int32_t mean = sum / kBlockArea;
            if (mean <= kBrightMean) {
                continue;
            }
            int32_t dev = 0;
            for (int32_t y = 0; y < kBlockSide; ++y) {
                for (int32_t x = 0; x < kBlockSide; ++x) {
                    dev += std::abs(origin[area(w, y) + static_cast<size_t>(x)] - mean);
                }
            }
            counted += dev < kFlatDeviation ? 1 : 0;
        }
    }
    // The result is a floored percentage of all blocks; for example, 77 of 80 gives 96.
    return counted * 100 / (bx * by);
}

int32_t g3_revoke_features_by_spd_mask(uint8_t **mask, int32_t mask_w, int32_t mask_h, g3_features *set)
{
    if (mask == nullptr || set == nullptr || set->count <= 0) {
        return 0;
    }
    // Coordinates of another geometry mean nothing on this mask.
    if (set->width != mask_w || set->height != mask_h) {
        return 0;
    }
    // Only the first min(count, capacity) entries are read.
    const int32_t count = std::min(set->count, set->capacity);
    int32_t revoked = 0;
    for (int32_t i = 0; i < count; ++i) {
        g3_feature &ft = set->entries[i];
        // Coordinates index mask[y][x]. Entries outside the mask are skipped and stay as they are.
        if (ft.x < 0 || ft.y < 0 || ft.x >= mask_w || ft.y >= mask_h) {
            continue;
        }
        if (mask[ft.y][ft.x] != 0) {
            // A revoked feature stays in the set and is marked only by angle -1.
            ft.angle = -1;
            ++revoked;
        }
    }
    // Example: 3 revoked with a count of 8 gives 300 / 8 = 37.
    return revoked * 100 / set->count;
}

int32_t pack_spd_mask_info(const spd_mask_info *info, uint8_t **out, int32_t *out_len)
{
    // With out null only the size is reported, so a caller can size its storage before packing.
    if (info == nullptr || out_len == nullptr || !info->ready) {
        return 3;
    }
    if (info->average == nullptr) {
        // Nothing gathered yet: the "no state" record.
        if (out != nullptr) {
            // The single cleared byte is the "no state" record, which unpack accepts and returns 0
            // for without changing anything.
            uint8_t *buf = static_cast<uint8_t *>(KSCAlloc(1, 1));
            if (buf == nullptr) {
                return 2;
            }
            *out = buf;
        }
        *out_len = 1;
        return 0;
    }
    const size_t l = area(prepared_w(info), prepared_h(info));
    const size_t n = area(info->mask_width, info->mask_height);
    // Example: prepared 50 x 39 and mask 52 x 43 give 6 + 1950 + 1118 = 3074 bytes. An odd counter
    // count pads the last low nibble with 0.
    const size_t total = kPackedHeader + l + (n + 1) / 2;
    if (out != nullptr) {
        uint8_t *buf = static_cast<uint8_t *>(KSAlloc(total));
        if (buf == nullptr) {
            return 2;
        }
        buf[0] = 1;
        // frames never exceeds 5, so one byte holds it.
        buf[1] = static_cast<uint8_t>(info->frames);
        const uint32_t ll = static_cast<uint32_t>(l);
        for (int k = 0; k < 4; ++k) {
            buf[2 + k] = static_cast<uint8_t>(ll >> (8 * k));
        }
        memcpy(buf + kPackedHeader, info->average, l);
        uint8_t *packed = buf + kPackedHeader + l;
        for (size_t i = 0; i < n; i += 2) {
            const uint8_t lo = i + 1 < n ? info->counters[i + 1] : 0;
            // Counter i goes to the high nibble and counter i + 1 to the low nibble. Counters stay
            // within 0..5, so nothing is lost.
            packed[i / 2] = static_cast<uint8_t>((info->counters[i] << 4) | (lo & 0x0F));
        }
        *out = buf;
    }
    *out_len = static_cast<int32_t>(total);
    return 0;
}

int32_t unpack_spd_mask_info(const uint8_t *bytes, int32_t length, spd_mask_info *info)
{
    if (info == nullptr || !info->ready || bytes == nullptr || length < 1) {
        return 3;
    }
    if (bytes[0] == 0) {
        return 0; // no state stored
    }
    if (bytes[0] != 1 || static_cast<size_t>(length) < kPackedHeader) {
        return 3;
    }
    const int32_t frames = bytes[1];
    const uint32_t stored_l = static_cast<uint32_t>(bytes[2]) | (static_cast<uint32_t>(bytes[3]) << 8) |
                              (static_cast<uint32_t>(bytes[4]) << 16) | (static_cast<uint32_t>(bytes[5]) << 24);
    const size_t l = area(prepared_w(info), prepared_h(info));
    const size_t n = area(info->mask_width, info->mask_height);
    // L must equal this info's prepared area, which ties the state to one geometry. Input longer
    // than needed is accepted and the extra bytes are ignored.
    if (frames < 1 || frames > SPD_MAX_FRAMES || stored_l != l ||
        static_cast<size_t>(length) < kPackedHeader + l + (n + 1) / 2) {
        return 3;
    }
    const uint8_t *stored_avg = bytes + kPackedHeader;
    const uint8_t *packed = stored_avg + l;
    // Every counter is checked before any field is written, so a rejected state changes nothing.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = (i % 2 == 0) ? packed[i / 2] >> 4 : packed[i / 2] & 0x0F;
        if (c > SPD_MAX_COUNTER) {
            return 3;
        }
    }
    // An existing average already has L bytes and is reused. A new one is allocated, and if that
    // fails nothing has been written yet.
    if (info->average == nullptr) {
        info->average = static_cast<uint8_t *>(KSAlloc(l));
        if (info->average == nullptr) {
            return 2;
        }
    }
    memcpy(info->average, stored_avg, l);
    for (size_t i = 0; i < n; ++i) {
        info->counters[i] = (i % 2 == 0) ? packed[i / 2] >> 4 : packed[i / 2] & 0x0F;
    }
    info->frames = frames;
    // width and height become the prepared size, the same state a finished capture leaves.
    info->width = prepared_w(info);
    info->height = prepared_h(info);
    refresh_mask(info);
    return 0;
}

} // extern "C"

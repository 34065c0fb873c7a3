// Sensor-pattern and fixed-pattern detection: the session's block-mask SPD,
// the fixed-pattern reference and finder, and the per-pixel SPD variant.
#include "g3_spd.h"

#include "KernelSysLib.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_lib_record.h"
#include "g3_match.h"
#include "img_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#define G3_LOG_FILE "g3_spd.cpp"

namespace
{

// Upper bound on the compressed reference length in g3api_get_fix_pattern_ref, checked before the
// envelope is added.
constexpr int32_t kMaxProbeRecord = 40960; // the host's probe buffer
// spd_geometry rejects any raw or resampled side above this.
constexpr int32_t kMaxSide = 8192;         // largest side of any image made here
constexpr int32_t kBlobMinSize = 64;       // persistent-edge components below this are noise
constexpr int32_t kDilateThreshold = 128;  // binary images hold 0 / 255
constexpr int32_t kHistogramLevels = 256;

// Both sides are widened to size_t before multiplying, so large sizes cannot overflow int32
// arithmetic.
inline size_t area(int32_t w, int32_t h)
{
    return static_cast<size_t>(w) * static_cast<size_t>(h);
}

// Scales v by scale / 1024 and rounds: a positive product gets 512 added before the shift, so
// halves round up. For example v = 301 and scale = 512 give p = 154112, then (154112 + 512) >> 10
// = 151. A zero product stays 0.
int64_t resampled(int64_t v, int64_t scale)
{
    const int64_t p = v * scale;
    return (p + 511 + (p > 0 ? 1 : 0)) >> 10;
}

// Every size a raw capture of one size goes through.
struct SpdGeometry {
    // All fields are filled only by spd_geometry; crop is the map less one resampled border on
    // each side.
    int32_t ext_w = 0, ext_h = 0;     // with the border_code border
    int32_t off_x = 0, off_y = 0;     // where the capture sits in it
    int32_t map_w = 0, map_h = 0;     // resampled
    int32_t border_x = 0, border_y = 0; // resampled offsets
    int32_t crop_w = 0, crop_h = 0;   // the map without its border
};

// Fills g for a w x h capture, or returns false and leaves g partly written. For example, 100 x 80
// with border_code 23 and resample_scale 512 gives ext 104 x 86 and off 2, 3. The map is 52 x 43
// and the borders 1, 2, so the crop is 50 x 39. The borders are resampled on their own, so the
// crop is not always the resampled capture size.
bool spd_geometry(int32_t w, int32_t h, const g3_option *opt, SpdGeometry *g)
{
    // A null option, an empty or oversized side, a scale outside 1..8192 and a border_code above
    // 9999 are rejected before any arithmetic.
    if (opt == nullptr || w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || opt->resample_scale <= 0 ||
        opt->resample_scale > 8 * 1024 || opt->border_code > 9999) {
        return false;
    }
    g->ext_w = w;
    g->ext_h = h;
    // With border_code 0 or below, ext stays w x h and both offsets come out 0.
    calc_extend_width_height(&g->ext_w, &g->ext_h, opt);
    g->off_x = (g->ext_w - w) >> 1;
    g->off_y = (g->ext_h - h) >> 1;
    const int64_t mw = resampled(g->ext_w, opt->resample_scale);
    const int64_t mh = resampled(g->ext_h, opt->resample_scale);
    const int64_t bx = resampled(g->off_x, opt->resample_scale);
    const int64_t by = resampled(g->off_y, opt->resample_scale);
    // The map must fit kMaxSide and still leave at least one column and one row after both borders
    // are removed.
    if (mw < 1 || mh < 1 || mw > kMaxSide || mh > kMaxSide || mw - 2 * bx < 1 || mh - 2 * by < 1) {
        return false;
    }
    g->map_w = static_cast<int32_t>(mw);
    g->map_h = static_cast<int32_t>(mh);
    g->border_x = static_cast<int32_t>(bx);
    g->border_y = static_cast<int32_t>(by);
    g->crop_w = g->map_w - 2 * g->border_x;
    g->crop_h = g->map_h - 2 * g->border_y;
    return true;
}

// The strong edges of a w x h byte image as 0 / 255 in dst: edge magnitude
// stretched to bytes, then binarised at the spd_threshold percentile of the
// interior (columns and rows from 1).
void binary_edges(uint8_t **src, int32_t w, int32_t h, int16_t **edges, uint8_t **dst, int32_t percent)
{
    // g3_spd_finder passes the same edges buffer to both of its calls, so it is cleared here each
    // time.
    memset(edges[0], 0, area(w, h) * sizeof(int16_t));
    scharr_edge_detection(src, w, h, edges);
    // dst may be the same image as src, as in the finder's first call. Scharr has already read src
    // into edges by this point, so overwriting it here is harmless.
    normalize(edges, w, h, dst);
    int32_t hist[kHistogramLevels] = {};
    // The outermost row and column on each side are left out of the histogram. The percentile is
    // therefore taken over (w - 1) x (h - 1) as passed below.
    const img_roi roi = {1, w - 1, 1, h - 1};
    get_image_histo_roi(dst[0], w, 0, hist, &roi);
    int32_t th = get_threshold_value_histo(w - 1, h - 1, hist, kHistogramLevels, percent);
    // A pixel without any gradient is never an edge: when most of the capture
    // is flat the percentile lands on 0, which would mark every pixel.
    th = std::max(th, 1);
    // The 0 / 255 output matches kDilateThreshold, which the dilation after it uses.
    binarize_image_th(dst[0], w, h, th, 0, 255);
}

// Drops everything the per-pixel record owns.
void spd_release(g3_spd_info *info)
{
    G3FreeImage(info->current);
    G3FreeImage(info->average);
    G3FreeImage(info->map);
    // The pointers are nulled so a later init, uninit or begin does not release the same images
    // again.
    info->current = nullptr;
    info->average = nullptr;
    info->map = nullptr;
    info->count = 0;
}

// The record's current capture is a crop of its map (begun), not a raw
// capture still waiting for g3_spd_begin: only then does it meet the average.
bool holds_crop(const g3_spd_info *info)
{
    // A begun crop has exactly the map size less both borders; g3_spd_finder and g3_spd_end act
    // only when this holds.
    return info->current != nullptr && info->width == info->map_width - 2 * info->border_x &&
           info->height == info->map_height - 2 * info->border_y;
}

// average = ((count - 1) x average + current) / count per pixel, into dst.
void blend(uint8_t *dst, const uint8_t *average, const uint8_t *current, size_t n, int32_t count)
{
    // A count of 0 is treated as 1, so the result is simply current and there is no division by
    // zero. For example, count 3 with average 90 and current 120 gives (2 x 90 + 120) / 3 = 100.
    // Because count saturates at 3, each later capture weighs one third.
    const int32_t c = std::max(count, 1);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(((c - 1) * average[i] + current[i]) / c);
    }
}

} // namespace

extern "C" {

spd_mask_info *g_spd_info = nullptr;
g3_features *g_fixed_pattern_ref = nullptr;
uint8_t g_fixed_pattern_enable = 0;

// ---------------------------------------------------------------- block-mask SPD

int32_t g3api_init_spd(int32_t width, int32_t height)
{
    // A second call returns 0 without touching the existing state, even for other dimensions.
    if (g_spd_info != nullptr) {
        return 0;
    }
    spd_mask_info *info = static_cast<spd_mask_info *>(KSCAlloc(1, sizeof(spd_mask_info)));
    if (info == nullptr) {
        G3_LOG(6, "998003==>Fail");
        return -1009;
    }
    const int32_t rc = spd_mask_info_init(info, width, height, g_opt);
    if (rc != 0) {
        // The state is uninitialised before the free, so whatever a partly successful init
        // allocated is released too.
        spd_mask_info_uninit(info);
        KSFree(info);
        G3_LOG(6, "998004==>%d", rc);
        return rc;
    }
    g_spd_info = info;
    return 0;
}

int32_t g3api_uninit_spd(void)
{
    // Called with g_spd_info null, this hands null to both the uninit and KSFree.
    spd_mask_info_uninit(g_spd_info);
    KSFree(g_spd_info);
    g_spd_info = nullptr;
    return 0;
}

uint8_t *g3api_get_spd_mask(const uint8_t *image, int32_t width, int32_t height, uint32_t *mask_width,
                            uint32_t *mask_height)
{
    if (image == nullptr || mask_width == nullptr || mask_height == nullptr || g_spd_info == nullptr) {
        return nullptr;
    }
    spd_mask_info *info = g_spd_info;
    // The state reads the capture only; it never takes it over.
    info->current = const_cast<uint8_t *>(image);
    info->width = width;
    info->height = height;
    // Begin, finder and end must run in this order on the same capture. When either of the first
    // two fails, end is skipped and null is returned.
    int32_t rc = spd_mask_begin(info, g_opt);
    if (rc != 0) {
        G3_LOG(6, "998202==>%d", rc);
        return nullptr;
    }
    rc = spd_mask_finder(info, g_opt);
    if (rc != 0) {
        G3_LOG(6, "998203==>%d", rc);
        return nullptr;
    }
    spd_mask_end(info);
    *mask_width = static_cast<uint32_t>(info->mask_width);
    *mask_height = static_cast<uint32_t>(info->mask_height);
    // The returned mask belongs to the record and is overwritten by the next call.
    return info->mask[0];
}

int32_t g3api_set_spd_mask(const uint8_t *mask, int32_t width, int32_t height)
{
    if (mask == nullptr) {
        return -1007;
    }
    // Only a mask of this record's own size fits its pixel block.
    if (g_spd_info == nullptr || !g_spd_info->ready || width != g_spd_info->mask_width ||
        height != g_spd_info->mask_height) {
        G3_LOG(6, "9983FE==>%d %d", width, height);
        return -1028;
    }
    // The byte count is width x height, which the check above has tied to the record's mask size.
    memcpy(g_spd_info->mask[0], mask, area(width, height));
    return 0;
}

// ---------------------------------------------------------------- fixed-pattern detection

int32_t g3_fix_pattern_finder(const g3_features *reference, g3_features *probe, const g3_option *opt,
                              int32_t *percentage)
{
    // Both feature sets are walked pairwise, reference against probe. Each probe feature is
    // revoked at most once: after revocation its angle is -1, and that is skipped for every later
    // reference feature.
    if (reference == nullptr || probe == nullptr || opt == nullptr) {
        return 0;
    }
    // Descriptor words compared, by the probe's descriptor type.
    const int32_t words = probe->desc_type > 2 ? 8 : probe->desc_type == 2 ? 6 : 3;
    const int64_t tolerance = opt->fixed_pattern_tolerance;
    // Counts are clamped to 0..capacity, so a count larger than the entry array is never walked
    // past.
    const int32_t ref_count = std::max(0, std::min(reference->count, reference->capacity));
    const int32_t probe_count = std::max(0, std::min(probe->count, probe->capacity));
    int32_t revoked = 0;
    for (int32_t r = 0; r < ref_count; ++r) {
        const g3_feature &ref = reference->entries[r];
        if (ref.angle < 0) {
            continue;
        }
        for (int32_t p = 0; p < probe_count; ++p) {
            g3_feature &pf = probe->entries[p];
            if (pf.angle < 0 || pf.flag != ref.flag) {
                continue;
            }
            // Position must be within the tolerance on both axes separately, a square window and
            // not a distance.
            if (std::llabs(static_cast<int64_t>(ref.x) - pf.x) > tolerance ||
                std::llabs(static_cast<int64_t>(ref.y) - pf.y) > tolerance) {
                continue;
            }
            if (count_hamming_distance(ref.descriptor, pf.descriptor, words, 0) <= opt->max_distance) {
                pf.angle = -1;
                ++revoked;
            }
        }
    }
    if (percentage != nullptr) {
        // A probe without features has nothing to revoke: 0 rather than a
        // division by zero.
        *percentage = probe->count > 0 ? static_cast<int32_t>(int64_t{revoked} * 128 / probe->count) : 0;
    }
    return revoked;
}

int32_t g3api_set_fix_pattern_ref(const g3_fix_pattern_data *record)
{
    if (record == nullptr) {
        return -1007;
    }
    if (g_fixed_pattern_ref != nullptr) {
        return -1004;
    }
    // Detection is switched on before unpacking, so it stays on even when the unpack or the copy
    // fails.
    g_fixed_pattern_enable = 1;
    g3_features *set = nullptr;
    const int32_t rc = g3_unpack_verify_template(&set, record->data, record->size);
    if (rc != 0) {
        G3_LOG(6, "993302==>Fail %d", rc);
        g3_free_features(set);
        return rc;
    }
    // The unpacked set is released after being cloned; only the clone is kept as the reference.
    g_fixed_pattern_ref = g3_clone_features(set);
    g3_free_features(set);
    return g_fixed_pattern_ref != nullptr ? 0 : -1000;
}

int32_t g3api_get_fix_pattern_ref(g3_fix_pattern_data *record)
{
    if (record == nullptr) {
        return -1007;
    }
    if (g_fixed_pattern_ref == nullptr) {
        return -1019;
    }
    uint8_t *buffer = nullptr;
    int32_t length = 0;
    // The buffer is released on every failure path below, and the reference and the enable flag
    // stay as they were.
    if (g3_compress_feature(g_fixed_pattern_ref, &buffer, &length, g_opt) != 0) {
        KSFree(buffer);
        G3_LOG(6, "994402==>Fail");
        return -1010;
    }
    if (length < 1 || length > kMaxProbeRecord) {
        KSFree(buffer);
        G3_LOG(6, "994403==>%d, Fail", length);
        return -1008;
    }
    // The writer's buffer has room for the envelope.
    if (g3api_encrypt_feature(buffer, &length, G3_PROBE_KEY_SELECTOR) != 0) {
        KSFree(buffer);
        G3_LOG(6, "994404==>Fail");
        return -1009;
    }
    // The reference is dropped and detection switched off only after the envelope succeeded.
    g3_free_features(g_fixed_pattern_ref);
    g_fixed_pattern_ref = nullptr;
    record->data = buffer;
    record->size = length;
    g_fixed_pattern_enable = 0;
    return 0;
}

// ---------------------------------------------------------------- per-pixel SPD

void calc_extend_width_height(int32_t *width, int32_t *height, const g3_option *opt)
{
    // For example, border_code 23 adds 4 columns and 6 rows; a value of 0 or below leaves both
    // sizes as they are.
    if (width == nullptr || height == nullptr || opt == nullptr || opt->border_code <= 0) {
        return;
    }
    *width += 2 * (opt->border_code / 10);
    *height += 2 * (opt->border_code % 10);
}

void calc_resample_width_height(int32_t *width, int32_t *height, const g3_option *opt)
{
    if (width == nullptr || height == nullptr || opt == nullptr) {
        return;
    }
    *width = static_cast<int32_t>(resampled(*width, opt->resample_scale));
    *height = static_cast<int32_t>(resampled(*height, opt->resample_scale));
}

uint8_t **create_map_image(int32_t width, int32_t height, const g3_option *opt)
{
    SpdGeometry g;
    // The map is sized as in spd_geometry, so it matches the map_width x map_height that
    // g3_spd_info_init records.
    if (!spd_geometry(width, height, opt, &g)) {
        return nullptr;
    }
    return G3CAllocByteImage(g.map_w, g.map_h);
}

g3_scaled_image *scaling_image(uint8_t **image, int32_t width, int32_t height, int32_t release,
                               const g3_option *opt)
{
    SpdGeometry g;
    uint8_t **extended = nullptr;
    g3_scaled_image *out = nullptr;
    // Both allocations happen only for a valid geometry; a failed check leaves extended and out
    // null, and the cleanup below handles that.
    if (image != nullptr && spd_geometry(width, height, opt, &g)) {
        extended = G3CAllocByteImage(g.ext_w, g.ext_h);
        out = static_cast<g3_scaled_image *>(KSCAlloc(1, sizeof(g3_scaled_image)));
    }
    if (extended != nullptr && out != nullptr) {
        for (int32_t y = 0; y < height; ++y) {
            // Each capture row is copied at offset (off_x, off_y), which centres it in the zero
            // border.
            memcpy(extended[y + g.off_y] + g.off_x, image[y], static_cast<size_t>(width));
        }
    }
    // With release set, the capture is released here whether or not the steps before succeeded.
    if (release) {
        G3FreeImage(image);
    }
    if (extended == nullptr || out == nullptr) {
        G3FreeImage(extended);
        KSFree(out);
        return nullptr;
    }
    // The whole bordered image is resampled, so the edge pixels of the capture are mixed with the
    // zero border.
    out->image = resample_image(extended[0], g.ext_w, g.ext_h, g.map_w, g.map_h);
    G3FreeImage(extended);
    if (out->image == nullptr) {
        KSFree(out);
        return nullptr;
    }
    out->width = g.map_w;
    out->height = g.map_h;
    out->border_x = g.border_x;
    out->border_y = g.border_y;
    return out;
}

void free_scaled_image(g3_scaled_image *scaled)
{
    if (scaled != nullptr) {
        G3FreeImage(scaled->image);
        KSFree(scaled);
    }
}

uint8_t **g3_spd_info_init(g3_spd_info *info, int32_t width, int32_t height, const g3_option *opt)
{
    if (info == nullptr) {
        return nullptr;
    }
    SpdGeometry g;
    const bool sized = spd_geometry(width, height, opt, &g);
    // Only an enabled record's pointers are treated as owned. Otherwise they are overwritten
    // without being released.
    if (info->enabled) {
        G3FreeImage(info->map);
        info->map = nullptr;
        // An average of another geometry cannot meet captures of this one.
        if (!sized || g.map_w != info->map_width || g.map_h != info->map_height) {
            G3FreeImage(info->average);
            G3FreeImage(info->current);
            info->average = nullptr;
            info->current = nullptr;
            info->count = 0;
        }
    } else {
        info->average = nullptr;
        info->current = nullptr;
        info->count = 0;
    }
    // The counter map always starts cleared, even when the average is kept.
    info->map = sized ? G3CAllocByteImage(g.map_w, g.map_h) : nullptr;
    info->revoked_percent = 0;
    // On failure everything is released, including an average that was kept, and the record is
    // left disabled.
    if (info->map == nullptr) {
        spd_release(info);
        info->enabled = 0;
        info->map_width = 0;
        info->map_height = 0;
        return nullptr;
    }
    info->map_width = g.map_w;
    info->map_height = g.map_h;
    info->border_x = g.border_x;
    info->border_y = g.border_y;
    info->enabled = 1;
    return info->map;
}

int32_t g3_spd_info_uninit(g3_spd_info *info)
{
    if (info == nullptr) {
        return 0;
    }
    if (!info->enabled) {
        return info->enabled;
    }
    spd_release(info);
    info->enabled = 0;
    info->revoked_percent = 0;
    return 0;
}

int32_t g3_spd_begin(g3_spd_info *info, int32_t unused, const g3_option *opt)
{
    (void)unused;
    if (info == nullptr) {
        return -2;
    }
    // current is taken and nulled first, so every return below leaves it null; the raw image is
    // released on each path.
    uint8_t **raw = info->current;
    info->current = nullptr;
    SpdGeometry g;
    // The capture must give exactly this record's map, or the counter
    // update would leave it.
    if (!info->enabled || raw == nullptr || !spd_geometry(info->width, info->height, opt, &g) ||
        g.map_w != info->map_width || g.map_h != info->map_height) {
        G3FreeImage(raw);
        return -2;
    }
    // With release set to 1, scaling_image releases the raw capture itself.
    g3_scaled_image *scaled = scaling_image(raw, info->width, info->height, 1, opt);
    if (scaled == nullptr) {
        return -1;
    }
    // The centre without the resampled border.
    uint8_t **crop = G3AllocByteImage(g.crop_w, g.crop_h);
    if (crop == nullptr) {
        free_scaled_image(scaled);
        return -1;
    }
    for (int32_t y = 0; y < g.crop_h; ++y) {
        memcpy(crop[y], scaled->image[y + scaled->border_y] + scaled->border_x, static_cast<size_t>(g.crop_w));
    }
    free_scaled_image(scaled);
    // The outer rows and columns mix in the zero border: repeat their inner
    // neighbours.
    if (opt->border_code != 0) {
        const size_t cw = static_cast<size_t>(g.crop_w);
        if (g.border_y > 0 && g.crop_h >= 2) {
            memcpy(crop[0], crop[1], cw);
            memcpy(crop[g.crop_h - 1], crop[g.crop_h - 2], cw);
        }
        if (g.border_x > 0 && g.crop_w >= 2) {
            for (int32_t y = 0; y < g.crop_h; ++y) {
                crop[y][0] = crop[y][1];
                crop[y][cw - 1] = crop[y][cw - 2];
            }
        }
    }
    info->width = g.crop_w;
    info->height = g.crop_h;
    info->border_x = g.border_x;
    info->border_y = g.border_y;
    // count saturates at 3, so from the third capture on each new crop is blended with weight one
    // third.
    info->count = static_cast<uint8_t>(std::min<int32_t>(info->count + 1, G3_SPD_MAX_COUNT));
    // The first crop seeds the average; it gives finder and end no current to work with, because
    // they need both images.
    if (info->average == nullptr) {
        info->average = crop;
    } else {
        info->current = crop;
    }
    return 0;
}

void add_to_spd_map(uint8_t **binary, int32_t width, int32_t height, g3_spd_info *info)
{
    if (binary == nullptr || info == nullptr || info->map == nullptr) {
        return;
    }
    for (int32_t i = 0; i < height; ++i) {
        // binary is in crop coordinates; adding the borders places it in the map. Cells that fall
        // outside are skipped.
        const int32_t row = i + info->border_y;
        if (row < 0 || row >= info->map_height) {
            continue;
        }
        for (int32_t j = 0; j < width; ++j) {
            const int32_t column = j + info->border_x;
            if (column < 0 || column >= info->map_width) {
                continue;
            }
            uint8_t &counter = info->map[row][column];
            // For example, a cell marked in five calls in a row reaches 4 and stays there. A
            // following unmarked call takes it back to 3.
            if (binary[i][j] != 0) {
                if (counter < G3_SPD_MAX_COUNTER) {
                    ++counter;
                }
            } else if (counter > 0) {
                --counter;
            }
        }
    }
}

// Expected order per capture: set current, width and height, then g3_spd_begin, this call and
// g3_spd_end. This call reads the average before end folds the new crop in.
int32_t g3_spd_finder(g3_spd_info *info, const g3_option *opt)
{
    if (info == nullptr || !info->enabled || info->average == nullptr || !holds_crop(info) || opt == nullptr) {
        return 0;
    }
    const int32_t w = info->width;
    const int32_t h = info->height;
    const size_t n = area(w, h);
    // Two w x h halves in one image.
    G3ByteImagePtr work(G3AllocByteImage(w, 2 * h));
    int16_t **edges = reinterpret_cast<int16_t **>(G3CAllocTypeImage(w, h, 2));
    if (!work || edges == nullptr) {
        G3FreeImage(edges);
        return -1;
    }
    uint8_t **first = work.get();
    uint8_t **second = work.get() + h;
    // The prospective average and its strong edges.
    blend(first[0], info->average[0], info->current[0], n, info->count);
    binary_edges(first, w, h, edges, first, opt->spd_threshold);
    // The strong edges of the stored average.
    binary_edges(info->average, w, h, edges, second, opt->spd_threshold);
    G3FreeImage(edges);
    // Edges in both, without small components, widened twice.
    uint8_t *a = first[0];
    uint8_t *b = second[0];
    for (size_t i = 0; i < n; ++i) {
        // Only pixels that are edges in both the prospective and the stored average stay set.
        a[i] &= b[i];
    }
    if (blob_img_filter(a, w, h, kBlobMinSize, 0) != 0) {
        return -1;
    }
    // The first dilation goes from a into b, overwriting the stored average's edges. The second
    // goes back into a, so the twice-widened result ends up in first.
    dilated_3x3(a, b, w, h, kDilateThreshold);
    dilated_3x3(b, a, w, h, kDilateThreshold);
    add_to_spd_map(first, w, h, info);
    return 1;
}

void g3_spd_end(g3_spd_info *info)
{
    if (info == nullptr || !info->enabled || !holds_crop(info)) {
        return;
    }
    if (info->average == nullptr) {
        info->average = info->current;
    } else {
        // The blend is done in place with the same count as the finder's prospective average, so
        // the two agree.
        blend(info->average[0], info->average[0], info->current[0], area(info->width, info->height), info->count);
        G3FreeImage(info->current);
    }
    info->current = nullptr;
}

int32_t g3_spd_revoke(g3_spd_info *info, g3_features *set, const g3_option *opt)
{
    if (info == nullptr || !info->enabled || info->map == nullptr || set == nullptr || opt == nullptr) {
        return 0;
    }
    const int32_t count = std::max(0, std::min(set->count, set->capacity));
    int32_t revoked = 0;
    for (int32_t i = 0; i < count; ++i) {
        g3_feature &ft = set->entries[i];
        // Feature coordinates are compared directly with the map's bounds, with no border offset.
        if (ft.x < 0 || ft.y < 0 || ft.x >= info->map_width || ft.y >= info->map_height) {
            continue;
        }
        // Counters only reach 0..4. A tolerance above 4 revokes nothing, and a tolerance of 0 or
        // below revokes every feature inside the map.
        if (info->map[ft.y][ft.x] >= opt->fixed_pattern_tolerance) {
            ft.angle = -1;
            ++revoked;
        }
    }
    // Unlike g3_fix_pattern_finder, this uses a scale of 100. For example, 5 revoked out of 20
    // gives 25.
    info->revoked_percent = set->count > 0 ? static_cast<int32_t>(int64_t{revoked} * 100 / set->count) : 0;
    return info->revoked_percent;
}
}

// Feature extraction pipeline: one capture to one feature set. The option
// record picks every branch; each stage is a small function over one
// Extraction record whose handles own every intermediate buffer, so any
// failing stage returns its code and the handles release the rest.
#include "g3_extract.h"

#include "KernelSysLib.h"
#include "dl_api.h"
#include "g3_match.h"
#include "g3_table.h"
#include "img_util.h"

#include <initializer_list>
#include <memory>

namespace
{

// ------------------------------------------------------------ fixed settings

constexpr int32_t kZA616 = 23;
constexpr int32_t kRI528 = 29;
constexpr int32_t kET617 = 35;
constexpr int32_t kET617G6 = 36;

// Error codes; every stage returns 0 to go on, and any other value ends the run and is handed back
// to the caller unchanged.
constexpr int32_t kErrMemory = -1000;
constexpr int32_t kErrNoFeature = -1001;
constexpr int32_t kErrArgument = -1002;

constexpr int32_t kCoverageNotMeasured = 128; // P before a coverage or dark share is measured

// Dark-share quality gate.
constexpr int32_t kDarkRadius = 3;
constexpr int32_t kDarkLevel = 128;
constexpr int32_t kDarkDevLimit = 10;
constexpr int32_t kDarkBias = 2;

constexpr int32_t kIntensityWindow = 5;

// Grid of the partial and uniqueness maps: 4-pixel cells, 8 pixels in from the edge.
constexpr int32_t kGridStep = 4;
constexpr int32_t kGridEdge = 8;
constexpr int32_t kPartialRadius = 4;
constexpr int32_t kPartialMinMean = 128;
constexpr int32_t kPartialDevLimit = 14;

constexpr int32_t kBlockSide = 16; // block of the quality and bad-block networks

// Border generator work areas.
constexpr uint64_t kEdgeWork11to5 = 0x78000;
constexpr uint64_t kEdgeWork = 0x3c000;

constexpr int32_t kScaleShift = 10; // resampling scales are in 1/1024

// ------------------------------------------------------------ handles

struct KSFreeDeleter {
    void operator()(void *p) const { KSFree(p); }
};
struct WorkDeleter {
    void operator()(g3_extract_work *w) const { free_extract(w); }
};
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using WorkPtr = std::unique_ptr<g3_extract_work, WorkDeleter>;
using SetPtr = std::unique_ptr<g3_features, SetDeleter>;
using BoxesPtr = std::unique_ptr<bad_block_box, KSFreeDeleter>;

// Linear search of the listed sensor types; an empty list gives false.
bool isType(int32_t t, std::initializer_list<int32_t> types)
{
    for (int32_t x : types) {
        if (t == x) {
            return true;
        }
    }
    return false;
}

// v x scale / 1024 to the nearest whole number (arithmetic shift).
int32_t scaled(int32_t v, int32_t scale)
{
    // The product is taken in 64 bits, then 512 is added for positive products and 511 otherwise
    // before the shift; v = 100 at scale 700 gives 70000, then 70512 >> 10 = 68.
    const int64_t p = int64_t{v} * scale;
    return static_cast<int32_t>((p + 511 + (p > 0 ? 1 : 0)) >> kScaleShift);
}

// The tens digit of border_code counts the columns added on each side and the units digit the
// rows, so 32 means 3 columns and 2 rows; zero or negative means no border.
int32_t columnsAdded(const g3_option &o)
{
    return o.border_code > 0 ? o.border_code / 10 : 0;
}
int32_t rowsAdded(const g3_option &o)
{
    return o.border_code > 0 ? o.border_code % 10 : 0;
}

// ------------------------------------------------------------ the record of one extraction

struct Extraction {
    // Keeps only a reference to the option record, so the record must outlive the run; the fields
    // below start unmeasured and are filled stage by stage.
    Extraction(const g3_option &opt, uint8_t **image, int32_t w, int32_t h, G3ByteImagePtr *owned)
        : o(opt), input(image), inW(w), inH(h), handedOver(owned)
    {
    }
    const g3_option &o;
    uint8_t **input;
    int32_t inW, inH;
    G3ByteImagePtr *handedOver; // the caller's image when it was handed over, else null

    // quality comes from the block net or, for gated sensors, from 100 minus P; P is a coverage or
    // dark share and stays 128 until measured.
    int32_t quality = 0;
    int32_t P = kCoverageNotMeasured;
    // Block classes from the bad-block net, then either a per-pixel class map in input coordinates
    // (method 1) or a list of boxes in resampled coordinates with its count (method 2).
    mlqty_blocks blocks{};
    G3ByteImagePtr blockMask;
    BoxesPtr boxes;
    int32_t boxCount = 0;

    // Border-extended image, and the size of the image the later stages read; that size is the
    // input size when no border is added.
    G3ByteImagePtr extended;
    int32_t srcW = 0, srcH = 0;
    G3ByteImagePtr resampled;
    // g and f are the resampled width and height; gridCols and gridRows count the 4-pixel cells of
    // the partial map.
    int32_t g = 0, f = 0, gridCols = 0, gridRows = 0;
    G3ByteImagePtr partial;
    G3ByteImagePtr mask;
    WorkPtr work;
    SetPtr set;

    // Stages after the border step read the extended image when one was built, else the caller's
    // input.
    uint8_t **source() const { return extended ? extended.get() : input; }
};

// Block-quality net on the current source; its score becomes the quality.
int32_t blockQuality(Extraction &e)
{
    // Runs on a grid of srcW/16 by srcH/16 blocks, using the size after any border; a negative
    // result is an error and is passed up, leaving quality untouched.
    const int32_t q = MLfinger_detect_three_type_16(e.source()[0], e.srcW, e.srcH, e.srcW >> 4, e.srcH >> 4,
                                                    VGG_WEIGHT_BLOCK_QTY_RI528, nullptr);
    if (q < 0) {
        return q;
    }
    e.quality = q;
    return 0;
}

// ------------------------------------------------------------ stages

int32_t classifyBadBlocks(Extraction &e)
{
    // Only runs for one sensor type and a nonzero method; the net uses inW/16 + 1 by inH/16 + 1
    // blocks so a partial last block is still covered, e.g. 100 pixels give 7 columns.
    if (e.o.bad_block_method == 0 || e.o.sensor_type != kZA616) {
        return 0;
    }
    const int32_t rc =
        MLfinger_detect_three_type_616_16(e.input[0], e.inW, e.inH, e.inW / kBlockSide + 1,
                                          e.inH / kBlockSide + 1, VGG_WEIGHT_BLOCK_QTY_ZA616, &e.blocks);
    if (rc < 0) {
        return rc;
    }
    uint8_t **mask = nullptr;
    bad_block_box *list = nullptr;
    // Returns 0 or an allocation error; the mask or box list it hands back is taken over by the
    // record's handles at once.
    const int32_t bad = count_bad_block(&e.blocks, e.inW, e.inH, &mask, &list, &e.boxCount, &e.o);
    e.blockMask.reset(mask);
    e.boxes.reset(list);
    return bad;
}

int32_t qualityGate(Extraction &e)
{
    // Method 0 measures the dark share, method 1 the wet share, and any other method skips the
    // gate; on success P is the share and quality its complement, so a share of 30 gives quality
    // 70.
    if (!isType(e.o.sensor_type, {kZA616, kRI528})) {
        return 0;
    }
    uint32_t share = 0;
    int32_t rc = 0;
    if (e.o.wet_method == 0) {
        rc = count_dark_percentage_bias(nullptr, e.input, e.inW, e.inH, kDarkRadius, kDarkLevel,
                                        kDarkDevLimit, kDarkBias, &share);
    } else if (e.o.wet_method == 1) {
        rc = get_wet_percentage(e.input, e.inW, e.inH, &share);
    } else {
        return 0;
    }
    if (rc != 0) {
        return rc;
    }
    e.P = static_cast<int32_t>(share);
    e.quality = 100 - e.P;
    return 0;
}

int32_t normaliseIntensity(Extraction &e)
{
    // Only intensity mode 1 stretches the input in place; it runs before the border step, so any
    // border is built from the normalised image.
    return e.o.intensity_mode == 1 ? intensity_normalize(e.input, e.inW, e.inH, kIntensityWindow) : 0;
}

int32_t extendBorder(Extraction &e)
{
    // The source size starts as the input size so the resample stage can use it whether or not a
    // border is added; the generator widens both when it runs.
    e.srcW = e.inW;
    e.srcH = e.inH;
    const int32_t t = e.o.sensor_type;
    if (e.o.border_code <= 0) {
        // Without a border, the block-quality score is taken for every sensor type except the two
        // gated ones, whose quality may come from the gate instead.
        return isType(t, {kZA616, kRI528}) ? 0 : blockQuality(e);
    }
    int32_t status = 0;
    e.extended.reset(dl_predict_boundary_extend(e.input, &e.srcW, &e.srcH, e.o.border_code, &status));
    if (!e.extended) {
        // A null image with a zero status still counts as an allocation failure, so a failing
        // generator never lets the run go on.
        return status != 0 ? status : kErrMemory;
    }
    // With a border, the score is also skipped for the third listed type, and blockQuality sees
    // the widened size.
    return isType(t, {kZA616, kRI528, kET617}) ? 0 : blockQuality(e);
}

int32_t resample(Extraction &e)
{
    // Both sides are scaled by resample_scale / 1024; at scale 768 a 160 by 120 source becomes 120
    // by 90.
    e.g = scaled(e.srcW, e.o.resample_scale);
    e.f = scaled(e.srcH, e.o.resample_scale);
    // The maps need at least one 4-pixel cell inside the 8-pixel edge.
    if (e.g < 2 * kGridEdge + kGridStep || e.f < 2 * kGridEdge + kGridStep) {
        return kErrArgument;
    }
    // Cells start 8 pixels in and leave 8 at the far edge: a width of 120 gives (120 - 16) / 4 =
    // 26 columns.
    e.gridCols = (e.g - 2 * kGridEdge) / kGridStep;
    e.gridRows = (e.f - 2 * kGridEdge) / kGridStep;
    e.resampled.reset(resample_image(e.source()[0], e.srcW, e.srcH, e.g, e.f));
    // The extended image is no longer needed once resampled, and is released here whether or not
    // resampling succeeded.
    e.extended.reset();
    // When the caller handed its image over and asked for it to be freed, it goes now; input is
    // nulled, so no later stage may read the input pixels, only inW and inH.
    if (e.handedOver != nullptr && e.o.free_input != 0) {
        e.handedOver->reset();
        e.input = nullptr;
    }
    return e.resampled ? 0 : kErrMemory;
}

int32_t partialMap(Extraction &e)
{
    // Only the three listed types get a partial map; for the others it stays null and the header
    // passes null on.
    if (!isType(e.o.sensor_type, {kZA616, kRI528, kET617})) {
        return 0;
    }
    e.partial.reset(GetPartialMap(e.resampled.get(), e.g, e.f, e.gridCols, e.gridRows));
    return e.partial ? 0 : kErrMemory;
}

int32_t coverage(Extraction &e)
{
    // The mask has the resampled size and is allocated before the method is checked, so it exists
    // for the work record even when no coverage is measured.
    e.mask.reset(G3CAllocByteImage(e.g, e.f));
    if (!e.mask) {
        return kErrMemory;
    }
    int32_t p = e.P;
    int32_t rc = 0;
    // Methods other than 1 and 2 (none defined) leave the mask clear and P as it is.
    if (e.o.coverage_method == 1) {
        rc = count_percentage(e.resampled.get(), e.g, e.f, e.mask.get(), &p);
    } else if (e.o.coverage_method == 2) {
        rc = count_percentage_bsd(e.resampled.get(), e.g, e.f, e.mask.get(), &p);
    }
    if (rc != 0) {
        return rc;
    }
    // P changes only on success, so a skipped method keeps the gate's share or 128.
    e.P = p;
    return 0;
}

int32_t contrast(Extraction &e)
{
    // Method 1 stretches the full range in place and returns nothing; method 2 normalises by local
    // mean and deviation with the option's radii and floor.
    if (e.o.normalize_method == 1) {
        max_min_normalize(e.resampled.get(), e.g, e.f);
    } else if (e.o.normalize_method == 2) {
        return moving_normalize(e.resampled.get(), e.g, e.f, e.o.norm_smooth, e.o.norm_var_window,
                                e.o.norm_var_param);
    }
    return 0;
}

int32_t workRecord(Extraction &e)
{
    e.work.reset(alloc_extract(&e.o));
    if (!e.work) {
        return kErrMemory;
    }
    g3_extract_work &w = *e.work;
    w.width = e.g;
    w.height = e.f;
    // The mask leaves the record's handle here and is carried by the work record from now on.
    w.mask = e.mask.release();
    // convert_to builds the working matrix from the resampled bytes; a null result is reported as
    // an allocation failure.
    w.image = convert_to(e.resampled.get(), e.g, e.f);
    if (w.image == nullptr) {
        return kErrMemory;
    }
    if (e.o.ml_descriptor == 1) {
        // Only a borrowed pointer: the resampled image stays owned by the record, and detect
        // clears this pointer before freeing it.
        w.byte_image = e.resampled.get();
    }
    return 0;
}

int32_t smooth(Extraction &e)
{
    int_matrix *m = e.work->image;
    switch (e.o.smooth_method) {
    case 1:
        // Every method works on the work matrix; smooth_size is passed as given, and any other
        // method leaves the matrix as it is.
        return gaussian_2D_convolution(m, m, e.o.smooth_size);
    case 2:
        return gaussian_1D_convolution(m, nullptr, e.o.smooth_size);
    case 3:
        return matrix_quick_blur(m, m);
    default:
        return 0;
    }
}

int32_t detect(Extraction &e)
{
    int32_t status = 0;
    e.set.reset(feature_detection(e.work.get(), &e.o, &status));
    // The borrowed byte pointer is cleared before the resampled image is freed, so the work record
    // never holds a freed buffer; both happen whatever the detection result.
    e.work->byte_image = nullptr;
    e.resampled.reset();
    if (!e.set) {
        return status != 0 ? status : kErrMemory;
    }
    // A set with no features is reported as kErrNoFeature, and the handle frees it.
    return e.set->count > 0 ? 0 : kErrNoFeature;
}

int32_t header(Extraction &e)
{
    g3_features &s = *e.set;
    // Sizes, coverage and quality are narrowed to the header's field widths without range checks.
    s.width = static_cast<uint16_t>(e.g);
    s.height = static_cast<uint16_t>(e.f);
    s.desc_type = static_cast<uint8_t>(e.o.descriptor_type);
    s.coverage = static_cast<uint8_t>(e.P);
    s.quality = static_cast<uint8_t>(e.quality);
    if (e.o.keep_image != 0) {
        // With keep_image set, the work matrix is written back as a g by f byte image owned by the
        // set.
        s.image = static_cast<uint8_t *>(KSAlloc(uint64_t(e.g) * uint64_t(e.f)));
        if (s.image == nullptr) {
            return kErrMemory;
        }
        reverse_to(e.work->image, s.image);
    }
    // The partial map moves to the set; it is null when partialMap skipped this sensor type.
    s.bit_mask = e.partial.release();
    s.mask_width = e.gridCols;
    s.mask_height = e.gridRows;
    return 0;
}

int32_t uniquenessMap(Extraction &e)
{
    return e.o.uniqueness_mode == 2 ? create_uniqueness_map(e.set.get()) : 0;
}

int32_t suppressBorder(Extraction &e)
{
    if (e.o.border_code == 0 || !isType(e.o.sensor_type, {kZA616, kET617, kET617G6})) {
        return 0;
    }
    // The margin grows by the border scaled to the resampled image: margin 4, border 32 and scale
    // 768 give kx = 4 + 3 * 768 / 1024 = 6 and ky = 4 + 1 = 5.
    const int32_t kx = e.o.border_margin + e.o.border_code / 10 * e.o.resample_scale / 1024;
    const int32_t ky = e.o.border_margin + e.o.border_code % 10 * e.o.resample_scale / 1024;
    g3_features &s = *e.set;
    for (int32_t i = 0; i < s.count; ++i) {
        g3_feature &ft = s.entries[i];
        // Features that close to any edge keep their place in the set but get a zero response.
        if (ft.y < ky || ft.y > e.f - ky || ft.x < kx || ft.x > e.g - kx) {
            ft.response = 0;
        }
    }
    return 0;
}

int32_t revokeBadBlocks(Extraction &e)
{
    if (e.o.bad_block_method == 0) {
        return 0;
    }
    g3_features &s = *e.set;
    for (int32_t i = 0; i < s.count; ++i) {
        g3_feature &ft = s.entries[i];
        if (e.o.bad_block_method == 1 && e.blockMask) {
            // The feature position is scaled back to the border-extended source and the added
            // columns and rows are taken off to reach input pixels; x = 60 at scale 768 gives 80 -
            // 3 = 77 with a 3-column border.
            const int32_t c = ft.x * 1024 / e.o.resample_scale - columnsAdded(e.o);
            const int32_t r = ft.y * 1024 / e.o.resample_scale - rowsAdded(e.o);
            // A zero in the class map, where no block or only class-0 blocks covered that pixel,
            // revokes the feature; positions outside the input are kept.
            if (c >= 0 && r >= 0 && c < e.inW && r < e.inH && e.blockMask.get()[r][c] == 0) {
                ft.angle = -1;
            }
        } else if (e.o.bad_block_method == 2) {
            // Each class-0 box containing the feature revokes it; boxes of other classes are
            // ignored.
            for (int32_t k = 0; k < e.boxCount; ++k) {
                const bad_block_box &b = e.boxes.get()[k];
                if (b.block_class == 0 && ft.x >= b.x_min && ft.x <= b.x_max && ft.y >= b.y_min &&
                    ft.y <= b.y_max) {
                    ft.angle = -1;
                }
            }
        }
    }
    g3_remove_revoked_feature(&s);
    // Revoking may leave nothing: that is a capture without features, not a
    // successful extraction of an empty set.
    return s.count > 0 ? 0 : kErrNoFeature;
}

using Stage = int32_t (*)(Extraction &);
// The order is a dependency chain: the border step sets the source size that resample uses,
// coverage makes the mask that workRecord takes, and detect makes the set every later stage edits.
// The index is the stage number passed to the observer and matches G3_EXTRACT_STAGE_NAMES.
constexpr Stage kStages[G3_STAGE_COUNT] = {
    classifyBadBlocks, qualityGate,    normaliseIntensity, extendBorder, resample, partialMap,
    coverage,          contrast,       workRecord,         smooth,       detect,   header,
    uniquenessMap,     suppressBorder, revokeBadBlocks,
};

int32_t extract(uint8_t **image, int32_t width, int32_t height, G3ByteImagePtr *handedOver, g3_features **out,
                const g3_option *opt, void (*after)(int32_t, void *), void *ctx)
{
    if (out == nullptr || opt == nullptr || image == nullptr || width < 1 || height < 1) {
        return kErrArgument;
    }
    Extraction e(*opt, image, width, height, handedOver);
    for (int32_t i = 0; i < G3_STAGE_COUNT; ++i) {
        // A failing stage returns at once; the record's handles then free every buffer built so
        // far, and out is left untouched.
        if (const int32_t rc = kStages[i](e)) {
            return rc;
        }
        if (after != nullptr) {
            // The observer is called only after a stage succeeds, with that stage's index.
            after(i, ctx);
        }
    }
    *out = e.set.release();
    return 0;
}

} // namespace

extern "C" {

// Names in the same order as kStages, so an observer can label each index it receives.
const char *const G3_EXTRACT_STAGE_NAMES[G3_STAGE_COUNT] = {
    "bad_blocks",     "quality_gate",       "intensity",
    "border",         "resample",           "partial_map",
    "coverage",       "contrast",           "work_record",
    "smoothing",      "detection",          "header",
    "uniqueness_map", "border_suppression", "bad_block_revocation",
};

int32_t g3_extract(uint8_t **image, int32_t width, int32_t height, g3_features **out, const g3_option *opt)
{
    // No image handle is passed, so free_input never frees the caller's image on this path.
    return extract(image, width, height, nullptr, out, opt, nullptr, nullptr);
}

int32_t g3_extract_observed(uint8_t **image, int32_t width, int32_t height, g3_features **out,
                            const g3_option *opt, void (*after)(int32_t stage, void *ctx), void *ctx)
{
    return extract(image, width, height, nullptr, out, opt, after, ctx);
}

uint8_t **dl_predict_boundary_extend(uint8_t **image, int32_t *width, int32_t *height, int32_t border_code,
                                     int32_t *status)
{
    int32_t ignored = 0;
    // A null status is redirected to a local, so the code below can always write rc; it is preset
    // to the argument error.
    int32_t &rc = status != nullptr ? *status : ignored;
    rc = kErrArgument;
    if (image == nullptr || width == nullptr || height == nullptr || border_code <= 0) {
        return nullptr;
    }
    // border_code 53 gives 5 columns and 3 rows per side, so the extended image is width + 10 by
    // height + 6.
    const int32_t c = border_code / 10;
    const int32_t r = border_code % 10;
    G3ByteImagePtr ext(G3CAllocByteImage(*width + 2 * c, *height + 2 * r));
    // A 5 in either digit picks the larger work area and the 11-to-5 generator, checked before the
    // 3 case, so 53 uses the 11-to-5 generator.
    const bool five = c == 5 || r == 5;
    std::unique_ptr<void, KSFreeDeleter> area(KSAlloc(five ? kEdgeWork11to5 : kEdgeWork));
    if (!ext || !area) {
        rc = kErrMemory;
        return nullptr;
    }
    int32_t w = *width;
    int32_t h = *height;
    if (five) {
        rc = MLgenerate_edge_11to5(image[0], ext.get()[0], &w, &h, r, c,
                                   VGG_WEIGHT_ET617_PREDICT_BOUNDARY_11to5, area.get());
    } else if (c == 3 || r == 3) {
        rc = MLgenerate_edge_7to3(image[0], ext.get()[0], &w, &h, r, c,
                                  VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3, area.get());
    } else {
        rc = MLgenerate_edge(image[0], ext.get()[0], &w, &h, r, c, VGG_WEIGHT_RI528_PREDICT_BOUNDARY,
                             area.get());
    }
    // On a generator error rc already holds its code, the handles free both buffers and the
    // caller's sizes are left unchanged.
    if (rc != 0) {
        return nullptr;
    }
    *width = w;
    *height = h;
    return ext.release();
}

// Builds a full-size partial mask, then keeps one 0 or 1 per cell, sampled at pixel row 8 + 4i and
// column 8 + 4j; the full mask goes with its handle on every path.
uint8_t **GetPartialMap(uint8_t **image, int32_t width, int32_t height, int32_t grid_cols, int32_t grid_rows)
{
    // The last sample must lie inside the image: with width 120 and 26 columns it is at 8 + 4 * 25
    // = 108.
    if (image == nullptr || grid_cols < 1 || grid_rows < 1 ||
        kGridEdge + kGridStep * (grid_cols - 1) >= width ||
        kGridEdge + kGridStep * (grid_rows - 1) >= height) {
        return nullptr;
    }
    G3ByteImagePtr full(G3CAllocByteImage(width, height));
    G3ByteImagePtr map(G3CAllocByteImage(grid_cols, grid_rows));
    if (!full || !map ||
        get_partial_mask(full.get(), image, width, height, kPartialRadius, kPartialMinMean,
                         kPartialDevLimit) != 0) {
        return nullptr;
    }
    for (int32_t i = 0; i < grid_rows; ++i) {
        for (int32_t j = 0; j < grid_cols; ++j) {
            map.get()[i][j] = full.get()[kGridEdge + kGridStep * i][kGridEdge + kGridStep * j] != 0 ? 1 : 0;
        }
    }
    return map.release();
}

uint8_t **set_mlqty_map(const mlqty_blocks *blocks, int32_t width, int32_t height)
{
    if (blocks == nullptr) {
        return nullptr;
    }
    uint8_t **map = G3CAllocByteImage(width, height);
    // A width below 1 returns the allocated map unfilled, which also keeps the division below from
    // dividing by zero.
    if (map == nullptr || width < 1) {
        return map;
    }
    for (int32_t k = 0; k < blocks->count; ++k) {
        // offset is a linear pixel index of the block's top-left corner: offset 330 in a 160-wide
        // image is row 2, column 10.
        const int32_t top = blocks->offset[k] / width;
        const int32_t left = blocks->offset[k] % width;
        for (int32_t y = top; y < top + kBlockSide && y < height; ++y) {
            for (int32_t x = left; x < left + kBlockSide && x < width; ++x) {
                // Each 16 by 16 tile, clipped at the image edge, adds its class to the pixels it
                // covers, so overlapping blocks sum and only uncovered or class-0 pixels stay 0.
                map[y][x] = static_cast<uint8_t>(map[y][x] + blocks->block_class[k]);
            }
        }
    }
    return map;
}

int32_t count_bad_block(const mlqty_blocks *blocks, int32_t width, int32_t height, uint8_t ***mask,
                        bad_block_box **list, int32_t *count, const g3_option *opt)
{
    // Missing blocks or options, a zero width, or a method without its out-parameters all return 0
    // with nothing produced.
    if (blocks == nullptr || opt == nullptr || width < 1) {
        return 0;
    }
    if (opt->bad_block_method == 1 && mask != nullptr) {
        uint8_t **m = set_mlqty_map(blocks, width, height);
        if (m == nullptr) {
            return kErrMemory;
        }
        *mask = m;
    } else if (opt->bad_block_method == 2 && list != nullptr && count != nullptr) {
        const int32_t n = blocks->count;
        // At least one entry is allocated, so an empty block list still gets a list and a count of
        // 0.
        auto *boxes = static_cast<bad_block_box *>(KSCAlloc(n > 0 ? uint64_t(n) : 1, sizeof(bad_block_box)));
        if (boxes == nullptr) {
            return kErrMemory;
        }
        const int32_t s = opt->resample_scale;
        const int32_t m = opt->border_margin;
        const int32_t cx = columnsAdded(*opt);
        const int32_t cy = rowsAdded(*opt);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t row = blocks->offset[k] / width;
            const int32_t col = blocks->offset[k] % width;
            bad_block_box &b = boxes[k];
            b.block_class = blocks->block_class[k];
            // Box corners go from input pixels, shifted by the border, into resampled pixels and
            // widen by the margin: scale 768, 3 columns, column 32 and margin 4 give x_min = 26880
            // / 1024 - 4 = 22 and x_max = (26880 + 11520) / 1024 + 4 = 41.
            b.x_min = s * (cx + col) / 1024 - m;
            b.x_max = (s * (cx + col) + 15 * s) / 1024 + m;
            b.y_min = s * (cy + row) / 1024 - m;
            b.y_max = (s * (cy + row) + 15 * s) / 1024 + m;
        }
        *list = boxes;
        *count = n;
    }
    return 0;
}

} // extern "C"

// The image handle is taken by value, so this call owns the image: it is released after resampling
// when free_input is set, and otherwise when the handle goes out of scope at return.
int32_t g3_extract(G3ByteImagePtr image, int32_t width, int32_t height, g3_features **out,
                   const g3_option *opt)
{
    uint8_t **img = image.get();
    return extract(img, width, height, &image, out, opt, nullptr, nullptr);
}

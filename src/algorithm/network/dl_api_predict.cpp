// Front ends and option-record callbacks of the match-prediction and
// learned-descriptor networks.
#include "dl_api_predict.h"

#include "KernelSysLib.h"
#include "g3_lib.h"
#include "g3_table.h"
#include "ml_model_predict.h"

#include <cstring>

namespace
{
// Largest grid a front end builds a stack for (the matcher's scratch size).
constexpr int64_t kMaxCells = 8000;

// Selects the distance-plane rule in buildStack: Dist486 scales through ml_plane_dist486 and
// Dist128 through ml_plane_dist128. The mask, response, partial and uniqueness planes are the same
// under both rules.
enum class Rule { Dist486, Dist128 };

// Stack of `planes` planes in one KSAlloc block, every value written.
int32_t *buildStack(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial, const uint8_t *uniq,
                    int32_t w, int32_t h, int32_t planes, Rule rule)
{
    // The cell count is multiplied in 64 bits, so a huge w or h cannot wrap past the 8000 limit. A
    // 50 x 10 grid (500 cells) passes; 100 x 100 (10,000) is refused. Partial is required from 4
    // planes and uniqueness at 5. Plane counts outside 3..5 are refused.
    if (dist == nullptr || resp == nullptr || w < 1 || h < 1 || int64_t{w} * h > kMaxCells ||
        (planes >= 4 && partial == nullptr) || (planes >= 5 && uniq == nullptr) || planes < 3 || planes > 5) {
        return nullptr;
    }
    // Cannot overflow: the check above keeps n at 8000 or less.
    const int32_t n = w * h;
    // The byte count is computed in 64 bits, for example 5 planes x 500 cells x 4 bytes = 10,000.
    // The caller owns the block and releases it with KSFree.
    int32_t *s = static_cast<int32_t *>(KSAlloc(static_cast<uint64_t>(planes) * n * sizeof(int32_t)));
    if (s == nullptr) {
        return nullptr;
    }
    // Plane k occupies s[k*n .. k*n + n - 1], in the fixed order distance, mask, response,
    // partial, uniqueness.
    for (int32_t i = 0; i < n; ++i) {
        // Example under Dist486: v = 243 gives (62208 + 243) / 486 = 128. Under Dist128 the same v
        // gives 256, because v is 129 or more.
        s[i] = rule == Rule::Dist486 ? ml_plane_dist486(dist[i]) : ml_plane_dist128(dist[i]);
        // The mask plane marks cells without a pair (ML_DIST_NONE) as -256 and all other cells as
        // 256. Those unpaired cells are 0 in the distance plane, and the mask keeps them apart
        // from real distance 0.
        s[n + i] = ml_plane_mask(dist[i]);
        s[2 * n + i] = ml_plane_response(resp[i]);
        if (planes >= 4) {
            // Partial bytes are scaled to the same 256-based range as the other planes: 1 becomes
            // 256 and 255 becomes 65,280.
            s[3 * n + i] = partial[i] * 256;
        }
        if (planes >= 5) {
            // Uniqueness is copied unscaled, unlike partial.
            s[4 * n + i] = uniq[i];
        }
    }
    return s;
}

using Net = int32_t (*)(const int32_t *, int32_t, int32_t, const int32_t *);
using NetC = int32_t (*)(const int32_t *, int32_t, int32_t, int32_t, const int32_t *);

// Builds the stack for the network's own grid W x H (refusing any other),
// runs the network, releases the stack.
template <typename Run>
int32_t frontEnd(const uint16_t *d, const uint16_t *r, const uint8_t *p, const uint8_t *u, int32_t w,
                 int32_t h, int32_t W, int32_t H, int32_t planes, Rule rule, Run run)
{
    // A grid other than the network's own gives 0, which the header documents as no adjustment,
    // never an error code.
    if (w != W || h != H) {
        return 0;
    }
    int32_t *stack = buildStack(d, r, p, u, w, h, planes, rule);
    if (stack == nullptr) {
        return 0;
    }
    // The network only borrows the stack, which is freed right after the call whatever the result.
    const int32_t rc = run(stack);
    KSFree(stack);
    return rc;
}

// Three-plane path: partial and uniqueness stay null, and the network receives its own grid size
// and the table.
int32_t three(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h, int32_t W, int32_t H, Rule rule,
              Net net, const int32_t *table)
{
    return frontEnd(d, r, nullptr, nullptr, w, h, W, H, 3, rule,
                    [&](const int32_t *s) { return net(s, W, H, table); });
}

// Always uses Dist486 and passes the plane count on to the network, so one network function can
// serve the 3-, 4- and 5-plane front ends (ZA616 is called with each).
int32_t withCount(const uint16_t *d, const uint16_t *r, const uint8_t *p, const uint8_t *u, int32_t w,
                  int32_t h, int32_t W, int32_t H, int32_t planes, NetC net, const int32_t *table)
{
    return frontEnd(d, r, p, u, w, h, W, H, planes, Rule::Dist486,
                    [&](const int32_t *s) { return net(s, W, H, planes, table); });
}

// A map given as an image block of w x h elements of `elem` bytes: h row
// pointers followed by the rows without gaps (g3_lib_image.h). A block of
// another row count puts its data elsewhere than after h pointers (checked
// first, so rows[h - 1] is only read inside the pointer array), one of another
// row length spaces its rows differently; both are refused instead of being
// read out of bounds. The block must have at least one row.
bool blockShaped(void *const *rows, int32_t w, int32_t h, size_t elem)
{
    // Only h >= 1 keeps rows[h - 1] inside the pointer array. The callbacks ensure this by first
    // matching w and h to their positive Callback grid.
    if (rows == nullptr || rows[0] == nullptr) {
        return false;
    }
    // Contiguous data is expected right after the h row pointers.
    const uint8_t *data = reinterpret_cast<const uint8_t *>(rows + h);
    // Example: a 50 x 10 distance block of 2-byte elements needs rows[9] == data + 9 * 50 * 2 =
    // data + 900.
    return rows[0] == data &&
           static_cast<const uint8_t *>(rows[h - 1]) == data + static_cast<size_t>(h - 1) * w * elem;
}

// What a callback needs: its grid, the maps it reads and a registered table
// of its network's layout.
struct Callback {
    // planes == 5 makes mapsOk also demand the partial and uniqueness blocks. The layout and
    // length must match the registered entry of the caller's table.
    int32_t W, H, planes;
    const char *layout;
    uint32_t length;
};

// Returns the distance block's pointer array, or null on a refusal. Distance and response are
// always checked; partial and uniqueness are checked only for 5-plane callbacks.
const uint16_t *const *mapsOk(const g3_check_block *b, const Callback &c, int32_t w, int32_t h)
{
    if (b == nullptr || w != c.W || h != c.H) {
        return nullptr;
    }
    if (!blockShaped(reinterpret_cast<void *const *>(b->distance_map), w, h, 2) ||
        !blockShaped(reinterpret_cast<void *const *>(b->response_map), w, h, 2)) {
        return nullptr;
    }
    if (c.planes == 5 && (!blockShaped(reinterpret_cast<void *const *>(b->partial_map), w, h, 1) ||
                          !blockShaped(reinterpret_cast<void *const *>(b->uniqueness_map), w, h, 1))) {
        return nullptr;
    }
    return b->distance_map;
}

bool tableIs(const int32_t *table, const Callback &c)
{
    // The table must be registered with exactly this length and this layout string. Tables of
    // equal length, such as the two that use ML_LEN_PREDICT_17X17, are told apart only by layout.
    const g3_table_entry *e = g3_table_find(table);
    return table != nullptr && e != nullptr && e->length == c.length && std::strcmp(e->layout, c.layout) == 0;
}

// Networks without a table among the algorithm's data get layouts that no
// registered table carries, so their callbacks give 0 until one is added.
constexpr Callback kRI528{50, 10, 5, ML_LAYOUT_PREDICT_RI528_5CH, ML_LEN_PREDICT_RI528_5CH};
constexpr Callback kET523{55, 10, 3, "match prediction ET523 55x10, 3 planes", ML_LEN_PREDICT_ET523_55X10};
constexpr Callback kET525_17{17, 17, 3, "match prediction ET525 17x17, 3 planes", ML_LEN_PREDICT_17X17};
constexpr Callback kZA616{45, 8, 5, "match prediction ZA616 45x8, 5 planes", 6942};
constexpr Callback kET525{50, 13, 3, "match prediction ET525 50x13, 3 planes", ML_LEN_PREDICT_ET525_SCORE};
constexpr Callback kET617{42, 9, 5, "match prediction ET617 42x9, 5 planes", 6430};
// Shares ML_LEN_PREDICT_17X17 with kET525_17 on a 19 x 19 grid. Its own layout string keeps a 17 x
// 17 table from being accepted here.
constexpr Callback kET521{19, 19, 3, "match prediction ET521 19x19, 3 planes", ML_LEN_PREDICT_17X17};

using Front5 = int32_t (*)(const uint16_t *, const uint16_t *, const uint8_t *, const uint8_t *, int32_t,
                           int32_t, const int32_t *);
using Front3 = int32_t (*)(const uint16_t *, const uint16_t *, int32_t, int32_t, const int32_t *);

// After blockShaped, element [0] of each pointer array is the start of contiguous row-major data.
// The front end therefore reads it as a plain w x h grid.
int32_t callback5(g3_check_block *b, int32_t w, int32_t h, const int32_t *table, const Callback &c, Front5 f)
{
    if (mapsOk(b, c, w, h) == nullptr || !tableIs(table, c)) {
        return 0;
    }
    // Each map's first row is passed as a plain grid. The front end checks the grid against its
    // network's again and returns that network's result.
    return f(b->distance_map[0], b->response_map[0], b->partial_map[0], b->uniqueness_map[0], w, h, table);
}

// The partial and uniqueness maps are neither checked nor read on this path.
int32_t callback3(g3_check_block *b, int32_t w, int32_t h, const int32_t *table, const Callback &c, Front3 f)
{
    if (mapsOk(b, c, w, h) == nullptr || !tableIs(table, c)) {
        return 0;
    }
    return f(b->distance_map[0], b->response_map[0], w, h, table);
}

// Four-neighbour Laplacian of the padded (n+2) x (n+2) plane `src` into the
// interior of `dst` (same shape), the zero border counting as 0.
template <typename T> void laplacian(const T *src, T *dst, int32_t n)
{
    // W is the padded row length: n = 16 gives 18 and n = 18 gives 20. Only rows and columns 1..n
    // are written.
    const int32_t W = n + 2;
    for (int32_t y = 1; y <= n; ++y) {
        for (int32_t x = 1; x <= n; ++x) {
            const int32_t i = y * W + x;
            // Example at (1,1) with value 5, the zero border above and left, and neighbours 3
            // below and 4 right: 0 + 3 + 0 + 4 - 20 = -13. The border of dst is never written, so
            // the caller must zero it.
            dst[i] = static_cast<T>(src[i - W] + src[i + W] + src[i - 1] + src[i + 1] - 4 * src[i]);
        }
    }
}

void packBits(const uint8_t *bytes, uint8_t *descriptor)
{
    // Only the low bit of each of the 128 bytes counts. Bit i goes to byte i / 8 at position i %
    // 8, so i = 10 sets bit 2 of byte 1. Bits already set in descriptor are kept, since they are
    // OR-ed.
    for (int32_t i = 0; i < 128; ++i) {
        descriptor[i / 8] = static_cast<uint8_t>(descriptor[i / 8] | ((bytes[i] & 1) << (i % 8)));
    }
}

bool descriptorTableOk(const int32_t *table)
{
    // Descriptor tables are checked by length alone, through g3_table_fits, not by layout as the
    // match callbacks are.
    return table != nullptr && g3_table_fits(table, ML_LEN_DESCRIPTOR) != 0;
}

// The 16x16 int16 path of MLdescriptor_32 and MLdescriptor_16.
int32_t descriptor16(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor, void *work)
{
    // n is not checked here; MLdescriptor_32 and MLdescriptor_16 only call in with 32 or 16.
    if (patch == nullptr || descriptor == nullptr || work == nullptr || !descriptorTableOk(table)) {
        return -1;
    }
    // Zeroing gives both padded planes their zero borders, which the Laplacian and the network
    // read.
    std::memset(work, 0, ML_DESCRIPTOR16_WORK_BYTES);
    // Plane 0 is 18 x 18 = 324 int16 values, so the Laplacian plane starts at index 324.
    int16_t *plane = static_cast<int16_t *>(work);
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            int32_t v;
            if (n == 32) {
                const uint8_t *p = patch + 2 * y * 32 + 2 * x;
                // Rounded 2x2 mean: pixels 10, 11, 12 and 13 give (46 + 2) >> 2 = 12.
                v = (p[0] + p[1] + p[32] + p[33] + 2) >> 2;
            } else {
                v = patch[y * 16 + x];
            }
            // The offset of one row and one column leaves a one-pixel zero border round the 16 x
            // 16 interior.
            plane[(y + 1) * 18 + x + 1] = static_cast<int16_t>(v);
        }
    }
    laplacian(plane, plane + 324, 16);
    // On a network failure the descriptor is left untouched and -1 is returned.
    if (ml_vgg_descriptor_typical_2channel(plane, 16, 16, table, work) != 0) {
        return -1;
    }
    // The network's 128 result bytes are read at ML_DESCRIPTOR16_RESULT_AT inside the work area.
    packBits(static_cast<const uint8_t *>(work) + ML_DESCRIPTOR16_RESULT_AT, descriptor);
    return 0;
}
} // namespace

extern "C" {

int32_t ml_plane_dist486(uint16_t v)
{
    if (v == ML_DIST_NONE) {
        return 0;
    }
    // The formula rounds to nearest: v = 486 gives (124416 + 243) / 486 = 256. Saturating at 256
    // from 487 therefore continues the curve without a step.
    return v >= 487 ? 256 : (256 * v + 243) / 486;
}

int32_t ml_plane_dist128(uint16_t v)
{
    if (v == ML_DIST_NONE) {
        return 0;
    }
    // v = 128 gives 256, so the saturation from 129 joins the linear part without a jump.
    return v >= 129 ? 256 : 2 * v;
}

int32_t ml_plane_mask(uint16_t v)
{
    return v == ML_DIST_NONE ? -256 : 256;
}

int32_t ml_plane_response(uint16_t r)
{
    // Rounds r / 32 to nearest: r = 48 gives 64 >> 5 = 2, and r = 65535 gives 2048.
    return (r + 16) >> 5;
}

int32_t *MLmatch_predict_gen_checkblock(const uint16_t *dist, const uint16_t *resp, const uint8_t *partial,
                                        const uint8_t *uniq, int32_t w, int32_t h, int32_t planes)
{
    // buildStack would accept 4 planes, but this entry allows only 3 or 5.
    if (planes != 3 && planes != 5) {
        return nullptr;
    }
    return buildStack(dist, resp, partial, uniq, w, h, planes, Rule::Dist486);
}

// ---- Front ends ------------------------------------------------------------------

int32_t MLmatch_predict_RI528_5ch(const uint16_t *d, const uint16_t *r, const uint8_t *p, const uint8_t *u,
                                  int32_t w, int32_t h, const int32_t *table)
{
    // Passes w and h, which frontEnd has already matched to 50 x 10.
    return frontEnd(d, r, p, u, w, h, 50, 10, 5, Rule::Dist486,
                    [&](const int32_t *s) { return ml_inference_predict_RI528_50x10_5ch(s, w, h, table); });
}
int32_t MLmatch_predict_ET523_48x11_ch5(const uint16_t *d, const uint16_t *r, const uint8_t *p,
                                        const uint8_t *u, int32_t w, int32_t h, const int32_t *table)
{
    return withCount(d, r, p, u, w, h, 48, 11, 5, ml_inference_predict_ET523_48x11, table);
}
int32_t MLmatch_predict_ZA616_45x8_ch4(const uint16_t *d, const uint16_t *r, const uint8_t *p,
                                       const uint8_t *u, int32_t w, int32_t h, const int32_t *table)
{
    // Four planes: partial is required and uniqueness may be null.
    return withCount(d, r, p, u, w, h, 45, 8, 4, ml_inference_predict_ZA616, table);
}
int32_t MLmatch_predict_ZA616_45x8_ch5(const uint16_t *d, const uint16_t *r, const uint8_t *p,
                                       const uint8_t *u, int32_t w, int32_t h, const int32_t *table)
{
    return withCount(d, r, p, u, w, h, 45, 8, 5, ml_inference_predict_ZA616, table);
}
int32_t MLmatch_predict_ET617_42x9(const uint16_t *d, const uint16_t *r, const uint8_t *p, const uint8_t *u,
                                   int32_t w, int32_t h, const int32_t *table)
{
    return withCount(d, r, p, u, w, h, 42, 9, 5, ml_inference_predict_ET617, table);
}

int32_t MLmatch_predict_RI528_50x10(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                    const int32_t *table)
{
    return three(d, r, w, h, 50, 10, Rule::Dist486, ml_inference_predict_RI528_50x10, table);
}
int32_t MLmatch_predict_ET523_55x10(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                    const int32_t *table)
{
    return three(d, r, w, h, 55, 10, Rule::Dist486, ml_inference_predict_ET523_55x10, table);
}
int32_t MLmatch_predict_ZA616_45x8(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                   const int32_t *table)
{
    // Goes through withCount rather than three because the ZA616 network takes the plane count;
    // here it gets 3.
    return withCount(d, r, nullptr, nullptr, w, h, 45, 8, 3, ml_inference_predict_ZA616, table);
}
int32_t MLmatch_predict_ET525_dist486(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                      const int32_t *table)
{
    return three(d, r, w, h, 50, 13, Rule::Dist486, ml_vgg_predict_ET525_score, table);
}
int32_t MLmatch_predict_ET525_17x17_dist486(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                            const int32_t *table)
{
    return three(d, r, w, h, 17, 17, Rule::Dist486, ml_vgg_predict_ET525_17x17, table);
}
int32_t MLmatch_predict_ET521_19x19(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                    const int32_t *table)
{
    return three(d, r, w, h, 19, 19, Rule::Dist486, ml_inference_predict_ET521_19x19, table);
}
int32_t MLmatch_predict_ET713_36p(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                  const int32_t *table)
{
    return three(d, r, w, h, 36, 36, Rule::Dist486, ml_vgg_predict_ET713_36p, table);
}
int32_t MLmatch_predict_ET713_46p(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                  const int32_t *table)
{
    return three(d, r, w, h, 46, 46, Rule::Dist486, ml_vgg_predict_ET713_46p, table);
}
int32_t MLmatch_predict_ET713_51p_dist128(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                          const int32_t *table)
{
    // Uses the Dist128 distance rule; the ET713 36p and 46p entries use Dist486.
    return three(d, r, w, h, 51, 51, Rule::Dist128, ml_vgg_predict_ET713_51p, table);
}
int32_t MLmatch_predict_ET516_Embedded(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                       const int32_t *table)
{
    return three(d, r, w, h, 20, 16, Rule::Dist486, ml_vgg_predict_ET516_Embedded, table);
}
int32_t MLmatch_predict_ET522_18p(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                  const int32_t *table)
{
    return three(d, r, w, h, 18, 18, Rule::Dist486, ml_vgg_predict_ET522_18p, table);
}
int32_t MLmatch_predict_ET522_14p(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                  const int32_t *table)
{
    return three(d, r, w, h, 14, 14, Rule::Dist486, ml_vgg_predict_ET522_14p, table);
}
int32_t MLmatch_predict_G6_31p_dist128_Nm(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                          const int32_t *table)
{
    return three(d, r, w, h, 31, 31, Rule::Dist128, ml_vgg_predict_G6_31p_dist128, table);
}
int32_t MLmatch_predict_G6_31p_dist128_N(const uint16_t *d, const uint16_t *r, int32_t w, int32_t h,
                                         const int32_t *table)
{
    return three(d, r, w, h, 31, 31, Rule::Dist128, ml_vgg_predict_G6_31p, table);
}

// ---- Callbacks -------------------------------------------------------------------

int32_t IMLmatch_predict_RI528_50x10(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    // Takes the 5-plane path: all four maps must be image blocks of 50 x 10, and the table must
    // carry kRI528's layout and length.
    return callback5(b, w, h, table, kRI528, MLmatch_predict_RI528_5ch);
}
int32_t IMLmatch_predict_ET523_55x10(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    return callback3(b, w, h, table, kET523, MLmatch_predict_ET523_55x10);
}
int32_t IMLmatch_predict_ET525_17x17_dist486(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    return callback3(b, w, h, table, kET525_17, MLmatch_predict_ET525_17x17_dist486);
}
int32_t IMLmatch_predict_ZA616_45x8(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    return callback5(b, w, h, table, kZA616, MLmatch_predict_ZA616_45x8_ch5);
}
int32_t IMLmatch_predict_ET525_dist486(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    return callback3(b, w, h, table, kET525, MLmatch_predict_ET525_dist486);
}
int32_t IMLmatch_predict_ET617_42x9(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    return callback5(b, w, h, table, kET617, MLmatch_predict_ET617_42x9);
}
int32_t IMLmatch_predict_ET521_19x19(g3_check_block *b, int32_t w, int32_t h, const int32_t *table)
{
    return callback3(b, w, h, table, kET521, MLmatch_predict_ET521_19x19);
}

// ---- Descriptor ------------------------------------------------------------------

int32_t MLdescriptor_36(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                        void *work)
{
    // Plane 1 starts at index 400 whatever n is: only 18x18 patches fit.
    if (patch == nullptr || descriptor == nullptr || work == nullptr || n != 18 ||
        !descriptorTableOk(table)) {
        return -1;
    }
    // Plane 0 and the Laplacian plane are int32 with 20 x 20 padding, so plane 1 starts at 400.
    // Zeroing supplies both borders.
    std::memset(work, 0, ML_DESCRIPTOR_WORK_BYTES);
    int32_t *area = static_cast<int32_t *>(work);
    for (int32_t y = 0; y < 18; ++y) {
        for (int32_t x = 0; x < 18; ++x) {
            // Pixels are copied without averaging into the padded interior.
            area[(y + 1) * 20 + x + 1] = patch[y * 18 + x];
        }
    }
    laplacian(area, area + 400, 18);
    if (ml_vgg_descriptor_typical_2input_5layers(area, 18, 18, table, work) != 0) {
        return -1;
    }
    // The network's 128 result bytes are read at ML_DESCRIPTOR_RESULT_AT.
    packBits(static_cast<const uint8_t *>(work) + ML_DESCRIPTOR_RESULT_AT, descriptor);
    return 0;
}

int32_t IMLDescriptor_ET617_18x18(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                                  void *work)
{
    // Same checks and result as MLdescriptor_36; the patch must be 18 x 18.
    return MLdescriptor_36(patch, n, table, descriptor, work);
}

int32_t MLdescriptor_32(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                        void *work)
{
    // Only 32 x 32 patches pass; they are averaged down to 16 x 16.
    return n == 32 ? descriptor16(patch, 32, table, descriptor, work) : -1;
}

int32_t MLdescriptor_16(const uint8_t *patch, int32_t n, const int32_t *table, uint8_t *descriptor,
                        void *work)
{
    // Only 16 x 16 patches pass; they are used as they are.
    return n == 16 ? descriptor16(patch, 16, table, descriptor, work) : -1;
}

void *ml_vgg_descriptor_init(void)
{
    // The area is zeroed and sized ML_DESCRIPTOR16_WORK_BYTES. If the allocation fails the null is
    // returned to the caller, and a descriptor front end given it returns -1.
    return KSCAlloc(1, ML_DESCRIPTOR16_WORK_BYTES);
}
}

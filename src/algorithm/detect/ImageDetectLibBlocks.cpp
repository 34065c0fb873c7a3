// Block tests: sampling, the block network finger test with hole filling,
// the block-quality score and the BSD edge ratio.
#include <stddef.h>
#include <string.h>

#include "IDImage.h"
#include "IDImageInternal.h"
#include "IDImageStats.h"
#include "ImageDetectFinger.h"
#include "ImageDetectVdm.h"
#include "KernelSysLib.h"
#include "dl_api.h"
#include "g3_table.h"

#define G3_LOG_FILE "ImageDetectLibBlocks.cpp"

using idimg::area;
using idimg::WorkBuf;

static_assert(sizeof(IDBlockDetectRecord) == 780, "block record size");
static_assert(offsetof(IDBlockDetectRecord, percent) == 0, "percent");
static_assert(offsetof(IDBlockDetectRecord, count) == 1, "count");
static_assert(offsetof(IDBlockDetectRecord, flags) == 2, "flags");
static_assert(offsetof(IDBlockDetectRecord, offsets) == 258, "offsets");
static_assert(offsetof(IDBlockDetectRecord, zero) == 770, "zero tail");
static_assert(offsetof(IDBlockSampling, w) == sizeof(void *) &&
                  offsetof(IDBlockSampling, size) == sizeof(void *) + 16,
              "sampling request");

// The block-quality table is the network layer's (one data source).
const int32_t (&IDVGG_WEIGHT_BLOCK_QTY_RI528_ZA616)[2388] = VGG_WEIGHT_BLOCK_QTY_RI528_ZA616;

namespace
{

constexpr int32_t kFingerBlock = 32;
constexpr int32_t kQtyBlock = 16;
constexpr int32_t kWinW = 108; // block-quality window
constexpr int32_t kWinH = 21;

ml_block_grid gridOf(const IDBlockSampling &s)
{
    return ml_block_grid{s.image, s.w, s.h, s.nx, s.ny, s.size};
}

// The 16 x 16 network sees the whole 32 x 32 block at half resolution:
// each input the rounded mean of a 2 x 2 cell.
void halfBlock(const int32_t *b, int32_t *out)
{
    for (int32_t r = 0; r < 16; ++r) {
        for (int32_t c = 0; c < 16; ++c) {
            const int32_t *q = b + 2 * r * kFingerBlock + 2 * c;
            out[r * 16 + c] = (q[0] + q[1] + q[kFingerBlock] + q[kFingerBlock + 1] + 2) >> 2;
        }
    }
}

// Holes of the nx x ny finger grid: an inner non-finger block surrounded by
// eight finger blocks (or seven, when its first marked neighbour is a
// seven or already filled) becomes finger. Returns the number filled.
int32_t fillHoles(uint8_t *flags, int32_t nx, int32_t ny)
{
    int32_t G[256] = {0};
    for (int32_t j = 1; j + 1 < ny; ++j) {
        for (int32_t i = 1; i + 1 < nx; ++i) {
            const int32_t k = j * nx + i;
            if (flags[k] != 0) {
                continue;
            }
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    G[k] += (dx != 0 || dy != 0) ? flags[k + dy * nx + dx] : 0;
                }
            }
        }
    }
    // Row order; changes made earlier in the pass count for later blocks.
    static const int32_t kOrder[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                         {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
    for (int32_t j = 1; j + 1 < ny; ++j) {
        for (int32_t i = 1; i + 1 < nx; ++i) {
            const int32_t k = j * nx + i;
            if (G[k] == 8) {
                G[k] = 255;
            } else if (G[k] == 7) {
                for (const auto &o : kOrder) {
                    const int32_t v = G[k + o[1] * nx + o[0]];
                    if (v != 0) {
                        G[k] = (v == 7 || v == 255) ? 255 : G[k];
                        break;
                    }
                }
            }
        }
    }
    int32_t filled = 0;
    for (int32_t k = 0; k < nx * ny; ++k) {
        if (G[k] == 255) {
            flags[k] = 1;
            ++filled;
        }
    }
    return filled;
}

// Runs the three-type block network on the w x h bytes as nx x ny blocks:
// 0 with the score and percentage, or -1001 (nothing written).
int32_t classifyQuality(const uint8_t *img, int32_t w, int32_t h, int32_t nx, int32_t ny, int32_t *pct,
                        int32_t *quality)
{
    mlqty_blocks *rec = static_cast<mlqty_blocks *>(KSCAlloc(1, sizeof(mlqty_blocks)));
    if (rec == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    const int32_t q =
        MLfinger_detect_three_type_616_16(img, w, h, nx, ny, IDVGG_WEIGHT_BLOCK_QTY_RI528_ZA616, rec);
    const int32_t percent = rec->percent;
    KSFree(rec);
    if (q < 0) {
        return ID_ERR_ARGUMENT; // the network's failure is not a score
    }
    *quality = q;
    *pct = percent;
    return ID_OK;
}

} // namespace

extern "C" {

int32_t vgg_sample_blocks(const IDBlockSampling *s, int32_t *out, int16_t *offsets)
{
    if (s == nullptr) {
        return 0;
    }
    const ml_block_grid g = gridOf(*s);
    // int16_t and uint16_t share their representation; offsets are the
    // positions truncated to 16 bits either way.
    const int32_t n = ml_vgg_sample_blocks(&g, out, reinterpret_cast<uint16_t *>(offsets));
    return n < 0 ? 0 : n;
}

int32_t vgg_finger_detect(const uint8_t *p, int32_t w, int32_t h, int32_t nx, int32_t ny, int32_t bias,
                          const int32_t *weights, int32_t useResidual, IDBlockDetectRecord *rec)
{
    const IDBlockSampling s{p, w, h, nx, ny, kFingerBlock};
    const ml_block_grid g = gridOf(s);
    // A block that does not fit an axis, overlapping blocks with nx or ny of
    // 1, or more blocks than the record holds: no result, nothing read.
    if (p == nullptr || weights == nullptr || ml_grid_valid(&g, 1) == 0) {
        return 0;
    }
    const int32_t total = nx * ny;
    WorkBuf<int32_t> blocks(area(total, kFingerBlock * kFingerBlock));
    if (!blocks.ok()) {
        return 0;
    }
    IDBlockDetectRecord local;
    memset(&local, 0, sizeof local);
    const int32_t N = vgg_sample_blocks(&s, blocks.get(), local.offsets);
    local.count = static_cast<uint8_t>(N);
    int32_t m = 0;
    for (int32_t k = 0; k < N; ++k) {
        int32_t *b = blocks.get() + static_cast<size_t>(k) * kFingerBlock * kFingerBlock;
        int64_t sum = 0;
        for (int32_t i = 0; i < kFingerBlock * kFingerBlock; ++i) {
            sum += b[i];
        }
        if (sum < 35840 || sum > 225280) {
            continue; // mean below 35 or above 220: never shown to the network
        }
        int32_t answer;
        if (useResidual != 0) {
            answer = ML_rn_is_finger_block(b, bias, weights);
        } else {
            int32_t half[256];
            halfBlock(b, half);
            answer = MLvgg_is_finger_block(half, bias, weights);
        }
        if (answer < 0) {
            return 0; // the network failed: no verdict, record untouched
        }
        local.flags[k] = static_cast<uint8_t>(answer);
        m += answer != 0 ? 1 : 0;
    }
    m += fillHoles(local.flags, nx, ny);
    local.percent = static_cast<uint8_t>(m * 100 / N);
    if (rec != nullptr) {
        memcpy(rec, &local, sizeof local);
    }
    return m > N - m ? 1 : 0;
}

int32_t IPvgg_finger_detect(const void *unused, const uint8_t *p, int32_t w, int32_t h,
                            IDBlockDetectRecord *rec)
{
    (void)unused;
    return vgg_finger_detect(p, w, h, 5, 3, 0, VGG_WEIGHT, 0, rec);
}

int32_t IDapi_get_img_qty616(const uint8_t *p, int32_t w, int32_t h, int32_t *pct, int32_t *quality)
{
    // The 108 x 21 window must lie inside the image.
    if (p == nullptr || pct == nullptr || quality == nullptr || w < kWinW || h < kWinH) {
        return ID_ERR_ARGUMENT;
    }
    const size_t n = area(w, h);
    WorkBuf<uint8_t> copy(n);
    if (!copy.ok()) {
        return ID_ERR_ARGUMENT;
    }
    memcpy(copy.get(), p, n);
    const int32_t x0 = (w - kWinW) / 2, y0 = (h - kWinH) / 2;
    for (int32_t r = 0; r < kWinH; ++r) {
        memmove(copy.get() + static_cast<size_t>(r) * kWinW,
                copy.get() + static_cast<size_t>(y0 + r) * static_cast<size_t>(w) + static_cast<size_t>(x0),
                kWinW);
    }
    return classifyQuality(copy.get(), kWinW, kWinH, 7, 2, pct, quality);
}

int32_t IDapi_get_img_qty617(const uint8_t *p, int32_t w, int32_t h, int32_t *pct, int32_t *quality)
{
    if (p == nullptr || pct == nullptr || quality == nullptr || w < 1 || h < 1) {
        return ID_ERR_ARGUMENT;
    }
    // Five sevenths, to the nearest pixel: 132 x 32 becomes 94 x 23.
    const int32_t W = static_cast<int32_t>(((int64_t{5120} * w / 7) + 512) >> 10);
    const int32_t H = static_cast<int32_t>(((int64_t{5120} * h / 7) + 512) >> 10);
    IDImage *small = resample_image(p, w, h, W, H);
    if (small == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    WorkBuf<uint8_t> buf(area(W, H));
    if (!buf.ok()) {
        IDFreeImage(small, H);
        return ID_ERR_ARGUMENT;
    }
    memcpy(buf.get(), small[0], area(W, H));
    IDFreeImage(small, H);
    return classifyQuality(buf.get(), W, H, W / kQtyBlock + 1, H / kQtyBlock + 1, pct, quality);
}

int32_t IDapi_get_img_qty(const uint8_t *p, int32_t w, int32_t h, int32_t *quality)
{
    G3_LOG(3, "995901==>");
    int32_t pct = 0;
    const int32_t rc = (w == 132 && h == 32) ? IDapi_get_img_qty617(p, 132, 32, &pct, quality)
                                             : IDapi_get_img_qty616(p, w, h, &pct, quality);
    G3_LOG(3, "9959FF==>");
    return rc;
}

int32_t _IPcount_percentage_bsd2(const uint8_t *p, int32_t w, int32_t h, uint8_t *out)
{
    if (p == nullptr) {
        return ID_ERR_ARGUMENT;
    }
    IDImage *A = IDAllocByteImage(w, h);
    IDImage *B = IDAllocByteImage(w, h);
    if (A == nullptr || B == nullptr) {
        IDFreeImage(A, h);
        IDFreeImage(B, h);
        return ID_ERR_COPY;
    }
    const size_t n = area(w, h);
    memcpy(A[0], p, n);
    // Mode 2 applies neither sum test: foreground is variance alone.
    const int32_t c = IDcount_percentage_bsd_opt(A, w, h, B, 2, 128);
    if (out != nullptr) {
        memcpy(out, B[0], n);
    }
    int64_t e = int64_t{IDcheck_edge_length(B[0], w, h)} * 100;
    if (c > 0) {
        e /= c;
    }
    IDFreeImage(A, h);
    IDFreeImage(B, h);
    return static_cast<int32_t>(e);
}

int32_t IPcount_percentageBSD2(const uint8_t *p, int32_t w, int32_t h)
{
    return _IPcount_percentage_bsd2(p, w, h, nullptr);
}

} // extern "C"

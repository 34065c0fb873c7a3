// Front ends of the block-quality, finger-detection, border and
// image-to-image networks.
#include "dl_api.h"

#include "g3_table.h"
#include "ml_scratch.h"

#include <algorithm>
#include <cstring>

namespace
{
// Positions along one axis in 1/1024 pixel: overlapping blocks spread from
// 0 to len - S; otherwise equal gaps before, between and after them.
struct Axis {
    // Block positions are kept in 1/1024 pixel so that uneven spacing does not build up rounding
    // error over many blocks; at(j) takes the whole pixels of first + step*j.
    int64_t first = 0, step = 0;
    int32_t at(int32_t j) const { return static_cast<int32_t>((first + step * j) >> 10); }
};

// Example without overlap: len 100, n 3, S 32 gives first (100-96)*1024/4 = 1024 and step 1024 +
// 32768, so blocks start at 1, 34 and 67 with one free pixel before, between and after them. With
// overlap: len 80, n 3, S 32 gives step 48*1024/2, so blocks start at 0, 24 and 48, and the last
// one ends at 80.
Axis axisOf(int32_t len, int32_t n, int32_t S)
{
    Axis a;
    // The product is taken in 64 bits so that large counts or block sizes cannot overflow the
    // test.
    if (int64_t{len} < int64_t{n} * S) {
        // With one block the step stays 0 and the block sits at 0, which also avoids dividing by
        // n-1 = 0.
        a.step = n > 1 ? ((int64_t{len} - S) * 1024) / (n - 1) : 0;
    } else {
        // n blocks leave n+1 equal gaps; step is one gap plus one block width.
        a.first = ((int64_t{len} - int64_t{n} * S) * 1024) / (n + 1);
        a.step = a.first + int64_t{S} * 1024;
    }
    return a;
}

// Calls f(index, x, y) for every block in grid order.
template <typename F> void forEachBlock(const ml_block_grid &g, F f)
{
    // Block i lies in row i / NX and column i % NX, the same index that offsets and block_class
    // use.
    const Axis ax = axisOf(g.W, g.NX, g.S), ay = axisOf(g.H, g.NY, g.S);
    int32_t i = 0;
    for (int32_t r = 0; r < g.NY; ++r) {
        for (int32_t c = 0; c < g.NX; ++c) {
            f(i++, ax.at(c), ay.at(r));
        }
    }
}

uint16_t offsetOf(const ml_block_grid &g, int32_t x, int32_t y)
{
    // The offset keeps only its low 16 bits, e.g. W 300, x 10, y 250 gives 75010, stored as 9474.
    return static_cast<uint16_t>(int64_t{g.W} * y + x); // held as 16 bits
}

// Copies the S x S window whose top-left is (x, y), widening bytes to int32, with rows dstRow
// values apart; x + S <= W and y + S <= H must hold, which axisOf gives on a grid that
// ml_grid_valid accepted.
void copyBlock(const ml_block_grid &g, int32_t x, int32_t y, int32_t *dst, int32_t dstRow)
{
    for (int32_t r = 0; r < g.S; ++r) {
        const uint8_t *row = g.image + int64_t{g.W} * (y + r) + x;
        for (int32_t c = 0; c < g.S; ++c) {
            dst[int64_t{r} * dstRow + c] = row[c];
        }
    }
}

// The result is a compact W x H plane, not an S x S block; only used when the whole image is no
// larger than one block.
void copyWhole(const ml_block_grid &g, int32_t *dst)
{
    const int64_t n = int64_t{g.W} * g.H;
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = g.image[i];
    }
}

// True when W <= S and H <= S.
bool fitsOneBlock(const ml_block_grid &g)
{
    return !(g.S < g.W || g.S < g.H);
}

// A null destination is allowed; the record is then dropped.
void copyRecord(mlqty_blocks *dst, const mlqty_blocks &rec)
{
    if (dst != nullptr) {
        std::memcpy(dst, &rec, sizeof rec);
    }
}
} // namespace

extern "C" {

// Returns 1 when the grid can be sampled; NX*NY is capped at 255 because the block count is stored
// in a uint8_t.
int32_t ml_grid_valid(const ml_block_grid *g, int32_t one_block)
{
    if (g == nullptr || g->image == nullptr || g->W < 1 || g->H < 1 || g->NX < 1 || g->NY < 1 || g->S < 1 ||
        int64_t{g->NX} * g->NY > 255) {
        return 0;
    }
    // Callers that pass one_block accept an image no larger than one block and sample it whole.
    if (one_block != 0 && fitsOneBlock(*g)) {
        return 1;
    }
    // Otherwise each block must fit inside the image on both axes.
    if (g->W < g->S || g->H < g->S) {
        return 0;
    }
    if ((int64_t{g->W} < int64_t{g->NX} * g->S && g->NX < 2) ||
        (int64_t{g->H} < int64_t{g->NY} * g->S && g->NY < 2)) {
        return 0;
    }
    return 1;
}

// Writes NX*NY blocks of S*S values in grid order and returns their count, or writes the whole
// image as one block and returns 1.
int32_t ml_vgg_sample_blocks(const ml_block_grid *grid, int32_t *blocks, uint16_t *offsets)
{
    if (blocks == nullptr || !ml_grid_valid(grid, 1)) {
        return ML_ERR_ARGUMENT;
    }
    const ml_block_grid &g = *grid;
    if (fitsOneBlock(g)) {
        copyWhole(g, blocks);
        if (offsets != nullptr) {
            offsets[0] = 0;
        }
        return 1;
    }
    forEachBlock(g, [&](int32_t i, int32_t x, int32_t y) {
        copyBlock(g, x, y, blocks + int64_t{i} * g.S * g.S, g.S);
        if (offsets != nullptr) {
            offsets[i] = offsetOf(g, x, y);
        }
    });
    return g.NX * g.NY;
}

// Uses 32 x 32 blocks and keeps only those whose centre lies strictly inside the circle of the
// given radius around (W/2, H/2); kept blocks and their offsets are packed from index 0, so
// offsets[k] belongs to the k-th kept block, not grid block k.
int32_t ml_vgg_sample_blocks_circle(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                    int32_t radius, int32_t *blocks, uint16_t *offsets)
{
    const ml_block_grid g{image, W, H, NX, NY, 32};
    if (blocks == nullptr || !ml_grid_valid(&g, 1)) {
        return ML_ERR_ARGUMENT;
    }
    if (fitsOneBlock(g)) {
        copyWhole(g, blocks);
        if (offsets != nullptr) {
            offsets[0] = 0;
        }
        return 1;
    }
    int32_t taken = 0;
    const int64_t r2 = int64_t{radius} * radius;
    forEachBlock(g, [&](int32_t, int32_t x, int32_t y) {
        // dx is the block centre x + 16 minus W/2; for W 100 and x 34 it is 0.
        const int64_t dx = int64_t{x} - W / 2 + 16, dy = int64_t{y} - H / 2 + 16;
        if (dx * dx + dy * dy < r2) {
            copyBlock(g, x, y, blocks + int64_t{taken} * 1024, 32);
            if (offsets != nullptr) {
                offsets[taken] = offsetOf(g, x, y);
            }
            ++taken;
        }
    });
    // A radius of 0 or below keeps no block and returns 0.
    return taken;
}

// Passing 0 for one_block rejects images smaller than one block; only the offsets are written, and
// the return is 0 on success.
int32_t ml_blocks_info(const ml_block_grid *grid, uint16_t *offsets)
{
    if (!ml_grid_valid(grid, 0)) {
        return ML_ERR_ARGUMENT;
    }
    if (offsets != nullptr) {
        forEachBlock(*grid, [&](int32_t i, int32_t x, int32_t y) { offsets[i] = offsetOf(*grid, x, y); });
    }
    return 0;
}

// The sum runs in uint32_t so that it wraps modulo 2^32; a null array or n <= 0 gives 0.
int32_t count_block_sum(const int32_t *values, int32_t n)
{
    uint32_t s = 0;
    for (int32_t i = 0; values != nullptr && i < n; ++i) {
        s += static_cast<uint32_t>(values[i]);
    }
    return static_cast<int32_t>(s);
}

int32_t MLfinger_detect_three_type_16(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                      const int32_t *weights, mlqty_blocks *record)
{
    const ml_block_grid g{image, W, H, NX, NY, 16};
    if (!ml_grid_valid(&g, 1) || g3_table_fits(weights, ML_LEN_QTY_16) == 0) {
        return ML_ERR_ARGUMENT;
    }
    const int32_t total = NX * NY;
    // 256 values per 16 x 16 block.
    MlScratch blocks(int64_t{total} * 256);
    if (blocks.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    mlqty_blocks rec{};
    const int32_t n = ml_vgg_sample_blocks(&g, blocks.get(), rec.offset);
    rec.count = static_cast<uint8_t>(n);
    int64_t all = 0;
    // all / n is the mean of the per-block pixel sums, so each block's own sum is compared with
    // it.
    for (int64_t i = 0; i < int64_t{n} * 256; ++i) {
        all += blocks.get()[i];
    }
    // n is at least 1 here, because ml_vgg_sample_blocks ran the same validity check as above.
    const int64_t mean = all / n;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t *b = blocks.get() + int64_t{i} * 256;
        int32_t cls = ml_vgg_inference_qty_16(b, 16, 16, weights);
        if (cls < 0) {
            return cls;
        }
        int64_t sum = 0;
        for (int32_t k = 0; k < 256; ++k) {
            sum += b[k];
        }
        // 7680 is 30 times 256: on average 30 grey levels per pixel above the mean block.
        if (cls == 0 && sum > mean + 7680) {
            cls = 4; // much brighter than the average block: left out of the score
        }
        rec.block_class[i] = static_cast<uint8_t>(cls);
    }
    int32_t valid = 0, weight = 0;
    for (int32_t i = 0; i < total; ++i) {
        if (rec.block_class[i] != 4) {
            ++valid;
            weight += rec.block_class[i] * rec.block_class[i];
        }
    }
    // Class 4 blocks are left out. Example with valid classes 0, 1, 2 and 3: weight 0+1+4+9 = 14,
    // and 14*25/4 = 87.
    const int32_t quality = valid > 0 ? weight * 25 / valid : 0;
    // With an image smaller than one block `valid` counts all NX*NY entries
    // against one classified block; the share is kept at most 100.
    rec.percent = static_cast<uint8_t>(std::min(valid * 100 / n, 100));
    copyRecord(record, rec);
    return quality;
}

// Passing 0 for one_block means the image must hold at least one whole 16 x 16 block.
int32_t MLfinger_detect_three_type_616_16(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                          const int32_t *weights, mlqty_blocks *record)
{
    const ml_block_grid g{image, W, H, NX, NY, 16};
    if (!ml_grid_valid(&g, 0) || g3_table_fits(weights, ML_LEN_QTY_ZA616) == 0) {
        return ML_ERR_ARGUMENT;
    }
    // One work area: the zero-bordered 18x18 input plane, then the scratch.
    MlScratch work(18 * 18 + ML_QTY16_SCRATCH_BYTES / 4);
    if (work.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *plane = work.get(), *scratch = plane + 18 * 18;
    mlqty_blocks rec{};
    const int32_t count = NX * NY;
    rec.count = static_cast<uint8_t>(count);
    ml_blocks_info(&g, rec.offset);
    int32_t score[256] = {};
    int32_t failure = 0;
    forEachBlock(g, [&](int32_t i, int32_t x, int32_t y) {
        if (failure != 0) {
            return;
        }
        // Only the 16 x 16 interior is rewritten for each block, so the zero border stays as it
        // was set.
        for (int32_t r = 0; r < 16; ++r) {
            for (int32_t c = 0; c < 16; ++c) {
                plane[(r + 1) * 18 + c + 1] = image[int64_t{W} * (y + r) + x + c];
            }
        }
        int32_t p[4];
        failure = MLqty_predict_ZA616_16(plane, 16, 16, scratch, weights, p);
        int32_t cls = 0;
        // On ties the lower class wins, because the comparison is strict.
        for (int32_t k = 1; k < 4; ++k) {
            if (p[k] > p[cls]) {
                cls = k;
            }
        }
        static const int32_t kScore[4] = {0, 1, 3, 3};
        // Scores: class 0 gives 0, class 1 gives 1 (2 when p[1] >= 66), class 2 gives 3 (4 when
        // p[2] > 60), class 3 gives 3 but is left out below.
        score[i] = kScore[cls] + ((cls == 1 && p[1] >= 66) || (cls == 2 && p[2] > 60) ? 1 : 0);
        rec.block_class[i] = static_cast<uint8_t>(cls);
    });
    if (failure != 0) {
        return failure;
    }
    int32_t valid = 0, total = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Class 3 blocks count neither as valid nor toward the total.
        if (rec.block_class[i] != 3) {
            ++valid;
            total += score[i];
        }
    }
    rec.percent = static_cast<uint8_t>(valid * 100 / count);
    copyRecord(record, rec);
    // The mean is taken over all blocks, not only valid ones. Example with 4 blocks scoring 2, 3
    // and 4 plus one class 3: 9*25/4 = 56, and the percentage is 75.
    return total * 25 / count;
}

namespace
{
// Weighted class count of 32-pixel blocks: 0, 1, 4 for classes 0, 1, 2.
int32_t weightedCount(const mlqty_blocks &rec, int32_t entries)
{
    // Any class above 2 weighs as 2; the sum is capped at 256.
    static const int32_t kWeight[3] = {0, 1, 4};
    int32_t s = 0;
    for (int32_t i = 0; i < entries; ++i) {
        s += kWeight[std::min<int32_t>(rec.block_class[i], 2)];
    }
    return std::min(s, 256);
}

// Blocks lie 1024 values apart; the first negative result is returned at once, and the record then
// holds only the classes set so far.
int32_t classifyThree(const int32_t *blocks, int32_t n, const int32_t *weights, mlqty_blocks &rec)
{
    for (int32_t i = 0; i < n; ++i) {
        // The 16x16 three-output net reads the first 256 values: the block's top 8 rows.
        const int32_t cls = ml_vgg_is_finger_block_three_type(blocks + int64_t{i} * 1024, weights);
        if (cls < 0) {
            return cls;
        }
        rec.block_class[i] = static_cast<uint8_t>(cls);
    }
    return 0;
}
} // namespace

int32_t MLfinger_detect_three_type(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                   const int32_t *weights, mlqty_blocks *record)
{
    const ml_block_grid g{image, W, H, NX, NY, 32};
    if (!ml_grid_valid(&g, 1) || g3_table_fits(weights, ML_LEN_SMALL_VGG3) == 0) {
        return ML_ERR_ARGUMENT;
    }
    MlScratch blocks(int64_t{NX} * NY * 1024);
    if (blocks.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    mlqty_blocks rec{};
    const int32_t n = ml_vgg_sample_blocks(&g, blocks.get(), rec.offset);
    rec.count = static_cast<uint8_t>(n);
    const int32_t rc = classifyThree(blocks.get(), n, weights, rec);
    if (rc < 0) {
        return rc;
    }
    copyRecord(record, rec);
    // Counts NX*NY entries even when the image was sampled as one block; the remaining entries are
    // zero from rec{} and weigh 0.
    return weightedCount(rec, NX * NY);
}

int32_t MLfinger_detect_three_type_circle(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                          int32_t radius, const int32_t *weights, mlqty_blocks *record)
{
    const ml_block_grid g{image, W, H, NX, NY, 32};
    if (!ml_grid_valid(&g, 1) || g3_table_fits(weights, ML_LEN_SMALL_VGG3) == 0) {
        return ML_ERR_ARGUMENT;
    }
    // NX*NY is at most 255 after validation, so 256 blocks always have room.
    MlScratch blocks(256 * 1024); // one mebibyte: room for 256 blocks of 32 x 32
    if (blocks.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    mlqty_blocks rec{};
    const int32_t n = ml_vgg_sample_blocks_circle(image, W, H, NX, NY, radius, blocks.get(), rec.offset);
    rec.count = static_cast<uint8_t>(n);
    const int32_t rc = classifyThree(blocks.get(), n, weights, rec);
    if (rc < 0) {
        return rc;
    }
    copyRecord(record, rec);
    // Only the n blocks inside the circle are weighed.
    return weightedCount(rec, n);
}

int32_t MLfinger_detect_four_type(const uint8_t *image, int32_t W, int32_t H, int32_t NX, int32_t NY,
                                  const int32_t *weights, mlqty_blocks *record)
{
    const ml_block_grid g{image, W, H, NX, NY, 32};
    if (!ml_grid_valid(&g, 0) || g3_table_fits(weights, ML_LEN_QTY_32) == 0) {
        return ML_ERR_ARGUMENT;
    }
    // A 34 x 34 plane: the 32 x 32 block with a one-value border, followed by the network's
    // scratch.
    MlScratch work(34 * 34 + ML_QTY32_SCRATCH_BYTES / 4);
    if (work.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *plane = work.get(), *scratch = plane + 34 * 34;
    mlqty_blocks rec{};
    const int32_t N = NX * NY;
    rec.count = static_cast<uint8_t>(N);
    ml_blocks_info(&g, rec.offset);
    int32_t failure = 0;
    forEachBlock(g, [&](int32_t i, int32_t x, int32_t y) {
        if (failure != 0) {
            return;
        }
        for (int32_t r = 0; r < 32; ++r) {
            for (int32_t c = 0; c < 32; ++c) {
                plane[(r + 1) * 34 + c + 1] = image[int64_t{W} * (y + r) + x + c];
            }
        }
        const int32_t cls = MLqty_predict_ET713_32(plane, 32, 32, scratch, weights);
        if (cls < 0) {
            failure = cls;
            return;
        }
        rec.block_class[i] = static_cast<uint8_t>(cls);
    });
    if (failure != 0) {
        return failure;
    }
    int32_t threes = 0;
    for (int32_t i = 0; i < N; ++i) {
        threes += rec.block_class[i] == 3 ? 1 : 0;
    }
    // Crowded when at least 40% of the blocks are class 3, e.g. 10 of 25.
    const bool crowded = threes >= (2 * N) / 5;
    static const int32_t kInner[4] = {0, 2, 4, 10};
    int32_t sum = 0, i = 0;
    for (int32_t r = 0; r < NY; ++r) {
        for (int32_t c = 0; c < NX; ++c, ++i) {
            const int32_t cls = rec.block_class[i];
            // Edge blocks are those in the outermost ring of the grid.
            const bool edge = r == 0 || r == NY - 1 || c == 0 || c == NX - 1;
            if (edge) {
                static const int32_t kEdge[4] = {2, 3, 10, 10};
                // Edge blocks score 2, 3, 10 and 10 for classes 0 to 3; a class 1 edge block
                // scores 5 instead when the grid is crowded.
                sum += (cls == 1 && crowded) ? 5 : kEdge[cls];
            } else {
                sum += kInner[cls];
            }
        }
    }
    copyRecord(record, rec);
    // Example for a 3 x 3 grid, all class 0: 8 edge blocks give 16 and the centre gives 0.
    return std::clamp(sum, 0, 250);
}

} // extern "C"

// ---- Border generators ------------------------------------------------------

namespace
{
using EdgeNet = int32_t (*)(int32_t *, int32_t, int32_t, const int32_t *, int32_t *);

// One side: nIn lines from get(i, x) into the plane (row length A, values at
// pos .. pos+len-1), the network, then nOut new lines to put(j, x, v).
template <typename Get, typename Put>
int32_t predictSide(int32_t *plane, int32_t *scratch, int32_t A, int32_t pos, int32_t len, int32_t nIn,
                    int32_t nOut, bool oneLine, EdgeNet net, const int32_t *weights, Get get, Put put)
{
    // Clears nIn+nOut rows so that positions outside pos..pos+len-1 read as zero for the network.
    std::memset(plane, 0, sizeof(int32_t) * size_t(nIn + nOut) * size_t(A));
    // Plane row 0 holds the line farthest from the border and row nIn-1 holds the border line, so
    // new rows nIn and beyond continue outward.
    for (int32_t i = 0; i < nIn; ++i) {
        for (int32_t x = 0; x < len; ++x) {
            plane[int64_t{i} * A + pos + x] = get(i, x);
        }
    }
    // The one-line network advances one plane row per new line.
    const int32_t runs = oneLine ? nOut : 1;
    for (int32_t k = 0; k < runs; ++k) {
        // Run k reads the nIn rows that start at row k.
        const int32_t rc = net(plane + int64_t{k} * A, A, nIn, weights, scratch);
        if (rc < 0) {
            return rc;
        }
    }
    for (int32_t j = 0; j < nOut; ++j) {
        for (int32_t x = 0; x < len; ++x) {
            // New line j = 0 is the one next to the image; the cast keeps the low 8 bits of each
            // value.
            put(j, x, static_cast<uint8_t>(plane[int64_t{nIn + j} * A + pos + x]));
        }
    }
    return 0;
}

struct EdgeKind {
    int32_t nIn, nOut; // lines read, lines made per side
    int32_t pos;       // first value position in the plane
    bool oneLine;      // one line per run (5 -> 1)
    EdgeNet net;
    uint32_t tableLen;
    // Size in bytes of the caller's work area, against which extend checks its need.
    int64_t workBytes;
};

// All four sides: rows (top, bottom) over the source, then columns over the
// full extended height (corners come from the column pass). `top`/`bottom`
// first says which row side runs first.
int32_t extend(const EdgeKind &kind, const uint8_t *src, uint8_t *ext, int32_t w, int32_t h, int32_t R,
               int32_t K, const int32_t *weights, void *work, bool bottomFirst)
{
    // ext must hold (w+2K) * (h+2R) bytes; the source goes to its centre at row R, column K.
    const int32_t W2 = w + 2 * K, H2 = h + 2 * R;
    // A plane row holds a line plus pos spare values on each side; row passes use lines of w and
    // column passes lines of H2.
    const int32_t rowA = w + 2 * kind.pos, colA = H2 + 2 * kind.pos;
    const int32_t A = std::max(rowA, colA);
    // One-line kinds keep nIn+4 rows, enough for the at most 4 new lines that MLgenerate_edge
    // allows.
    const int32_t planeRows = kind.oneLine ? kind.nIn + 4 : kind.nIn + kind.nOut;
    // need counts int32 words: the plane rows followed by the network scratch.
    const int64_t need = int64_t{planeRows} * A + ml_edge_scratch_words(kind.nIn, A);
    // The caller's work area when the need fits its documented size, else an own one.
    const bool useCaller = work != nullptr && need * 4 <= kind.workBytes;
    // Allocates nothing when the caller's area is used.
    MlScratch own(useCaller ? 0 : need);
    int32_t *plane = useCaller ? static_cast<int32_t *>(work) : own.get();
    if (plane == nullptr) {
        return ML_ERR_MEMORY;
    }
    int32_t *scratch = plane + int64_t{planeRows} * A;
    for (int32_t y = 0; y < h; ++y) {
        std::memcpy(ext + int64_t{R + y} * W2 + K, src + int64_t{y} * w, size_t(w));
    }
    const int32_t n = kind.nIn;
    auto top = [&]() {
        return R == 0
                   ? 0
                   : predictSide(
                         plane, scratch, rowA, kind.pos, w, n, R, kind.oneLine, kind.net, weights,
                         [&](int32_t i, int32_t x) { return int32_t{src[int64_t{n - 1 - i} * w + x]}; },
                         [&](int32_t j, int32_t x, uint8_t v) { ext[int64_t{R - 1 - j} * W2 + K + x] = v; });
    };
    auto bottom = [&]() {
        return R == 0
                   ? 0
                   : predictSide(
                         plane, scratch, rowA, kind.pos, w, n, R, kind.oneLine, kind.net, weights,
                         [&](int32_t i, int32_t x) { return int32_t{src[int64_t{h - n + i} * w + x]}; },
                         [&](int32_t j, int32_t x, uint8_t v) { ext[int64_t{R + h + j} * W2 + K + x] = v; });
    };
    // Row passes read only the source and write disjoint ext rows; kinds with bottomFirst run
    // bottom before top.
    int32_t rc = bottomFirst ? bottom() : top();
    if (rc == 0) {
        rc = bottomFirst ? top() : bottom();
    }
    // Column passes read ext after both row passes and span the full height H2, so the corners are
    // predicted from the newly made rows.
    if (rc == 0 && K > 0) {
        rc = predictSide(
            plane, scratch, colA, kind.pos, H2, n, K, kind.oneLine, kind.net, weights,
            [&](int32_t i, int32_t y) { return int32_t{ext[int64_t{y} * W2 + K + n - 1 - i]}; },
            [&](int32_t j, int32_t y, uint8_t v) { ext[int64_t{y} * W2 + K - 1 - j] = v; });
    }
    if (rc == 0 && K > 0) {
        rc = predictSide(
            plane, scratch, colA, kind.pos, H2, n, K, kind.oneLine, kind.net, weights,
            [&](int32_t i, int32_t y) { return int32_t{ext[int64_t{y} * W2 + K + w - n + i]}; },
            [&](int32_t j, int32_t y, uint8_t v) { ext[int64_t{y} * W2 + K + w + j] = v; });
    }
    return rc;
}

bool edgeArgs(const uint8_t *src, uint8_t *ext, const int32_t *W, const int32_t *H, const int32_t *weights,
              uint32_t len, int32_t minSide)
{
    // minSide is the number of lines each side's network reads; both sides are capped at 4096.
    return src != nullptr && ext != nullptr && W != nullptr && H != nullptr && *W >= minSide &&
           *H >= minSide && *W <= 4096 && *H <= 4096 && g3_table_fits(weights, len) != 0;
}

// W and H grow only on success, e.g. W 100 with K 3 becomes 106.
int32_t finish(int32_t rc, int32_t *W, int32_t *H, int32_t R, int32_t K)
{
    if (rc == 0) {
        *W += 2 * K;
        *H += 2 * R;
    }
    return rc;
}
} // namespace

extern "C" {

int32_t MLgenerate_edge(const uint8_t *src, uint8_t *ext, int32_t *W, int32_t *H, int32_t R, int32_t K,
                        const int32_t *weights, void *work)
{
    // R and K may each be 0 to 4; 0 skips that pair of sides.
    if (!edgeArgs(src, ext, W, H, weights, ML_LEN_EDGE, 5) || R < 0 || R > 4 || K < 0 || K > 4) {
        return ML_ERR_ARGUMENT;
    }
    static const EdgeKind kind{5, 0, 2, true, ml_vgg_generate_edge, ML_LEN_EDGE, ML_EDGE_WORK_BYTES};
    return finish(extend(kind, src, ext, *W, *H, R, K, weights, work, false), W, H, R, K);
}

int32_t MLgenerate_edge_7to3(const uint8_t *src, uint8_t *ext, int32_t *W, int32_t *H, int32_t R, int32_t K,
                             const int32_t *weights, void *work)
{
    // Needs R of 3 and K of 0 or 3.
    if (!edgeArgs(src, ext, W, H, weights, ML_LEN_EDGE_7TO3, 7) || R != 3 || (K != 0 && K != 3)) {
        return ML_ERR_ARGUMENT;
    }
    static const EdgeKind kind{
        7, 3, 2, false, ml_vgg_generate_edge_7to3, ML_LEN_EDGE_7TO3, ML_EDGE_WORK_BYTES};
    return finish(extend(kind, src, ext, *W, *H, R, K, weights, work, true), W, H, R, K);
}

int32_t MLgenerate_edge_11to5(const uint8_t *src, uint8_t *ext, int32_t *W, int32_t *H, int32_t R, int32_t K,
                              const int32_t *weights, void *work)
{
    // Needs R of 5 and K of 0 or 5.
    if (!edgeArgs(src, ext, W, H, weights, ML_LEN_EDGE_11TO5, 11) || R != 5 || (K != 0 && K != 5)) {
        return ML_ERR_ARGUMENT;
    }
    static const EdgeKind kind{
        11, 5, 3, false, ml_vgg_generate_edge_11to5, ML_LEN_EDGE_11TO5, ML_EDGE_11TO5_WORK_BYTES};
    return finish(extend(kind, src, ext, *W, *H, R, K, weights, work, true), W, H, R, K);
}

// ---- Image to image ---------------------------------------------------------

int32_t MLgenerate_WettoNormal(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H, const int32_t *weights)
{
    // dst has the same W x H size as src.
    if (src == nullptr || dst == nullptr || W < 1 || H < 1 || g3_table_fits(weights, ML_LEN_IMAGE_5X5) == 0) {
        return ML_ERR_ARGUMENT;
    }
    const int64_t n = int64_t{W} * H;
    MlScratch in(n), out(n);
    if (in.get() == nullptr || out.get() == nullptr) {
        return ML_ERR_MEMORY;
    }
    for (int64_t i = 0; i < n; ++i) {
        in.get()[i] = src[i];
    }
    const int32_t rc = ml_predict_SuperResolution(in.get(), W, H, out.get(), weights);
    if (rc < 0) {
        return rc;
    }
    for (int64_t i = 0; i < n; ++i) {
        const int32_t v = out.get()[i];
        // Values of 256 and above become 255; other values keep their low 8 bits through the cast.
        dst[i] = static_cast<uint8_t>(v >= 256 ? 255 : v);
    }
    return 0;
}

int32_t MLgenerate_SuperResolution(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                                   const int32_t *weights)
{
    // Same routine as MLgenerate_WettoNormal.
    return MLgenerate_WettoNormal(src, dst, W, H, weights);
}

int32_t IMLgenerate_WettoNormal(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                                const int32_t *weights)
{
    // Same routine as MLgenerate_WettoNormal.
    return MLgenerate_WettoNormal(src, dst, W, H, weights);
}

int32_t IMLgenerate_SuperResolution(const uint8_t *src, uint8_t *dst, int32_t W, int32_t H,
                                    const int32_t *weights)
{
    // Same routine as MLgenerate_WettoNormal, reached through MLgenerate_SuperResolution.
    return MLgenerate_SuperResolution(src, dst, W, H, weights);
}
}

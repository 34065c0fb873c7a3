// Block and window statistics, corner tests, ridge tests, dark groups, the
// dominant-orientation window and the BSD foreground share.
#include "IDImageStats.h"

#include <string.h>

#include "IDImageInternal.h"
#include "KernelSysLib.h"

using idimg::area;
using idimg::WorkBuf;

namespace
{

// Side of the square corner blocks that IDCountCorner and IDCountCornerIntensity scan.
// countCorners places them at offsets 0 and w-17 or h-17.
constexpr int32_t kCorner = 16; // corner block side
constexpr int32_t kBsd = 6;     // BSD block side

// Address of pixel (x, y) in a buffer whose rows are `stride` bytes apart. The row offset is
// computed in 64 bits so that y * stride cannot overflow int32.
const uint8_t *at(const uint8_t *p, int32_t stride, int32_t x, int32_t y)
{
    return p + static_cast<int64_t>(y) * stride + x;
}

// A pixel of the dark-group walk and the next neighbour it will try.
struct Frame {
    int32_t x, y, next;
};

// Stack of frames: 256 inline, then a KSAlloc block doubled as needed.
class FrameStack
{
public:
    FrameStack() = default;
    // Frees only a grown block. While p_ still points at inline_ there is nothing to free.
    ~FrameStack()
    {
        if (p_ != inline_) {
            KSFree(p_);
        }
    }
    // Copying is barred because p_ may point into the object's own inline_ array, and a copy would
    // then alias the source's frames.
    FrameStack(const FrameStack &) = delete;
    FrameStack &operator=(const FrameStack &) = delete;
    bool empty() const { return n_ == 0; }
    // A reference from top() is only valid until the next push that grows the stack, since growing
    // moves every frame to a new block.
    Frame &top() { return p_[n_ - 1]; }
    void pop() { --n_; }
    // Returns false when growing fails. The stack is then left unchanged, so the caller can stop
    // without losing frames already held.
    bool push(const Frame &f)
    {
        if (n_ == cap_) {
            // Capacity doubles, for example 256 to 512 to 1024 frames. The n_ live frames are
            // copied over before the old block is released.
            Frame *q = static_cast<Frame *>(KSCAlloc(2 * cap_, sizeof(Frame)));
            if (q == nullptr) {
                return false;
            }
            memcpy(q, p_, n_ * sizeof(Frame));
            if (p_ != inline_) {
                KSFree(p_);
            }
            p_ = q;
            cap_ *= 2;
        }
        p_[n_++] = f;
        return true;
    }

private:
    Frame inline_[256];
    Frame *p_ = inline_;
    size_t n_ = 0, cap_ = 256;
};

} // namespace

namespace
{
// Corner blocks at (0,0), (w-17,0), (w-17,h-17), (0,h-17), counted when
// test(block) holds; 0 below 17 x 17, where they would leave the image.
template <typename Test> int32_t countCorners(IDImage *img, int32_t w, int32_t h, Test test)
{
    // The corner count is 0..4: one point per block that passes `test`.
    if (img == nullptr || w < 17 || h < 17) {
        return 0;
    }
    const int32_t xs[4] = {0, w - 17, w - 17, 0};
    const int32_t ys[4] = {0, 0, h - 17, h - 17};
    int32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        // Each corner block is addressed from img[0] with stride w, so the rows must lie back to
        // back.
        n += test(at(img[0], w, xs[i], ys[i])) ? 1 : 0;
    }
    return n;
}
} // namespace

namespace
{
// Ridge rows (columns) of the band of n lines around `line`: along each line
// (`len` samples, step `along`; lines `across` apart) windows of 8 start at
// sample 2 and move on by 1, or by 9 after a hit.
int32_t ridgeBand(const uint8_t *img, int32_t lines, int32_t len, int32_t along, int32_t across, int32_t line,
                  int32_t n, int32_t threshold)
{
    // m is the half-width of the band. For n = 5, m = 2 and lines line-2..line+2 are scanned. The
    // band must fit inside 0..lines-1, or the result is 0.
    const int32_t m = (n - 1) / 2;
    if (img == nullptr || line - m < 0 || line + m >= lines) {
        return 0;
    }
    int32_t ridgeLines = 0;
    for (int32_t l = line - m; l <= line + m; ++l) {
        const uint8_t *base = img + static_cast<int64_t>(l) * across;
        int32_t hits = 0;
        // Windows of 8 samples start from sample 2 while s < len - 8. For len = 20 that is starts
        // 2..11. A hit jumps 9 samples, so the next window begins past the one that hit.
        for (int32_t s = 2; s < len - 8;) {
            uint8_t lo = 0, hi = 0;
            if (IDFindMinMaxInWindow(base + static_cast<int64_t>(s) * along, 8, &lo, &hi, along) >
                threshold) {
                ++hits;
                s += 9;
            } else {
                ++s;
            }
        }
        // A line counts as a ridge line when it has at least 5 hits.
        ridgeLines += hits > 4 ? 1 : 0;
    }
    // For n = 5, n / 2 = 2 of the 5 lines must be ridge lines to give 1.
    return ridgeLines >= n / 2 ? 1 : 0;
}
} // namespace

extern "C" {

int32_t IDcount_stddev(const uint8_t *p, int32_t n)
{
    // n = 0 is tested before the null check, so a null pointer with n = 0 still gives -1.
    if (n == 0) {
        return -1;
    }
    if (n < 0 || p == nullptr) {
        return 0;
    }
    int64_t s = 0;
    for (int32_t i = 0; i < n; ++i) {
        s += p[i];
    }
    // The mean is truncated, and the result is the mean squared deviation, not its root. Example:
    // bytes {1, 2} give mean 1 and (0 + 1) / 2 = 0.
    const int64_t m = s / n;
    int64_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
        v += (p[i] - m) * (p[i] - m);
    }
    return static_cast<int32_t>(v / n);
}

int32_t IDcont_block_intensity(const uint8_t *p, int32_t n)
{
    int32_t s = 0;
    // A null pointer skips the loop and gives 0. The int32 sum holds blocks of up to about 8
    // million bytes.
    for (int32_t i = 0; p != nullptr && i < n; ++i) {
        s += p[i];
    }
    return s;
}

void IDput_data_into_array(const uint8_t *src, int32_t stride, int32_t x, int32_t y, uint8_t *dst, int32_t n)
{
    if (src == nullptr || dst == nullptr || n <= 0) {
        return;
    }
    // Row r of the block is copied from source row y + r. Nothing is bounds-checked, so the caller
    // keeps the n x n block inside the source.
    for (int32_t r = 0; r < n; ++r) {
        memcpy(dst + static_cast<size_t>(r) * static_cast<size_t>(n), at(src, stride, x, y + r),
               static_cast<size_t>(n));
    }
}

int32_t IDcount_avg_delta(IDImage *img, int32_t w, int32_t h, IDImage *blockMask)
{
    if (img == nullptr || blockMask == nullptr) {
        return 0;
    }
    int32_t bw = 0, bh = 0;
    // The block grid comes from IDComputeBlockedImageSize. Every unmasked block reads 16 full rows
    // and columns of img.
    IDComputeBlockedImageSize(w, h, &bw, &bh);
    int64_t sum = 0;
    int64_t blocks = 0;
    for (int32_t by = 0; by < bh; ++by) {
        for (int32_t bx = 0; bx < bw; ++bx) {
            // A blockMask byte of 255 excludes that block.
            if (blockMask[by][bx] == 255) {
                continue;
            }
            for (int32_t r = 0; r < 16; ++r) {
                const uint8_t *row = img[16 * by + r] + 16 * bx;
                for (int32_t c = 0; c < 16; ++c) {
                    sum += row[c];
                }
            }
            ++blocks;
        }
    }
    // Every block masked: no mean to give.
    return blocks > 0 ? static_cast<int32_t>(sum / blocks) : 0;
}

void IDsum_block(const uint8_t *p, int32_t stride, int32_t ignored, int32_t a, int32_t sums[2],
                 int32_t counts[2])
{
    (void)ignored;
    // Values of a from 60 to 120 belong to neither bucket and add nothing.
    if (p == nullptr || sums == nullptr || counts == nullptr || (a >= 60 && a <= 120)) {
        return;
    }
    const int32_t k = a < 60 ? 0 : 1;
    int32_t s = 0;
    // The block is always 8 x 8, whatever `ignored` holds.
    for (int32_t r = 0; r < 8; ++r) {
        for (int32_t c = 0; c < 8; ++c) {
            s += at(p, stride, c, r)[0];
        }
    }
    sums[k] += s;
    counts[k] += 64;
}

int32_t IDcount_dir(const int32_t hist[120], int32_t k, int32_t *best)
{
    // Window lengths of zero or below have no window: 0.
    if (hist == nullptr || k <= 0) {
        return 0;
    }
    // A window longer than 120 holds k / 120 whole turns and the rest.
    int64_t total = 0;
    for (int32_t i = 0; i < 120; ++i) {
        total += hist[i];
    }
    // k = 250 gives turns = 2 * total and rest = 10. The sliding window then only has to cover the
    // remaining 10 bins.
    const int64_t turns = (k / 120) * total;
    const int32_t rest = k % 120;
    int64_t win = 0;
    for (int32_t i = 0; i < rest; ++i) {
        win += hist[i];
    }
    int64_t top = 0;
    int32_t topStart = -1;
    for (int32_t s = 0; s < 120; ++s) {
        if (s > 0 && rest > 0) {
            // Slides the window one bin forward, wrapping at 120: bin s-1 drops out and bin
            // (s-1+rest) % 120 comes in.
            win += hist[(s - 1 + rest) % 120] - int64_t{hist[s - 1]};
        }
        const int64_t sum = turns + win;
        // The comparison is strict, so ties keep the earliest start. With no positive sum,
        // topStart stays -1 and *best is left untouched.
        if (sum > top) {
            top = sum;
            topStart = s;
        }
    }
    if (topStart >= 0 && best != nullptr) {
        *best = static_cast<int32_t>((topStart + int64_t{k} - 1) % 120 + 1);
    }
    return static_cast<int32_t>(top);
}

int32_t idcount_dir(const int32_t hist[120], int32_t k)
{
    return IDcount_dir(hist, k, nullptr);
}

int32_t IDCountCorner(const uint8_t *p, int32_t stride, int32_t n)
{
    int32_t c = 0;
    // Example: 200 - 64 = 136 wraps to -120 and is counted, while 100 - 64 = 36 is not.
    for (int32_t r = 0; p != nullptr && r < n; ++r) {
        for (int32_t x = 0; x < n; ++x) {
            // v - 64 as a signed byte is negative for v < 64 and v >= 192.
            c += static_cast<int8_t>(static_cast<uint8_t>(at(p, stride, x, r)[0] - 64)) < 0 ? 1 : 0;
        }
    }
    return c;
}

int32_t IDCountCornerIntensity(const uint8_t *p, int32_t stride, int32_t n)
{
    if (p == nullptr || n <= 0) {
        return 0;
    }
    int64_t s = 0;
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t x = 0; x < n; ++x) {
            s += at(p, stride, x, r)[0];
        }
    }
    // Truncated mean, with the n * n divisor computed in 64 bits.
    return static_cast<int32_t>(s / (int64_t{n} * n));
}

int32_t IDCheckImageCorner(IDImage *img, int32_t w, int32_t h, int32_t a)
{
    // `a` is a pixel-count threshold compared against the 256 pixels of one block.
    return countCorners(img, w, h, [&](const uint8_t *b) { return IDCountCorner(b, w, kCorner) > a; });
}

int32_t IDCheckImageCornerByIntensity(IDImage *img, int32_t w, int32_t h, int32_t a)
{
    return countCorners(img, w, h,
                        [&](const uint8_t *b) { return IDCountCornerIntensity(b, w, kCorner) < a; });
}

int32_t IDFindMinMaxInWindow(const uint8_t *p, int32_t n, uint8_t *min, uint8_t *max, int32_t step)
{
    // With a null p the loop is skipped, *min becomes 255, *max becomes 0 and the result is 0.
    uint8_t lo = 255, hi = 0;
    int32_t loAt = 0, hiAt = 0;
    for (int32_t i = 0; p != nullptr && i < n; ++i) {
        const uint8_t v = p[static_cast<int64_t>(i) * step];
        // The strict comparisons keep the first position of each extreme.
        if (v > hi) {
            hi = v;
            hiAt = i;
        }
        if (v < lo) {
            lo = v;
            loAt = i;
        }
    }
    if (min != nullptr) {
        *min = lo;
    }
    if (max != nullptr) {
        *max = hi;
    }
    const int32_t apart = hiAt > loAt ? hiAt - loAt : loAt - hiAt;
    // Example: min at sample 1 and max at sample 4 are 3 apart, so the contrast is returned.
    // Adjacent extremes, or extremes 6 or more apart, give 0, and so does a flat window.
    return (lo < hi && apart >= 2 && apart <= 5) ? hi - lo : 0;
}

int32_t IDCheckRowRidge(const uint8_t *img, int32_t w, int32_t h, int32_t row, int32_t n, int32_t threshold)
{
    // Rows are the lines here: h of them, samples 1 byte apart along a row, and lines w bytes
    // apart.
    return ridgeBand(img, h, w, 1, w, row, n, threshold);
}

int32_t IDCheckColumnRidge(const uint8_t *img, int32_t w, int32_t h, int32_t col, int32_t n,
                           int32_t threshold)
{
    return ridgeBand(img, w, h, w, 1, col, n, threshold);
}

int32_t IDVisitMap(IDImage *img, int32_t w, int32_t h, IDImage *map, int32_t x, int32_t y, int32_t threshold,
                   int32_t label, int32_t *size)
{
    if (img == nullptr || map == nullptr || size == nullptr || x < 0 || y < 0 || x >= w || y >= h) {
        return -1;
    }
    // Spreading stops once the group passes a quarter of the image.
    const int64_t cap = area(w, h) / 4;
    // One visit: -1 visited or over the cap, 0 bright, 1 labelled and to spread.
    auto enter = [&](int32_t vx, int32_t vy) -> int32_t {
        uint8_t &m = map[vy][vx];
        // Any map value other than 255 has already been visited, whether as bright (254) or as
        // part of some group's label.
        if (m != 255) {
            return -1;
        }
        if (img[vy][vx] > threshold) {
            // A bright pixel is marked 254 so no later walk tests it again.
            m = 254;
            return 0;
        }
        m = static_cast<uint8_t>(label);
        ++*size;
        // A pixel beyond the cap is still labelled and counted, but it is not pushed, so the walk
        // stops growing.
        return *size > cap ? -1 : 1;
    };
    const int32_t first = enter(x, y);
    if (first != 1) {
        return first;
    }
    // Depth-first with a stack of its own instead of one call per pixel: each
    // frame is a pixel that spreads and the next of its four neighbours
    // (below, above, left, right). A pixel enters the stack at most once, and
    // only while *size is within the cap. Small groups stay in the inline
    // frames; a larger one moves to a block that doubles as it fills.
    FrameStack stack;
    if (!stack.push(Frame{x, y, 0})) {
        return ID_ERR_COPY;
    }
    while (!stack.empty()) {
        Frame &f = stack.top();
        int32_t nx = -1, ny = -1;
        // Advances f.next until an in-bounds neighbour turns up or all four are used. f.next is
        // stored in the frame, so the walk resumes here after a child frame is popped.
        while (f.next < 4 && nx < 0) {
            switch (f.next++) {
            case 0:
                if (f.y < h - 1) {
                    nx = f.x, ny = f.y + 1;
                }
                break;
            case 1:
                if (f.y > 0) {
                    nx = f.x, ny = f.y - 1;
                }
                break;
            case 2:
                if (f.x > 0) {
                    nx = f.x - 1, ny = f.y;
                }
                break;
            default:
                if (f.x < w - 1) {
                    nx = f.x + 1, ny = f.y;
                }
                break;
            }
        }
        if (nx < 0) {
            stack.pop();
            continue;
        }
        // f is not touched after this push, so a push that moves the frames leaves nothing
        // dangling.
        if (enter(nx, ny) == 1 && !stack.push(Frame{nx, ny, 0})) {
            return ID_ERR_COPY;
        }
    }
    return 1;
}

int32_t IDFindBlackGroupCount(IDImage *img, int32_t w, int32_t h, int32_t *halfSmall, int32_t *largest)
{
    if (img == nullptr) {
        return ID_ERR_COPY;
    }
    IDImage *map = IDAllocByteImage(w, h);
    if (map == nullptr) {
        return ID_ERR_COPY;
    }
    // Every map byte starts at 255, meaning unvisited.
    memset(map[0], 255, area(w, h));
    int32_t g = 1, label = 1, top = 0, small = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            int32_t s = 0;
            // Pixels not above 128 join dark groups.
            const int32_t r = IDVisitMap(img, w, h, map, x, y, 128, label, &s);
            if (r == ID_ERR_COPY) {
                IDFreeImage(map, h);
                return ID_ERR_COPY;
            }
            if (r != 1) {
                continue;
            }
            // Once the label reaches 254 the count is pinned there.
            if (label >= 254) {
                g = 254; // labels are exhausted
            } else if (s > 6) {
                g = ++label;
                top = s > top ? s : top;
                small += s < 120 ? 1 : 0;
            }
        }
    }
    IDFreeImage(map, h);
    if (largest != nullptr) {
        *largest = top;
    }
    if (halfSmall != nullptr) {
        *halfSmall = 2 * small >= g ? 1 : 0;
    }
    return g;
}

int32_t IDcount_percentage_bsd_opt2(IDImage *img, int32_t w, int32_t h, IDImage *out, int32_t mode,
                                    int32_t gain, int32_t relaxed)
{
    // Below one 6 x 6 block the blocks would leave the image: nothing to count.
    if (img == nullptr || w < kBsd || h < kBsd) {
        return 0;
    }
    // The image is addressed from img[0] with stride w, so its rows must lie back to back.
    const uint8_t *p = img[0];
    const size_t n = area(w, h);
    if (out != nullptr) {
        // out starts all background (255). Foreground pixels are set to 0 in the pixel pass.
        memset(out[0], 255, n);
    }
    // Variance and sum of the 6 x 6 block at (x, y).
    auto block = [&](int32_t x, int32_t y, int32_t &var, int32_t &sum) {
        uint8_t b[kBsd * kBsd];
        IDput_data_into_array(p, w, x, y, b, kBsd);
        var = IDcount_stddev(b, kBsd * kBsd);
        sum = IDcont_block_intensity(b, kBsd * kBsd);
    };
    // Block pass over the grid of blocks starting below w - 6 and h - 6.
    const int32_t gw = w / kBsd;
    int32_t c = 20; // variance threshold
    int64_t fgSum = 0, fgCount = 0;
    {
        const int32_t gh = h / kBsd;
        WorkBuf<int32_t> vars(area(gw, gh));
        WorkBuf<int32_t> sums(area(gw, gh));
        if (!vars.ok() || !sums.ok()) {
            return 0;
        }
        int32_t top = 0;
        // Only blocks that start below w-6 and h-6 are visited.
        for (int32_t y = 0; y < h - kBsd; y += kBsd) {
            for (int32_t x = 0; x < w - kBsd; x += kBsd) {
                const size_t i =
                    static_cast<size_t>(y / kBsd) * static_cast<size_t>(gw) + static_cast<size_t>(x / kBsd);
                block(x, y, vars[i], sums[i]);
                top = vars[i] > top ? vars[i] : top;
            }
        }
        // Example: top = 200 gives 3000 >> 7 = 23. Since 2688 >> 7 = 21, the scaled threshold is
        // never below 21; otherwise c stays 20.
        c = 15 * top >= 2688 ? (15 * top) >> 7 : 20;
        for (size_t i = 0; i < area(gw, gh); ++i) {
            if (vars[i] > c) {
                fgSum += sums[i];
                ++fgCount;
            }
        }
    }
    int64_t all = 0;
    for (size_t i = 0; i < n; ++i) {
        all += p[i];
    }
    const int64_t e = all / static_cast<int64_t>(n);
    // F is the mean sum of the blocks above c, raised by 9/8, for example 2000 to 2250.
    const int64_t F = fgCount > 0 ? (fgSum / fgCount) * 9 / 8 : 0;
    // gain is in 1/128 units: gain 128 makes T equal F.
    const int64_t T = int64_t{gain} * F / 128;
    int64_t fg = 0;
    for (int32_t y = 0; y < h; ++y) {
        // The 6 x 6 block starts 2 above the pixel and is clamped into the image. y = 0 uses row 0
        // and y = h-1 uses h-6.
        const int32_t by = y - 2 < 0 ? 0 : (y - 2 > h - kBsd ? h - kBsd : y - 2);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t bx = x - 2 < 0 ? 0 : (x - 2 > w - kBsd ? w - kBsd : x - 2);
            int32_t t = 0, u = 0;
            block(bx, by, t, u);
            // u <= 27 e over 36 pixels means a block mean of at most 3/4 of the image mean.
            // Example: e = 100 gives u <= 2700, a mean of 75 or less.
            const bool textured = relaxed != 0 ? (t > 14 || u <= 27 * e) : t > 14;
            // Mode 0 also takes blocks darker than T and mode 1 brighter ones. Other modes rely on
            // variance above c alone.
            const bool strong = t > c || (mode == 0 && u < T) || (mode == 1 && u > T);
            if (textured && strong) {
                ++fg;
                if (out != nullptr) {
                    out[y][x] = 0;
                }
            }
        }
    }
    // The share is in 1/128 units. Foreground on half of the pixels gives 64.
    return static_cast<int32_t>(fg * 128 / static_cast<int64_t>(n));
}

int32_t IDcount_percentage_bsd_opt(IDImage *img, int32_t w, int32_t h, IDImage *out, int32_t mode,
                                   int32_t gain)
{
    // The non-relaxed test: only variance above 14 counts as texture.
    return IDcount_percentage_bsd_opt2(img, w, h, out, mode, gain, 0);
}

} // extern "C"

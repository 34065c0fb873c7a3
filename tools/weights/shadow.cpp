// 64-bit shadow of the fixed-point engine and the networks that use the
// generated tables.
#include "weightgen.h"

#include <algorithm>
#include <cstdlib>

namespace wgen
{

namespace
{
constexpr int64_t kI32Min = -(int64_t{1} << 31);
constexpr int64_t kI32Max = (int64_t{1} << 31) - 1;

// Floor of v / 2^n, computed without right-shifting a negative value. For v = -1 and n = 8 it
// gives -((1 + 255) >> 8) = -1.
int64_t floorShift(int64_t v, int n)
{
    return v >= 0 ? (v >> n) : -((-v + (int64_t{1} << n) - 1) >> n);
}

// The accumulator is in 1/65536 units (a tap of 65536 is 1.0). Adding 32768 rounds half up, so
// 98304 (1.5) gives (98304 + 32768) >> 16 = 2. Any accumulator of zero or below gives 0, which is
// the ReLU.
int64_t reluRound(int64_t a)
{
    return a <= 0 ? 0 : (a + 32768) >> 16;
}

bool outside32(int64_t a)
{
    return a < kI32Min || a > kI32Max;
}
} // namespace

// The peak holds the largest absolute accumulator seen. Only the first layer to leave the int32
// range is stored in `where`, because the flag blocks later updates.
void Watch::conv(int64_t a, const char *layer)
{
    convPeak = std::max<int64_t>(convPeak, a < 0 ? -a : a);
    if (outside32(a) && !wrapped) {
        wrapped = true;
        where = layer;
    }
}

void Watch::fc(int64_t a, const char *layer)
{
    fcPeak = std::max<int64_t>(fcPeak, a < 0 ? -a : a);
    if (outside32(a) && !wrapped) {
        wrapped = true;
        where = layer;
    }
}

Stack conv(const Stack &in, const int32_t *table, size_t &pos, int n_out, int k, Conv mode, Watch &w,
           const char *layer)
{
    // Half-width of the kernel: 1 for k = 3, 2 for k = 5.
    const int r = (k - 1) / 2;
    const int ow = mode == Conv::Same ? in.w : in.w - 2 * r;
    const int oh = mode == Conv::Same ? in.h : in.h - 2 * r;
    const int shift = mode == Conv::Same ? 0 : r; // output (Y, X) centred on input (Y+shift, X+shift)
    Stack out(n_out, ow, oh);
    // The biases come after all n_out * in.c * k * k taps of this block, starting at pos.
    const int32_t *bias = table + pos + size_t(n_out) * size_t(in.c) * size_t(k * k);
    for (int o = 0; o < n_out && !w.wrapped; ++o) { // nothing more after a wrap (see Watch)
        for (int Y = 0; Y < oh; ++Y) {
            for (int X = 0; X < ow; ++X) {
                // The bias is scaled by 256 into the taps' 1/65536 units, so a bias counts in
                // 1/256 activation units.
                int64_t a = int64_t{bias[o]} * 256;
                for (int i = 0; i < in.c; ++i) {
                    const int32_t *ker = table + pos + (size_t(o) * size_t(in.c) + size_t(i)) * size_t(k * k);
                    for (int ty = 0; ty < k; ++ty) {
                        for (int tx = 0; tx < k; ++tx) {
                            const int32_t tap = ker[ty * k + tx];
                            // Skipping zero taps leaves the sum unchanged.
                            if (tap != 0) {
                                // get returns 0 outside the plane, which gives Same its zero
                                // border. In Valid mode the shift keeps every read inside the
                                // plane; for example, a width of 16 with k = 3 gives 14 outputs.
                                a += int64_t{tap} * in.get(i, Y + shift + ty - r, X + shift + tx - r);
                            }
                        }
                    }
                }
                // The raw accumulator is checked before rounding, since that is the value a 32-bit
                // accumulator would have to hold.
                w.conv(a, layer);
                out.at(o, Y, X) = reluRound(a);
            }
        }
    }
    // pos moves past the whole block even when a wrap stopped the loop, so later layers still find
    // their blocks.
    pos += size_t(n_out) * (size_t(in.c) * size_t(k * k) + 1);
    return out;
}

Stack convStride2(const Stack &in, const int32_t *table, size_t &pos, int n_out, Watch &w, const char *layer)
{
    // Output size is the ceiling of half, e.g. 108 -> 54 -> 27 and 25 -> 13.
    const int ow = (in.w + 1) / 2, oh = (in.h + 1) / 2;
    Stack out(n_out, ow, oh);
    const int32_t *bias = table + pos + size_t(n_out) * size_t(in.c) * 9;
    for (int o = 0; o < n_out && !w.wrapped; ++o) { // nothing more after a wrap (see Watch)
        for (int Y = 0; Y < oh; ++Y) {
            for (int X = 0; X < ow; ++X) {
                int64_t a = int64_t{bias[o]} * 256;
                for (int i = 0; i < in.c; ++i) {
                    const int32_t *ker = table + pos + (size_t(o) * size_t(in.c) + size_t(i)) * 9;
                    for (int t = 0; t < 9; ++t) {
                        // Tap t sits at row t / 3 and column t % 3 around (2Y, 2X); at Y = 0 the
                        // top row reads the zero border.
                        a += int64_t{ker[t]} * in.get(i, 2 * Y + t / 3 - 1, 2 * X + t % 3 - 1);
                    }
                }
                w.conv(a, layer);
                out.at(o, Y, X) = reluRound(a);
            }
        }
    }
    pos += size_t(n_out) * (size_t(in.c) * 9 + 1);
    return out;
}

Stack pool(const Stack &in, bool ceilMode)
{
    // Floor mode drops an odd last row (25 -> 12). Ceil mode keeps it as a partial window (25 ->
    // 13).
    const int ow = ceilMode ? (in.w + 1) / 2 : in.w / 2;
    const int oh = ceilMode ? (in.h + 1) / 2 : in.h / 2;
    Stack out(in.c, ow, oh);
    for (int k = 0; k < in.c; ++k) {
        for (int Y = 0; Y < oh; ++Y) {
            for (int X = 0; X < ow; ++X) {
                // The first value read starts the maximum, so negative values also pool correctly;
                // every window holds at least one value.
                bool any = false;
                int64_t m = 0;
                for (int y = 2 * Y; y < std::min(2 * Y + 2, in.h); ++y) {
                    for (int x = 2 * X; x < std::min(2 * X + 2, in.w); ++x) {
                        m = any ? std::max(m, in.at(k, y, x)) : in.at(k, y, x);
                        any = true;
                    }
                }
                out.at(k, Y, X) = m;
            }
        }
    }
    return out;
}

std::vector<int64_t> flatten(const Stack &in)
{
    std::vector<int64_t> out(in.v.size());
    for (int k = 0; k < in.c; ++k) {
        for (int y = 0; y < in.h; ++y) {
            for (int x = 0; x < in.w; ++x) {
                // A pixel's channels are adjacent: with 8 channels, pixel 1 channel 1 lands at
                // index 9. The VDM FC weights at cell * 8 rely on this order.
                out[(size_t(y) * size_t(in.w) + size_t(x)) * size_t(in.c) + size_t(k)] = in.at(k, y, x);
            }
        }
    }
    return out;
}

std::vector<int64_t> fc(const std::vector<int64_t> &in, const int32_t *table, size_t &pos, int n_out,
                        Watch &w, const char *layer)
{
    const size_t n_in = in.size();
    std::vector<int64_t> out(static_cast<size_t>(n_out), 0);
    for (int o = 0; o < n_out && !w.wrapped; ++o) { // nothing more after a wrap (see Watch)
        // Output-major layout: the weight of (o, j) is at o * n_in + j, and the n_out biases
        // follow all the weights.
        int64_t acc = table[pos + size_t(n_out) * n_in + size_t(o)];
        for (size_t j = 0; j < n_in; ++j) {
            // Each product is rounded to 1/256 (adding 128, then taking the floor) before it is
            // summed. The watch checks the rounded term, not the raw product.
            const int64_t term = floorShift(in[j] * table[pos + size_t(o) * n_in + j] + 128, 8);
            w.fc(term, layer);
            acc += term;
        }
        w.fc(acc, layer);
        // The bias is added unscaled and the sum is floored by 256 once more. The output is
        // therefore in products / 65536 plus bias / 256.
        out[size_t(o)] = floorShift(acc, 8);
    }
    pos += size_t(n_out) * (n_in + 1);
    return out;
}

std::vector<int64_t> fcInputMajor(const std::vector<int64_t> &in, const int32_t *table, size_t &pos,
                                  int n_out, Watch &w, const char *layer)
{
    const size_t n_in = in.size();
    std::vector<int64_t> out(static_cast<size_t>(n_out), 0);
    for (int o = 0; o < n_out && !w.wrapped; ++o) { // nothing more after a wrap (see Watch)
        // Input-major layout: the weight of (j, o) is at j * n_out + o, with the biases after all
        // the weights.
        int64_t acc = table[pos + n_in * size_t(n_out) + size_t(o)];
        for (size_t j = 0; j < n_in; ++j) {
            const int64_t p = in[j] * table[pos + j * size_t(n_out) + size_t(o)];
            w.fc(p, layer); // the older layer keeps each product in 32 bits
            const int64_t term = floorShift(p + 128, 8);
            acc += term;
        }
        w.fc(acc, layer);
        out[size_t(o)] = floorShift(acc, 8);
    }
    // Same block length as fc: n_out * (n_in + 1).
    pos += n_in * size_t(n_out) + size_t(n_out);
    return out;
}

// ---- Networks ---------------------------------------------------------------

const char *const kLayoutQty16 = "block quality 16x16, 3 classes";
const char *const kLayoutQtyZA616 = "block quality ZA616, padded 16x16, 4 logits";
const char *const kLayoutSmallVgg3 = "small shrinking VGG 16x16, 3 outputs";
const char *const kLayoutSmallVgg2 = "small shrinking VGG 16x16, 2 outputs";
const char *const kLayoutEdge5to1 = "border 5 to 1 lines";
const char *const kLayoutEdge7to3 = "border 7 to 3 lines";
const char *const kLayoutEdge11to5 = "border 11 to 5 lines";
const char *const kLayoutImage5x5 = "image to image, three 5x5 layers";

size_t layoutLength(const std::string &l)
{
    if (l == kLayoutQty16) {
        // Qty16 length: 4 * 10 + 8 * 37 taps and biases, then the 4x4x8 = 128 pooled inputs into
        // 32 * 129, then 3 * 33; the total is 4563.
        return 4563;
    }
    if (l == kLayoutQtyZA616) {
        // ZA616 length: 40 + 296, then 8x8x8 = 512 inputs into 4 * 513 = 2052; the total is 2388.
        return 2388;
    }
    if (l == kLayoutSmallVgg3) {
        // Conv layers take 20 + 38 + 76 + 148 = 282. The flattened input is 4 values, and 4 * 3 +
        // 3 adds 15 for 297; with two outputs, 4 * 2 + 2 gives 292.
        return 297;
    }
    if (l == kLayoutSmallVgg2) {
        return 292;
    }
    if (l == kLayoutEdge5to1) {
        // Edge5 length: 16 * 10 + 32 * 145 + 289 = 5089.
        return 5089;
    }
    if (l == kLayoutEdge7to3) {
        return 3101;
    }
    if (l == kLayoutEdge11to5) {
        return 5641;
    }
    if (l == kLayoutImage5x5) {
        // Image5x5 length: 4 * 26 + 8 * 101 + 201 = 1113.
        return 1113;
    }
    if (l == kLayoutVdm528) {
        // VDM length: 40 gradient taps, then 296 for layer 2, then 1441 for the FC; the total is
        // 1777.
        return 1777;
    }
    if (waterLayoutLength(l) != 0) {
        return waterLayoutLength(l);
    }
    // Any layout not matched above is looked up in the prediction layouts.
    return predictLayoutLength(l);
}

namespace
{
Stack blockStack(const uint8_t *b, int w, int h)
{
    Stack s(1, w, h);
    for (int i = 0; i < w * h; ++i) {
        // Raw grey values 0..255, unlike the rescaled VDM input.
        s.v[size_t(i)] = b[i];
    }
    return s;
}
} // namespace

std::vector<int64_t> runQty16(const int32_t *t, const uint8_t *block16, Watch &w)
{
    size_t pos = 0;
    Stack x = conv(blockStack(block16, 16, 16), t, pos, 4, 3, Conv::Same, w, "qty16 conv1");
    x = pool(x, false);
    x = conv(x, t, pos, 8, 3, Conv::Same, w, "qty16 conv2");
    x = pool(x, false);
    std::vector<int64_t> v = fc(flatten(x), t, pos, 32, w, "qty16 fc1");
    for (int64_t &e : v) {
        // ReLU on the 32 hidden outputs before the second layer.
        e = std::max<int64_t>(e, 0);
    }
    return fc(v, t, pos, 3, w, "qty16 fc2");
}

std::vector<int64_t> runQtyZA616(const int32_t *t, const uint8_t *block16, Watch &w)
{
    size_t pos = 0;
    Stack x = conv(blockStack(block16, 16, 16), t, pos, 4, 3, Conv::Same, w, "za616 conv1");
    x = pool(x, true);
    x = conv(x, t, pos, 8, 3, Conv::Same, w, "za616 conv2");
    return fc(flatten(x), t, pos, 4, w, "za616 fc");
}

std::vector<int64_t> runSmallVgg(const int32_t *t, int outputs, const uint8_t *block16, Watch &w)
{
    size_t pos = 0;
    // Widths go 16 -> 14 -> 12, pooling gives 6, then 4 -> 2, and pooling gives 1.
    Stack x = conv(blockStack(block16, 16, 16), t, pos, 2, 3, Conv::Valid, w, "vgg conv1");
    x = conv(x, t, pos, 2, 3, Conv::Valid, w, "vgg conv2");
    x = pool(x, false);
    x = conv(x, t, pos, 4, 3, Conv::Valid, w, "vgg conv3");
    x = conv(x, t, pos, 4, 3, Conv::Valid, w, "vgg conv4");
    x = pool(x, false);
    return fcInputMajor(flatten(x), t, pos, outputs, w, "vgg fc");
}

std::vector<int64_t> runEdge(const int32_t *t, int linesIn, const std::vector<uint8_t> &lines, int len,
                             Watch &w)
{
    // Width is len and height is linesIn, so line i of `lines` becomes row i.
    Stack x(1, len, linesIn);
    for (size_t i = 0; i < x.v.size(); ++i) {
        x.v[i] = lines[i];
    }
    size_t pos = 0;
    int linesOut = 0, margin = 0;
    if (linesIn == 5) {
        x = conv(x, t, pos, 16, 3, Conv::Same, w, "edge5 conv1");
        x = conv(x, t, pos, 32, 3, Conv::Valid, w, "edge5 conv2");
        x = conv(x, t, pos, 1, 3, Conv::Valid, w, "edge5 conv3");
        // Rows go 5 -> 5 -> 3 -> 1 and the width shrinks by 4; a margin of 2 centres the output
        // within len.
        linesOut = 1, margin = 2;
    } else if (linesIn == 7) {
        x = conv(x, t, pos, 4, 3, Conv::Same, w, "edge7 conv1");
        x = conv(x, t, pos, 8, 3, Conv::Valid, w, "edge7 conv2");
        x = conv(x, t, pos, 12, 3, Conv::Same, w, "edge7 conv3");
        x = conv(x, t, pos, 16, 3, Conv::Valid, w, "edge7 conv4");
        x = conv(x, t, pos, 1, 3, Conv::Same, w, "edge7 conv5");
        // Rows go 7 -> 7 -> 5 -> 5 -> 3 -> 3; the width shrinks by 4, so the margin is 2.
        linesOut = 3, margin = 2;
    } else {
        x = conv(x, t, pos, 4, 3, Conv::Same, w, "edge11 conv1");
        x = conv(x, t, pos, 8, 3, Conv::Valid, w, "edge11 conv2");
        x = conv(x, t, pos, 12, 3, Conv::Same, w, "edge11 conv3");
        x = conv(x, t, pos, 16, 3, Conv::Valid, w, "edge11 conv4");
        x = conv(x, t, pos, 12, 3, Conv::Same, w, "edge11 conv5");
        x = conv(x, t, pos, 8, 3, Conv::Valid, w, "edge11 conv6");
        x = conv(x, t, pos, 1, 3, Conv::Same, w, "edge11 conv7");
        // Three Valid layers take 11 rows down to 5 and shrink the width by 6, so the margin is 3.
        linesOut = 5, margin = 3;
    }
    std::vector<int64_t> out(size_t(linesOut) * size_t(len), 0);
    for (int j = 0; j < linesOut; ++j) {
        for (int c = 0; c < x.w; ++c) {
            // Positions below the margin and past margin + x.w keep their initial 0.
            out[size_t(j) * size_t(len) + size_t(c + margin)] = x.at(0, j, c);
        }
    }
    return out;
}

std::vector<int64_t> runImage5x5(const int32_t *t, const uint8_t *img, int w, int h, Watch &wt)
{
    size_t pos = 0;
    Stack x = conv(blockStack(img, w, h), t, pos, 4, 5, Conv::Same, wt, "image conv1");
    x = conv(x, t, pos, 8, 5, Conv::Same, wt, "image conv2");
    x = conv(x, t, pos, 1, 5, Conv::Same, wt, "image conv3");
    // A single w x h plane in engine units, with ReLU rounding but no clamp.
    return x.v;
}

} // namespace wgen

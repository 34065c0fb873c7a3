// Rule-built tables of the match-prediction and learned-descriptor networks.
//
// Units as in rules.cpp: activations in 1/256, weights in 1/65536, a
// convolution bias b adds b/256 activation units, a fully connected bias b
// adds b/256.
#include "weightgen.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace wgen
{

const char *const kLayoutPredict5 = "match prediction RI528 50x10, 5 planes";
const char *const kLayoutPredict3 = "match prediction RI528 50x10, 3 planes";
const char *const kLayoutDescriptor = "descriptor 18x18, 2 planes, 128 bits";

namespace
{
constexpr int32_t kOne = 65536;

// Prior of the match-prediction head: rc = a * mean - b (1/256 units), mean
// of g = 1 - d over the pooled regions. rc = 0 at mean 0.35, +512 at 0.70.
constexpr int32_t kPredictA = kPredictPriorA;
constexpr int32_t kPredictB = kPredictPriorB;
// The hidden unit holds 16 * 256 * mean so the head keeps fractional bits.
constexpr int32_t kHiddenScale = 16;

struct Writer {
    std::vector<int32_t> v;
    size_t block(int n_in, int n_out, int taps)
    {
        const size_t at = v.size();
        v.resize(at + size_t(n_out) * (size_t(n_in) * size_t(taps) + 1), 0);
        return at;
    }
    // Centre tap of kernel (o, i) in a 3x3 block; tap t = row * 3 + column.
    int32_t &tap(size_t at, int n_in, int o, int i, int t = 4)
    {
        return v[at + (size_t(o) * size_t(n_in) + size_t(i)) * 9 + size_t(t)];
    }
    int32_t &bias(size_t at, int n_in, int n_out, int taps, int o)
    {
        return v[at + size_t(n_out) * size_t(n_in) * size_t(taps) + size_t(o)];
    }
};

std::vector<int32_t> predictValues(int c, int32_t a, int32_t bias)
{
    Writer b;
    // Layer 1: g = ReLU(0.5 mask - dist + 0.5) on channel 0: 256 - D on a
    // paired cell (mask +256), 0 elsewhere (mask -256, D = 0).
    size_t at = b.block(c, 4, 9);
    b.tap(at, c, 0, 1) = kOne / 2;
    b.tap(at, c, 0, 0) = -kOne;
    b.bias(at, c, 4, 9, 0) = 128 * 256;
    // Identity on channel 0 through the other convolutions.
    at = b.block(4, 4, 9);
    b.tap(at, 4, 0, 0) = kOne;
    at = b.block(4, 8, 9);
    b.tap(at, 4, 0, 0) = kOne;
    at = b.block(8, 8, 9);
    b.tap(at, 8, 0, 0) = kOne;
    // Hidden 0: kHiddenScale times the mean of the 24 pooled channel-0 values.
    at = b.block(192, 32, 1);
    for (int p = 0; p < 24; ++p) {
        b.v[at + size_t(p) * 8] = int32_t(std::lround(double(kHiddenScale) * kOne / 24.0));
    }
    // Output 1 = a * mean - b, output 0 = 0.
    at = b.block(32, 2, 1);
    b.v[at + 32] = int32_t(std::lround(double(a) * kOne / (256.0 * kHiddenScale)));
    b.v[at + 2 * 32 + 1] = -bias * 256;
    return b.v;
}

// Shadow of the standard two-block shape on a 50x10 stack of c planes.
int64_t runPredict(const int32_t *t, int c, const Stack &in, Watch &w)
{
    size_t pos = 0;
    Stack x = conv(in, t, pos, 4, 3, Conv::Same, w, "conv1");
    x = conv(x, t, pos, 4, 3, Conv::Same, w, "conv2");
    x = pool(x, false);
    x = conv(x, t, pos, 8, 3, Conv::Same, w, "conv3");
    x = conv(x, t, pos, 8, 3, Conv::Same, w, "conv4");
    x = pool(x, false);
    std::vector<int64_t> h = fc(flatten(x), t, pos, 32, w, "fc1");
    for (int64_t &v : h) {
        v = std::max<int64_t>(v, 0);
    }
    const std::vector<int64_t> o = fc(h, t, pos, 2, w, "fc2");
    (void)c;
    return o[1] - o[0];
}

// Grid of distances (0xFFFF: no pair) to a stack of c planes (dist486);
// without partial and uniqueness maps those planes hold 256 and 255.
Stack predictStack(const std::vector<uint16_t> &d, const std::vector<uint16_t> &r, int c,
                   const std::vector<uint8_t> *partial = nullptr, const std::vector<uint8_t> *uniq = nullptr)
{
    Stack s(c, 50, 10);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 50; ++x) {
            const size_t i = size_t(y) * 50 + size_t(x);
            const uint16_t v = d[i];
            const int64_t dist = v == 0xFFFF ? 0 : (v >= 487 ? 256 : (256 * int64_t{v} + 243) / 486);
            s.at(0, y, x) = dist;
            s.at(1, y, x) = v == 0xFFFF ? -256 : 256;
            s.at(2, y, x) = (r[i] + 16) >> 5;
            if (c > 3) {
                s.at(3, y, x) = partial != nullptr ? 256 * int64_t{(*partial)[i]} : 256;
            }
            if (c > 4) {
                s.at(4, y, x) = uniq != nullptr ? int64_t{(*uniq)[i]} : 255;
            }
        }
    }
    return s;
}

std::string checkPredict(const std::vector<int32_t> &t, int c, int32_t a, int32_t b)
{
    std::mt19937 gen(4242);
    Watch w;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<uint16_t> d(500), r(500);
        for (size_t i = 0; i < d.size(); ++i) {
            const uint32_t u = gen();
            d[i] = trial == 0 ? 0xFFFF : trial == 1 ? 0 : (u % 3 == 0 ? 0xFFFF : uint16_t((u >> 8) % 700));
            r[i] = uint16_t(gen() & 0xFFFF);
        }
        const int64_t rc = runPredict(t.data(), c, predictStack(d, r, c), w);
        if (w.wrapped) {
            return "accumulator leaves the int32 range in " + w.where;
        }
        // The rule: mean over the 24 regions (rows 0..7, columns 0..47) of
        // the best 1 - d of each 4x4 region.
        double sum = 0;
        for (int Y = 0; Y < 2; ++Y) {
            for (int X = 0; X < 12; ++X) {
                int64_t best = 0;
                for (int y = 4 * Y; y < 4 * Y + 4; ++y) {
                    for (int x = 4 * X; x < 4 * X + 4; ++x) {
                        const uint16_t v = d[size_t(y) * 50 + size_t(x)];
                        if (v != 0xFFFF) {
                            best = std::max<int64_t>(best,
                                                     256 - (v >= 487 ? 256 : (256 * int64_t{v} + 243) / 486));
                        }
                    }
                }
                sum += double(best) / 256.0;
            }
        }
        const double want = a * (sum / 24.0) - b;
        if (std::fabs(double(rc) - want) > 2.0) {
            return "rc " + std::to_string(rc) + " differs from the rule's " + std::to_string(want);
        }
    }
    return "";
}

// Seeded pairs of the 256 descriptor cells compared by the binary layer.
std::vector<std::pair<int, int>> descriptorPairs()
{
    std::mt19937 gen(0xD35C);
    std::vector<std::pair<int, int>> p;
    while (p.size() < 128) {
        const int a = int(gen() % 256), b = int(gen() % 256);
        if (a != b) {
            p.emplace_back(a, b);
        }
    }
    return p;
}

std::vector<int32_t> descriptorValues()
{
    Writer b;
    // Convolution 2 -> 4 on the patch only (the Laplacian plane gets zero
    // weights): ReLU(P(x+1) - P(x)), ReLU(P(x) - P(x+1)), the same along y.
    size_t at = b.block(2, 4, 9);
    const int next[4] = {5, 5, 7, 7}; // tap right of and below the centre
    for (int o = 0; o < 4; ++o) {
        const int32_t s = (o % 2 == 0) ? kOne : -kOne;
        b.tap(at, 2, o, 0, next[o]) = s;
        b.tap(at, 2, o, 0, 4) = -s;
    }
    // Convolution 4 -> 16, centre taps: the four, then 12 non-negative
    // combinations at the same cell.
    at = b.block(4, 16, 9);
    const int mix[16][4] = {
        {1, 0, 0, 0},   {0, 1, 0, 0},   {0, 0, 1, 0},   {0, 0, 0, 1},   // the four gradients
        {1, 0, 1, 0},   {1, 0, 0, 1},   {0, 1, 1, 0},   {0, 1, 0, 1},   // diagonal sums
        {1, -1, 0, 0},  {-1, 1, 0, 0},  {0, 0, 1, -1},  {0, 0, -1, 1},  // sign contrasts
        {1, 1, -1, -1}, {-1, -1, 1, 1}, {1, -1, -1, 1}, {-1, 1, 1, -1}, // orientation contrasts
    };
    for (int o = 0; o < 16; ++o) {
        for (int i = 0; i < 4; ++i) {
            b.tap(at, 4, o, i) = mix[o][i] * kOne;
        }
    }
    // Binary layer: bit i = cell p_i >= cell q_i.
    at = b.block(256, 128, 1);
    const auto pairs = descriptorPairs();
    for (int i = 0; i < 128; ++i) {
        b.v[at + size_t(i) * 256 + size_t(pairs[size_t(i)].first)] = kOne;
        b.v[at + size_t(i) * 256 + size_t(pairs[size_t(i)].second)] = -kOne;
    }
    return b.v;
}

std::string checkDescriptor(const std::vector<int32_t> &t)
{
    std::mt19937 gen(99);
    Watch w;
    for (int trial = 0; trial < 40; ++trial) {
        Stack in(2, 18, 18);
        for (int y = 0; y < 18; ++y) {
            for (int x = 0; x < 18; ++x) {
                in.at(0, y, x) = trial == 0 ? 255 : trial == 1 ? ((x + y) % 2) * 255 : int64_t(gen() & 255);
            }
        }
        for (int y = 0; y < 18; ++y) {
            for (int x = 0; x < 18; ++x) {
                in.at(1, y, x) = in.get(0, y - 1, x) + in.get(0, y + 1, x) + in.get(0, y, x - 1) +
                                 in.get(0, y, x + 1) - 4 * in.get(0, y, x);
            }
        }
        size_t pos = 0;
        Stack x = conv(in, t.data(), pos, 4, 3, Conv::Same, w, "conv1");
        x = pool(x, false);
        x = conv(x, t.data(), pos, 16, 3, Conv::Same, w, "conv2");
        if (w.wrapped) {
            return "accumulator leaves the int32 range in " + w.where;
        }
    }
    return "";
}
} // namespace

size_t predictLayoutLength(const std::string &l)
{
    if (l == kLayoutPredict5) {
        return 7454;
    }
    if (l == kLayoutPredict3) {
        return 7382;
    }
    if (l == kLayoutDescriptor) {
        return 33564;
    }
    return 0;
}

std::vector<int32_t> matchPredictValues(int planes, int32_t a, int32_t b)
{
    return predictValues(planes, a, b);
}

std::string checkMatchPredict(const std::vector<int32_t> &values, int planes, int32_t a, int32_t b)
{
    if ((planes != 3 && planes != 5) ||
        values.size() != predictLayoutLength(planes == 5 ? kLayoutPredict5 : kLayoutPredict3)) {
        return "table length does not fit the layout";
    }
    return checkPredict(values, planes, a, b);
}

int64_t runMatchPredict(const int32_t *t, int planes, const std::vector<int32_t> &stack, Watch &w)
{
    Stack s(planes, 50, 10);
    if (stack.size() != s.v.size()) {
        w.wrapped = true;
        w.where = "input stack of another size";
        return 0;
    }
    std::copy(stack.begin(), stack.end(), s.v.begin());
    return runPredict(t, planes, s, w);
}

std::string checkMatchPredictRange(const std::vector<int32_t> &t, int planes)
{
    if ((planes != 3 && planes != 5) ||
        t.size() != predictLayoutLength(planes == 5 ? kLayoutPredict5 : kLayoutPredict3)) {
        return "table length does not fit the layout";
    }
    // Extreme grids (every cell unpaired, every cell at distance 0, at the
    // largest distance; response 0 and 0xFFFF; partial 0 and 1; uniqueness 0
    // and 255) and seeded random grids over the same ranges.
    std::mt19937 gen(4243);
    Watch w;
    for (int trial = 0; trial < 96; ++trial) {
        std::vector<uint16_t> d(500), r(500);
        std::vector<uint8_t> p(500), u(500);
        for (size_t i = 0; i < d.size(); ++i) {
            if (trial < 24) {
                const uint16_t dists[3] = {0xFFFF, 0, 486};
                d[i] = dists[trial % 3];
                r[i] = (trial / 3) % 2 == 0 ? 0 : 0xFFFF;
                p[i] = uint8_t((trial / 6) % 2);
                u[i] = (trial / 12) % 2 == 0 ? 0 : 255;
            } else {
                const uint32_t v = gen();
                d[i] = v % 3 == 0 ? 0xFFFF : uint16_t((v >> 8) % 700);
                r[i] = uint16_t(gen() & 0xFFFF);
                p[i] = uint8_t(gen() & 1);
                u[i] = uint8_t(gen() & 255);
            }
        }
        runPredict(t.data(), planes, predictStack(d, r, planes, &p, &u), w);
        if (w.wrapped) {
            return "accumulator leaves the int32 range in " + w.where;
        }
    }
    return "";
}

std::vector<Table> buildPredictTables()
{
    std::vector<Table> out;
    const std::vector<std::string> predictHeader = {
        "Layer 1: g = ReLU(0.5 mask - dist + 0.5), i.e. 1 - d on a paired cell and 0 elsewhere (centre "
        "taps).",
        "Identity convolutions and the two floor max-pools keep the best paired cell of each 4x4 region; the",
        "floor pools drop grid rows 8-9 and columns 48-49. Hidden unit 0 holds 16 x the mean of g over the "
        "24",
        "regions; rc = out1 - out0 = 1463 mean - 512 (rc 0 at mean 0.35, +512 at 0.70, 1/256 units).",
        "Response, partial and uniqueness planes get zero weights."};
    Table t5{"WGT_IMAGE_MATCH_PREDICT", kLayoutPredict5, "rule-built v1", predictHeader,
             predictValues(5, kPredictA, kPredictB)};
    Table t3{"VGG_WEIGHT_RI528_PREDICT", kLayoutPredict3, "rule-built v1", predictHeader,
             predictValues(3, kPredictA, kPredictB)};
    Table td{
        "VGG_WEIGHT_RI528_PREDICT_DESCRIPTOR",
        kLayoutDescriptor,
        "rule-built v1",
        {"Convolution 2->4: the four one-sided gradients of the patch, ReLU(P(x+1) - P(x)), ReLU(P(x) - "
         "P(x+1)) and the same along y; the Laplacian plane gets zero weights.",
         "Convolution 4->16, centre taps: the four plus 12 non-negative combinations (diagonal sums, sign "
         "and orientation contrasts).",
         "The floor pools give 4x4 cells that never include the patch's last two rows and columns.",
         "Binary layer: bit i = cell p_i >= cell q_i for 128 seeded pairs (weights +-65536, bias 0): a "
         "local-gradient descriptor unchanged by a uniform grey offset."},
        descriptorValues()};
    out.push_back(t5);
    out.push_back(t3);
    out.push_back(td);
    return out;
}

// Empty when the layout is not one of these tables' or the table passes.
std::string checkPredictTable(const std::string &layout, const std::vector<int32_t> &t)
{
    if (layout == kLayoutPredict5) {
        return checkPredict(t, 5, kPredictA, kPredictB);
    }
    if (layout == kLayoutPredict3) {
        return checkPredict(t, 3, kPredictA, kPredictB);
    }
    if (layout == kLayoutDescriptor) {
        return checkDescriptor(t);
    }
    return "";
}

} // namespace wgen

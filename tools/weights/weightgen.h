// Weight generator of the host algorithm's networks: builds every weight table
// from rules, runs it through a 64-bit shadow of the fixed-point engine and
// refuses a table whose accumulators would wrap.
//
// The shadow follows the engine's arithmetic exactly (bias << 8, rounding by
// (a + 32768) >> 16, ReLU, floor pooling, the fully connected rounding) but
// keeps every accumulator in 64 bits and records the largest magnitude, so a
// table whose 32-bit sums would leave the int32 range is caught here instead
// of wrapping silently in the library.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace wgen
{

// ---- Shadow engine ----------------------------------------------------------

// Channel stack: c planes of w x h, value (k, y, x) at (k*h + y)*w + x.
struct Stack {
    int c = 0, w = 0, h = 0;
    std::vector<int64_t> v;
    Stack() = default;
    Stack(int c_, int w_, int h_) : c(c_), w(w_), h(h_), v(size_t(c_) * size_t(w_) * size_t(h_), 0) {}
    int64_t &at(int k, int y, int x)
    {
        return v[(size_t(k) * size_t(h) + size_t(y)) * size_t(w) + size_t(x)];
    }
    int64_t at(int k, int y, int x) const
    {
        return v[(size_t(k) * size_t(h) + size_t(y)) * size_t(w) + size_t(x)];
    }
    // Zero outside the planes.
    int64_t get(int k, int y, int x) const { return (y < 0 || x < 0 || y >= h || x >= w) ? 0 : at(k, y, x); }
};

// Largest accumulator magnitudes seen, and whether one left the int32 range.
struct Watch {
    int64_t convPeak = 0;
    int64_t fcPeak = 0;
    bool wrapped = false;
    std::string where;
    void conv(int64_t a, const char *layer);
    void fc(int64_t a, const char *layer);
};

enum class Conv { Same, Valid };

// k x k convolution (k = 3 or 5), stride 1, centred windows; Same keeps the
// plane size with a zero border, Valid shrinks each side by (k-1)/2. Table
// block: kernels [o][i][k*k], then n_out biases. ReLU rounding. Advances pos.
Stack conv(const Stack &in, const int32_t *table, size_t &pos, int n_out, int k, Conv mode, Watch &w,
           const char *layer);
// 3x3 with stride 2, centred on (2Y, 2X), zero border.
Stack convStride2(const Stack &in, const int32_t *table, size_t &pos, int n_out, Watch &w, const char *layer);
// 2x2 max pooling; ceil keeps an odd last row/column.
Stack pool(const Stack &in, bool ceilMode);
// Pixel-major, channel-minor.
std::vector<int64_t> flatten(const Stack &in);
// Output-major fully connected layer (the engine's standard form).
std::vector<int64_t> fc(const std::vector<int64_t> &in, const int32_t *table, size_t &pos, int n_out,
                        Watch &w, const char *layer);
// Input-major fully connected layer with separate biases (the older form).
std::vector<int64_t> fcInputMajor(const std::vector<int64_t> &in, const int32_t *table, size_t &pos,
                                  int n_out, Watch &w, const char *layer);

// ---- Networks in the shadow -------------------------------------------------

// Layout names, one per network shape; the registry carries them.
extern const char *const kLayoutQty16;     // 16x16 block quality, 3 classes
extern const char *const kLayoutQtyZA616;  // padded 16x16, 4 logits
extern const char *const kLayoutSmallVgg3; // small shrinking VGG, 3 outputs
extern const char *const kLayoutSmallVgg2; // small shrinking VGG, 2 outputs
extern const char *const kLayoutEdge5to1;
extern const char *const kLayoutEdge7to3;
extern const char *const kLayoutEdge11to5;
extern const char *const kLayoutImage5x5;
extern const char *const kLayoutVdm528; // VDM coverage on 120x25

// Table length of a layout; 0 for an unknown name.
size_t layoutLength(const std::string &layout);

// Network outputs in the shadow. Blocks are grey values 0..255.
std::vector<int64_t> runQty16(const int32_t *t, const uint8_t *block16, Watch &w);
std::vector<int64_t> runQtyZA616(const int32_t *t, const uint8_t *block16, Watch &w);
std::vector<int64_t> runSmallVgg(const int32_t *t, int outputs, const uint8_t *block16, Watch &w);
// Border nets on n input lines of `len` values each (line 0 innermost); the
// result holds the new lines, each `len` long, at the plane positions the
// library writes (positions outside the network's output stay 0), before the
// clamp to 255.
std::vector<int64_t> runEdge(const int32_t *t, int linesIn, const std::vector<uint8_t> &lines, int len,
                             Watch &w);
std::vector<int64_t> runImage5x5(const int32_t *t, const uint8_t *img, int w, int h, Watch &wt);
// VDM coverage net on a 120x25 grey image (rescaled to (255 p) >> 6 inside).
int64_t runVdm528(const int32_t *t, const uint8_t *img, Watch &w);

// ---- Rule-built tables ------------------------------------------------------

struct Table {
    std::string name;
    std::string layout;
    std::string origin;
    std::vector<std::string> header; // construction notes for the comment header
    std::vector<int32_t> values;
};

std::vector<Table> buildAll();
Table buildVdm528();
// Empty when the VDM table stays in range and reads flat and textured images right.
std::string checkVdm528(const std::vector<int32_t> &t);

// Runs the table over the worst-case and pattern inputs of its layout (all 0,
// all 255, checkerboards, ridges, noise; ramps and random lines for the
// border nets). Returns an empty string when every accumulator stays inside
// its range (and, for the border nets, every output is within one grey level
// of the least-squares rule), else what went wrong.
std::string checkTable(const std::string &layout, const std::vector<int32_t> &values);

// SHA-256 of the table's values as little-endian int32, lower-case hex.
std::string tableDigest(const std::vector<int32_t> &values);

// Block measures the quality tables are built on (shadow values, grey units).
struct BlockMeasure {
    int64_t energy = 0;
    int64_t anisotropy = 0;
};
BlockMeasure measureQty16(const uint8_t *block16);
BlockMeasure measureZA616(const uint8_t *block16);

// ---- Match-prediction and descriptor tables (rules_predict.cpp) -------------

extern const char *const kLayoutPredict5;   // RI528 50x10, 5 planes
extern const char *const kLayoutPredict3;   // RI528 50x10, 3 planes
extern const char *const kLayoutDescriptor; // 18x18 patch, 128 bits
size_t predictLayoutLength(const std::string &layout);
std::vector<Table> buildPredictTables();
std::string checkPredictTable(const std::string &layout, const std::vector<int32_t> &values);
// The match-prediction rule with the head rc = a mean - b (1/256 units) for 3
// or 5 planes; the committed tables use the prior a, b below. The check runs
// the table in the shadow on the worst-case and random grids and compares rc
// with the closed form of that a, b (within 2 units); empty when it passes.
constexpr int32_t kPredictPriorA = 1463;
constexpr int32_t kPredictPriorB = 512;
std::vector<int32_t> matchPredictValues(int planes, int32_t a, int32_t b);
std::string checkMatchPredict(const std::vector<int32_t> &values, int planes, int32_t a, int32_t b);
// The range part alone, for a table of the layout made any other way (a
// trained one): the shadow runs it on extreme and seeded random grids of
// every plane's range (partial 0/1, uniqueness 0..255); empty when no
// accumulator leaves the int32 range.
std::string checkMatchPredictRange(const std::vector<int32_t> &values, int planes);
// rc = out1 - out0 of a match-prediction table in the shadow on one engine
// input stack (planes x 10 x 50, 1/256 units); a stack of another size sets
// w.wrapped.
int64_t runMatchPredict(const int32_t *t, int planes, const std::vector<int32_t> &stack, Watch &w);

// ---- Water tables (rules_water.cpp) ------------------------------------------

extern const char *const kLayoutWater108; // 108x20 window, two planes
extern const char *const kLayoutWater132; // 132x32 window, two planes
size_t waterLayoutLength(const std::string &layout);
std::vector<Table> buildWaterTables();
std::string checkWaterTable(const std::string &layout, const std::vector<int32_t> &values);

} // namespace wgen

// Trainer of the RI528 border network (VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3).
//
// On RI528 (border_code 3) the extraction road extends each 120 x 25 capture
// by three rows above and three below, no columns: MLgenerate_edge_7to3 with
// R = 3, K = 0 runs ml_vgg_generate_edge_7to3 once per side on a line plane
// of row length 124 (the 120 values at positions 2 .. 121, zeros around).
// Plane row i of the bottom side is capture row h - 7 + i; the top side is
// the same picture flipped: plane row i is capture row 6 - i. So in plane
// order lines 0 .. 6 run towards the edge (line 6 is the window's edge row)
// and the three new lines 7, 8, 9 continue outwards (line 7 is the row next
// to the window).
//
// A sample is one side of one capture in that plane order: the seven known
// lines as the road hands them to the network, and as targets the kit's true
// rows beyond the window (the capture rendered with the road's border).
// Loss: mean squared error over the 3 x 120 new values. Every measure runs
// through the fixed-point engine (MLgenerate_edge_7to3 with the table), on
// the capture's window exactly as the road sees it.
//
// Single-threaded and deterministic: the same recipe gives the same table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "synth.h"

namespace train
{
namespace border
{

constexpr int kLinesIn = 7;
constexpr int kLinesOut = 3;
constexpr int kRows = 3;   // rows the road adds above and below (border_code 3)
constexpr int kWidth = 120; // RI528 window
constexpr int kHeight = 25;
constexpr int kPlaneA = kWidth + 4; // row length of the engine's line plane
constexpr uint32_t kTableLen = 3101;
constexpr const char *kTableName = "VGG_WEIGHT_RI528_PREDICT_BOUNDARY_7to3";

// One side of one capture, plane order (see above).
struct Sample {
    uint8_t line[kLinesIn + kLinesOut][kWidth] = {};
};

// The kit's impression parameters of RI528 with the road's border.
synth::ImpressionParams roadParams();

// A capture rendered with the border: (kWidth) x (kHeight + 2 kRows).
struct Bordered {
    synth::Image img;
};

// Renders every impression (0 .. impressions-1) of kit fingers first ..
// first+fingers-1 with the road's border.
std::vector<Bordered> renderCaptures(uint32_t first, uint32_t fingers, uint32_t impressions);

// The window the road sees (the capture without its border rows).
synth::Image window(const Bordered &b);

// The two samples of a bordered capture: [0] top side, [1] bottom side.
std::array<Sample, 2> samplesOf(const Bordered &b);

// Border error of a table over captures, through the fixed-point engine: the
// window extended by MLgenerate_edge_7to3 (R 3, K 0) against the true rows,
// over all predicted values (both sides, 3 lines, 120 columns).
struct BorderError {
    double mae = 0;           // mean absolute grey error
    double rms = 0;           // root mean squared grey error
    double line_mae[kLinesOut] = {}; // per new line, 0 next to the window
    uint64_t values = 0;
    int32_t rc = 0;           // the engine's code when it refused (then nothing measured)
};
BorderError measure(const std::vector<Bordered> &captures, const int32_t *table);

// Range check in the generator's 64-bit shadow: the generator's worst-case
// border inputs plus the given samples; empty when no accumulator leaves the
// int32 range, else what went wrong. (The least-squares closeness check of
// the rule-built table does not apply to a trained one.)
std::string shadowRange(const std::vector<int32_t> &table, const std::vector<Sample> &samples);

struct Recipe {
    uint64_t seed = 0xb0d7e53;
    uint32_t first = 1000;     // training fingers: never the evaluation fingers 0 .. 99
    uint32_t fingers = 300;    // of them, the last `holdout` fingers are the early-stop split
    uint32_t holdout = 30;
    uint32_t impressions = 24; // per finger (enrolment and probe captures)
    uint32_t epochs = 20;      // at most
    uint32_t patience = 3;     // epochs without a better early-stop error before stopping
    uint32_t batch = 16;       // samples per Adam step
    double rate = 1e-3;        // Adam step size (weights in table units / 65536)
};

// The recipe as zel_train border-train arguments (one line).
std::string recipeArgs(const Recipe &r);

struct EpochLog {
    double train_mse = 0; // mean training loss of the epoch's batches (grey^2, float net)
    BorderError split;    // early-stop split, fixed-point engine
};

struct Trained {
    Recipe recipe;
    std::vector<int32_t> table;
    std::string sha256;
    BorderError split_rule; // early-stop split with the rule-built table
    std::vector<EpochLog> epochs;
    uint32_t best_epoch = 0; // 0: the rule-built table stayed best
    double first_batch_loss = 0, last_batch_loss = 0;
    std::string shadow; // the shadow's verdict: empty when it accepted the table
};

// Trains from the rule-built table (imported) and keeps the table of the
// epoch with the lowest early-stop RMS. 0 on success; -1 with out.shadow set
// when a recipe is refused or the shadow refuses the table.
// `onEpoch` (may be empty) sees each epoch's log as it ends, with the
// split's error of the rule-built table.
using EpochReport = std::function<void(uint32_t epoch, const EpochLog &log, const BorderError &rule)>;
int32_t trainBorder(const Recipe &r, Trained &out, const EpochReport &onEpoch = {});

// Training on prepared samples (the core of trainBorder, for tests): `split`
// is measured through the engine after every epoch.
int32_t trainOnSamples(const Recipe &r, const std::vector<Sample> &train,
                       const std::vector<Bordered> &split, Trained &out, const EpochReport &onEpoch = {});

// Recipe from zel_train border-train arguments (after "border-train"):
// --seed, --train-first, --train-fingers, --holdout, --impressions, --epochs,
// --patience, --batch, --rate. False on an unknown option or a bad value;
// other options are left to the caller through `rest`.
bool parseRecipe(const std::vector<std::string> &args, Recipe &r, std::vector<std::string> &rest);

// zel_train border-train ... (argv[0] is "border-train"); the exit code.
int borderMain(int argc, char **argv);

} // namespace border
} // namespace train

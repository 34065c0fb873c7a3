// Trainer of the match-prediction head (RI528, WGT_IMAGE_MATCH_PREDICT):
// step one, a two-parameter logistic fit of the rule-built table.
//
// The rule-built network computes rc = a * mean(g) - b (1/256 units), where
// g = 1 - d is the best paired cell of each 4x4 region of the check block's
// distance grid and the mean runs over its 24 regions. The trainer collects
// the check blocks the real matcher hands to match prediction while the
// accuracy harness scores kit fingers (labelled by their trial: genuine or
// impostor) and fits a and b so that rc / 256 is the natural log-odds of a
// genuine pair (two-way softmax cross-entropy, Newton's method on the two
// parameters). A fitted table is built by the weight generator's rule and
// must pass its 64-bit shadow check before anything runs it; every measure
// is taken through the library's fixed-point engine.
//
// Single-threaded and deterministic: the same recipe gives the same table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace train
{

constexpr const char *kTrainerVersion = "trainer v2";
constexpr uint32_t kGridW = 50, kGridH = 10, kCells = kGridW * kGridH;

// One check block (the four maps of one matched set, 50 x 10) and the
// label of the trial it came from.
struct Block {
    std::array<uint16_t, kCells> dist{}, resp{};
    std::array<uint8_t, kCells> partial{}, uniq{};
    bool genuine = false;
};

// What a harness run over kit fingers gives: the scores and the blocks.
struct Collection {
    accuracy::Result result;
    std::vector<Block> blocks;
};

// Runs the accuracy harness on RI528 fingers first .. first+fingers-1 with
// the seeded impostor subset (`subset` other fingers per probe, chosen by
// `seed`), match prediction scored with `table` through the fixed-point
// engine, and records every check block with its trial's label.
int32_t collect(uint32_t first, uint32_t fingers, uint32_t subset, uint64_t seed, const int32_t *table,
                Collection &out);

// The rule's input: mean over the 24 regions of the best 1 - d (0 .. 1).
double regionMean(const Block &b);

// The engine's 5-plane input stack of a block (5 x 10 x 50, 1/256 units), as
// the RI528 front end builds it; empty when the engine cannot build it.
std::vector<int32_t> blockStack(const Block &b);

// Network result rc = out1 - out0 of the fixed-point engine on a block.
int32_t engineRc(const Block &b, const int32_t *table);

// Mean two-way cross-entropy (natural log) of rc / 256 as the log-odds of a
// genuine pair, over the blocks, through the engine.
double logLoss(const std::vector<Block> &blocks, const int32_t *table);

struct Fit {
    int32_t a = 0, b = 0;       // rounded head parameters (1/256 units)
    double alpha = 0, beta = 0; // unrounded log-odds = alpha * mean - beta
    double loss = 0;            // training cross-entropy at the optimum
    int iterations = 0;
    bool converged = false;
};

// Logistic fit of log-odds = alpha * mean - beta on the blocks; both labels
// must be present (else converged stays false).
Fit fitLogistic(const std::vector<Block> &blocks);

struct Recipe {
    uint64_t seed = 0x7a11001;
    uint32_t first = 1000; // training fingers: never the evaluation fingers 0 .. 99
    uint32_t fingers = 200;
    uint32_t subset = 10;
};

struct Trained {
    Recipe recipe;
    Fit fit;
    uint32_t genuine_blocks = 0, impostor_blocks = 0;
    std::vector<int32_t> table;
    std::string sha256;
    std::string shadow; // the shadow check's verdict: empty when it accepted the table
};

// Collects the training blocks of the recipe (scored with the rule-built
// table), fits a and b, builds the table and runs the shadow check. 0 on
// success; a harness code, or -1 when the fit failed or the shadow refused
// the table (out.shadow says why).
int32_t trainMatchPredict(const Recipe &r, Trained &out);

// One line that records a fitted table: version, seed, finger range,
// subset, a, b and SHA-256.
std::string recipeLine(const Trained &t);

// ---- Step two: full training of the match-prediction network ----------------

// Training fingers first .. first+fingers-1, of which the last `val_fingers`
// are held out for early stopping (their blocks are never trained on).
struct Recipe2 {
    uint64_t seed = 0x7a11001; // the step-one default: the same impostor subsets
    uint32_t first = 1000;
    uint32_t fingers = 1000;
    uint32_t val_fingers = 200;
    uint32_t subset = 10;
    uint32_t epochs = 60;
    uint32_t batch = 32;
    uint32_t patience = 8; // epochs without a better validation loss before stopping
    double rate = 1e-3;    // Adam step
    double decay = 1e-3;   // L2 pull towards the warm start, per parameter
};

struct Epoch {
    uint32_t epoch = 0;
    double train_loss = 0; // float forward, mean over the epoch's samples
    double val_loss = 0;   // fixed-point engine, validation blocks
    bool accepted = true;  // the shadow accepted the epoch's table
};

struct Trained2 {
    Recipe2 recipe;
    Fit fit; // step one on the training part (the warm start's a, b)
    uint32_t train_genuine = 0, train_impostor = 0, val_genuine = 0, val_impostor = 0;
    std::vector<int32_t> warm;  // rule-built layout with the fitted a, b and seeded unused units
    std::vector<int32_t> table; // the best epoch's table (the warm start when none beat it)
    uint32_t best_epoch = 0;
    double warm_val_loss = 0, best_val_loss = 0;
    std::vector<Epoch> epochs;
    std::string sha256;
    std::string shadow; // empty when the shadow accepted the final table
};

// Collects the training and validation blocks (scored with the rule-built
// table), fits a and b on the training part, builds the warm start (the
// fitted rule-built table, whose unused channels and hidden units get seeded
// small weights while every weight that reads them stays zero, so it computes
// the fitted rule exactly), then trains with two-way softmax cross-entropy of
// out1 - out0, Adam on seeded mini-batches, weights rounded to 1/65536 in the
// forward pass. After every epoch the table is exported, must pass the
// shadow's range check (and the shadow on the validation blocks), and its
// validation log-loss is taken through the
// fixed-point engine; the best epoch's table is kept, training stops after
// `patience` epochs without improvement. 0 on success; a harness code, or -1
// (out.shadow says why).
int32_t trainMatchPredictFull(const Recipe2 &r, Trained2 &out);
// The same on blocks at hand (the recipe's finger fields are not used).
int32_t trainOnBlocks(const Recipe2 &r, const std::vector<Block> &train, const std::vector<Block> &val,
                      Trained2 &out);

// Float input of a block for the mirror network (its engine stack / 256).
std::vector<double> blockInput(const Block &b);

} // namespace train

// Trainer of the block-quality 16 network on VO520 captures
// (VGG_WEIGHT_BLOCK_QTY_RI528, run by ml_vgg_inference_qty_16).
//
// The extraction's block-quality stage runs this table on every VO520
// capture: the option record of the VO520 adds no border, so the net sees
// the capture itself, cut into the grid of MLfinger_detect_three_type_16
// with W >> 4 by H >> 4 blocks of 16 x 16 (ml_vgg_sample_blocks). The
// stage's score counts class k of a block as k^2 x 25 (0, 25, 100), so the
// classes grade 0 flat or background, 1 degraded, 2 good ridges: the kit's
// per-block labels (Capture::block_label, the majority of the quality map
// under the block) map onto them one to one.
//
// Training data are the blocks of the kit's VO520 standard set (all 24
// impressions of each training finger, rendered with the standard or the
// wider impression parameters below) sampled exactly as the stage samples
// them; the loss is the cross-entropy of softmax(out / 256) over the three
// outputs. Every measure runs the
// table through the fixed-point engine; a table is used only after the
// weight generator's 64-bit shadow check accepted it.
//
// Single-threaded and deterministic: the same recipe gives the same table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "synth.h"

namespace train
{
namespace quality
{

constexpr const char *kTableName = "VGG_WEIGHT_BLOCK_QTY_RI528";
constexpr const char *kNetworkName = "quality-16";
constexpr int kSide = 16;
constexpr int kPixels = kSide * kSide;
constexpr int kClasses = 3;

// Top-left corner of a sampled block in the capture.
struct At {
    int x = 0, y = 0;
};

// The blocks of one capture as the block-quality stage samples them: the
// engine's own sampler on the grid W >> 4 by H >> 4 of the capture, in grid
// order. Empty when the capture is smaller than one block.
struct Sampled {
    std::vector<At> at;
    std::vector<uint8_t> px; // kPixels per block, row-major
};
Sampled sampleBlocks(const synth::Image &img);

// Net class of a kit block label: 0 background -> 0, 1 degraded -> 1,
// 2 good ridges -> 2 (the stage scores them 0, 25 and 100).
int classOfLabel(int kitLabel);

// Labelled blocks of many captures; finger is the kit finger number.
struct BlockSet {
    std::vector<uint8_t> px; // kPixels per block
    std::vector<uint8_t> cls;
    std::vector<uint32_t> finger;
    size_t size() const { return cls.size(); }
    const uint8_t *block(size_t i) const { return px.data() + i * kPixels; }
    void add(const uint8_t *block, int c, uint32_t f);
    std::array<size_t, kClasses> counts() const;
};

// The labelled blocks of one capture.
void addCapture(const synth::Capture &cap, uint32_t finger, BlockSet &out);

// Impression parameters of the captures. Standard: the standard set's own
// (standard_params(VO520)); its contact ellipse covers nearly the whole
// window and its dry and wet patches are small, so the majority label of
// every block is "good ridges". Wide: the same with full contact variation
// (1.0), dryness 0.6 and wetness 0.5, which gives all three labels in
// comparable shares. Mixed: standard for even impressions, wide for odd.
// Quarter: wide for every fourth impression (3, 7, ...), standard otherwise.
enum class Params { Standard, Wide, Mixed, Quarter };
synth::ImpressionParams impressionParams(Params p, uint32_t impression = 0);
const char *paramsName(Params p);

// Every block of VO520 standard-set fingers first .. first+count-1 (the
// set's masters and impression seeds), `impressions` impressions each,
// rendered with the given parameters, with their labels.
BlockSet collect(uint32_t first, uint32_t count, Params params = Params::Standard, uint32_t impressions = 24);

// Class of one block through the fixed-point engine (negative: engine error).
int32_t engineClass(const uint8_t *block, const int32_t *table);

// Class accuracy against the labels and the confusion matrix (rows: label,
// columns: the engine's class).
struct Measure {
    std::array<std::array<uint64_t, kClasses>, kClasses> confusion{};
    uint64_t total = 0, correct = 0, errors = 0; // errors: engine refusals
    double accuracy() const { return total ? double(correct) / double(total) : 0.0; }
    double recall(int k) const;
    double balanced() const; // mean recall over the classes present
};
Measure measure(const BlockSet &set, const int32_t *table);

// The block-quality stage's score of a capture with `table`
// (MLfinger_detect_three_type_16 on the stage's grid).
int32_t stageScore(const synth::Image &img, const int32_t *table);

// ---- Training ------------------------------------------------------------------

struct Recipe {
    uint64_t seed = 0x9a716001;
    uint32_t first = 1000; // training fingers: never the evaluation fingers 0 .. 99
    uint32_t fingers = 1000;
    Params params = Params::Standard;
    bool warm = true;      // start from the rule-built table, else the seeded initialisation
    bool balance = false;  // weight each class by the inverse of its share
    uint32_t epochs = 20;  // at most
    uint32_t patience = 3; // epochs without a better validation accuracy before stopping
    uint32_t batch = 32;
    double rate = 1e-3; // Adam step size
    // Recipe as zel_train arguments (after "quality-train").
    std::string arguments() const;
};

// Validation fingers of a recipe: the last tenth of the training range (at
// least one finger); the rest train.
uint32_t validationFingers(const Recipe &r);

struct Epoch {
    double loss = 0;         // mean training cross-entropy of the epoch (float, quantised weights)
    double val_accuracy = 0; // validation class accuracy through the fixed-point engine
    bool accepted = false;   // the table exported and passed the shadow check
};

struct Trained {
    Recipe recipe;
    std::vector<int32_t> table;
    std::string sha256;
    std::string failure; // empty on success
    size_t train_blocks = 0, val_blocks = 0;
    std::array<size_t, kClasses> train_counts{};
    double loss_before = 0, loss_after = 0; // mean training cross-entropy, start and chosen table
    double val_start = 0;                   // validation accuracy of the starting table
    uint32_t best_epoch = 0;                // 0: the starting table itself
    std::vector<Epoch> epochs;
};

// Mean cross-entropy of softmax(out / 256) over the given blocks with the
// table in the float mirror (weights rounded to 1/65536).
double meanLoss(const int32_t *table, const BlockSet &set, const std::vector<size_t> &which);

// Trains on `data` (its blocks of fingers below the recipe's validation
// range train, the rest validate). After every epoch the parameters are
// exported as an engine table, checked by the shadow and measured on the
// validation blocks through the engine; the best accepted table wins
// (earliest on ties) and training stops after `patience` epochs without a
// better one. 0 on success, -1 with out.failure set.
int32_t train(const Recipe &r, const BlockSet &data, Trained &out);
// Collects the recipe's blocks and trains.
int32_t train(const Recipe &r, Trained &out);

// End to end on VO520 evaluation fingers 0 .. fingers-1 (the accuracy
// harness, seeded subset of impostors) with `table` as the block-quality
// table of the extraction: the sessions' extractor is wrapped so that the
// quality the extraction stores comes from `table` (the rule-built table
// gives the plain road). eer < 0 when the run failed.
struct EndToEnd {
    double eer = -1;
    double fnmr_at_01 = -1; // FNMR at FMR 0.1 % (-1: undefined)
    size_t genuine = 0, impostor = 0;
};
EndToEnd endToEnd(const int32_t *table, uint32_t fingers);

// zel_train quality-train: argv after the sub-command.
int cliMain(int argc, char **argv);

// The generator's 64-bit shadow verdict on a table of this layout (empty: accepted).
std::string shadowCheck(const std::vector<int32_t> &table);

} // namespace quality
} // namespace train

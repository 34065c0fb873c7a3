// A scriptable stand-in of the host fingerprint algorithm's session calls
// (ZuroAlgorithmAPI.h: start and stop with the 64-byte decision data,
// enrolment, verification) for the match-on-host objects' tests. It keeps the
// algorithm's one process-wide state (stopped -> idle -> enrolling ->
// complete -> idle; idle -> verifying -> idle) and answers with the
// algorithm's result codes, all of them codes the objects convert.
//
// Features are the image downsampled to 4 x 4 blocks; a probe matches a
// template when their normalised correlation reaches 0.6. Templates and
// probes carry a small header with their lengths, so damaged bytes are
// refused. A test can choose the code of the next calls of enroll_ex,
// extract_feature and verify, and how a match hands out its learned template.
#pragma once
#include <cstdint>
#include <vector>

namespace mohstandin
{

enum class State { Stopped, Idle, Enrolling, Complete, Verifying };

// How the next matches hand out the learned template.
enum class Learn {
    Normal,       // updated 1, the re-packed template and its size
    KeptTooLarge, // updated 0, out_size 0: a learned template too large to hand out
    OversizeFlag, // updated 1 with an out_size above 0x46000 and nothing written
};

struct Calls {
    unsigned init = 0, uninit = 0, enrollInit = 0, enrollEx = 0, enrollUninit = 0;
    unsigned verifyInit = 0, extract = 0, verify = 0, verifyUninit = 0, loadTable = 0;
};

State state();
Calls calls();
// Back to stopped, no script, counters zero.
void reset();
// The next enroll_ex / extract_feature / verify calls answer these codes in
// order (the state changes of each code apply: 1 and 4 count a capture,
// 2 completes the enrolment).
void scriptEnroll(const std::vector<int32_t> &codes);
void scriptExtract(const std::vector<int32_t> &codes);
void scriptVerify(const std::vector<int32_t> &codes);
void setLearn(Learn mode);
// What the last start received, and the settings of the last enrolment.
std::vector<uint8_t> lastDecisionData();
uint32_t lastSensorType();
int32_t enrolCount();     // id 1215
int32_t enrolRedundant(); // id 1229

} // namespace mohstandin

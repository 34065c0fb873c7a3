// Stage clock of the template comparison: where the time of one decision
// goes. Compiled in only where ZEL_ALGO_STAGE_CLOCK is defined (the matcher's
// benchmark build, zel_algo_stageclock in src/CMakeLists.txt); everywhere
// else its marks are empty and the matcher is unchanged.
//
// A stage is charged the time from a mark that enters it to the next mark.
// G3_MATCH_STAGE_BEGIN(s) enters s for the rest of the enclosing block and returns
// to the caller's stage when the block ends (nested calls charge their own
// stages, never both); G3_MATCH_STAGE_NEXT(s) moves on to s within that block.
#pragma once

#include <stdint.h>

enum g3_match_stage : int32_t {
    G3_MATCH_STAGE_SETUP,      // working memory: probe copies, pair lists, maps
    G3_MATCH_STAGE_UNIQUENESS, // descriptor uniqueness of the probe's features
    G3_MATCH_STAGE_PAIRING,    // nearest probe descriptor per enrolled feature, ratio test
    G3_MATCH_STAGE_ALIGNMENT,  // rotation hypotheses, offsets, moving the probe
    G3_MATCH_STAGE_SECONDARY,  // secondary pairs, uniqueness weighting
    G3_MATCH_STAGE_IMAGE,      // the probe image's normalisation and gradients
    G3_MATCH_STAGE_EXTENSION,  // pairs recovered after alignment, with the check block's painting
    G3_MATCH_STAGE_DESCRIBE,   // descriptors sampled anew at mapped spots
    G3_MATCH_STAGE_SCORING,    // duplicate clean-up and pair shares
    G3_MATCH_STAGE_PREDICTION, // the match-prediction network on the check block
    G3_MATCH_STAGE_OVERLAP,    // overlap marks and the covered feature area
    G3_MATCH_STAGE_RELEASE,    // freeing the working memory
    G3_MATCH_STAGE_COUNT,
    G3_MATCH_STAGE_OUTSIDE = G3_MATCH_STAGE_COUNT // time outside every stage
};

#if defined(ZEL_ALGO_STAGE_CLOCK)

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

// Ticks per stage (G3_MATCH_STAGE_OUTSIDE included) and the number of marks.
struct g3_stage_clock_state {
    uint64_t ticks[G3_MATCH_STAGE_COUNT + 1];
    uint64_t marks;
    uint64_t last;
    int32_t current;
};
inline g3_stage_clock_state g3_stage_clock{{}, 0, 0, G3_MATCH_STAGE_OUTSIDE};

inline uint64_t g3_stage_ticks()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Charges the time since the last mark to the current stage and makes s
// current; returns the stage it left.
inline int32_t g3_stage_switch(int32_t s)
{
    g3_stage_clock_state &c = g3_stage_clock;
    const uint64_t now = g3_stage_ticks();
    c.ticks[c.current] += now - c.last;
    c.last = now;
    ++c.marks;
    const int32_t left = c.current;
    c.current = s;
    return left;
}

inline void g3_stage_clock_reset()
{
    g3_stage_clock = g3_stage_clock_state{{}, 0, g3_stage_ticks(), G3_MATCH_STAGE_OUTSIDE};
}

struct g3_stage_scope {
    int32_t caller;
    explicit g3_stage_scope(int32_t s) : caller(g3_stage_switch(s)) {}
    ~g3_stage_scope() { g3_stage_switch(caller); }
    g3_stage_scope(const g3_stage_scope &) = delete;
    g3_stage_scope &operator=(const g3_stage_scope &) = delete;
};

#define G3_MATCH_STAGE_BEGIN(s) g3_stage_scope g3StageScope_(s)
#define G3_MATCH_STAGE_NEXT(s) static_cast<void>(g3_stage_switch(s))

#else

#define G3_MATCH_STAGE_BEGIN(s) static_cast<void>(0)
#define G3_MATCH_STAGE_NEXT(s) static_cast<void>(0)

#endif

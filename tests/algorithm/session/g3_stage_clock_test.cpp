// The template comparison's stage clock: which stage each mark charges and
// what a scope hands back to its caller (bookkeeping only; no timing).
#define ZEL_ALGO_STAGE_CLOCK 1
#include "g3_stage_clock.h"

#include <gtest/gtest.h>

namespace
{

void inner()
{
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_DESCRIBE);
    EXPECT_EQ(g3_stage_clock.current, G3_MATCH_STAGE_DESCRIBE);
}

void outer()
{
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_SETUP);
    G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_EXTENSION);
    inner();
    // The nested scope returned to the stage it interrupted, not to SETUP.
    EXPECT_EQ(g3_stage_clock.current, G3_MATCH_STAGE_EXTENSION);
}

TEST(MatchStageClock, ScopesReturnToTheInterruptedStage)
{
    g3_stage_clock_reset();
    EXPECT_EQ(g3_stage_clock.current, G3_MATCH_STAGE_OUTSIDE);
    outer();
    EXPECT_EQ(g3_stage_clock.current, G3_MATCH_STAGE_OUTSIDE);
    // begin, next, begin, end, end
    EXPECT_EQ(g3_stage_clock.marks, 5u);
    // Only the stages entered were charged.
    const g3_stage_clock_state c = g3_stage_clock;
    for (int32_t s = 0; s < G3_MATCH_STAGE_COUNT; ++s) {
        if (s != G3_MATCH_STAGE_SETUP && s != G3_MATCH_STAGE_EXTENSION && s != G3_MATCH_STAGE_DESCRIBE) {
            EXPECT_EQ(c.ticks[s], 0u) << "stage " << s;
        }
    }
    g3_stage_clock_reset();
    EXPECT_EQ(g3_stage_clock.marks, 0u);
    EXPECT_EQ(g3_stage_clock.ticks[G3_MATCH_STAGE_SETUP], 0u);
}

} // namespace

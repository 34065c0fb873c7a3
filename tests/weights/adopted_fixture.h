// The adopted-table fixture of the tests (see adopted_fixture.cpp).
#pragma once

#include "adopted.h"
#include "weightgen.h"

namespace adopted_fixture
{

// The a and b given to matchPredictValues; the tests expect the resulting table to fail
// checkTable's rule check while still passing checkTrainedTable.
constexpr int32_t kA = 410, kB = 1073;

inline wgen::AdoptedTable table()
{
    wgen::AdoptedTable t;
    t.table = "WGT_IMAGE_MATCH_PREDICT";
    t.trainer = "fixture v1";
    t.network = "match-predict";
    t.seed = 0x7a11001;
    t.first_finger = 1000;
    t.last_finger = 1199;
    t.recipe = "adopted_fixture: the rule's table with a 410, b 1073 (\"test only\")";
    t.measure = "not measured (test fixture)";
    t.values = wgen::matchPredictValues(5, kA, kB);
    // The digest is taken after values are set, so header and values always agree; cases wanting a
    // hash mismatch edit values and keep this digest.
    t.sha256 = wgen::tableDigest(t.values);
    return t;
}

} // namespace adopted_fixture

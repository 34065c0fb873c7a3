// The rule-built version of one of the library's weight tables, for tests of
// the documented rules: the library's own array, unless a trained table was
// adopted in its place (tools/train/adopted), then the generator's rule.
#pragma once

#include "adopted.h"
#include "g3_table.h"

inline const int32_t *ruleBuilt(const int32_t *table)
{
    const g3_table_entry *e = g3_table_find(table);
    return e == nullptr || e->trained == 0 ? table : wgen::ruleBuiltValues(e->name).data();
}

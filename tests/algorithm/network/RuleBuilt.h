// The rule-built version of one of the library's weight tables, for tests of
// the documented rules: the library's own array, unless a trained table was
// adopted in its place (tools/train/adopted), then the generator's rule.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "g3_table.h"
#include "weightgen.h"

inline const int32_t *ruleBuilt(const int32_t *table)
{
    const g3_table_entry *e = g3_table_find(table);
    if (e == nullptr || e->trained == 0) {
        return table;
    }
    static const std::map<std::string, std::vector<int32_t>> rules = [] {
        std::map<std::string, std::vector<int32_t>> m;
        for (const wgen::Table &t : wgen::buildAll()) {
            m[t.name] = t.values;
        }
        return m;
    }();
    return rules.at(e->name).data();
}

// The weight tables (generated) and lookups in their registry.
#include "g3_table.h"

#include <cstring>

extern "C" {
#include "g3_table_data.inc"

uint32_t g3_table_count(void)
{
    // The count is the element count of the registry array defined by the included table data, so
    // it is fixed at build time.
    return static_cast<uint32_t>(sizeof kRegistry / sizeof kRegistry[0]);
}

const g3_table_entry *g3_table_at(uint32_t i)
{
    return i < g3_table_count() ? &kRegistry[i] : nullptr;
}

const g3_table_entry *g3_table_find(const int32_t *data)
{
    for (const g3_table_entry &e : kRegistry) {
        // Lookup is by pointer identity, not content: a copy of a registered table with the same
        // values is not found and counts as the caller's own.
        if (e.data == data) {
            return &e;
        }
    }
    return nullptr;
}

const g3_table_entry *g3_table_by_name(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const g3_table_entry &e : kRegistry) {
        // Every row is compared in order, so if two rows shared a name the first would be
        // returned.
        if (std::strcmp(e.name, name) == 0) {
            return &e;
        }
    }
    return nullptr;
}

int32_t g3_table_fits(const int32_t *data, uint32_t needed)
{
    if (data == nullptr) {
        return 0;
    }
    const g3_table_entry *e = g3_table_find(data);
    return (e == nullptr || e->length == needed) ? 1 : 0;
}
}

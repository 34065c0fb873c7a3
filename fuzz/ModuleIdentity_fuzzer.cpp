// A module identifier as read (the first 32 bytes) against the identifiers
// on record (each further 32 bytes): a longer one chosen is on record and
// the read is it cut short, and every other longer candidate is a short
// read of the chosen one; a record names the module it was resolved to; a
// form shorter than the least that names a module matches nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ModuleIdentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kModuleIdSize)
        return 0;
    ModuleId read{};
    std::memcpy(read.data(), data, kModuleIdSize);
    std::vector<ModuleId> recorded;
    for (size_t at = kModuleIdSize; at + kModuleIdSize <= size && recorded.size() < 64; at += kModuleIdSize) {
        ModuleId r{};
        std::memcpy(r.data(), data + at, kModuleIdSize);
        recorded.push_back(r);
    }
    ModuleId out{};
    const ModuleIdReading reading = moduleIdResolve(read.data(), recorded, &out);
    if (moduleIdStem(read.data()) > kModuleIdSize)
        std::abort();
    // A form shorter than the least names nothing, in either direction.
    const bool tooShort = moduleIdStem(read.data()) < kModuleIdLeastStem;
    if ((reading == ModuleIdReading::TooShort) != tooShort)
        std::abort();
    bool anyLonger = false;
    for (const ModuleId &r : recorded) {
        anyLonger = anyLonger || moduleIdCutFormOf(read.data(), r.data());
        if ((moduleIdNames(r.data(), read.data()) && r != read && moduleIdStem(r.data()) < kModuleIdLeastStem) ||
            (moduleIdNames(read.data(), r.data()) && r != read && tooShort))
            std::abort();
    }
    if (tooShort)
        return 0;
    if ((reading == ModuleIdReading::Whole) == anyLonger)
        std::abort();
    if (reading == ModuleIdReading::Longer) {
        bool listed = false;
        for (const ModuleId &r : recorded) {
            listed = listed || r == out;
            if (moduleIdCutFormOf(read.data(), r.data()) && !moduleIdNames(r.data(), out.data()))
                std::abort();
        }
        if (!listed || !moduleIdCutFormOf(read.data(), out.data()) || !moduleIdNames(read.data(), out.data()))
            std::abort();
    }
    return 0;
}

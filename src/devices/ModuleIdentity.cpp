/*
 * Decides whether a 32-byte module identifier, padded with trailing 0xFF filling, is a short read
 * of a longer identifier on record. moduleIdStem measures the bytes before the filling.
 * moduleIdCutFormOf tests one identifier against another. moduleIdResolve applies that test across
 * all records to pick one longer identifier, or reports that the candidates disagree.
 */
#include "ModuleIdentity.h"

#include <cstring>

size_t moduleIdStem(const uint8_t id[kModuleIdSize])
{
    size_t stem = kModuleIdSize;
    // Example: 10 identifier bytes followed by 22 bytes of 0xFF give a stem of 10; an identifier
    // of all 0xFF gives 0.
    while (stem > 0 && id[stem - 1] == 0xFF)
        --stem;
    return stem;
}

bool moduleIdCutFormOf(const uint8_t cut[kModuleIdSize], const uint8_t whole[kModuleIdSize])
{
    const size_t stem = moduleIdStem(cut);
    return stem >= kModuleIdLeastStem && stem < kModuleIdSize && std::memcmp(cut, whole, stem) == 0 &&
           std::memcmp(cut, whole, kModuleIdSize) != 0;
}

bool moduleIdNames(const uint8_t recorded[kModuleIdSize], const uint8_t id[kModuleIdSize])
{
    return std::memcmp(recorded, id, kModuleIdSize) == 0 || moduleIdCutFormOf(recorded, id);
}

ModuleIdReading moduleIdResolve(const uint8_t read[kModuleIdSize], const std::vector<ModuleId> &recorded,
                                ModuleId *out)
{
    if (moduleIdStem(read) < kModuleIdLeastStem)
        return ModuleIdReading::TooShort;
    const ModuleId *longest = nullptr;
    for (const ModuleId &r : recorded) {
        if (!moduleIdCutFormOf(read, r.data()))
            continue;
        // A candidate that the current pick is a cut form of replaces it, so the longest agreeing
        // identifier is kept; one that disagrees with the pick is caught by the next loop.
        if (longest == nullptr || moduleIdCutFormOf(longest->data(), r.data()))
            longest = &r;
    }
    if (longest == nullptr)
        return ModuleIdReading::Whole;
    // Every longer candidate must be the chosen one or a short read of it.
    for (const ModuleId &r : recorded)
        if (moduleIdCutFormOf(read, r.data()) && !moduleIdNames(r.data(), longest->data()))
            return ModuleIdReading::Ambiguous;
    *out = *longest;
    return ModuleIdReading::Longer;
}

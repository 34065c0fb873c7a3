// The module identifier as the driver's records hold it. The module answers
// its identifier with at most 32 bytes and the rest of the field is the 0xFF
// filling, so a reply cut short looks like a module whose identifier is
// shorter: the same bytes up to the cut, then filling. Only what is on
// record tells the two apart: an identifier that ends in the filling and
// agrees, up to it, with a longer one on record is that module read short.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kModuleIdSize = 32;
using ModuleId = std::array<uint8_t, kModuleIdSize>;

// The bytes before the trailing 0xFF filling.
size_t moduleIdStem(const uint8_t id[kModuleIdSize]);
// True when cut is whole read short: cut ends in the filling, names at least
// one byte, agrees with whole up to its filling and is not whole itself.
bool moduleIdCutFormOf(const uint8_t cut[kModuleIdSize], const uint8_t whole[kModuleIdSize]);
// True when a record naming recorded belongs to the module identified as
// id: the same identifier, or id read short when the record was made.
bool moduleIdNames(const uint8_t recorded[kModuleIdSize], const uint8_t id[kModuleIdSize]);

// What an identifier read with the filling is, given the identifiers on
// record: Whole (no longer one on record agrees with it: the module's own),
// Longer (one longer identifier on record agrees with it, every other such
// one a short read of that one: *out is it), or Ambiguous (two longer ones
// that disagree: which module this is cannot be told).
enum class ModuleIdReading { Whole, Longer, Ambiguous };
ModuleIdReading moduleIdResolve(const uint8_t read[kModuleIdSize], const std::vector<ModuleId> &recorded,
                                ModuleId *out);

// The module identifier as the driver's records hold it. The module answers
// its identifier with at most 32 bytes and the rest of the field is the 0xFF
// filling, so a reply cut short looks like a module whose identifier is
// shorter: the same bytes up to the cut, then filling. Only what is on
// record tells the two apart, and never for certain: modules of one batch
// may share their first bytes, so a short form agrees with every module of
// the batch. A match through a short form finds a module's records and
// keeps them from deletion; it is never evidence for deleting one, and
// never lets one verify: only the identifier read, byte for byte, does.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kModuleIdSize = 32;
using ModuleId = std::array<uint8_t, kModuleIdSize>;

// The fewest bytes before the filling that name a module. A shorter form
// is no more than a batch's modules may have in common (a family, lot or
// date code), and almost any module a site owns would begin with it: it is
// matched to nothing, and a connection whose identifier reads that short is
// refused. From 8 bytes (64 bits) on, the modules of a site agreeing by
// chance is not to be expected; a shared batch prefix longer than that is
// why a match is only ever used to find records.
constexpr size_t kModuleIdLeastStem = 8;

// The bytes before the trailing 0xFF filling.
size_t moduleIdStem(const uint8_t id[kModuleIdSize]);
// True when cut may be whole read short: cut ends in the filling, keeps at
// least kModuleIdLeastStem bytes, agrees with whole up to its filling and is
// not whole itself.
bool moduleIdCutFormOf(const uint8_t cut[kModuleIdSize], const uint8_t whole[kModuleIdSize]);
// True when a record naming recorded may belong to the module identified as
// id: the same identifier, or id read short when the record was made. Only
// the same identifier is evidence for a deletion.
bool moduleIdNames(const uint8_t recorded[kModuleIdSize], const uint8_t id[kModuleIdSize]);

// What an identifier read with the filling is, given the identifiers on
// record: Whole (no longer one on record agrees with it: the module's own),
// Longer (one longer identifier on record agrees with it, every other such
// one a short read of that one: *out is it, found through a short form),
// Ambiguous (two longer ones that disagree: which module this is cannot be
// told), or TooShort (fewer than kModuleIdLeastStem bytes: it names no
// module).
enum class ModuleIdReading { Whole, Longer, Ambiguous, TooShort };
ModuleIdReading moduleIdResolve(const uint8_t read[kModuleIdSize], const std::vector<ModuleId> &recorded,
                                ModuleId *out);

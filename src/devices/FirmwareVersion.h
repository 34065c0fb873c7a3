// Module firmware version texts, "V1.0.3_01|": one leading character (not
// examined), then decimal major "." minor "." patch "_" build "|", each field
// 1 to 15 digits. The module reports its text in the device information; the
// driver's image carries one too.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kFirmwareVersionFields = 4; // major, minor, patch, build
constexpr size_t kFirmwareVersionFieldMax = 15;

// The four fields of a version text; false (fields untouched) when it does
// not parse. Reads no further than the text's terminating "|".
bool Ruvex_ParseFirmwareVersion(const char *text, uint64_t (&fields)[kFirmwareVersionFields]);
// True when both texts parse and the device's major, minor and patch, taken
// as whole numbers, come before the target's. Builds are not compared.
bool Ruvex_FirmwareIsOlder(const char *target, const char *device);

// The firmware image the driver installs on an older module, and its version
// text. The driver build decides which image is built in (possibly none);
// tests can put another in its place.
#pragma once
#include <cstdint>

struct RuvexFirmwareImage {
    const uint8_t *data;
    uint64_t length;
    const char *version; // "V1.0.3_01|" form
};

// The image in use; false when the driver carries none.
bool Ruvex_Firmware_Get(RuvexFirmwareImage *image);
// Puts another image in place of the built-in one (null: back to the
// built-in one). The bytes must outlive their use.
void Ruvex_Firmware_Inner_Override(const RuvexFirmwareImage *image);

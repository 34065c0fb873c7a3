// The firmware image the driver installs on an older module: the one built
// into the driver (possibly none), or one a test put in its place.
#pragma once
#include "firmware/FirmwareImage.h"

// The image in use, or null when there is none.
const _T7410FirmwareImage *Ruvex_Firmware_Get();
// Tests: use `image` (null: no image at all) instead of the built-in one
// until Ruvex_Firmware_Inner_UseBuiltIn. The image must outlive its use.
void Ruvex_Firmware_Inner_Override(const _T7410FirmwareImage *image);
void Ruvex_Firmware_Inner_UseBuiltIn();

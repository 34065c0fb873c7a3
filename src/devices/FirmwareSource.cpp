/*
 * Picks the image Ruvex_Firmware_Get returns: the built-in one, or one set by the override until
 * UseBuiltIn.
 */
#include "FirmwareSource.h"

#include <atomic>

namespace
{

// A separate flag, so an override with null means no image rather than the built-in one.
std::atomic<bool> g_overridden{false};
std::atomic<const _T7410FirmwareImage *> g_override{nullptr};

} // namespace

const _T7410FirmwareImage *Ruvex_Firmware_Get()
{
    if (g_overridden.load())
        return g_override.load();
    return T7410Firmware_BuiltIn();
}

void Ruvex_Firmware_Inner_Override(const _T7410FirmwareImage *image)
{
    // The image is stored before the flag, so a reader that sees the flag set reads this image.
    g_override.store(image);
    g_overridden.store(true);
}

void Ruvex_Firmware_Inner_UseBuiltIn()
{
    g_overridden.store(false);
    g_override.store(nullptr);
}

#include "FirmwareSource.h"

#include <atomic>

namespace
{

std::atomic<const RuvexFirmwareImage *> g_override{nullptr};

// The image this build of the driver carries: none.
bool builtInImage(RuvexFirmwareImage *)
{
    return false;
}

} // namespace

bool Ruvex_Firmware_Get(RuvexFirmwareImage *image)
{
    if (image == nullptr)
        return false;
    if (const RuvexFirmwareImage *o = g_override.load()) {
        if (o->data == nullptr || o->version == nullptr)
            return false;
        *image = *o;
        return true;
    }
    return builtInImage(image);
}

void Ruvex_Firmware_Inner_Override(const RuvexFirmwareImage *image)
{
    g_override.store(image);
}

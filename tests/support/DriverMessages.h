// The driver's messages that several test programs check, written once: a
// change of wording is made here, and every test that checks it follows.
#pragma once
#include <cstddef>
#include <string>

namespace driver_messages
{

// The warning of a discovery or open that skips a firmware update because
// more than one module is on the bus (each device counted once).
inline std::string severalModules(std::size_t modules, const std::string &imageVersion)
{
    return "no firmware update: " + std::to_string(modules) +
           " modules are on the bus (each counted once, in its boot loader or not), and an update needs its "
           "module alone there; a module whose firmware is older than this driver's image " +
           imageVersion +
           " is updated by the next discovery or open with it alone on the bus, one with that version or a newer "
           "one needs no update";
}

// The notice of an open that meets its module in the boot loader and can
// finish the update.
inline const char *const kFinishingUpdate = "module found in its boot loader, finishing the firmware update";

} // namespace driver_messages

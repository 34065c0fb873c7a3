// Entry and exit lines of the driver's framework operations.
#pragma once
#include <cstdint>

#include "CommUtil_Log.h"

#define RUVEX_LOG_ENTER() RUVEX_LOG("enter function %s", __func__)
#define RUVEX_LOG_LEAVE(rc)                                                                                  \
    RUVEX_LOG("leave function %s, return code 0x%x", __func__, static_cast<unsigned>(rc))

namespace ruvex_log
{

// The exit line of a logged function, written whichever way it returns:
// `Leave leave{__func__};`, then `return leave.rc = code;`.
struct Leave {
    const char *function;
    uint32_t rc = 0;
    ~Leave() { RUVEX_LOG("leave function %s, return code 0x%x", function, static_cast<unsigned>(rc)); }
};

} // namespace ruvex_log

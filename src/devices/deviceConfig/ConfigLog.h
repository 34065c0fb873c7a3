// Entry and exit lines of the configuration's logged functions.
#pragma once
#include "CommUtil_Log.h"

#define CONFIG_LOG_ENTER() RUVEX_LOG("enter function %s", __func__)
#define CONFIG_LOG_LEAVE(rc)                                                                                 \
    RUVEX_LOG("leave function %s, return code 0x%x", __func__, static_cast<unsigned>(rc))

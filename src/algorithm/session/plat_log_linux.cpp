/*
 * Prints log lines to standard output. A message below g_log_level is dropped, the rest is
 * formatted into a 1024-byte buffer, and level 6 gets an error prefix.
 */
#include "KernelSysLib.h"

#include <cstdarg>
#include <cstdio>

extern "C" {

uint32_t g_log_level = 4;

void output_log(uint32_t level, const char *tag, const char *file, const char *function, int32_t line,
                const char *fmt, ...)
{
    (void)tag;
    if (fmt == nullptr || level < g_log_level) {
        return;
    }
    char message[1024];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 1023 characters; a negative result is a formatting error and
    // prints nothing.
    const int n = vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    file = file != nullptr ? file : "";
    function = function != nullptr ? function : "";
    if (level == 6) {
        printf("ERROR !! [%s] [%s:%d] %s \n", file, function, line, message);
    } else {
        printf("[%s] [%s:%d] %s \n", file, function, line, message);
    }
}

void set_debug_level(uint32_t level)
{
    output_log(6, "UMF", "", "", 0, "set_debug_level %d -> %d", static_cast<int>(g_log_level),
               static_cast<int>(level));
    g_log_level = level;
}
}

// The driver layer's logging: one syslog message per call, carrying the
// caller's file, line and function. Production writes to syslog; tests swap
// the sink to see exactly what would be logged. A host program that shows the
// driver's log to a person names the lowest level to copy to standard error
// in ZEL_T7410_LOG_STDERR ("error", "warning", "notice", "info" or "debug");
// unset or another value copies nothing.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// printf-style message; 0, or 0x8000000A when the message block cannot be had.
uint32_t CommUtil_RecLog(const char *identity, uint32_t level, const char *file, const char *function,
                         int line, const char *format, ...) __attribute__((format(printf, 6, 7)));
// Titled hex dump of a byte buffer, same codes.
uint32_t CommUtil_RecData(const char *identity, uint32_t level, const char *file, const char *function,
                          int line, const char *title, const unsigned char *data, size_t length);
}

// Largest message, its terminating NUL included.
constexpr size_t kCommUtilLogBlockSize = 1024 * 1024;

// Where a finished log line goes: identity (never null), syslog priority and the
// full text ("file:line:function: message").
using CommUtilLogSink = void (*)(const char *identity, int priority, const char *line);

// Replaces the sink; nullptr restores syslog. Returns the previous sink.
CommUtilLogSink CommUtil_SetLogSink(CommUtilLogSink sink);

// Syslog priority for a caller's level.
int CommUtil_LogPriority(uint32_t level);

// Name of the variable that copies log lines to standard error.
constexpr const char *kCommUtilLogStderrVariable = "ZEL_T7410_LOG_STDERR";

// The driver layer's own calls: identity "ruvex", level 4 (debug); errors a
// user must act on at level 1, warnings at level 2, and at level 3 (notice)
// what the driver chose not to do and why.
#define RUVEX_LOG(...) CommUtil_RecLog("ruvex", 4, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define RUVEX_LOG_ERROR(...) CommUtil_RecLog("ruvex", 1, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define RUVEX_LOG_WARN(...) CommUtil_RecLog("ruvex", 2, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define RUVEX_LOG_NOTICE(...) CommUtil_RecLog("ruvex", 3, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define RUVEX_LOG_DATA(title, data, len)                                                                     \
    CommUtil_RecData("ruvex", 4, __FILE__, __func__, __LINE__, (title), (data), (len))

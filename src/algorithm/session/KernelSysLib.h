// Memory and log helpers of the host fingerprint algorithm. Every block the
// algorithm (and the image detection library that shares its code) takes
// comes from KSAlloc/KSCAlloc, zero-filled, and goes back through KSFree;
// every diagnostic line goes through output_log to standard output.
#pragma once
#include <cstdint>

extern "C" {

// Log threshold: a line is printed when its level is at least this value.
// Levels in use: 3 trace, 4 information, 6 error.
extern uint32_t g_log_level;

void *KSAlloc(uint64_t size);
// count x size zero bytes; null when the product overflows or memory is out.
void *KSCAlloc(uint64_t count, uint64_t size);
void KSFree(void *block);
void *KSReAlloc(void);

void *sys_alloc(uint64_t count, uint64_t size);
void sys_free(void *block);
void *sys_realloc(void *block, uint64_t size);

void *mem_alloc(uint32_t size);
void *mem_realloc(void *block, uint32_t size);
void mem_free(void *block);
void *mem_move(void *dst, const void *src, uint32_t size);
void *mem_set(void *dst, int value, uint32_t size);
int mem_compare(const void *a, const void *b, uint32_t size);

// Prints "[file] [function:line] message \n" (with "ERROR !! " in front at
// level 6) when fmt is not null and level >= g_log_level. The tag is not
// printed. Messages are cut to 1023 characters.
void output_log(uint32_t level, const char *tag, const char *file, const char *function, int32_t line,
                const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void set_debug_level(uint32_t level);
}

// The callers' usual form: tag "VOD-ALGOAPI", this unit's file name, the
// calling function and line.
#define G3_LOG(level, ...) \
    output_log((level), "VOD-ALGOAPI", G3_LOG_FILE, __func__, __LINE__, __VA_ARGS__)

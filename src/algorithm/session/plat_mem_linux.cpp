/*
 * Thin wrappers over the C allocator and memory functions. sys_alloc zero-fills through calloc
 * while mem_alloc does not, and both free calls use free, so either one releases a block from
 * either allocator.
 */
#include "KernelSysLib.h"

#include <cstdlib>
#include <cstring>

extern "C" {

void *sys_alloc(uint64_t count, uint64_t size)
{
    return calloc(count, size);
}

void sys_free(void *block)
{
    free(block);
}

void *sys_realloc(void *block, uint64_t size)
{
    return realloc(block, size);
}

void *mem_alloc(uint32_t size)
{
    return malloc(size);
}

void *mem_realloc(void *block, uint32_t size)
{
    return realloc(block, size);
}

void mem_free(void *block)
{
    free(block);
}

void *mem_move(void *dst, const void *src, uint32_t size)
{
    // A size of 0 skips the C call and returns dst.
    return size == 0 ? dst : memcpy(dst, src, size);
}

void *mem_set(void *dst, int value, uint32_t size)
{
    return size == 0 ? dst : memset(dst, value, size);
}

int mem_compare(const void *a, const void *b, uint32_t size)
{
    return size == 0 ? 0 : memcmp(a, b, size);
}
}

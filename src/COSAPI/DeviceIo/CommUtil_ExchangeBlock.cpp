#include "CommUtil_ExchangeBlock.h"

#include <atomic>
#include <new>
#include <openssl/crypto.h>

namespace commutil
{
namespace
{

// Set once this thread's store is gone: blocks given back later (by objects
// destroyed after it at thread or program exit) are freed at once. A plain
// flag, readable until the thread's end.
thread_local bool t_storeGone = false;

std::atomic<uint64_t> g_live{0};

void release(uint8_t *block) noexcept
{
    delete[] block;
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

struct Store {
    uint8_t *blocks[ExchangeBlock::kKeptPerThread] = {};
    unsigned count = 0;

    ~Store()
    {
        while (count > 0)
            release(blocks[--count]);
        t_storeGone = true;
    }
};

thread_local Store t_store;

} // namespace

uint8_t *ExchangeBlock::take() noexcept
{
    if (!t_storeGone && t_store.count > 0)
        return t_store.blocks[--t_store.count];
    uint8_t *block = new (std::nothrow) uint8_t[kSize];
    if (block != nullptr)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void ExchangeBlock::give(uint8_t *block, uint64_t written) noexcept
{
    if (block == nullptr)
        return;
    if (written != 0)
        OPENSSL_cleanse(block, written < kSize ? written : kSize);
    if (!t_storeGone && t_store.count < kKeptPerThread) {
        t_store.blocks[t_store.count++] = block;
        return;
    }
    release(block);
}

uint64_t ExchangeBlock::live() noexcept
{
    return g_live.load(std::memory_order_relaxed);
}

} // namespace commutil

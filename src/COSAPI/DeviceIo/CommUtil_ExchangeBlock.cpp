#include "CommUtil_ExchangeBlock.h"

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

struct Store {
    uint8_t *blocks[ExchangeBlock::kKeptPerThread] = {};
    unsigned count = 0;

    ~Store()
    {
        while (count > 0)
            delete[] blocks[--count];
        t_storeGone = true;
    }
};

thread_local Store t_store;

} // namespace

uint8_t *ExchangeBlock::take() noexcept
{
    if (!t_storeGone && t_store.count > 0)
        return t_store.blocks[--t_store.count];
    return new (std::nothrow) uint8_t[kSize];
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
    delete[] block;
}

} // namespace commutil

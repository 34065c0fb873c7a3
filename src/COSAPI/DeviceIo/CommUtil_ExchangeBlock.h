// Blocks of the largest message one exchange moves (102,400 bytes), kept for
// reuse by the thread that gave them back. An exchange holds up to three at
// once (the request, the reply as received, the reply set's data); taken
// afresh from the heap each time they sit at its top, so the heap grows and
// is trimmed again every few exchanges, and each trim is a system call with
// page faults and cross-CPU TLB flushes after it.
//
// Per thread rather than per connection: the blocks need no lock, and two
// exchanges on one connection at once (an abort beside a running poll) each
// have their own. A thread keeps at most kKeptPerThread blocks; they go back
// to the heap when the thread ends. The part of a block that was written is
// wiped before the block is kept or freed, since requests and replies may
// carry PINs and key material.
#pragma once
#include <cstdint>

namespace commutil
{

class ExchangeBlock
{
public:
    static constexpr uint64_t kSize = 102400;
    static constexpr unsigned kKeptPerThread = 4;

    // A block of kSize bytes (one this thread kept, else a new one), or null
    // when memory is short. What it holds is unspecified.
    static uint8_t *take() noexcept;
    // Wipes the first `written` bytes (at most kSize) and keeps the block
    // for this thread, or frees it when the thread keeps enough already or
    // is ending. Null is ignored.
    static void give(uint8_t *block, uint64_t written) noexcept;
    // Blocks of every thread that are on the heap now (held, or kept by a
    // store): shows that a thread's store is freed when the thread ends.
    static uint64_t live() noexcept;
};

} // namespace commutil

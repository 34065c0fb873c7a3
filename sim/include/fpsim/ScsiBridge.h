// A USB mass-storage bridge in front of a simulated module, as the host's
// SCSI generic driver reaches it: each SG_IO request carries one 16-byte
// vendor command block.
//
//   EF 01 + 14 x 00, data to the device    a module frame for the module
//   EF 02 + 14 x 00, data from the device  the module's reply frame, as many
//                                          bytes as it has (the rest of the
//                                          read is reported as residue)
//
// The bridge passes each frame to the module in the module's USB envelope and
// keeps its reply, without the envelope header, for the next read. A reply
// the module withholds makes that read time out; an unplugged module makes the
// request itself fail. Any other command block, or a read with no reply
// waiting, ends in CHECK CONDITION.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "fpsim/ByteModule.h"

namespace fpsim
{

class ScsiBridge
{
public:
    explicit ScsiBridge(ByteModule &module) : m_module(module) {}

    // Answers one sg_io_hdr as the kernel would: 0 with the header's status,
    // host status, info and residue filled, or -1 with errno set.
    int handleSgIo(void *sgIoHeader);

    // Requests seen, for tests.
    uint64_t writes() const;
    uint64_t reads() const;

private:
    ByteModule &m_module;
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_pending;
    bool m_hasPending = false;
    bool m_timeoutPending = false;
    uint64_t m_writes = 0;
    uint64_t m_reads = 0;
};

} // namespace fpsim

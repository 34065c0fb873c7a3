/*
 * Emulates the Linux SG_IO ioctl for a module behind a SCSI bridge. A vendor write block hands the
 * host's buffer, wrapped by envelope(), to the module and keeps the reply minus the envelope
 * header. The next vendor read block hands that reply back. The pending reply, its flag and the
 * one-shot timeout flag are shared between the two paths under m_mutex, so the order is write then
 * read. A read with nothing pending gets a check condition, and a second write drops any reply
 * that was never read.
 */
#include "fpsim/ScsiBridge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <scsi/sg.h>

#include "fpsim/Wire.h"

namespace fpsim
{

namespace
{

// Byte 0 of every command block this bridge accepts; kWrite or kRead follows in byte 1.
constexpr uint8_t kVendor = 0xEF;
constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint16_t kHostTimeout = 0x03; // DID_TIME_OUT

// Fills in the sg header the way the driver would. masked_status is the SCSI status shifted right
// by one bit. resid counts the requested bytes that were not moved: with dxfer_len 64 and 10 bytes
// moved, resid is 54. A moved count above dxfer_len gives 0, not a negative value.
void finish(sg_io_hdr_t &io, uint8_t status, uint16_t host, size_t moved)
{
    io.status = status;
    io.masked_status = static_cast<unsigned char>(status >> 1);
    io.host_status = host;
    io.driver_status = 0;
    io.info = (status != 0 || host != 0) ? SG_INFO_CHECK : SG_INFO_OK;
    io.resid = static_cast<int>(io.dxfer_len - std::min<size_t>(moved, io.dxfer_len));
}

// Accepts only a 16-byte block of the form kVendor, command, then fourteen zero bytes. Any other
// length, opcode or non-zero byte falls through to the check condition at the end of handleSgIo.
bool isBlock(const sg_io_hdr_t &io, uint8_t command)
{
    if (io.cmd_len != 16 || io.cmdp == nullptr || io.cmdp[0] != kVendor || io.cmdp[1] != command)
        return false;
    return std::all_of(io.cmdp + 2, io.cmdp + 16, [](uint8_t b) { return b == 0; });
}

} // namespace

int ScsiBridge::handleSgIo(void *sgIoHeader)
{
    auto *io = static_cast<sg_io_hdr_t *>(sgIoHeader);
    if (io == nullptr || io->interface_id != 'S') {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (io->dxfer_direction == SG_DXFER_TO_DEV && isBlock(*io, kWrite)) {
        ++m_writes;
        const auto *data = static_cast<const uint8_t *>(io->dxferp);
        const Bytes frame(data, data + (data != nullptr ? io->dxfer_len : 0));
        const Reply reply = m_module.handle(envelope(frame));
        // A new write cancels whatever the previous write left, whether a reply or a timeout,
        // before this write's outcome is stored.
        m_hasPending = false;
        m_timeoutPending = false;
        if (reply.kind == Reply::Kind::Unplug) {
            errno = ENODEV;
            return -1;
        }
        if (reply.kind == Reply::Kind::None) {
            m_timeoutPending = true;
        } else {
            // The bridge passes on what follows the envelope's header, so a
            // cut reply stays cut.
            const size_t skip = std::min(reply.bytes.size(), kEnvelopeHeader);
            m_pending.assign(reply.bytes.begin() + static_cast<std::ptrdiff_t>(skip), reply.bytes.end());
            m_hasPending = true;
        }
        finish(*io, 0, 0, io->dxfer_len);
        return 0;
    }
    if (io->dxfer_direction == SG_DXFER_FROM_DEV && isBlock(*io, kRead)) {
        ++m_reads;
        // A module that gave no reply shows up as a host timeout on the next read, reported once.
        // duration is set to the full timeout as if the bridge had waited.
        if (m_timeoutPending) {
            m_timeoutPending = false;
            io->duration = io->timeout;
            finish(*io, 0, kHostTimeout, 0);
            return 0;
        }
        if (!m_hasPending) {
            finish(*io, kCheckCondition, 0, 0);
            return 0;
        }
        // The copy is limited by the host's buffer. A longer reply is cut, and its rest is lost
        // because the pending flag is cleared below.
        const size_t moved = std::min<size_t>(m_pending.size(), io->dxferp != nullptr ? io->dxfer_len : 0);
        if (moved != 0)
            std::memcpy(io->dxferp, m_pending.data(), moved);
        m_hasPending = false;
        finish(*io, 0, 0, moved);
        return 0;
    }
    // Any other direction or block gets a check condition, but the call itself still returns 0, as
    // a real ioctl does for a command the device rejects.
    finish(*io, kCheckCondition, 0, 0);
    return 0;
}

uint64_t ScsiBridge::writes() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_writes;
}

uint64_t ScsiBridge::reads() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_reads;
}

} // namespace fpsim

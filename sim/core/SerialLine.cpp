/*
 * Puts the module on a pseudo-terminal and publishes the slave's path in m_path. A reader thread,
 * run(), gathers bytes and cuts them into frames at kFrameSync, using the length in header bytes 6
 * and 7. It passes each frame, wrapped by envelope(), to answer(), which writes back any
 * configured noise followed by the reply body. m_lineMutex guards m_master, which the thread and
 * hangUp() share, and m_noiseMutex guards the noise bytes. If the pseudo-terminal cannot be set
 * up, no thread is started and the path stays empty.
 */
#include "fpsim/SerialLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace fpsim
{

namespace
{

constexpr int kPollMs = 20;
constexpr size_t kFrameHeader = 8;

} // namespace

SerialLine::SerialLine(ByteModule &module) : m_module(module)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return;
    const char *name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        close(master);
        return;
    }
    // Never block on the line while holding it: a host that stops reading
    // must not keep hangUp() or the destructor waiting.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    m_path = name;
    m_master = master;
    m_thread = std::thread([this] { run(); });
}

// The thread is joined before the descriptor is closed, so run() never polls a closed or reused
// descriptor.
SerialLine::~SerialLine()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    hangUp();
}

void SerialLine::setNoise(const Bytes &noise)
{
    std::lock_guard<std::mutex> guard(m_noiseMutex);
    m_noise = noise;
}

// Once m_master is -1, run() and writeAll() return on their next check, so a hang-up ends the line
// for good. An Unplug reply also comes through here from the reader thread.
void SerialLine::hangUp()
{
    std::lock_guard<std::mutex> guard(m_lineMutex);
    if (m_master >= 0)
        close(m_master);
    m_master = -1;
}

// Writes may be partial on the non-blocking master; the loop continues from the first unwritten
// byte. EINTR, EAGAIN or a zero result waits 1 ms and tries again. The lock is released between
// tries, so hangUp() can close the line in the meantime. Any other error drops the rest silently.
void SerialLine::writeAll(const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size() && !m_stop) {
        ssize_t n = 0;
        {
            std::lock_guard<std::mutex> guard(m_lineMutex);
            if (m_master < 0)
                return;
            n = write(m_master, bytes.data() + done, bytes.size() - done);
        }
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The reply's delay is served before anything is written, holding up the reader thread and every
// later frame.
void SerialLine::answer(const Bytes &frame)
{
    ++m_requests;
    const Reply reply = m_module.handle(envelope(frame));
    if (reply.delayMs != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    if (reply.kind == Reply::Kind::Unplug) {
        hangUp();
        return;
    }
    if (reply.kind == Reply::Kind::None)
        return;
    // The module answers in an envelope; the line carries its body, also when
    // a fault spoilt it (whatever the envelope holds goes out).
    Bytes body;
    // When the reply envelope does not parse, for example after a fault cut it, the bytes after
    // the header are sent anyway. A reply no longer than the header sends nothing but the noise.
    if (parseEnvelope(reply.bytes, body) != WireError::None)
        body = reply.bytes.size() > kEnvelopeHeader ? Bytes(reply.bytes.begin() + kEnvelopeHeader, reply.bytes.end())
                                                    : Bytes{};
    Bytes out;
    {
        std::lock_guard<std::mutex> guard(m_noiseMutex);
        out = m_noise;
    }
    out.insert(out.end(), body.begin(), body.end());
    writeAll(out);
}

// Polls in 20 ms slices while holding m_lineMutex, so hangUp() waits at most one slice for the
// lock.
void SerialLine::run()
{
    Bytes pending;
    while (!m_stop) {
        uint8_t chunk[4096];
        ssize_t n = 0;
        {
            std::lock_guard<std::mutex> guard(m_lineMutex);
            if (m_master < 0)
                return;
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, kPollMs) > 0 && (p.revents & POLLIN) != 0)
                n = read(m_master, chunk, sizeof chunk);
        }
        if (n <= 0) {
            // Nothing, or only a hang-up of the host's side: wait for it to open again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        pending.insert(pending.end(), chunk, chunk + n);

        for (;;) {
            // Drop what comes before the sync bytes.
            const auto sync = std::search(pending.begin(), pending.end(), kFrameSync.begin(), kFrameSync.end());
            if (sync != pending.begin()) {
                const size_t keep = std::min<size_t>(kFrameSync.size() - 1,
                                                     static_cast<size_t>(pending.end() - pending.begin()));
                // Without a full sync, keep a tail that may be its start.
                pending.erase(pending.begin(), sync == pending.end() ? pending.end() - static_cast<long>(keep) : sync);
            }
            if (pending.size() < kFrameHeader ||
                !std::equal(kFrameSync.begin(), kFrameSync.end(), pending.begin()))
                break;
            // The payload length is big-endian in header bytes 6 and 7. A frame is kFrameOverhead
            // plus that length, and an incomplete frame stays in pending until more bytes arrive.
            const size_t len = static_cast<size_t>(pending[6] << 8 | pending[7]);
            if (pending.size() < kFrameOverhead + len)
                break;
            const Bytes frame(pending.begin(), pending.begin() + static_cast<long>(kFrameOverhead + len));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(frame.size()));
            answer(frame);
        }
    }
}

} // namespace fpsim

// Puts a simulated module on a serial line: a pseudo-terminal whose terminal
// side the host opens as its port, while a thread on the other side plays the
// module. The line carries bare module frames (EF 01 FF FF ...); the adapter
// hands each frame to the module inside an envelope, as the module takes
// requests, and writes the frame of its reply back to the line. Bytes before
// a frame's sync bytes are dropped, as a module drops line noise.
//
// Scripted line faults: noise written before every reply, and hanging the
// line up. The module's own faults (withheld, short, spoilt or delayed
// replies, unplugging) act as they do on USB; an unplug hangs the line up.
// Only main-mode module frames travel: the loader's APDUs have no serial form
// here.
#pragma once
#include "fpsim/ByteModule.h"
#include "fpsim/Wire.h"
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace fpsim
{

class SerialLine
{
public:
    explicit SerialLine(ByteModule &module);
    // Stops the module's thread and closes the line.
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // False when no pseudo-terminal could be had.
    bool ok() const { return !m_path.empty(); }
    // The terminal side, for the host to open (e.g. "/dev/pts/3").
    const std::string &path() const { return m_path; }

    // Bytes written before every later reply.
    void setNoise(const Bytes &noise);
    // Closes the module's side: the host's reads and writes fail from now on.
    void hangUp();
    // Requests the module has answered or withheld so far.
    uint64_t requests() const { return m_requests.load(); }

private:
    void run();
    void answer(const Bytes &frame);
    void writeAll(const Bytes &bytes);

    ByteModule &m_module;
    std::mutex m_lineMutex; // held for every use of m_master
    int m_master = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_requests{0};
    std::mutex m_noiseMutex;
    Bytes m_noise;
    std::thread m_thread;
};

} // namespace fpsim

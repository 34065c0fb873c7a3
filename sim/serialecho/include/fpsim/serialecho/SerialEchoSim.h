// RAW: a serial device that echoes, behind a registry row, for the
// device-row adapter (fpsim/deviceio/DeviceRow.h). Written without the
// library's headers.
//
// A write (direction 1, or the write half of direction 0) queues the
// request's bytes followed by the configured extra bytes; a read hands out
// the queued bytes, at most the read's length, and keeps the rest for the
// next read. With overAnswer set, a read is answered with everything queued
// whatever its length (the row cuts the answer to the caller's capacity) and
// the queue is emptied. A read with nothing queued times out (0x80000013).
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::serialecho
{

using Bytes = std::vector<uint8_t>;

class SerialEchoSim : public DeviceSimulator
{
public:
    static constexpr uint32_t kTimeout = 0x80000013;

    DeviceAnswer exchange(const DeviceCall &call) override;

    // Bytes appended after every echo.
    void setExtra(const Bytes &extra);
    void setOverAnswer(bool on);

    std::vector<Bytes> writes() const;
    // The length every read asked for, in order.
    std::vector<uint64_t> readLengths() const;
    size_t queued() const;

private:
    mutable std::mutex mutex_;
    Bytes extra_;
    bool overAnswer_ = false;
    std::deque<uint8_t> queue_;
    std::vector<Bytes> writes_;
    std::vector<uint64_t> readLengths_;
};

} // namespace fpsim::serialecho

/*
 * Simulates a Bluetooth module. exchange() treats a request that is a whole module frame by
 * CRC-checking its payload and logging it or counting it as bad, and echoes anything else back
 * unchanged. Frame answers carry status_ and can have their CRC spoiled once by badCrcNext(). One
 * mutex guards all state.
 */
#include "fpsim/bluetooth/BluetoothPeripheralSim.h"

#include <algorithm>

#include "fpsim/Wire.h"

namespace fpsim::bluetooth
{

namespace
{

// A whole module frame: sync, header, payload of the given length, CRC.
bool isFrame(const Bytes &r)
{
    if (r.size() < kFrameOverhead || !std::equal(kFrameSync.begin(), kFrameSync.end(), r.begin()))
        return false;
    // The payload length is big-endian in bytes 6 and 7; the request must be exactly the overhead
    // plus that length, so extra or missing bytes make it an echo.
    const size_t length = static_cast<size_t>(r[6]) << 8 | r[7];
    return r.size() == kFrameOverhead + length;
}

} // namespace

DeviceAnswer BluetoothPeripheralSim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Bytes &r = call.request;
    if (!isFrame(r)) {
        echoed_.push_back(r);
        return DeviceAnswer::ok(r);
    }
    const size_t length = r.size() - kFrameOverhead;
    // The CRC covers only the payload, which starts at byte 8, and is stored high byte first right
    // after it.
    const uint16_t crc = crc16Kermit(r.data() + 8, length);
    if (crc != (static_cast<uint16_t>(r[8 + length]) << 8 | r[9 + length]))
        ++badFrames_;
    else
        payloads_.emplace_back(r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(length));
    // A frame with a bad CRC still gets the normal status answer.
    Bytes answer = moduleFrame(0x00, {status_});
    if (badCrc_) {
        // Flipping the last byte spoils the CRC's low byte; clearing the flag limits this to one
        // answer.
        answer.back() ^= 0xFF;
        badCrc_ = false;
    }
    return DeviceAnswer::ok(std::move(answer));
}

void BluetoothPeripheralSim::setStatus(uint8_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}

void BluetoothPeripheralSim::badCrcNext()
{
    std::lock_guard<std::mutex> lock(mutex_);
    badCrc_ = true;
}

std::vector<Bytes> BluetoothPeripheralSim::framePayloads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
}

std::vector<Bytes> BluetoothPeripheralSim::echoed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return echoed_;
}

unsigned BluetoothPeripheralSim::badFrames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return badFrames_;
}

} // namespace fpsim::bluetooth

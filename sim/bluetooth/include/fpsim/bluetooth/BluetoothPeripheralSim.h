// BTP: the Bluetooth keyboard or printer behind a registry row, for the
// device-row adapter (fpsim/deviceio/DeviceRow.h). Written without the
// library's headers (the module frame and its CRC come from fpsim/Wire.h).
//
// Every exchange writes the request and reads the answer:
// - A request that is a whole module frame (EF 01 FF FF, 00, flag, length
//   high byte first, payload, CRC-16/KERMIT of the payload high byte first)
//   is recorded (its payload, or counted as bad when its CRC is wrong) and
//   answered with the module frame EF 01 FF FF 00 00 00 01 <status> + CRC.
//   The status is 00 unless set; badCrcNext() spoils the next answer's CRC.
// - Anything else, the empty request included, is echoed as it came.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::bluetooth
{

using Bytes = std::vector<uint8_t>;

class BluetoothPeripheralSim : public DeviceSimulator
{
public:
    DeviceAnswer exchange(const DeviceCall &call) override;

    // Status byte of every frame answer from now on.
    void setStatus(uint8_t status);
    // The next frame answer carries a wrong CRC (one-shot).
    void badCrcNext();

    // Payloads of the module frames received, in order.
    std::vector<Bytes> framePayloads() const;
    // Raw requests echoed, in order.
    std::vector<Bytes> echoed() const;
    unsigned badFrames() const;

private:
    mutable std::mutex mutex_;
    uint8_t status_ = 0;
    bool badCrc_ = false;
    std::vector<Bytes> payloads_;
    std::vector<Bytes> echoed_;
    unsigned badFrames_ = 0;
};

} // namespace fpsim::bluetooth

// CCD: a smart card or a card-shaped firmware loader behind a CCID reader, as
// the CCID registry row reaches it. A fpsim::DeviceSimulator for DeviceRow,
// written without the library's headers.
//
// Each exchange carries the bytes of one XfrBlock (an APDU); the answer is
// data || SW1 SW2. Special operations (the reader's warm and cold resets,
// 6 and 7) are refused with 0x8000000A, as the CCID row refuses them; the
// reset entry answers the configured answer-to-reset.
//
// Card behaviours (CardScript):
//   Plain         every APDU answered with `plainReply`.
//   Chain         the first answer is 61 chain[0]; GET RESPONSE (00 C0 00 00
//                 Le) gets Le data bytes and 61 chain[i+1], the last 90 00.
//                 The data bytes count up from 0 across the chain.
//   WrongLength   a 5-byte request with Le = `expectedLe` gets that many
//                 bytes and 90 00; any other request gets 6C expectedLe.
//   EndlessChain  61 10 for the first APDU and 16 bytes + 61 10 for every
//                 GET RESPONSE, for ever (a faulty card).
// Loader: every APDU is one script line; line `failLine` (1-based, 0 none)
// gets 6A 82, the others 90 00.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::ccid
{

using Bytes = std::vector<uint8_t>;

enum class CardScript { Plain, Chain, WrongLength, EndlessChain };

struct CcidConfig {
    bool loader = false;
    CardScript script = CardScript::Plain;
    Bytes plainReply = {0x90, 0x00};
    std::vector<uint8_t> chain = {0x10, 0x05};
    uint8_t expectedLe = 0x08;
    unsigned failLine = 0;
    Bytes atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0};
};

class CcidCardSim : public DeviceSimulator
{
public:
    explicit CcidCardSim(CcidConfig config = {});

    DeviceAnswer exchange(const DeviceCall &call) override;
    DeviceAnswer reset(uint64_t capacity) override;

    void setConfig(const CcidConfig &config);
    // Every APDU received, oldest first (special operations not included).
    std::vector<Bytes> apdus() const;
    unsigned getResponses() const;
    unsigned resets() const;
    void clear();

private:
    Bytes answer(const Bytes &apdu);
    Bytes chainPart(uint8_t le);

    mutable std::mutex m_mutex;
    CcidConfig m_config;
    std::vector<Bytes> m_apdus;
    unsigned m_getResponses = 0;
    unsigned m_resets = 0;
    size_t m_chainIndex = 0;
    uint8_t m_nextByte = 0;
};

} // namespace fpsim::ccid

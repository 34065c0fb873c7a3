// The APDU engine of the key-store simulator SKS: a table from CLA/INS to a
// handler. Written without the library's headers.
//
// A message is taken as an extended APDU when it parses as one (CLA 00, 80,
// 84 or FE; then CLA INS P1 P2 alone, or 00 Le(2), or 00 Lc(2) data, or
// 00 Lc(2) data Le(2), the lengths high byte first, filling the message
// exactly); its answer is the handler's data followed by SW1 SW2, and an
// unknown CLA/INS is answered 6D 00. Any other message is a raw byte stream
// and is echoed as it came. Every APDU and raw stream is recorded.
//
// Built in: 80 50 (challenge): Le bytes (8 when Le is 0) from a seeded
// deterministic generator, remembered as the last challenge.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace fpsim::keystore
{

using Bytes = std::vector<uint8_t>;

struct ApduCommand {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    int kase = 1; // ISO 7816 case 1..4
    Bytes data;
    uint32_t le = 0;
};

struct ApduAnswer {
    Bytes data;
    uint16_t sw = 0x9000;
};

using ApduHandler = std::function<ApduAnswer(const ApduCommand &)>;

class ApduEngine
{
public:
    explicit ApduEngine(uint64_t seed = 0x5EED5EED);

    // Adds or replaces the handler of CLA/INS.
    void on(uint8_t cla, uint8_t ins, ApduHandler handler);
    // CLA/INS whose messages start as an extended APDU (byte 4 zero) but
    // whose Lc does not match the data received are answered 67 00 instead
    // of being echoed as a raw stream.
    void checkLength(uint8_t cla, uint8_t ins);

    // The answer to one message (APDU reply or echo).
    Bytes answer(const Bytes &message);

    // The APDU form above; false for anything else.
    static bool parse(const Bytes &message, ApduCommand &out);

    std::vector<ApduCommand> apdus() const;
    std::vector<Bytes> rawStreams() const;
    Bytes lastChallenge() const;
    void clearRecords();

private:
    uint8_t nextRandom();

    mutable std::mutex m_mutex;
    std::map<uint16_t, ApduHandler> m_handlers;
    std::map<uint16_t, bool> m_lengthChecked;
    std::vector<ApduCommand> m_apdus;
    std::vector<Bytes> m_raw;
    Bytes m_lastChallenge;
    uint64_t m_state;
};

} // namespace fpsim::keystore

// The tax disk's APDUs on top of DSK: installed into a DiskSim's APDU table
// (command 0 of the disk command block). Written without the library's
// headers. Every APDU is CLA 80 (else 6E 00); a case-2 INS takes exactly
// CLA INS P1 P2 Le, a case-3 INS CLA INS P1 P2 Lc and Lc bytes (else 67 00).
//
//   84  challenge: Le bytes (256 for Le 00) from a seeded xorshift generator
//   A0  key initialisation: exactly 64 bytes (else 67 00), kept
//   A2  the protection public key (`protectPubKey`)
//   A4  exported keys of type P1 (0..3, else 6A 86)
//   A6, A8, AC  internal authentication, open online, open offline: the
//       command data echoed back
//   AE, AF  external authentication: recorded, 90 00
//   B0  the three authentication-state bytes    B6  clears them
//   B8  sets the work mode (one byte, else 67 00)    BA  the work mode byte
//
// Faults: `script(ins, data, sw)` answers the next APDU of that INS with the
// given data and status word instead (a response shorter than Le, a long
// response, an error status word); scripts are one-shot and queued per INS.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fpsim/disk/DiskSim.h"

namespace fpsim::disk
{

struct TaxDiskConfig {
    uint64_t seed = 0x7A5D15C0FFEEULL; // the challenge generator's seed
    Bytes protectPubKey = Bytes(64, 0x4B);
    std::array<Bytes, 4> exportedKeys = {Bytes(16, 0xE0), Bytes(32, 0xE1), Bytes(48, 0xE2), Bytes(64, 0xE3)};
    std::array<uint8_t, 3> authState = {0x01, 0x02, 0x03};
    uint8_t workMode = 0x00;
};

class TaxDisk
{
public:
    TaxDisk(DiskSim &disk, TaxDiskConfig config = {});

    // The next APDU of `ins` is answered `data` || sw.
    void script(uint8_t ins, Bytes data, uint16_t sw = 0x9000);

    std::vector<Bytes> apdus() const; // every APDU received, whole
    Bytes lastChallenge() const;
    std::optional<Bytes> initialisedKey() const;                  // A0
    std::vector<std::pair<uint8_t, Bytes>> externalAuths() const; // AE/AF: INS, data
    std::array<uint8_t, 3> authState() const;
    uint8_t workMode() const;

private:
    Bytes answer(const Bytes &apdu);
    uint8_t nextRandom();

    mutable std::mutex m_lock;
    TaxDiskConfig m_config;
    uint64_t m_random;
    std::map<uint8_t, std::deque<std::pair<Bytes, uint16_t>>> m_scripts;
    std::vector<Bytes> m_apdus;
    Bytes m_lastChallenge;
    std::optional<Bytes> m_key;
    std::vector<std::pair<uint8_t, Bytes>> m_externalAuths;
};

} // namespace fpsim::disk

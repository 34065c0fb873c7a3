// TFC: the TF crypto card, a fpsim::DeviceSimulator for DeviceRow, written
// without the library's headers. Each exchange carries one bare extended
// case-3 APDU: CLA INS P1 P2 00 Lc(2, high first) data, filling the request
// exactly (else 67 00); the answer is data || SW1 SW2. Special operations are
// refused with 0x8000000A.
//
// Class 80 commands:
//   20  Lc 0: the retry counter (1 byte); with data: verify the PIN (wrong:
//       63 Cx with x tries left, none left: 69 83).
//   8A  P1 00: 0A len PIN sets the PIN; P1 01: len old 0A len new changes it.
//   8C  PIN init state (1 byte); 8E clears the verified state.
//   42/46/48/4A key slots 1-3: key identifier (13 bytes), loaded flag and
//       kind (2 bytes), generate (P1 1 RSA / 2 SM2, P2 size code, data the
//       slot), export (tag 01 + 128/144/256 bytes, tag 02 + 64 bytes).
//   4C/4E store a main key (id 13, 10, key) and a work key (id 13, key 16,
//       two option bytes).
//   50/52 bulk with a stored work key: header P1 00 (id 13, length 2), then
//       chunks P1 01/02; each byte is shifted by a key-and-position byte
//       (encryption adds, decryption subtracts: a round trip restores).
//   54  P1 0-3, each can be refused (69 85).
//   56  identity (16 bytes, digit values at 9..12); 92 flash id (8 bytes).
//   82/84/86 certificates: write (header P1 00, P2 index low, data length 2
//       and index 4; chunks P1 01/02), read (header with index 4 answers the
//       length 2; chunks ask a count 2), delete (P1 01 index 4; P1 00 all).
//   88  free space, 3 bytes.
// Faults: chunk replies one byte short, a 3-byte certificate header, a
// two-byte retry-counter reply, an export reply given whole.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "fpsim/DeviceSimulator.h"

namespace fpsim::tfcard
{

using Bytes = std::vector<uint8_t>;

struct TfConfig {
    Bytes pin = {'1', '2', '3', '4', '5', '6'};
    uint8_t maxTries = 3;
    bool pinInitialised = true;
    uint32_t freeSpace = 0x010000;
    uint8_t refuseDestroy = 0; // bit p set: 54 with P1 p is refused
    // Faults.
    bool shortChunkReplies = false;
    bool certHeaderThreeBytes = false;
    bool retryReplyTwoBytes = false;
    bool exportOverride = false; // 4A answers `exportReply` as it stands
    Bytes exportReply;
};

class TfCardSim : public DeviceSimulator
{
public:
    explicit TfCardSim(TfConfig config = {});

    DeviceAnswer exchange(const DeviceCall &call) override;

    void setConfig(const TfConfig &config);
    TfConfig config() const;
    // Every request as it came, oldest first.
    std::vector<Bytes> requests() const;
    void clear();

    uint8_t triesLeft() const;
    bool verified() const;
    Bytes certificate(uint32_t index) const;
    bool hasWorkKey(const Bytes &keyId) const;
    bool hasMainKey(const Bytes &keyId) const;

private:
    struct Apdu {
        uint8_t cla, ins, p1, p2;
        Bytes data;
    };
    struct Slot {
        bool loaded = false;
        uint8_t kind = 0; // 1 RSA, 2 SM2
        uint8_t size = 0; // RSA size code
    };
    struct Reply {
        Bytes data;
        uint16_t sw;
    };

    Reply handle(const Apdu &apdu);
    Reply pin(const Apdu &apdu);
    Reply setPin(const Apdu &apdu);
    Reply keys(const Apdu &apdu);
    Reply bulk(const Apdu &apdu);
    Reply certs(const Apdu &apdu);
    Reply checkPin(const Bytes &given);

    mutable std::mutex m_mutex;
    TfConfig m_config;
    std::vector<Bytes> m_requests;
    uint8_t m_tries;
    bool m_verified = false;
    Slot m_slots[4];
    std::map<Bytes, Bytes> m_mainKeys;
    std::map<Bytes, Bytes> m_workKeys;
    std::map<uint32_t, Bytes> m_certs;
    // An operation of several commands in progress.
    uint8_t m_sessionIns = 0;
    Bytes m_sessionKey;
    uint32_t m_sessionIndex = 0;
    uint64_t m_sessionTotal = 0;
    Bytes m_sessionData;
    uint64_t m_sessionPos = 0;
};

} // namespace fpsim::tfcard

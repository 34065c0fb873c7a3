// The secure part of SKS: the device-information block and label, the
// device authentication key, per-application PINs with retry counters and
// the challenge they all use. Installed into an ApduEngine (its 80 50
// handler is replaced so the challenge stays with this state). Written
// without the library's headers; SM4 and SHA-1 come from OpenSSL directly.
//
//   80 50        challenge / random bytes: Le bytes (8 when Le is 0); the
//                first 8 are the challenge of the next secured command
//   80 02        label, up to 32 bytes (6700 above)
//   80 04        the 234-byte information block (serial at 164..195,
//                version at 198..199)
//   80 10 00 P2  device authentication: the data must equal SM4-ECB under
//                the device key of challenge || 00*8 (this simulator's
//                choice of cryptogram); else 6982
//   84 12 00 P2  new device key: the MAC (below) under the current key,
//                then the data decrypted (SM4-ECB) under the current key
//   80 12 00 00  new device key in clear (16 bytes)
//   80 18 00 t   verify PIN t: app(2) || SM4-ECB(PIN key, framed challenge)
//   84 16 00 t   change PIN t: app || SM4-ECB(old PIN key, framed 16-byte
//                new-PIN block) || MAC under the old PIN key
//   84 1A 00 00  unlock the user PIN (type 1) with the admin PIN (type 0)'s
//                key, as 84 16
//   80 14 00 t   PIN state: max tries, tries left, 0 (3 bytes)
//   80 1C        app: clears the application's verified PINs
//
// PIN key: SHA-1 over the PIN zero-padded to 16 bytes, first 16 bytes.
// Framing: length (2 bytes, low first), data, 80, zeros to a 16-byte
// multiple. MAC: SM4-CBC with chaining value challenge || 00*8 over the
// command's header (CLA INS P1 P2 00 Lc, Lc counting the MAC), its data
// without the MAC, 80 and zeros to the next 16-byte multiple; the first 4
// bytes of the last block. A MAC that does not verify answers 6988; a wrong
// PIN 63Cx with x the tries left, and at 0 the PIN locks: 6983. Cryptograms
// and MACs are compared with CRYPTO_memcmp. Every secured command uses the
// challenge once.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "fpsim/keystore/ApduEngine.h"

namespace fpsim::keystore
{

class KeyStoreSecurity
{
public:
    static constexpr size_t kInfoLength = 234;
    static constexpr uint8_t kAdminPin = 0;
    static constexpr uint8_t kUserPin = 1;

    explicit KeyStoreSecurity(uint64_t seed = 0xC0FFEE);

    // Adds the handlers above to `engine` (which must outlive no longer
    // than this object).
    void install(ApduEngine &engine);

    void setInfo(const Bytes &block);
    Bytes info() const;
    Bytes label() const;
    void setAuthKey(const Bytes &key);
    Bytes authKey() const;
    bool authenticated() const;
    void setPin(uint16_t app, uint8_t type, const Bytes &pin, uint8_t maxTries = 3);
    uint8_t triesLeft(uint16_t app, uint8_t type) const;
    bool verified(uint16_t app, uint8_t type) const;
    Bytes lastChallenge() const;

    // Faults: the length of every following reply of 80 50, 80 04 and 80 14
    // (negative: the normal length).
    void setRandomLength(int n);
    void setInfoLength(int n);
    void setPinInfoLength(int n);

    // The computations, for tests that check the library against them.
    static Bytes pinKey(const Bytes &pin);
    static Bytes frame(const Bytes &data);
    static Bytes sm4Ecb(const Bytes &key, const Bytes &data, bool encrypt = true);
    static Bytes sm4Cbc(const Bytes &key, const Bytes &iv, const Bytes &data);
    // MAC of the command `header` (CLA INS P1 P2) with `body` (data without
    // the MAC) under `key` and `challenge`.
    static Bytes mac(const Bytes &key, const Bytes &challenge, const Bytes &header, const Bytes &body);

private:
    struct Pin {
        Bytes key;
        uint8_t maxTries = 3;
        uint8_t tries = 3;
        bool verified = false;
    };

    ApduAnswer challenge(const ApduCommand &c);
    ApduAnswer verify(const ApduCommand &c);
    ApduAnswer change(const ApduCommand &c, uint8_t type, uint8_t authType);
    ApduAnswer changeAuthKey(const ApduCommand &c);
    ApduAnswer pinInfo(const ApduCommand &c);
    // Takes the challenge (empty when none is pending).
    Bytes takeChallenge();
    bool macOk(const ApduCommand &c, const Bytes &challenge, const Bytes &key, Bytes &body);
    uint8_t nextRandom();

    mutable std::mutex m_mutex;
    Bytes m_info;
    Bytes m_label;
    Bytes m_authKey;
    bool m_authenticated = false;
    std::map<std::pair<uint16_t, uint8_t>, Pin> m_pins;
    Bytes m_challenge;
    Bytes m_lastChallenge;
    int m_randomLength = -1;
    int m_infoLength = -1;
    int m_pinInfoLength = -1;
    uint64_t m_state;
};

} // namespace fpsim::keystore

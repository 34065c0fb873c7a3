// Shared pieces of the key-store simulator's cryptographic command handlers:
// bare status answers, data answers, wiping of secret bytes, the digest of a
// hash code, and a cursor that reads a command's data field by field with
// every take checked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <utility>

#include "fpsim/keystore/ApduEngine.h"
#include "fpsim/keystore/KeyStoreCrypto.h"

namespace fpsim::keystore::command
{

// The status words the cryptographic commands answer.
constexpr uint16_t kOk = 0x9000;              // done
constexpr uint16_t kWrongLength = 0x6700;     // Lc or a length field wrong
constexpr uint16_t kNotLoggedIn = 0x6982;     // user PIN not verified
constexpr uint16_t kPinLocked = 0x6983;       // user PIN locked
constexpr uint16_t kNoContext = 0x6985;       // no context (digest, cipher) started
constexpr uint16_t kWrongData = 0x6A80;       // a field's value refused
constexpr uint16_t kWrongP1P2 = 0x6A86;       // P1 or P2 refused
constexpr uint16_t kNotFound = 0x6A88;        // no such agreement
constexpr uint16_t kNoApp = 0x6A8B;           // no such application
constexpr uint16_t kNoKey = 0x6A8C;           // no such session key
constexpr uint16_t kNoContainer = 0x6A91;     // no such container
constexpr uint16_t kNoKeyPair = 0x6A95;       // the container holds no such pair
constexpr uint16_t kVerifyFailed = 0x6A98;    // signature not verified
constexpr uint16_t kAlgRefused = 0x6A99;      // algorithm not supported
constexpr uint16_t kEncryptFailed = 0x6A9A;   // encryption failed
constexpr uint16_t kDecryptFailed = 0x6A9B;   // decryption failed
constexpr uint16_t kSignFailed = 0x6A9C;      // signing failed
constexpr uint16_t kHashRefused = 0x6A9D;     // hash not supported
constexpr uint16_t kAgreementFailed = 0x6B01; // key agreement failed
constexpr uint16_t kFailure = 0x6F00;         // other failure

inline ApduAnswer status(uint16_t sw)
{
    ApduAnswer a;
    a.sw = sw;
    return a;
}

inline ApduAnswer reply(Bytes data)
{
    ApduAnswer a;
    a.data = std::move(data);
    return a;
}

inline void wipe(Bytes &b)
{
    OPENSSL_cleanse(b.data(), b.size());
}

// The digest of a hash code in P2: 1 SM3, 2 SHA-1, 3 SHA-256; null for
// another code.
inline const EVP_MD *hashOf(uint8_t code)
{
    switch (code) {
    case 1:
        return EVP_sm3();
    case 2:
        return EVP_sha1();
    case 3:
        return EVP_sha256();
    default:
        return nullptr;
    }
}

// A byte cursor over a command's data (high byte first); a take that needs
// more bytes than are left fails and moves nothing.
class Reader
{
public:
    explicit Reader(const Bytes &b) : m_b(b) {}
    bool u16(uint16_t &v)
    {
        if (left() < 2)
            return false;
        v = KeyStoreCrypto::be16(m_b, m_at);
        m_at += 2;
        return true;
    }
    bool u16(uint32_t &v)
    {
        uint16_t w = 0;
        if (!u16(w))
            return false;
        v = w;
        return true;
    }
    bool u32(uint32_t &v)
    {
        if (left() < 4)
            return false;
        v = KeyStoreCrypto::be32(m_b, m_at);
        m_at += 4;
        return true;
    }
    bool bytes(uint64_t n, Bytes &out)
    {
        if (left() < n)
            return false;
        out.assign(m_b.begin() + static_cast<std::ptrdiff_t>(m_at),
                   m_b.begin() + static_cast<std::ptrdiff_t>(m_at + n));
        m_at += n;
        return true;
    }
    // A 4-byte length and that many bytes.
    bool field(Bytes &out)
    {
        uint32_t n = 0;
        return u32(n) && bytes(n, out);
    }
    // Everything not read yet.
    bool rest(Bytes &out) { return bytes(left(), out); }
    Bytes rest()
    {
        Bytes out;
        rest(out);
        return out;
    }
    uint64_t left() const { return m_b.size() - m_at; }
    bool done() const { return m_at == m_b.size(); }

private:
    const Bytes &m_b;
    size_t m_at = 0;
};

} // namespace fpsim::keystore::command

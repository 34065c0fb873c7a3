// The cryptographic core of the key-store simulator SKS: the key pairs of
// each container, the session keys under 16-bit handles, the digest context
// and the cipher and MAC state of each session key, and the table of the
// cryptographic commands (CLA 80). Installed on an APDU engine next to the
// object store (applications, containers) and, when given, the secure part
// (PIN state), whose state it reads and never keeps a second time. Written
// without the library's headers; the crypto is OpenSSL 3.0 EVP.
//
// Every cryptographic command runs these steps:
//   1. A data field whose Lc differs from the bytes received answers 6700.
//   2. A scripted answer for the command's INS (scriptSw, scriptReply) is
//      given instead, once.
//   3. A container-bound command starts its data with the application id and
//      the container id (2 bytes each, high byte first): fewer bytes answer
//      6700, an unknown application 6A8B, an unknown container 6A91, a locked
//      user PIN 6983 and a user PIN not verified 6982 (only when a secure part
//      is given; without one no PIN is asked).
//   4. The command's handler answers.
//
// Built in (the other cryptographic INS answer 6D00 until they are added
// with on(), and can be scripted from the start):
//   B4 00 P2  digest init: P2 1 SM3, 2 SHA-1, 3 SHA-256 (else 6A9D). Data empty
//             or the signer preamble bits(4) || key(bits/4) || L(4) || id(L):
//             with a 256-bit key the context starts with the SM2 Z value
//             (GB/T 32918, always over SM3, the identifier as given), whatever
//             the hash; another key size answers 6A80, a malformed one 6700.
//   B6        digest of the data in one command; ends the context.
//   B8        feeds the data to the context.
//   BA        feeds the data (may be empty), returns the digest, ends the
//             context. B6, B8, BA without a context answer 6985.
//   A2        import a symmetric key: app, container, alg(4), len(4), key.
//   8C        set a symmetric key: app, container, alg(4), key.
//             Both answer the new handle (2 bytes); SM1 and SSF33 (0x1xx,
//             0x2xx) answer 6A99, other ids than SM4 (0x4xx) 6A99, a key
//             that is not 16 bytes 6A80, a length field that does not match
//             6700.
//   C4        destroy a session key: app, container, handle (6 bytes); an
//             unknown or destroyed handle, or one of another container, 6A8C.
//   A0        import a session key: app, container, alg(4), len(4), blob.
//             With an SM2 encryption key in the container the blob is the
//             device form bits(4) || X || Y || hash(32) || L(4) || cipher(L),
//             decrypted with EVP SM2 (Sm2Forms.h); with an RSA key it is PKCS#1 v1.5. No
//             key pair 6A95, a blob that does not decrypt 6A9B.
//   A4 AC BC  encrypt, decrypt, MAC init: app, container, handle(2), alg(4),
//             IV length(2), IV, padding(4), feedback bits(4). SM4 ECB, CBC,
//             CFB (128-bit feedback), OFB (0x401, 0x402, 0x404, 0x408) and
//             CBC-MAC (0x410, IV 16 bytes or none for zeros); padding 1 is
//             PKCS#7. Other ids 6A99, a wrong IV or feedback 6A80.
//   A6 AE BE  the whole data in one command (encrypt, decrypt, MAC).
//   A8 B0 C0  one more piece (the MAC update answers no data).
//   AA B2 C2  an optional last piece and the end of the run.
//             Data commands: app, container, handle(2), input; without an
//             Init 6985, a decryption whose padding is wrong or data that
//             do not fill the blocks without padding 6A80 (the run ends).
// Unknown or destroyed handles answer 6A8C.
// Handles count up from 1 and are never reused.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "fpsim/keystore/ApduEngine.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace fpsim::keystore
{

class ObjectStore;
class KeyStoreSecurity;

class KeyStoreCrypto
{
public:
    enum class KeyType : uint8_t { None, Sm2, Rsa };
    struct KeyPair {
        KeyType type = KeyType::None;
        std::shared_ptr<EVP_PKEY> key;
        unsigned bits = 0;
    };
    // One signing and one encryption (exchange) key pair per container.
    struct ContainerKeys {
        KeyPair signing;
        KeyPair exchange;
    };
    // Running cipher or MAC state of one session key (set by the Init
    // commands, used by Update and Final).
    struct CipherState {
        bool active = false;
        uint32_t alg = 0;
        Bytes iv;
        uint32_t padding = 0;
        uint32_t feedbackBits = 0;
        Bytes pending; // bytes held back between Update commands
        // The running cipher (for a MAC: SM4-CBC without padding), the bytes
        // fed to it and a MAC's last cipher block.
        std::shared_ptr<EVP_CIPHER_CTX> ctx;
        uint64_t fed = 0;
        Bytes lastBlock;
    };
    struct SessionKey {
        uint16_t app = 0;
        uint16_t container = 0;
        uint32_t alg = 0;
        Bytes key;
        CipherState encrypt;
        CipherState decrypt;
        CipherState mac;
    };

    // What a handler gets besides the command: for a container-bound command
    // its application and container id and the container's key pairs.
    struct Call {
        uint16_t app = 0;
        uint16_t container = 0;
        ContainerKeys *keys = nullptr;
        // The data after application and container id (all of it for a
        // command that is not container-bound).
        Bytes body;
    };
    using Handler = std::function<ApduAnswer(const ApduCommand &, Call &)>;

    // `objects` must outlive this core; `pins` (may be null) too.
    KeyStoreCrypto(ApduEngine &engine, ObjectStore &objects, const KeyStoreSecurity *pins = nullptr);
    KeyStoreCrypto(const KeyStoreCrypto &) = delete;
    KeyStoreCrypto &operator=(const KeyStoreCrypto &) = delete;
    ~KeyStoreCrypto();

    // Adds (or replaces) the cryptographic command INS. Handlers run under
    // the engine's lock and this core's lock; they may use the state calls
    // below but must not call into the engine.
    void on(uint8_t ins, bool containerBound, Handler handler);

    // Scripting, one-shot and queued per INS: the next command of `ins`
    // answers `sw` without data, or `data` and `sw`.
    void scriptSw(uint8_t ins, uint16_t sw);
    void scriptReply(uint8_t ins, const Bytes &data, uint16_t sw = 0x9000);

    // Session keys.
    uint16_t addSessionKey(uint16_t app, uint16_t container, uint32_t alg, const Bytes &key);
    std::optional<SessionKey> sessionKey(uint16_t handle) const;
    // The key of `handle` when it belongs to app/container, else null (6A8C).
    SessionKey *findSessionKey(uint16_t handle, uint16_t app, uint16_t container);
    bool destroySessionKey(uint16_t handle);
    size_t sessionKeyCount() const;

    // Container key pairs (by application and container id).
    void setContainerKey(uint16_t app, uint16_t container, bool signing, const KeyPair &pair);
    KeyPair containerKey(uint16_t app, uint16_t container, bool signing) const;

    // The digest context: active, and its hash code (P2 of B4).
    bool digestActive() const;

    // Commands seen per INS (answered or not).
    unsigned commands(uint8_t ins) const;

    // Key-pair makers for handlers and tests.
    static KeyPair generateSm2();
    static KeyPair generateRsa(unsigned bits);
    // SM1 and SSF33 identifiers (0x1xx, 0x2xx), which this key store refuses.
    static bool unsupportedCipher(uint32_t alg);
    // SM2 signer identity digest Z (GB/T 32918) of a 64-byte X||Y key.
    static Bytes sm2Z(const Bytes &id, const Bytes &publicXY);
    static uint32_t be32(const Bytes &b, size_t at);
    static uint16_t be16(const Bytes &b, size_t at);
    static void put16(Bytes &b, uint16_t v);
    static void put32(Bytes &b, uint32_t v);

private:
    struct Scripted {
        bool hasData = false;
        Bytes data;
        uint16_t sw = 0x9000;
    };

    ApduAnswer dispatch(uint8_t ins, bool containerBound, const Handler &handler, const ApduCommand &c);
    void installBuiltIns();
    ApduAnswer digestInit(const ApduCommand &c, Call &call);
    ApduAnswer digestData(const ApduCommand &c, Call &call, bool finish);
    ApduAnswer importKey(const ApduCommand &c, Call &call, bool lengthField);
    ApduAnswer destroyKey(const ApduCommand &c, Call &call);
    // Session-key import and the symmetric commands (KeyStoreSymmetric.cpp).
    void installSymmetric();
    ApduAnswer importSessionKey(const ApduCommand &c, Call &call);
    ApduAnswer symmetricInit(Call &call, uint8_t group);
    ApduAnswer symmetricData(Call &call, uint8_t group, uint8_t step);

    ApduEngine &m_engine;
    ObjectStore &m_objects;
    const KeyStoreSecurity *m_pins;
    mutable std::recursive_mutex m_mutex;
    std::map<uint8_t, std::deque<Scripted>> m_scripts;
    std::map<uint8_t, unsigned> m_counts;
    std::map<std::pair<uint16_t, uint16_t>, ContainerKeys> m_containers;
    std::map<uint16_t, SessionKey> m_sessionKeys;
    uint16_t m_nextHandle = 1;
    std::shared_ptr<EVP_MD_CTX> m_digest;
};

} // namespace fpsim::keystore

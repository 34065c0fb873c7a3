// The key-store simulator's crypto core at the APDU level: container binding
// and PIN gating, length checks, session-key handles, the digest context
// with its SM2 signer preamble (checked against OpenSSL's own SM2 signature)
// and the scripting.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "KeyStoreApdu.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/ObjectStore.h"

namespace
{

using namespace fpsim::keystore;
using keystore_apdu::sw;
using keystore_apdu::body;

// Builds an extended-length command: CLA 0x80, INS, P1 0, the given P2, a zero byte, then a
// two-byte big-endian Lc and the data, with no Le. For 3 data bytes the header ends 00 00 03.
Bytes apdu(uint8_t ins, const Bytes &data, uint8_t p2 = 0)
{
    Bytes m = {0x80, ins, 0x00, p2, 0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Lays out key data as application (2 bytes), container (2), algorithm (4), an optional 4-byte key
// length, then the key. With the length field and a 16-byte key, the header is 12 bytes and byte
// 11 is the low byte of the length (16).
Bytes keyData(uint16_t app, uint16_t container, uint32_t alg, const Bytes &key, bool lengthField)
{
    Bytes d;
    KeyStoreCrypto::put16(d, app);
    KeyStoreCrypto::put16(d, container);
    KeyStoreCrypto::put32(d, alg);
    if (lengthField)
        KeyStoreCrypto::put32(d, static_cast<uint32_t>(key.size()));
    d.insert(d.end(), key.begin(), key.end());
    return d;
}

// Each test starts with application 1, described as "APP1", holding containers C1 and C2.
// Container 2 is used below and container 9 does not exist. The user PIN of application 1 is set
// with two tries.
class CryptoCore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The security part is installed on the same engine, so the challenge (0x50) and verify
        // (0x18) commands in verify() are answered there.
        security.install(engine);
        Bytes description(80, 0);
        std::memcpy(description.data(), "APP1", 4);
        ASSERT_EQ(sw(engine.answer(apdu(0x20, description))), 0x9000);
        for (const char *name : {"C1", "C2"})
            ASSERT_EQ(sw(engine.answer(apdu(0x40, {0, 1, uint8_t(name[0]), uint8_t(name[1])}))), 0x9000);
        // With two tries, the first wrong PIN answers 63C1 and the second locks the PIN.
        security.setPin(1, KeyStoreSecurity::kUserPin, pin, 2);
    }
    // Runs one PIN verification and returns its status word. It takes a fresh 8-byte challenge
    // with 0x50 and Le 8, SM4-ECB-encrypts the framed challenge under the key derived from
    // withPin, and sends the result after application id 0,1 as INS 0x18 with P2 1.
    uint16_t verify(const Bytes &withPin)
    {
        const Bytes r = engine.answer({0x80, 0x50, 0, 0, 0, 0, 8});
        // The reply is the 8 challenge bytes followed by the status word.
        const Bytes ch(r.begin(), r.begin() + 8);
        Bytes data = {0x00, 0x01};
        const Bytes c = KeyStoreSecurity::sm4Ecb(KeyStoreSecurity::pinKey(withPin), KeyStoreSecurity::frame(ch));
        data.insert(data.end(), c.begin(), c.end());
        Bytes m = {0x80, 0x18, 0, 1, 0, 0, static_cast<uint8_t>(data.size())};
        m.insert(m.end(), data.begin(), data.end());
        return sw(engine.answer(m));
    }

    ApduEngine engine;
    ObjectStore objects{engine};
    KeyStoreSecurity security;
    // The crypto core is given the security part, so container-bound commands can ask for PIN
    // state. The ECC and RSA fixtures pass none, and no PIN is asked there.
    KeyStoreCrypto crypto{engine, objects, &security};
    const Bytes pin = {'1', '2', '3', '4'};
    // A 16-byte key is accepted for algorithms 0x401 and 0x402. The 15- and 8-byte keys in
    // SessionKeyHandles answer 6A80.
    const Bytes key = Bytes(16, 0x5A);
};

TEST_F(CryptoCore, ContainerBindingAndPinState)
{
    const Bytes importKey = apdu(0xA2, keyData(1, 2, 0x401, key, true));
    EXPECT_EQ(sw(engine.answer(importKey)), 0x6982);
    // The unknown application (6A8B), unknown container (6A91) and short data (6700) are answered
    // while no PIN is verified. These checks therefore come before the PIN check, which gave 6982
    // above.
    EXPECT_EQ(sw(engine.answer(apdu(0xA2, keyData(7, 2, 0x401, key, true)))), 0x6A8B);
    EXPECT_EQ(sw(engine.answer(apdu(0xA2, keyData(1, 9, 0x401, key, true)))), 0x6A91);
    EXPECT_EQ(sw(engine.answer(apdu(0xA2, {0, 1, 0}))), 0x6700);
    ASSERT_EQ(verify(pin), 0x9000);
    Bytes reply = engine.answer(importKey);
    ASSERT_EQ(sw(reply), 0x9000);
    // The first session-key handle is 1, answered as two bytes.
    EXPECT_EQ(body(reply), (Bytes{0, 1}));
    // Wrong PINs lock it: 6983 from then on, even for the right PIN.
    EXPECT_EQ(verify({'9'}), 0x63C1);
    EXPECT_EQ(verify({'9'}), 0x6983);
    EXPECT_EQ(sw(engine.answer(importKey)), 0x6983);
    // Not container-bound: no PIN asked.
    EXPECT_EQ(sw(engine.answer(apdu(0xB4, {}, 1))), 0x9000);
}

// When Lc announces 10 data bytes but 7 or 13 follow, the answer is 6700. This happens even for
// 0xB8, which with a correct length answers 6985 when no digest is running, as DigestContext
// shows, so the length check comes first.
TEST_F(CryptoCore, LcThatDiffersFromTheDataAnswers6700)
{
    ASSERT_EQ(verify(pin), 0x9000);
    Bytes m = apdu(0xB8, Bytes(10, 1));
    m.resize(m.size() - 3);
    EXPECT_EQ(engine.answer(m), (Bytes{0x67, 0x00}));
    m = apdu(0xB8, Bytes(10, 1));
    m.push_back(0);
    m.push_back(0);
    m.push_back(0);
    EXPECT_EQ(engine.answer(m), (Bytes{0x67, 0x00}));
    // Other raw streams are still echoed.
    const Bytes raw = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    // Five bytes that do not form one of these commands come back unchanged, with no status word
    // added.
    EXPECT_EQ(engine.answer(raw), raw);
}

TEST_F(CryptoCore, SessionKeyHandles)
{
    ASSERT_EQ(verify(pin), 0x9000);
    // Each row is refused with its status word. Command 0xA2 carries the 4-byte key length and
    // 0x8C does not. Algorithm ids other than 0x401 and 0x402 answer 6A99, and a key that is not
    // 16 bytes answers 6A80.
    const struct {
        Bytes data;
        uint8_t ins;
        uint16_t sw;
    } kRefused[] = {
        {keyData(1, 2, 0x102, key, true), 0xA2, 0x6A99},           // SM1
        {keyData(1, 2, 0x201, key, false), 0x8C, 0x6A99},          // SSF33
        {keyData(1, 2, 0x801, key, false), 0x8C, 0x6A99},          // unknown
        {keyData(1, 2, 0x401, Bytes(15, 1), true), 0xA2, 0x6A80},  // short key
        {keyData(1, 2, 0x401, Bytes(8, 1), false), 0x8C, 0x6A80},  // short key
    };
    for (const auto &r : kRefused)
        EXPECT_EQ(sw(engine.answer(apdu(r.ins, r.data))), r.sw);
    Bytes lying = keyData(1, 2, 0x401, key, true);
    // The length field now claims 17 bytes while 16 follow, so the data ends early and the answer
    // is 6700.
    lying[11] = 17;
    EXPECT_EQ(sw(engine.answer(apdu(0xA2, lying))), 0x6700);
    // None of the refused imports took a handle.
    EXPECT_EQ(crypto.sessionKeyCount(), 0u);

    EXPECT_EQ(body(engine.answer(apdu(0xA2, keyData(1, 2, 0x401, key, true)))), (Bytes{0, 1}));
    // Command 0x8C, which has no length field, stores an algorithm-0x402 key in container 1. It
    // takes the next handle, 2.
    EXPECT_EQ(body(engine.answer(apdu(0x8C, keyData(1, 1, 0x402, key, false)))), (Bytes{0, 2}));
    ASSERT_TRUE(crypto.sessionKey(2).has_value());
    EXPECT_EQ(crypto.sessionKey(2)->container, 1u);
    EXPECT_EQ(crypto.sessionKey(2)->alg, 0x402u);
    // Handle 2 belongs to container 1: not destroyed through container 2.
    EXPECT_EQ(sw(engine.answer(apdu(0xC4, {0, 1, 0, 2, 0, 2}))), 0x6A8C);
    EXPECT_EQ(sw(engine.answer(apdu(0xC4, {0, 1, 0, 1, 0, 2}))), 0x9000);
    EXPECT_EQ(sw(engine.answer(apdu(0xC4, {0, 1, 0, 1, 0, 2}))), 0x6A8C);
    // Five data bytes cut the handle short, so the answer is 6700.
    EXPECT_EQ(sw(engine.answer(apdu(0xC4, {0, 1, 0, 1, 0}))), 0x6700);
    // Handles are not reused.
    EXPECT_EQ(body(engine.answer(apdu(0xA2, keyData(1, 2, 0x401, key, true)))), (Bytes{0, 3}));
}

// SHA-1 of "abc" (FIPS 180-2) in Init, Update, Final; the context ends.
TEST_F(CryptoCore, DigestContext)
{
    // Update (0xB8) or Final (0xBA) with no context answers 6985. Init (0xB4) with hash code 4 in
    // P2 answers 6A9D, and hash code 2 starts the SHA-1 context.
    EXPECT_EQ(sw(engine.answer(apdu(0xB8, {1}))), 0x6985);
    EXPECT_EQ(sw(engine.answer(apdu(0xB4, {}, 4))), 0x6A9D);
    ASSERT_EQ(sw(engine.answer(apdu(0xB4, {}, 2))), 0x9000);
    ASSERT_EQ(sw(engine.answer(apdu(0xB8, {'a', 'b'}))), 0x9000);
    const Bytes reply = engine.answer(apdu(0xBA, {'c'}));
    ASSERT_EQ(sw(reply), 0x9000);
    EXPECT_EQ(body(reply), (Bytes{0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                  0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}));
    // Final closes the context, so a second Final answers 6985 like an update that came before any
    // Init.
    EXPECT_FALSE(crypto.digestActive());
    EXPECT_EQ(sw(engine.answer(apdu(0xBA, {}))), 0x6985);
    // A preamble with another key size, or a malformed one.
    Bytes preamble = {0, 0, 0, 0x80};
    preamble.resize(4 + 32, 7);
    KeyStoreCrypto::put32(preamble, 2);
    preamble.push_back('I');
    preamble.push_back('D');
    EXPECT_EQ(sw(engine.answer(apdu(0xB4, preamble, 3))), 0x6A80);
    Bytes broken = preamble;
    // Dropping the last byte leaves 1 identifier byte where 2 are announced, so the answer is
    // 6700.
    broken.pop_back();
    EXPECT_EQ(sw(engine.answer(apdu(0xB4, broken, 1))), 0x6700);
}

// SM3 with the signer preamble hashes Z || M: an SM2 signature OpenSSL made
// with the same identifier verifies over the device's digest.
TEST_F(CryptoCore, PreambleDigestMatchesOpenSslSm2)
{
    const KeyStoreCrypto::KeyPair pair = KeyStoreCrypto::generateSm2();
    ASSERT_TRUE(pair.key);
    uint8_t point[65];
    size_t pointLength = 0;
    // OpenSSL gives the public point in uncompressed form: 65 bytes, a leading 0x04 byte, then X
    // and Y of 32 bytes each.
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pair.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                              &pointLength),
              1);
    ASSERT_EQ(pointLength, 65u);
    const Bytes id = {'A', 'L', 'I', 'C', 'E', '1', '2', '3', '@', 'Y', 'A', 'H', 'O', 'O', '.', 'C'};
    const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'};

    // OpenSSL's signature with the identifier set explicitly.
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(pair.key.get(), nullptr);
    // The identifier is set on the key context, so OpenSSL's Z value is computed from this
    // identifier and not from its own default.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()), 1);
    // EVP_MD_CTX_set_pkey_ctx does not pass ownership of pctx, so both contexts are freed
    // separately below.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, pair.key.get()), 1);
    // 80 bytes leave room for a DER-encoded SM2 signature. On return, signatureLength holds the
    // real size, and the buffer is cut down to it.
    Bytes signature(80);
    size_t signatureLength = signature.size();
    ASSERT_EQ(EVP_DigestSign(md, signature.data(), &signatureLength, message.data(), message.size()), 1);
    signature.resize(signatureLength);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);

    // The signer preamble is the key size 256 as 4 bytes, X||Y without the 0x04 byte, the
    // identifier length as 4 bytes, and the identifier. Hash code 1 selects SM3.
    Bytes preamble = {0, 0, 1, 0};
    preamble.insert(preamble.end(), point + 1, point + 65);
    KeyStoreCrypto::put32(preamble, static_cast<uint32_t>(id.size()));
    preamble.insert(preamble.end(), id.begin(), id.end());
    ASSERT_EQ(sw(engine.answer(apdu(0xB4, preamble, 1))), 0x9000);
    // Final over the whole message answers the 32-byte SM3 digest e = SM3(Z || M).
    const Bytes e = body(engine.answer(apdu(0xBA, message)));
    ASSERT_EQ(e.size(), 32u);

    EVP_PKEY_CTX *verify = EVP_PKEY_CTX_new(pair.key.get(), nullptr);
    // EVP_PKEY_verify checks the signature against e as a ready digest. It passes only if the
    // device's e equals the digest OpenSSL signed, so the same Z was formed on both sides.
    ASSERT_EQ(EVP_PKEY_verify_init(verify), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify, signature.data(), signature.size(), e.data(), e.size()), 1);
    Bytes other = e;
    other[0] ^= 1;
    // One flipped bit must fail. The check is "not 1" because a failed verify may return 0 or a
    // negative value.
    EXPECT_NE(EVP_PKEY_verify(verify, signature.data(), signature.size(), other.data(), other.size()), 1);
    EVP_PKEY_CTX_free(verify);
}

TEST_F(CryptoCore, ScriptedAnswersAreOneShotAndQueued)
{
    // Scripted answers are queued per INS and each is used once, in order: first the bare status
    // word 6988, then the data 1,2,3 with 9000.
    crypto.scriptSw(0x62, 0x6988);
    crypto.scriptReply(0x62, {1, 2, 3});
    EXPECT_EQ(engine.answer(apdu(0x62, {})), (Bytes{0x69, 0x88}));
    EXPECT_EQ(engine.answer(apdu(0x62, {})), (Bytes{1, 2, 3, 0x90, 0x00}));
    // Not added yet: 6D00; counted all the same.
    EXPECT_EQ(engine.answer(apdu(0x62, {})), (Bytes{0x6D, 0x00}));
    // All three commands are counted, including the one answered 6D00.
    EXPECT_EQ(crypto.commands(0x62), 3u);
    // Added later with its own handler; container binding applies.
    crypto.on(0x62, true, [](const ApduCommand &, KeyStoreCrypto::Call &call) {
        ApduAnswer a;
        a.data = call.body;
        return a;
    });
    EXPECT_EQ(sw(engine.answer(apdu(0x62, {0, 1, 0, 2, 9}))), 0x6982);
    ASSERT_EQ(verify(pin), 0x9000);
    EXPECT_EQ(engine.answer(apdu(0x62, {0, 1, 0, 2, 9})), (Bytes{9, 0x90, 0x00}));
}

} // namespace

// The key-store RSA operations against SKS, over SKFAPI_SKFUKey (one signing
// run over each of the five members): the bytes each operation sends, its
// refusals before sending, its reply readers, known answers with the fixture
// keys in rsa_fixtures/ (made with openssl genrsa, signatures with openssl
// dgst -sha256 -sign) and round trips checked on the host with BN_*.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "COSCommon.h"
#include "KeyStoreAPIs.h"
#include "../KeyStoreConnection.h"
#include "../KeyStoreRig.h"
#include "SKFRsa.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreRsa.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Record = _COSAPI_SKF_RSAPRIVATEKEYBLOB;
using fpsim::keystore::ApduCommand;
using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreRsa;
using fpsim::keystore::KeyStoreSecurity;
using fpsim::keystore::KeyStoreSim;
using keystore_test::apduBytes;
using keystore_test::Connection;
using keystore_test::kApp;
using keystore_test::kLinks;
using keystore_test::kPin;
using keystore_test::LinkCase;
using keystore_test::sm4EcbRaw;

// kContainer is the container that the RSA keys and session keys use throughout; kSm4Ecb is the
// algorithm id passed wherever SM4-ECB is wanted.
constexpr uint16_t kContainer = 2;
constexpr uint32_t kSm4Ecb = 0x401;

// ---- fixtures and host-side RSA

std::string fixturePath(const char *name)
{
    // ZEL_SOURCE_DIR comes from the build, so the fixtures are found whatever the working
    // directory.
    return std::string(ZEL_SOURCE_DIR) + "/tests/COSAPI/api/rsa_fixtures/" + name;
}

Bytes readFile(const char *name)
{
    // A missing file gives an empty vector; the known-answer tests assert on the size before using
    // one.
    std::ifstream in(fixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Pkey = std::shared_ptr<EVP_PKEY>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Parses a PEM private key from memory; the pointer is null if reading or parsing fails.
Pkey fixtureKey(const char *name)
{
    const Bytes pem = readFile(name);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    return Pkey(key, EVP_PKEY_free);
}

// Wraps an OpenSSL key as the simulator's RSA key pair, with the bit length taken from the key.
KeyStoreCrypto::KeyPair asPair(const Pkey &key)
{
    KeyStoreCrypto::KeyPair pair;
    pair.type = KeyStoreCrypto::KeyType::Rsa;
    pair.key = key;
    pair.bits = static_cast<unsigned>(EVP_PKEY_get_bits(key.get()));
    return pair;
}

// Fetches one named RSA component; the result is null if the key lacks it.
BigNum bnParam(const Pkey &key, const char *name)
{
    BIGNUM *v = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &v);
    return BigNum(v, BN_free);
}

BigNum bnOf(const uint8_t *p, size_t n)
{
    return BigNum(BN_bin2bn(p, static_cast<int>(n), nullptr), BN_free);
}

// Left-pads with zeros to exactly width bytes; BN_bn2binpad fails, and the EXPECT fires, if the
// value is wider.
Bytes padded(const BIGNUM *v, size_t width)
{
    Bytes out(width);
    EXPECT_EQ(BN_bn2binpad(v, out.data(), static_cast<int>(width)), static_cast<int>(width));
    return out;
}

// modulus || 4-byte exponent
Bytes publicForm(const Pkey &key)
{
    // b is the modulus size in bytes, 128 for the 1,024-bit fixture, giving 132 bytes with the
    // exponent.
    const size_t b = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    Bytes out = padded(bnParam(key, OSSL_PKEY_PARAM_RSA_N).get(), b);
    const Bytes e = padded(bnParam(key, OSSL_PKEY_PARAM_RSA_E).get(), 4);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

// n || e(4) || d || p || q || dp || dq || qinv
Bytes wholeForm(const Pkey &key)
{
    // The primes and CRT values take half the modulus width. For 1,024 bits: 128 + 4 + 128 + 5 ×
    // 64 = 580 bytes.
    const size_t b = static_cast<size_t>(EVP_PKEY_get_size(key.get())), h = b / 2;
    Bytes out = publicForm(key);
    const struct {
        const char *name;
        size_t width;
    } kRest[] = {{OSSL_PKEY_PARAM_RSA_D, b},         {OSSL_PKEY_PARAM_RSA_FACTOR1, h},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, h},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, h}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h}};
    for (const auto &r : kRest) {
        const Bytes v = padded(bnParam(key, r.name).get(), r.width);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// EVP on the host: raw (no padding) public operation, PKCS#1 v1.5
// encryption and decryption.
Bytes hostCipher(const Pkey &key, bool encrypt, int padding, const Bytes &in)
{
    // The output is sized to the modulus; on any failure the EXPECT fires and an empty vector is
    // returned.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
    size_t n = out.size();
    const bool ok = ctx &&
                    (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
                    (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size())
                             : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size())) == 1;
    EXPECT_TRUE(ok);
    out.resize(ok ? n : 0);
    return out;
}

// EVP's default padding stays on, so the 580 bytes of wholeForm(key1024) become 592 (580 is 4 past
// a block edge, plus 12 padding bytes).
Bytes sm4Ecb(const Bytes &key, const Bytes &in)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// A message as the engine parsed it, serialised again (extended form).
Bytes wire(const ApduCommand &c)
{
    // Always rebuilds the extended form: a zero byte, then a two-byte Lc and the data, with a
    // two-byte Le only for case 4. This lets the header be compared against golden bytes.
    Bytes m = {c.cla,
               c.ins,
               c.p1,
               c.p2,
               0,
               static_cast<uint8_t>(c.data.size() >> 8),
               static_cast<uint8_t>(c.data.size())};
    m.insert(m.end(), c.data.begin(), c.data.end());
    if (c.kase == 4) {
        m.push_back(static_cast<uint8_t>(c.le >> 8));
        m.push_back(static_cast<uint8_t>(c.le));
    }
    return m;
}

// Byte i is seed + 7i modulo 256, so adjacent fields differ and a misplaced slice shows.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes field(const uint8_t *p, size_t n)
{
    return Bytes(p, p + n);
}

// ---- the fixture: SKS with application 1, containers 1 and 2, the user PIN
// verified, the RSA commands added.

class RsaBase : public ::testing::Test, protected keystore_test::KeyStoreRig
{
protected:
    // Once the rig is up, KeyStoreRsa is built over its crypto engine to add the RSA commands.
    void start(const LinkCase &link)
    {
        KeyStoreRig::start(link);
        rsa = std::make_unique<KeyStoreRsa>(*crypto);
    }
    // Releases the connection and the RSA commands before the rig stops.
    void TearDown() override
    {
        connection.reset();
        rsa.reset();
        stop();
    }

    // Data encrypted by the device under a session-key handle (SM4-ECB, no
    // padding).
    Bytes encryptUnder(uint16_t handle, const Bytes &plain)
    {
        // Starts a device encryption under the handle, then encrypts. The output gets 16 spare
        // bytes and is trimmed to the length returned.
        EXPECT_EQ(skf().encryptInit(h(), nullptr, kApp, kContainer, handle, kSm4Ecb, nullptr, 0, 0, 0),
                  CosRet::OK);
        Bytes out(plain.size() + 16);
        uint64_t n = out.size();
        EXPECT_EQ(
            skf().encrypt(h(), nullptr, kApp, kContainer, handle, plain.data(), plain.size(), out.data(), &n),
            CosRet::OK);
        out.resize(n);
        return out;
    }
    SKFAPI &skf() const { return *connection->skf(); }
    // Every APDU the engine has recorded since its last clear.
    std::vector<ApduCommand> sent() const { return sim->engine().apdus(); }
    // The one command sent since the last clear.
    ApduCommand only()
    {
        // Expects exactly one record and clears them, so the next call sees only newer commands;
        // with none it returns an empty command.
        const auto all = sent();
        EXPECT_EQ(all.size(), 1u);
        sim->engine().clearRecords();
        return all.empty() ? ApduCommand{} : all.back();
    }

    std::unique_ptr<KeyStoreRsa> rsa;
};

class SKFRsa : public RsaBase
{
protected:
    // The fixed-case tests run over the first link only; SKFRsaLinks covers the rest.
    void SetUp() override { start(kLinks[0]); }

    static const Pkey &key1024()
    {
        // A function-local static, so each PEM file is read once per run.
        static const Pkey k = fixtureKey("rsa1024.pem");
        return k;
    }
    static const Pkey &key2048()
    {
        static const Pkey k = fixtureKey("rsa2048.pem");
        return k;
    }
};

// ---- genExtRSAKey

TEST_F(SKFRsa, GenExtRSAKeySendsBitsAndLeAndFillsOnlyTheValues)
{
    struct Case {
        uint16_t bits;
        Bytes header;
        size_t n, h;
    } const kCases[] = {
        {1024, {0x80, 0x52, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x04, 0x84}, 128, 64},
        {2048, {0x80, 0x52, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x09, 0x04}, 256, 128},
    };
    for (const Case &c : kCases) {
        // The scripted reply is exactly the modulus, the four-byte exponent, the private exponent
        // and five half-size values: 580 bytes at 1,024 bits and 1,156 at 2,048.
        const Bytes reply = pattern(2 * c.n + 4 + 5 * c.h, static_cast<uint8_t>(c.bits >> 4));
        crypto->scriptReply(0x52, reply);
        Record rec;
        // 0xEE marks each byte the call must not touch.
        std::memset(&rec, 0xEE, sizeof rec);
        ASSERT_EQ(skf().genExtRSAKey(h(), nullptr, c.bits, &rec), CosRet::OK);
        EXPECT_EQ(wire(only()), c.header);
        // genExtRSAKey sets AlgID and BitLen itself; they are not read from the reply.
        EXPECT_EQ(rec.AlgID, 0x00010000u);
        EXPECT_EQ(rec.BitLen, c.bits);
        // Each value at the start of its field, the rest the caller's canary.
        const struct {
            uint8_t *field;
            size_t size, value;
        } kFields[] = {{rec.Modulus, 256, c.n},         {rec.PublicExponent, 4, 4},
                       {rec.PrivateExponent, 256, c.n}, {rec.Prime1, 128, c.h},
                       {rec.Prime2, 128, c.h},          {rec.Prime1Exponent, 128, c.h},
                       {rec.Prime2Exponent, 128, c.h},  {rec.Coefficient, 128, c.h}};
        size_t at = 0;
        for (const auto &f : kFields) {
            EXPECT_EQ(field(f.field, f.value), Bytes(reply.begin() + at, reply.begin() + at + f.value)) << at;
            EXPECT_EQ(field(f.field + f.value, f.size - f.value), Bytes(f.size - f.value, 0xEE)) << at;
            at += f.value;
        }
    }
}

TEST_F(SKFRsa, GenExtRSAKeyShortReplyAndRefusals)
{
    Record rec;
    std::memset(&rec, 0xEE, sizeof rec);
    const Record before = rec;
    // 579 is one byte short of the 580 needed at 1,024 bits, so the reply is refused and the
    // record stays byte for byte as before.
    crypto->scriptReply(0x52, pattern(579, 1));
    EXPECT_EQ(skf().genExtRSAKey(h(), nullptr, 1024, &rec), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    sim->engine().clearRecords();
    // Bit lengths 0, 2049, 4096 and 0xFFFF are refused before anything is sent; the records were
    // cleared just above so sent() can prove it.
    for (uint16_t bits : {0, 2049, 4096, 0xFFFF})
        EXPECT_EQ(skf().genExtRSAKey(h(), nullptr, bits, &rec), CosRet::ARGUMENTBAD) << bits;
    EXPECT_EQ(skf().genExtRSAKey(h(), nullptr, 1024, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    EXPECT_TRUE(sent().empty());
    // A device refusal leaves the record alone too.
    crypto->scriptSw(0x52, 0x6A80);
    EXPECT_NE(skf().genExtRSAKey(h(), nullptr, 1024, &rec), CosRet::OK);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
}

// The record of a 1,024- and a 2,048-bit key from SKS forms a valid key, and
// the private operation with it inverts the public one.
TEST_F(SKFRsa, GenExtRSAKeyRoundTrip)
{
    for (uint16_t bits : {1024, 2048}) {
        Record rec;
        std::memset(&rec, 0, sizeof rec);
        ASSERT_EQ(skf().genExtRSAKey(h(), nullptr, bits, &rec), CosRet::OK);
        // b and hb are the byte widths of the full-size and half-size fields.
        const size_t b = bits / 8, hb = bits / 16;
        BigNum n = bnOf(rec.Modulus, b), e = bnOf(rec.PublicExponent, 4), d = bnOf(rec.PrivateExponent, b);
        BigNum p = bnOf(rec.Prime1, hb), q = bnOf(rec.Prime2, hb), dp = bnOf(rec.Prime1Exponent, hb);
        BigNum dq = bnOf(rec.Prime2Exponent, hb), qinv = bnOf(rec.Coefficient, hb);
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
        BigNum t(BN_new(), BN_free), p1(BN_dup(p.get()), BN_free), q1(BN_dup(q.get()), BN_free);
        BigNum g(BN_new(), BN_free), lcm(BN_new(), BN_free), r(BN_new(), BN_free);
        EXPECT_EQ(BN_num_bits(n.get()), bits);
        // Checks n = pq; then e·d ≡ 1 modulo lcm(p−1, q−1), computed as (p−1)(q−1)/gcd; then dp
        // and dq as d mod (p−1) and d mod (q−1); and finally q·qinv ≡ 1 mod p.
        ASSERT_EQ(BN_mul(t.get(), p.get(), q.get(), ctx.get()), 1);
        EXPECT_EQ(BN_cmp(t.get(), n.get()), 0) << "n = p q";
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_gcd(g.get(), p1.get(), q1.get(), ctx.get());
        BN_mul(t.get(), p1.get(), q1.get(), ctx.get());
        BN_div(lcm.get(), nullptr, t.get(), g.get(), ctx.get());
        BN_mod_mul(r.get(), e.get(), d.get(), lcm.get(), ctx.get());
        EXPECT_TRUE(BN_is_one(r.get())) << "e d = 1 mod lcm(p-1, q-1)";
        BN_mod(r.get(), d.get(), p1.get(), ctx.get());
        EXPECT_EQ(BN_cmp(r.get(), dp.get()), 0) << "dp";
        BN_mod(r.get(), d.get(), q1.get(), ctx.get());
        EXPECT_EQ(BN_cmp(r.get(), dq.get()), 0) << "dq";
        BN_mod_mul(r.get(), q.get(), qinv.get(), p.get(), ctx.get());
        EXPECT_TRUE(BN_is_one(r.get())) << "q qinv = 1 mod p";

        // Public then private with the record: the input comes back.
        Bytes x = pattern(b, 3);
        // The modulus has its top bit set (checked by BN_num_bits), so its first byte is at least
        // 0x80 and x with a first byte of 0x01 lies below it.
        x[0] = 0x01;
        Bytes pub(rec.Modulus, rec.Modulus + b);
        pub.insert(pub.end(), rec.PublicExponent, rec.PublicExponent + 4);
        Bytes y(b), back(b);
        uint64_t ny = y.size(), nb = back.size();
        ASSERT_EQ(skf().extRSAPubKeyOperation(h(), nullptr, bits, pub.data(), pub.size(), x.data(), x.size(),
                                              y.data(), &ny),
                  CosRet::OK);
        ASSERT_EQ(ny, b);
        // Guards against an operation that returns its input unchanged, which would make the round
        // trip trivial.
        EXPECT_NE(y, x);
        ASSERT_EQ(skf().extRSAPriKeyOperation(h(), nullptr, &rec, y.data(), y.size(), back.data(), &nb),
                  CosRet::OK);
        EXPECT_EQ(back, x);
    }
}

// ---- genRSAKeyPair, importRSAKeyPair

TEST_F(SKFRsa, GenRSAKeyPairSendsIdsAndKeepsTheKeyOnTheDevice)
{
    uint64_t n = 0;
    // A null buffer queries the size: 260 = 256 modulus bytes + 4 exponent bytes at 2,048 bits.
    // The command carries the two ids and the two-byte bit length 0x0800, with Le 00 00.
    ASSERT_EQ(skf().genRSAKeyPair(h(), nullptr, 1, 2, 2048, nullptr, &n), CosRet::OK);
    EXPECT_EQ(n, 260u);
    EXPECT_EQ(wire(only()),
              (Bytes{0x80, 0x54, 0, 0, 0, 0, 6, 0x00, 0x01, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00}));
    Bytes pub(260);
    n = pub.size();
    ASSERT_EQ(skf().genRSAKeyPair(h(), nullptr, kApp, kContainer, 1024, pub.data(), &n), CosRet::OK);
    // 132 = 128 + 4 at 1,024 bits. The returned public part matches the key SKS stored under
    // false, the slot importRSAKeyPair also fills.
    ASSERT_EQ(n, 132u);
    pub.resize(n);
    EXPECT_EQ(KeyStoreRsa::publicBytes(crypto->containerKey(kApp, kContainer, false)), pub);
    EXPECT_EQ(skf().genRSAKeyPair(h(), nullptr, kApp, kContainer, 0, pub.data(), &n), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().genRSAKeyPair(h(), nullptr, kApp, kContainer, 1024, pub.data(), nullptr),
              CosRet::ARGUMENTBAD);
    sim->engine().clearRecords();
    // A short buffer: the needed length reported, the pair made all the same.
    uint8_t small[10];
    n = sizeof small;
    // The key pair is generated even though the caller's buffer is too small.
    EXPECT_EQ(skf().genRSAKeyPair(h(), nullptr, kApp, kContainer, 1024, small, &n), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 132u);
}

TEST_F(SKFRsa, ImportRSAKeyPairPayloadAndRefusals)
{
    const Bytes wrapped = pattern(16, 0x10), pair = pattern(100, 0x40);
    // Only the payload is checked here, so the return value is ignored.
    skf().importRSAKeyPair(h(), nullptr, kApp, kContainer, kSm4Ecb, wrapped.data(), 16, 1024, pair.data(),
                           100);
    const ApduCommand c = only();
    EXPECT_EQ(c.ins, 0x56);
    EXPECT_EQ(c.kase, 3);
    // Layout: ids (4), algorithm id 00 00 04 01 (4), wrapped length (4) and 16 wrapped bytes, bit
    // length 0x400 (4), pair length 0x64 (4) and 100 pair bytes, 136 bytes in all.
    ASSERT_EQ(c.data.size(), 136u);
    EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + 8), (Bytes{0, 1, 0, 2, 0, 0, 0x04, 0x01}));
    EXPECT_EQ(Bytes(c.data.begin() + 8, c.data.begin() + 12), (Bytes{0, 0, 0, 0x10}));
    EXPECT_EQ(Bytes(c.data.begin() + 12, c.data.begin() + 28), wrapped);
    EXPECT_EQ(Bytes(c.data.begin() + 28, c.data.begin() + 32), (Bytes{0, 0, 0x04, 0x00}));
    EXPECT_EQ(Bytes(c.data.begin() + 32, c.data.begin() + 36), (Bytes{0, 0, 0, 0x64}));
    EXPECT_EQ(Bytes(c.data.begin() + 36, c.data.end()), pair);

    const auto refuse = [&](const uint8_t *w, uint32_t wl, uint32_t bits, const uint8_t *p, uint32_t pl) {
        return skf().importRSAKeyPair(h(), nullptr, kApp, kContainer, kSm4Ecb, w, wl, bits, p, pl);
    };
    // Zero lengths, a zero bit length and null pointers are each refused, and none of them sends a
    // command.
    EXPECT_EQ(refuse(wrapped.data(), 0, 1024, pair.data(), 100), CosRet::ARGUMENTBAD);
    EXPECT_EQ(refuse(wrapped.data(), 16, 0, pair.data(), 100), CosRet::ARGUMENTBAD);
    EXPECT_EQ(refuse(wrapped.data(), 16, 1024, pair.data(), 0), CosRet::ARGUMENTBAD);
    EXPECT_EQ(refuse(nullptr, 16, 1024, pair.data(), 100), CosRet::ARGUMENTBAD);
    EXPECT_EQ(refuse(wrapped.data(), 16, 1024, nullptr, 100), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

// The committed 1,024-bit key, enveloped by the host (SM4 key under the
// container's signing key, the pair SM4-ECB encrypted), becomes the
// container's encryption pair.
TEST_F(SKFRsa, ImportRSAKeyPairEnvelopedOnTheHost)
{
    // The container's signing key (the true slot) is set to the 2,048-bit fixture. The SM4 key is
    // wrapped to it with PKCS#1 v1.5, and the whole 1,024-bit key is SM4-ECB encrypted under that
    // SM4 key.
    crypto->setContainerKey(kApp, kContainer, true, asPair(key2048()));
    const Bytes sm4Key = pattern(16, 0x99);
    const Bytes wrapped = hostCipher(key2048(), true, RSA_PKCS1_PADDING, sm4Key);
    const Bytes enveloped = sm4Ecb(sm4Key, wholeForm(key1024()));
    ASSERT_EQ(skf().importRSAKeyPair(h(), nullptr, kApp, kContainer, kSm4Ecb, wrapped.data(),
                                     static_cast<uint32_t>(wrapped.size()), 1024, enveloped.data(),
                                     static_cast<uint32_t>(enveloped.size())),
              CosRet::OK);
    EXPECT_EQ(KeyStoreRsa::publicBytes(crypto->containerKey(kApp, kContainer, false)), publicForm(key1024()));
    // A session key encrypted under the imported pair's public part is
    // accepted, and data encrypted under its handle decrypts on the host.
    const Bytes session = pattern(16, 0x77);
    const Bytes blob = hostCipher(key1024(), true, RSA_PKCS1_PADDING, session);
    uint16_t handle = 0;
    // The handle returned is used to encrypt on the device; decrypting the result on the host with
    // the same session key proves the import.
    ASSERT_EQ(skf().importSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, 0, 1024, blob.data(),
                                     blob.size(), &handle),
              CosRet::OK);
    const Bytes plain = pattern(48, 0x12);
    EXPECT_EQ(sm4EcbRaw(session, encryptUnder(handle, plain), false), plain);
    // A spoiled envelope is refused and changes nothing.
    Bytes spoiled = enveloped;
    // Flips one bit in the first cipher block. The import targets container 1, so a refusal can be
    // checked by that container still having no key.
    spoiled[5] ^= 1;
    EXPECT_NE(skf().importRSAKeyPair(h(), nullptr, kApp, 1, kSm4Ecb, wrapped.data(),
                                     static_cast<uint32_t>(wrapped.size()), 1024, spoiled.data(),
                                     static_cast<uint32_t>(spoiled.size())),
              CosRet::OK);
    EXPECT_EQ(crypto->containerKey(kApp, 1, false).key, nullptr);
}

// ---- RSASignData, RSAVerify

TEST_F(SKFRsa, RSASignDataHeaderAndRefusals)
{
    crypto->setContainerKey(kApp, kContainer, true, asPair(key2048()));
    const Bytes pub = publicForm(key2048());
    const uint8_t data[32] = {};
    Bytes sig(256);
    uint64_t n = sig.size();
    // Hash id 3 is refused. Null data is refused even with a zero length, while non-null data of
    // zero length is accepted further on.
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 3, data, 32, sig.data(), &n),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, nullptr, 0, sig.data(), &n),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, data, 32, sig.data(), nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
    const struct {
        uint8_t mode;
        uint32_t hashAlg;
        uint8_t p1, p2;
    } kCases[] = {{0, 1, 1, 1}, {0, 2, 1, 2}, {0, 4, 1, 3}, {0x7F, 4, 2, 3}, {1, 1, 2, 1}};
    for (const auto &c : kCases) {
        n = sig.size();
        EXPECT_EQ(
            skf().RSASignData(h(), nullptr, kApp, kContainer, c.mode, c.hashAlg, data, 32, sig.data(), &n),
            CosRet::OK);
        const ApduCommand a = only();
        EXPECT_EQ(a.p1, c.p1);
        EXPECT_EQ(a.p2, c.p2);
        EXPECT_EQ(a.kase, 3);
        EXPECT_EQ(n, 256u);
        // SKS verifies what it signed, in the same mode and hash.
        EXPECT_EQ(skf().RSAVerify(h(), nullptr, c.mode, c.hashAlg, 2048, pub.data(), pub.size(), data, 32,
                                  sig.data(), 256),
                  CosRet::OK);
        sim->engine().clearRecords();
    }
    // Empty data: the two ids alone.
    n = sig.size();
    // With zero data bytes the payload is only the two ids.
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, data, 0, sig.data(), &n), CosRet::OK);
    EXPECT_EQ(only().data, (Bytes{0, 1, 0, 2}));
    // Output convention: query, exact, one short.
    n = 0;
    // A null buffer with n = 0 returns OK and the needed 256; a length of 255 gets
    // BUFFER_TOO_SMALL and 256 written back.
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, data, 32, nullptr, &n), CosRet::OK);
    EXPECT_EQ(n, 256u);
    n = 255;
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, data, 32, sig.data(), &n),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
}

// SHA-256 over the fixed message with the committed key gives the committed
// signature; RSAVerify accepts it and refuses it with one bit changed.
TEST_F(SKFRsa, KnownAnswerSignatureAndVerify)
{
    const Bytes message = readFile("message.txt");
    const Bytes expected = readFile("rsa2048.message.sha256.sig");
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(expected.size(), 256u);
    crypto->setContainerKey(kApp, kContainer, true, asPair(key2048()));
    Bytes sig(256);
    uint64_t n = sig.size();
    ASSERT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, message.data(), message.size(),
                                sig.data(), &n),
              CosRet::OK);
    EXPECT_EQ(sig, expected);

    // The same through the digest mode with a ready SHA-256.
    uint8_t digest[32];
    unsigned dn = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest, &dn, EVP_sha256(), nullptr), 1);
    n = sig.size();
    // Mode 1 with a ready SHA-256 digest gives the same bytes as mode 0 over the message, so the
    // device hashes in mode 0 and takes the digest as given in mode 1.
    ASSERT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 1, 4, digest, dn, sig.data(), &n),
              CosRet::OK);
    EXPECT_EQ(sig, expected);

    const Bytes pub = publicForm(key2048());
    EXPECT_EQ(skf().RSAVerify(h(), nullptr, 0, 4, 2048, pub.data(), pub.size(), message.data(),
                              message.size(), expected.data(), expected.size()),
              CosRet::OK);
    Bytes flipped = expected;
    flipped[100] ^= 0x08;
    EXPECT_EQ(skf().RSAVerify(h(), nullptr, 0, 4, 2048, pub.data(), pub.size(), message.data(),
                              message.size(), flipped.data(), flipped.size()),
              CosRet::ASYM_VERIFY_ERROR);
    // The 1,024-bit fixture's signature verifies under its key.
    const Bytes sig1024 = readFile("rsa1024.message.sha256.sig");
    const Bytes pub1024 = publicForm(key1024());
    EXPECT_EQ(skf().RSAVerify(h(), nullptr, 0, 4, 1024, pub1024.data(), pub1024.size(), message.data(),
                              message.size(), sig1024.data(), sig1024.size()),
              CosRet::OK);
}

TEST_F(SKFRsa, RSAVerifyPayloadAndSignatureLength)
{
    const Bytes pub = publicForm(key2048());
    const Bytes data = {1, 2, 3};
    const Bytes sig = pattern(256, 5);
    // A 255-byte signature is refused for 2,048 bits, as are hash id 3 and a null key, all before
    // anything is sent.
    EXPECT_EQ(skf().RSAVerify(h(), nullptr, 0, 4, 2048, pub.data(), pub.size(), data.data(), data.size(),
                              sig.data(), 255),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().RSAVerify(h(), nullptr, 0, 3, 2048, pub.data(), pub.size(), data.data(), data.size(),
                              sig.data(), 256),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(
        skf().RSAVerify(h(), nullptr, 0, 4, 2048, nullptr, 0, data.data(), data.size(), sig.data(), 256),
        CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
    // Mode 0x10 is nonzero, so P1 is 2; hash id 2 gives P2 2.
    skf().RSAVerify(h(), nullptr, 0x10, 2, 2048, pub.data(), pub.size(), data.data(), data.size(), sig.data(),
                    256);
    ApduCommand c = only();
    EXPECT_EQ(c.p1, 2);
    EXPECT_EQ(c.p2, 2);
    // Payload: the four-byte bit length, the key bytes, a four-byte data length and the data, a
    // two-byte signature length 01 00, then the signature.
    Bytes expected = {0, 0, 0x08, 0x00};
    expected.insert(expected.end(), pub.begin(), pub.end());
    expected.insert(expected.end(), {0, 0, 0, 3, 1, 2, 3, 0x01, 0x00});
    expected.insert(expected.end(), sig.begin(), sig.end());
    EXPECT_EQ(c.data, expected);
    // 1,025 bits: only 128 signature bytes.
    EXPECT_EQ(skf().RSAVerify(h(), nullptr, 0, 4, 1025, pub.data(), 4, data.data(), 0, sig.data(), 129),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
    // 4 + 4 + 4 + 2 + 128 is the bit length, the four key bytes as given, the zero data length,
    // the signature length and the signature.
    skf().RSAVerify(h(), nullptr, 0, 4, 1025, pub.data(), 4, data.data(), 0, sig.data(), 128);
    c = only();
    EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + 4), (Bytes{0, 0, 0x04, 0x01}));
    EXPECT_EQ(c.data.size(), 4u + 4 + 4 + 2 + 128);
}

// ---- session-key export

TEST_F(SKFRsa, RSAExportSessionKeyReplyReader)
{
    const Bytes pub = publicForm(key1024());
    uint8_t out[8];
    std::memset(out, 0xCC, sizeof out);
    uint64_t n = sizeof out;
    uint16_t handle = 0;
    // The reply holds only the two-byte handle, so no key bytes are returned and n becomes 0.
    crypto->scriptReply(0x5A, {0x12, 0x34});
    EXPECT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, 1024, pub.data(), pub.size(),
                                        out, &n, &handle),
              CosRet::OK);
    EXPECT_EQ(handle, 0x1234);
    EXPECT_EQ(n, 0u);
    n = sizeof out;
    handle = 0x7777;
    // A one-byte reply cannot hold a handle. The handle, the length and the buffer all stay as
    // they were.
    crypto->scriptReply(0x5A, {0x12});
    EXPECT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, 1024, pub.data(), pub.size(),
                                        out, &n, &handle),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(handle, 0x7777);
    EXPECT_EQ(n, sizeof out);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xCC));
    // A short buffer: BUFFER_TOO_SMALL, the handle and the needed length stored.
    crypto->scriptReply(0x5A, {0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, 1024, pub.data(), pub.size(),
                                        out, &n, &handle),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(handle, 9);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xCC));
    sim->engine().clearRecords();
    // A null handle pointer and a null key are refused before sending.
    EXPECT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, 1024, pub.data(), pub.size(),
                                        out, &n, nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, 1024, nullptr, 0, out, &n,
                                        &handle),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

// The exported key decrypts on the host to the key SKS holds under the
// handle; the Ex export of that handle gives the same key.
TEST_F(SKFRsa, RSAExportSessionKeyRoundTrip)
{
    for (const Pkey *key : {&key1024(), &key2048()}) {
        const Bytes pub = publicForm(*key);
        const uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key->get()));
        uint64_t n = 0;
        uint16_t handle = 0;
        // A size query makes a key too; it is destroyed here.
        ASSERT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, bits, pub.data(),
                                            pub.size(), nullptr, &n, &handle),
                  CosRet::OK);
        EXPECT_EQ(n, bits / 8);
        EXPECT_EQ(only().data, ([&] {
                      Bytes d = {0, 1, 0, 2, 0, 0, 0x04, 0x01, 0, 0, static_cast<uint8_t>(bits >> 8), 0};
                      d.insert(d.end(), pub.begin(), pub.end());
                      return d;
                  })());
        // destroySessionKey returns true, which shows the size query left a live session key.
        EXPECT_TRUE(crypto->destroySessionKey(handle));

        Bytes wrapped(bits / 8);
        n = wrapped.size();
        ASSERT_EQ(skf().RSAExportSessionKey(h(), nullptr, kApp, kContainer, kSm4Ecb, bits, pub.data(),
                                            pub.size(), wrapped.data(), &n, &handle),
                  CosRet::OK);
        const auto held = crypto->sessionKey(handle);
        ASSERT_TRUE(held.has_value());
        // Decrypting the wrapped bytes on the host with the private key must yield the key SKS
        // holds under the handle.
        const Bytes sessionKey = hostCipher(*key, false, RSA_PKCS1_PADDING, wrapped);
        EXPECT_EQ(sessionKey, held->key);
        // Data the device encrypts under the handle decrypts on the host
        // with the key it exported.
        const Bytes plain = pattern(32, 0x44);
        EXPECT_EQ(sm4EcbRaw(sessionKey, encryptUnder(handle, plain), false), plain);

        Bytes again(bits / 8);
        n = again.size();
        sim->engine().clearRecords();
        // The Ex form names an existing handle and is sent as case 4 with an Le equal to the
        // modulus bytes.
        ASSERT_EQ(skf().RSAExportSessionKeyEx(h(), nullptr, kApp, kContainer, handle, bits, pub.data(),
                                              pub.size(), again.data(), &n),
                  CosRet::OK);
        const ApduCommand c = only();
        EXPECT_EQ(c.kase, 4);
        EXPECT_EQ(c.le, bits / 8);
        EXPECT_EQ(hostCipher(*key, false, RSA_PKCS1_PADDING, again), held->key);
    }
    uint64_t n = 0;
    // A null key is refused.
    EXPECT_EQ(skf().RSAExportSessionKeyEx(h(), nullptr, kApp, kContainer, 1, 1024, nullptr, 0, nullptr, &n),
              CosRet::ARGUMENTBAD);
}

// ---- external operations

TEST_F(SKFRsa, ExtRSAPubKeyOperationEqualsRawEvp)
{
    for (const Pkey *key : {&key1024(), &key2048()}) {
        const Bytes pub = publicForm(*key);
        const uint32_t bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key->get()));
        Bytes x = pattern(bits / 8, 0x21);
        // A leading zero byte keeps x below the modulus, so raw RSA is defined and must match EVP
        // with no padding.
        x[0] = 0x00;
        Bytes y(bits / 8);
        uint64_t n = y.size();
        ASSERT_EQ(skf().extRSAPubKeyOperation(h(), nullptr, bits, pub.data(), pub.size(), x.data(), x.size(),
                                              y.data(), &n),
                  CosRet::OK);
        EXPECT_EQ(y, hostCipher(*key, true, RSA_NO_PADDING, x));
        // Payload: the four-byte bit length, the key bytes, a four-byte input length and the
        // input.
        Bytes expected = {0, 0, static_cast<uint8_t>(bits >> 8), 0};
        expected.insert(expected.end(), pub.begin(), pub.end());
        expected.insert(expected.end(),
                        {0, 0, static_cast<uint8_t>((bits / 8) >> 8), static_cast<uint8_t>(bits / 8)});
        expected.insert(expected.end(), x.begin(), x.end());
        EXPECT_EQ(only().data, expected);
        // An input not below the modulus: 6A9A.
        const Bytes big(bits / 8, 0xFF);
        EXPECT_EQ(skf().extRSAPubKeyOperation(h(), nullptr, bits, pub.data(), pub.size(), big.data(),
                                              big.size(), y.data(), &n),
                  CosRet::ASYM_ENC_ERROR);
        sim->engine().clearRecords();
    }
    uint64_t n = 0;
    const uint8_t in[1] = {};
    // A null key, null input and a null length pointer are each refused before sending.
    EXPECT_EQ(skf().extRSAPubKeyOperation(h(), nullptr, 1024, nullptr, 0, in, 1, nullptr, &n),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().extRSAPubKeyOperation(h(), nullptr, 1024, in, 1, nullptr, 0, nullptr, &n),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().extRSAPubKeyOperation(h(), nullptr, 1024, in, 1, in, 1, nullptr, nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
    // Empty input: bit length, key bytes and four zero bytes.
    skf().extRSAPubKeyOperation(h(), nullptr, 1024, in, 1, in, 0, nullptr, &n);
    EXPECT_EQ(only().data, (Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SKFRsa, ExtRSAPriKeyOperationPayloadFromTheRecord)
{
    const struct {
        uint32_t bits;
        size_t b, hb, dataLength;
    } kCases[] = {{2048, 256, 128, 1164}, {1024, 128, 64, 588}, {1032, 129, 64, 590}};
    const Bytes in = pattern(5, 0x30);
    for (const auto &c : kCases) {
        Record rec;
        uint8_t *raw = reinterpret_cast<uint8_t *>(&rec);
        // Every byte of the record gets a distinct pattern, so a field read from the wrong offset
        // shows in the comparison.
        for (size_t i = 0; i < sizeof rec; ++i)
            raw[i] = static_cast<uint8_t>(i * 13 + 1);
        rec.AlgID = 0x00010000;
        rec.BitLen = c.bits;
        uint64_t n = 0;
        // A null output with n = 0 still sends the command; only the payload is examined.
        skf().extRSAPriKeyOperation(h(), nullptr, &rec, in.data(), in.size(), nullptr, &n);
        const Bytes first = only().data;
        ASSERT_EQ(first.size(), c.dataLength + in.size()) << c.bits;
        Bytes expected = {static_cast<uint8_t>(c.bits >> 24), static_cast<uint8_t>(c.bits >> 16),
                          static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)};
        const auto add = [&](const uint8_t *p, size_t k) { expected.insert(expected.end(), p, p + k); };
        add(rec.Modulus, c.b);
        add(rec.PublicExponent, 4);
        add(rec.PrivateExponent, c.b);
        for (const uint8_t *f :
             {rec.Prime1, rec.Prime2, rec.Prime1Exponent, rec.Prime2Exponent, rec.Coefficient})
            add(f, c.hb);
        expected.insert(expected.end(), {0, 0, 0, 5});
        expected.insert(expected.end(), in.begin(), in.end());
        EXPECT_EQ(first, expected) << c.bits;
        // The algorithm id is neither read nor sent.
        rec.AlgID = 0xDEADBEEF;
        skf().extRSAPriKeyOperation(h(), nullptr, &rec, in.data(), in.size(), nullptr, &n);
        EXPECT_EQ(only().data, first);
    }
}

// A record whose bit length does not fit its fields is refused before
// anything of it past the bit length is read: the record ends the allocation,
// so AddressSanitizer sees any read beyond it.
TEST_F(SKFRsa, ExtRSAPriKeyOperationRefusesOversizedRecords)
{
    std::unique_ptr<Record> rec(new Record);
    std::memset(rec.get(), 0x11, sizeof(Record));
    const uint8_t in[4] = {};
    uint64_t n = 0;
    // Bit lengths 0, 2049, 4096 and 0xFFFFFFFF are each refused while the record holds only 0x11
    // bytes.
    for (uint32_t bits : {0u, 2049u, 4096u, 0xFFFFFFFFu}) {
        rec->BitLen = bits;
        EXPECT_EQ(skf().extRSAPriKeyOperation(h(), nullptr, rec.get(), in, 4, nullptr, &n),
                  CosRet::ARGUMENTBAD);
    }
    // With a valid bit length, a null record, null input or a null length pointer is still
    // refused, and nothing is sent.
    rec->BitLen = 1024;
    EXPECT_EQ(skf().extRSAPriKeyOperation(h(), nullptr, nullptr, in, 4, nullptr, &n), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().extRSAPriKeyOperation(h(), nullptr, rec.get(), nullptr, 0, nullptr, &n),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf().extRSAPriKeyOperation(h(), nullptr, rec.get(), in, 4, nullptr, nullptr),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

// ---- one signing run over each member

class SKFRsaLinks : public RsaBase, public ::testing::WithParamInterface<LinkCase>
{
protected:
    // Each instance starts the rig over its own link case.
    void SetUp() override { start(GetParam()); }
};

TEST_P(SKFRsaLinks, RSASignDataKnownAnswer)
{
    const Bytes message = readFile("message.txt");
    const Bytes expected = readFile("rsa1024.message.sha256.sig");
    // The key is parsed on each run here, since the cached fixtures belong to SKFRsa rather than
    // RsaBase.
    crypto->setContainerKey(kApp, kContainer, true, asPair(fixtureKey("rsa1024.pem")));
    Bytes sig(128);
    uint64_t n = sig.size();
    ASSERT_EQ(skf().RSASignData(h(), nullptr, kApp, kContainer, 0, 4, message.data(), message.size(),
                                sig.data(), &n),
              CosRet::OK);
    EXPECT_EQ(sig, expected);
    // No signing key in container 1: 6A95.
    n = sig.size();
    // Container 1 was never given a signing key, so signing there returns CONT_KEYPAIR_NOT_FOUND.
    EXPECT_EQ(skf().RSASignData(h(), nullptr, kApp, 1, 0, 4, message.data(), message.size(), sig.data(), &n),
              CosRet::CONT_KEYPAIR_NOT_FOUND);
}

// One instance per entry of kLinks, each named by its LinkCase name.
INSTANTIATE_TEST_SUITE_P(Members, SKFRsaLinks, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase> &info) { return info.param.name; });

} // namespace

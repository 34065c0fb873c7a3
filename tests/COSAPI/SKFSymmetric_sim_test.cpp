// Session keys, symmetric ciphers, MACs and digests of the key-store members
// against SKS in-process: the bytes each operation sends, its argument and
// reply checks, known answers from the standards, streams against OpenSSL's
// one-shot result, host-answered size queries and the key handles. SKS keeps
// application 1 with containers 1 and 2 and the user PIN verified.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "KeyStoreAPIs.h"
#include "KeyStoreConnection.h"
#include "KeyStoreRig.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/KeyStoreSim.h"
#include "fpsim/keystore/Sm2Forms.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::keystore::ApduCommand;
using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSecurity;
using fpsim::keystore::KeyStoreSim;
using keystore_test::apduBytes;
using keystore_test::be32;
using keystore_test::cat;
using keystore_test::Connection;
using keystore_test::hex;
using keystore_test::kApp;
using keystore_test::kLinks;
using keystore_test::kPin;
using keystore_test::kUartUKey;
using keystore_test::kUKey;
using keystore_test::LinkCase;

// Drives the session-key, cipher, MAC and digest operations of the key-store members against SKS
// and checks them at both ends. Keystore starts the rig for a LinkCase and exposes its member as
// skf, and wire() rebuilds each command SKS recorded as extended-APDU bytes, so a test can compare
// exact requests and count what reached the device. Table-driven tests pair each call with an
// expected request, or with an expected code and whether an APDU went out; known-answer tests and
// OpenSSL one-shot results check what comes back. Most tests use the USB key through the Symmetric
// fixture; SymmetricMembers repeats the SM4 check for each row of kLinks, and the PIN-gate and
// cascade tests build their own Keystore.
constexpr uint16_t kCont = 2;
// Algorithm ids as the members take them; evpMode maps the four cipher modes to OpenSSL, and
// kCbcMac is used only with macInit.
constexpr uint32_t kEcb = 0x401, kCbc = 0x402, kCfb = 0x404, kOfb = 0x408, kCbcMac = 0x410;

const CosRet kArg = CosRet::ARGUMENTBAD;
const CosRet kOk = CosRet::OK;

// The bytes of an extended APDU as SKS recorded it.
Bytes wire(const ApduCommand &c)
{
    Bytes m = {c.cla, c.ins, c.p1, c.p2};
    if (c.kase >= 2)
        m.push_back(0);
    // Case 3 and up carry a two-byte Lc after the leading zero, then the data.
    if (c.kase >= 3) {
        m.push_back(uint8_t(c.data.size() >> 8));
        m.push_back(uint8_t(c.data.size()));
        m.insert(m.end(), c.data.begin(), c.data.end());
    }
    // Only cases 2 and 4 end in a two-byte Le; case 3 has none.
    if (c.kase == 2 || c.kase == 4) {
        m.push_back(uint8_t(c.le >> 8));
        m.push_back(uint8_t(c.le));
    }
    return m;
}

Bytes randomBytes(size_t n)
{
    Bytes b(n);
    // A failed draw is recorded as a test failure, not thrown.
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    return b;
}

const EVP_CIPHER *evpMode(uint32_t alg)
{
    // Any id outside ECB, CBC and CFB falls to the default and gets OFB.
    switch (alg) {
    case kEcb:
        return EVP_sm4_ecb();
    case kCbc:
        return EVP_sm4_cbc();
    case kCfb:
        return EVP_sm4_cfb128();
    default:
        return EVP_sm4_ofb();
    }
}

// OpenSSL's one-shot encryption or decryption.
Bytes evpCipher(uint32_t alg, const Bytes &key, const Bytes &iv, bool padding, const Bytes &in,
                bool encrypting)
{
    // The smart pointer frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    // 32 spare bytes leave room for the padding block a padded encryption adds.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), evpMode(alg), nullptr, key.data(),
                                alg == kEcb ? nullptr : iv.data(), encrypting ? 1 : 0),
              1);
    // Padding off lets a block mode reject input that is not a whole number of blocks, matching
    // the device's unpadded mode.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes evpDigest(const EVP_MD *md, const Bytes &data)
{
    // Sized for the largest digest OpenSSL produces, then cut to the length it reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

// A member whose check and length operations are overridden, to show the
// digest operations call them through the virtual table.
class CustomChecks : public SKFAPI_SKFUKey
{
public:
    using SKFAPI_SKFUKey::SKFAPI_SKFUKey;
    CosRet hashCheck = CosRet::OK;
    // 48 differs from the 20- and 32-byte digests used here, so a 48 in n can only come from this
    // override.
    uint64_t blockLength = 48;
    CosRet checkHashAlg(uint32_t) override { return hashCheck; }
    CosRet getAlgBlockLen(uint32_t, uint64_t *length) override
    {
        *length = blockLength;
        return CosRet::OK;
    }
};

class Keystore : public keystore_test::KeyStoreRig
{
public:
    // skf stays null when start() produced no connection, which tests check before using it.
    explicit Keystore(const LinkCase &link)
    {
        start(link);
        skf = connection ? connection->skf() : nullptr;
    }
    ~Keystore() { stop(); }

    // Counts every command SKS has recorded since its records were last cleared.
    size_t sent() const { return sim->engine().apdus().size(); }
    Bytes lastWire() const
    {
        const auto apdus = sim->engine().apdus();
        // Empty when nothing was recorded, so a comparison with any expected request fails.
        return apdus.empty() ? Bytes{} : wire(apdus.back());
    }

    // Imports a raw key under the ECB id into container 2 and returns the handle SKS gave; a
    // failed import is reported through EXPECT_EQ.
    uint16_t importKey(const Bytes &key)
    {
        uint16_t handle = 0;
        EXPECT_EQ(skf->importSymmKey(h(), nullptr, kApp, kCont, kEcb, key.data(), key.size(), &handle), kOk);
        return handle;
    }

    // One run of a cipher: Init, then the data in pieces of the given sizes
    // (cycled) through Update, then Final without input.
    Bytes stream(bool encrypting, uint16_t key, uint32_t alg, const Bytes &iv, bool padding, const Bytes &in,
                 const std::vector<size_t> &pieces)
    {
        // Pointers to members pick the encrypting or decrypting trio once, so one loop serves both
        // directions.
        auto init = encrypting ? &SKFAPI::encryptInit : &SKFAPI::decryptInit;
        auto update = encrypting ? &SKFAPI::encryptUpdate : &SKFAPI::decryptUpdate;
        auto final = encrypting ? &SKFAPI::encryptFinal : &SKFAPI::decryptFinal;
        // Any true padding is passed as 1, and an empty iv as a null pointer with length 0.
        EXPECT_EQ((skf->*init)(h(), nullptr, kApp, kCont, key, alg, iv.empty() ? nullptr : iv.data(),
                               iv.size(), padding ? 1 : 0, 128),
                  kOk);
        Bytes out;
        size_t at = 0;
        // Worked example: pieces {1, 15, 17, 4096} cover 8258 bytes in exactly two rounds of 4129,
        // and 8256 bytes in two rounds whose last piece is cut to 4094.
        for (size_t i = 0; at < in.size(); ++i) {
            const size_t n = std::min(pieces[i % pieces.size()], in.size() - at);
            // Each Update gets 32 bytes more room than its input, enough for a block the device
            // held back from an earlier call.
            Bytes piece(n + 32);
            uint64_t len = piece.size();
            EXPECT_EQ((skf->*update)(h(), nullptr, kApp, kCont, key, in.data() + at, n, piece.data(), &len),
                      kOk);
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(len));
            at += n;
        }
        Bytes last(32);
        uint64_t len = last.size();
        // Final is given no input, so it only flushes what the device still holds and, when
        // padding is on, the padding block.
        EXPECT_EQ((skf->*final)(h(), nullptr, kApp, kCont, key, nullptr, 0, last.data(), &len), kOk);
        out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(len));
        return out;
    }

    SKFAPI *skf = nullptr;
};

class Symmetric : public ::testing::Test
{
protected:
    // A fresh USB-key rig for each test, so scripted replies and records never carry over.
    Keystore ks{kUKey};
    SKFAPI &api() { return *ks.skf; }
    void *h() { return ks.h(); }
};

// ---- bytes on the wire

TEST_F(Symmetric, GoldenRequests)
{
    const Bytes point(64, 0x11), hash(32, 0x22), cipher(16, 0x33);
    const Bytes blob = cat({point, hash, cipher});
    const Bytes key16 = hex("0123456789abcdeffedcba9876543210");
    const Bytes iv16(16, 0x44);
    const Bytes ids = {0x00, 0x01, 0x00, 0x02};
    const Bytes idsAndKey = {0x00, 0x01, 0x00, 0x02, 0x00, 0x07};
    const Bytes pub(64, 0x55), uid = hex("31323334353637383132333435363738");
    uint16_t handle = 0;
    uint8_t out[64];
    uint64_t n = 0;
    // Builds an extended case-3 request with a two-byte Lc; expected requests that also ask for a
    // reply append two Le bytes to it.
    const auto head = [](uint8_t ins, uint8_t p2, const Bytes &data) {
        return cat({{0x80, ins, 0x00, p2, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())}, data});
    };
    const struct {
        const char *name;
        std::function<CosRet()> call;
        Bytes expected;
    } kCases[] = {
        {"importSessionKey ECC B256 112-byte blob",
         [&] {
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 1, 256, blob.data(), 112,
                                           &handle);
         },
         head(0xA0, 0, cat({ids, be32(kEcb), be32(0x78), be32(0x100), point, hash, be32(16), cipher}))},
        {"importSessionKey ECC without cipher bytes",
         [&] {
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 1, 256, blob.data(), 96, &handle);
         },
         head(0xA0, 0, cat({ids, be32(kEcb), be32(104), be32(0x100), point, hash, be32(0)}))},
        {"importSessionKey flag 2 counts as set",
         [&] {
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 2, 256, blob.data(), 112,
                                           &handle);
         },
         head(0xA0, 0, cat({ids, be32(kEcb), be32(0x78), be32(0x100), point, hash, be32(16), cipher}))},
        {"importSessionKey other form ignores the bit length",
         [&] {
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 0, 999, blob.data(), 112,
                                           &handle);
         },
         head(0xA0, 0, cat({ids, be32(kEcb), be32(112), blob}))},
        {"importSymmKey 16 bytes",
         [&] { return api().importSymmKey(h(), nullptr, kApp, kCont, kEcb, key16.data(), 16, &handle); },
         cat({head(0xA2, 0, cat({ids, be32(kEcb), be32(16), key16})), {0x00, 0x02}})},
        {"setSymmKey 16 bytes",
         [&] { return api().setSymmKey(h(), nullptr, kApp, kCont, kEcb, key16.data(), 16, &handle); },
         cat({head(0x8C, 0, cat({ids, be32(kEcb), key16})), {0x00, 0x02}})},
        {"importSymmKey length 0",
         [&] { return api().importSymmKey(h(), nullptr, kApp, kCont, kEcb, key16.data(), 0, &handle); },
         cat({head(0xA2, 0, cat({ids, be32(kEcb), be32(0)})), {0x00, 0x02}})},
        {"setSymmKey length 0",
         [&] { return api().setSymmKey(h(), nullptr, kApp, kCont, kEcb, key16.data(), 0, &handle); },
         cat({head(0x8C, 0, cat({ids, be32(kEcb)})), {0x00, 0x02}})},
        {"encryptInit without IV",
         [&] { return api().encryptInit(h(), nullptr, kApp, kCont, 7, kEcb, nullptr, 0, 0, 0); },
         head(0xA4, 0, cat({idsAndKey, be32(kEcb), {0, 0}, be32(0), be32(0)}))},
        {"encryptInit 16-byte IV, padding 5",
         [&] { return api().encryptInit(h(), nullptr, kApp, kCont, 7, kCbc, iv16.data(), 16, 5, 128); },
         cat({{0x80, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x24},
              idsAndKey,
              be32(kCbc),
              {0, 16},
              iv16,
              be32(1),
              be32(128)})},
        {"encrypt empty input",
         [&] {
             n = sizeof out;
             return api().encrypt(h(), nullptr, kApp, kCont, 7, key16.data(), 0, out, &n);
         },
         cat({head(0xA6, 0, idsAndKey), {0x00, 0x00}})},
        {"decrypt empty input",
         [&] {
             n = sizeof out;
             return api().decrypt(h(), nullptr, kApp, kCont, 7, key16.data(), 0, out, &n);
         },
         head(0xAE, 0, idsAndKey)},
        {"encryptFinal NULL input",
         [&] {
             n = sizeof out;
             // A null input with length 5 sends the same request as an empty input: the length is
             // dropped with the pointer.
             return api().encryptFinal(h(), nullptr, kApp, kCont, 7, nullptr, 5, out, &n);
         },
         head(0xAA, 0, idsAndKey)},
        {"encryptFinal empty input",
         [&] {
             n = sizeof out;
             return api().encryptFinal(h(), nullptr, kApp, kCont, 7, key16.data(), 0, out, &n);
         },
         head(0xAA, 0, idsAndKey)},
        {"mac asks Le 16",
         [&] {
             n = sizeof out;
             return api().mac(h(), nullptr, kApp, kCont, 7, key16.data(), 16, out, &n);
         },
         cat({head(0xBE, 0, cat({idsAndKey, key16})), {0x00, 0x10}})},
        {"digestInit SHA-256 is P2 3",
         [&] { return api().digestInit(h(), nullptr, 4, 0, nullptr, 0, nullptr, 0); }, head(0xB4, 3, {})},
        {"digestInit with the signer preamble",
         [&] { return api().digestInit(h(), nullptr, 1, 256, pub.data(), 64, uid.data(), 16); },
         head(0xB4, 1, cat({be32(256), pub, be32(16), uid}))},
        {"digestInit SHA-1 with the preamble",
         [&] { return api().digestInit(h(), nullptr, 2, 256, pub.data(), 64, uid.data(), 16); },
         head(0xB4, 2, cat({be32(256), pub, be32(16), uid}))},
        {"digestUpdate empty block", [&] { return api().digestUpdate(h(), nullptr, key16.data(), 0); },
         head(0xB8, 0, {})},
        {"digestFinal NULL data",
         [&] {
             n = sizeof out;
             return api().digestFinal(h(), nullptr, 1, nullptr, 0, out, &n);
         },
         Bytes{0x80, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"destroySessionKey handle 0", [&] { return api().destroySessionKey(h(), nullptr, kApp, kCont, 0); },
         cat({head(0xC4, 0, {0x00, 0x01, 0x00, 0x02, 0x00, 0x00}), {0x00, 0x00}})},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Records are cleared per case, so ks.sent() must be exactly one; the call's return code
        // is not checked here, only its bytes.
        ks.sim->engine().clearRecords();
        c.call();
        ASSERT_EQ(ks.sent(), 1u);
        EXPECT_EQ(ks.lastWire(), c.expected);
    }
}

// ---- arguments and replies

TEST_F(Symmetric, ArgumentsAndRepliesRefusedBeforeOrAfterSending)
{
    const Bytes key(16, 0x5A), pub(64, 1), uid(16, 2);
    uint8_t out[64];
    uint64_t n = 0;
    uint16_t handle = 0x7777;
    // Sets the capacity and hands its address over in one expression, so each case states its own
    // capacity.
    const auto cap = [&](uint64_t c) {
        n = c;
        return &n;
    };
    const struct {
        const char *name;
        std::function<void()> script;
        std::function<CosRet()> call;
        CosRet code;
        bool sent;
    } kCases[] = {
        {"digestInit id 3",
         {},
         [&] { return api().digestInit(h(), nullptr, 3, 0, nullptr, 0, nullptr, 0); },
         kArg,
         false},
        {"digest id 3",
         {},
         [&] { return api().digest(h(), nullptr, 3, key.data(), 3, out, cap(64)); },
         kArg,
         false},
        {"digestFinal id 0",
         {},
         [&] { return api().digestFinal(h(), nullptr, 0, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"importSymmKey NULL key",
         {},
         [&] { return api().importSymmKey(h(), nullptr, kApp, kCont, kEcb, nullptr, 16, &handle); },
         kArg,
         false},
        {"setSymmKey NULL key length 0",
         {},
         [&] { return api().setSymmKey(h(), nullptr, kApp, kCont, kEcb, nullptr, 0, &handle); },
         kArg,
         false},
        {"importSessionKey NULL key",
         {},
         [&] { return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 0, 0, nullptr, 16, &handle); },
         kArg,
         false},
        {"importSessionKey NULL handle",
         {},
         [&] {
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 0, 0, key.data(), 16, nullptr);
         },
         kArg,
         false},
        {"importSessionKey ECC blob shorter than point and hash",
         {},
         [&] {
             const Bytes blob(95, 1);
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 1, 256, blob.data(), 95, &handle);
         },
         kArg,
         false},
        {"importSymmKey NULL handle",
         {},
         [&] { return api().importSymmKey(h(), nullptr, kApp, kCont, kEcb, key.data(), 16, nullptr); },
         kArg,
         false},
        {"encryptInit IV 16 NULL",
         {},
         [&] { return api().encryptInit(h(), nullptr, kApp, kCont, 1, kCbc, nullptr, 16, 0, 0); },
         kArg,
         false},
        {"decryptInit IV 16 NULL",
         {},
         [&] { return api().decryptInit(h(), nullptr, kApp, kCont, 1, kCbc, nullptr, 16, 0, 0); },
         kArg,
         false},
        {"macInit IV 16 NULL",
         {},
         [&] { return api().macInit(h(), nullptr, kApp, kCont, 1, kCbcMac, nullptr, 16, 0, 0); },
         kArg,
         false},
        {"encryptInit IV over 16 bits",
         {},
         [&] { return api().encryptInit(h(), nullptr, kApp, kCont, 1, kCbc, key.data(), 0x10000, 0, 0); },
         CosRet::DATA_LEN_ERROR,
         false},
        {"encrypt NULL input",
         {},
         [&] { return api().encrypt(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"encryptUpdate NULL input",
         {},
         [&] { return api().encryptUpdate(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"decrypt NULL input",
         {},
         [&] { return api().decrypt(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"decryptUpdate NULL input",
         {},
         [&] { return api().decryptUpdate(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"mac NULL input",
         {},
         [&] { return api().mac(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"macUpdate NULL input",
         {},
         [&] { return api().macUpdate(h(), nullptr, kApp, kCont, 1, nullptr, 0); },
         kArg,
         false},
        {"encrypt NULL length",
         {},
         [&] { return api().encrypt(h(), nullptr, kApp, kCont, 1, key.data(), 1, out, nullptr); },
         kArg,
         false},
        {"encryptFinal NULL length",
         {},
         [&] { return api().encryptFinal(h(), nullptr, kApp, kCont, 1, key.data(), 1, out, nullptr); },
         kArg,
         false},
        {"decryptFinal NULL length",
         {},
         [&] { return api().decryptFinal(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, nullptr); },
         kArg,
         false},
        {"macFinal NULL length",
         {},
         [&] { return api().macFinal(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, nullptr); },
         kArg,
         false},
        {"digest NULL data",
         {},
         [&] { return api().digest(h(), nullptr, 1, nullptr, 0, out, cap(64)); },
         kArg,
         false},
        {"digest NULL length",
         {},
         [&] { return api().digest(h(), nullptr, 1, key.data(), 1, out, nullptr); },
         kArg,
         false},
        {"digestUpdate NULL data",
         {},
         [&] { return api().digestUpdate(h(), nullptr, nullptr, 0); },
         kArg,
         false},
        {"digestFinal NULL length with data",
         {},
         [&] { return api().digestFinal(h(), nullptr, 1, key.data(), 3, out, nullptr); },
         kArg,
         false},
        {"digestInit key without identifier",
         {},
         [&] { return api().digestInit(h(), nullptr, 1, 256, pub.data(), 64, nullptr, 16); },
         kArg,
         false},
        {"digestInit identifier without key",
         {},
         [&] { return api().digestInit(h(), nullptr, 1, 256, nullptr, 64, uid.data(), 16); },
         kArg,
         false},
        {"1-byte handle reply", [&] { ks.crypto->scriptReply(0xA2, {0x01}); },
         [&] { return api().importSymmKey(h(), nullptr, kApp, kCont, kEcb, key.data(), 16, &handle); },
         CosRet::RECEIVE_DATA_INVALID, true},
        {"1-byte handle reply of setSymmKey", [&] { ks.crypto->scriptReply(0x8C, {0x01}); },
         [&] { return api().setSymmKey(h(), nullptr, kApp, kCont, kEcb, key.data(), 16, &handle); },
         CosRet::RECEIVE_DATA_INVALID, true},
        {"empty handle reply of importSessionKey", [&] { ks.crypto->scriptReply(0xA0, {}); },
         [&] {
             return api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 0, 0, key.data(), 16, &handle);
         },
         CosRet::RECEIVE_DATA_INVALID, true},
        {"empty MAC", [&] { ks.crypto->scriptReply(0xBE, {}); },
         [&] { return api().mac(h(), nullptr, kApp, kCont, 1, key.data(), 16, out, cap(64)); },
         CosRet::RECEIVE_DATA_INVALID, true},
        {"3-byte MAC",
         [&] {
             ks.crypto->scriptReply(0xBE, {1, 2, 3});
         },
         [&] { return api().mac(h(), nullptr, kApp, kCont, 1, key.data(), 16, out, cap(64)); },
         CosRet::RECEIVE_DATA_INVALID, true},
        {"3-byte final MAC",
         [&] {
             ks.crypto->scriptReply(0xC2, {1, 2, 3});
         },
         [&] { return api().macFinal(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)); },
         CosRet::RECEIVE_DATA_INVALID, true},
        {"mac capacity 8",
         {},
         [&] { return api().mac(h(), nullptr, kApp, kCont, 1, key.data(), 16, out, cap(8)); },
         CosRet::BUFFER_TOO_SMALL,
         false},
        {"macFinal capacity 15",
         {},
         [&] { return api().macFinal(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(15)); },
         CosRet::BUFFER_TOO_SMALL,
         false},
        {"digest SM3 capacity 31",
         {},
         [&] { return api().digest(h(), nullptr, 1, key.data(), 3, out, cap(31)); },
         CosRet::BUFFER_TOO_SMALL,
         false},
        {"digestFinal SHA-1 capacity 19",
         {},
         [&] { return api().digestFinal(h(), nullptr, 2, nullptr, 0, out, cap(19)); },
         CosRet::BUFFER_TOO_SMALL,
         false},
        {"macUpdate ignores reply data",
         [&] {
             ks.crypto->scriptReply(0xC0, {1, 2, 3, 4, 5});
         },
         [&] { return api().macUpdate(h(), nullptr, kApp, kCont, 1, key.data(), 16); }, kOk, true},
        {"destroySessionKey of handle 0 gives the device's answer",
         {},
         [&] { return api().destroySessionKey(h(), nullptr, kApp, kCont, 0); },
         CosRet::SYM_KEY_NOT_FOUND,
         true},
        {"destroySessionKey of handle 0 answered 9000", [&] { ks.crypto->scriptSw(0xC4, 0x9000); },
         [&] { return api().destroySessionKey(h(), nullptr, kApp, kCont, 0); }, kOk, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Scripts are set before the counters are read, so setting one sends nothing.
        if (c.script)
            c.script();
        std::memset(out, 0xCC, sizeof out);
        handle = 0x7777;
        const size_t before = ks.sent();
        EXPECT_EQ(c.call(), c.code);
        EXPECT_EQ(ks.sent() - before, c.sent ? 1u : 0u);
        // No case writes the handle, successful ones included.
        EXPECT_EQ(handle, 0x7777);
        // Failed calls other than BUFFER_TOO_SMALL leave every byte of out as 0xCC.
        if (c.code != kOk && c.code != CosRet::BUFFER_TOO_SMALL) {
            EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xCC));
        }
    }
    // The needed length comes back with a refused capacity.
    EXPECT_EQ(api().mac(h(), nullptr, kApp, kCont, 1, key.data(), 16, out, cap(8)), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(api().digest(h(), nullptr, 1, key.data(), 3, out, cap(31)), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    // A cipher reply longer than the buffer: the call was made, the needed
    // length comes back, the buffer stays as it was.
    ks.crypto->scriptReply(0xA6, Bytes(32, 0xEE));
    std::memset(out, 0xCC, sizeof out);
    const size_t before = ks.sent();
    EXPECT_EQ(api().encrypt(h(), nullptr, kApp, kCont, 1, key.data(), 16, out, cap(31)),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(ks.sent(), before + 1);
    EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xCC));
    // MACs of 4 and 32 bytes are handed over as they come.
    for (size_t length : {4u, 32u}) {
        const Bytes macBytes = randomBytes(length);
        ks.crypto->scriptReply(0xBE, macBytes);
        EXPECT_EQ(api().mac(h(), nullptr, kApp, kCont, 1, key.data(), 16, out, cap(64)), kOk);
        EXPECT_EQ(Bytes(out, out + n), macBytes);
        ks.crypto->scriptReply(0xC2, macBytes);
        EXPECT_EQ(api().macFinal(h(), nullptr, kApp, kCont, 1, nullptr, 0, out, cap(64)), kOk);
        EXPECT_EQ(Bytes(out, out + n), macBytes);
    }
    // A scripted handle comes back.
    ks.crypto->scriptReply(0xA0, {0x12, 0x34, 0x56});
    EXPECT_EQ(api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 0, 0, key.data(), 16, &handle), kOk);
    // The handle is read from the first two reply bytes, big-endian, and the third byte is
    // ignored.
    EXPECT_EQ(handle, 0x1234);
}

// digestInit, digest and digestFinal ask the object's own check and length
// operations; the P2 mapping still refuses an id outside 1, 2 and 4.
TEST_F(Symmetric, DigestChecksGoThroughTheVirtualTable)
{
    // Built on the rig's transport, so its requests reach the same SKS and show up in ks.sent().
    CustomChecks custom(static_cast<BaseAPIEx_WBFKey *>(ks.connection->transport()));
    uint8_t out[64];
    uint64_t n = 0;
    // Id 3 is refused even with hashCheck OK, since the P2 mapping knows only 1, 2 and 4.
    EXPECT_EQ(custom.digestInit(h(), nullptr, 3, 0, nullptr, 0, nullptr, 0), kArg);
    custom.hashCheck = CosRet::HASH_ALG_INVALID;
    EXPECT_EQ(custom.digestInit(h(), nullptr, 1, 0, nullptr, 0, nullptr, 0), CosRet::HASH_ALG_INVALID);
    EXPECT_EQ(custom.digest(h(), nullptr, 1, out, 1, out, &n), CosRet::HASH_ALG_INVALID);
    EXPECT_EQ(ks.sent(), 0u);
    custom.hashCheck = CosRet::OK;
    // A size query with a null output returns the override's block length and sends nothing.
    EXPECT_EQ(custom.digestFinal(h(), nullptr, 1, nullptr, 0, nullptr, &n), kOk);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(ks.sent(), 0u);
}

// ---- known answers

TEST_F(Symmetric, Sm4KnownAnswerAsCipherAndAsCbcMac)
{
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    const Bytes expected = hex("681edf34d206965e86b3e94f536e4246");
    const uint16_t handle = ks.importKey(key);
    ASSERT_EQ(api().encryptInit(h(), nullptr, kApp, kCont, handle, kEcb, nullptr, 0, 0, 0), kOk);
    uint8_t out[32];
    uint64_t n = sizeof out;
    ASSERT_EQ(api().encrypt(h(), nullptr, kApp, kCont, handle, key.data(), key.size(), out, &n), kOk);
    EXPECT_EQ(Bytes(out, out + n), expected);
    // A CBC-MAC of one block under a zero IV is the ECB of that block, so the same expected value
    // applies.
    const Bytes zeroIv(16, 0);
    ASSERT_EQ(api().macInit(h(), nullptr, kApp, kCont, handle, kCbcMac, zeroIv.data(), 16, 0, 0), kOk);
    n = sizeof out;
    ASSERT_EQ(api().mac(h(), nullptr, kApp, kCont, handle, key.data(), key.size(), out, &n), kOk);
    EXPECT_EQ(Bytes(out, out + n), expected);
    // The same MAC through Update and Final.
    ASSERT_EQ(api().macInit(h(), nullptr, kApp, kCont, handle, kCbcMac, nullptr, 0, 0, 0), kOk);
    // The 16-byte block is split 5 + 11 between Update and Final.
    ASSERT_EQ(api().macUpdate(h(), nullptr, kApp, kCont, handle, key.data(), 5), kOk);
    n = sizeof out;
    ASSERT_EQ(api().macFinal(h(), nullptr, kApp, kCont, handle, key.data() + 5, 11, out, &n), kOk);
    EXPECT_EQ(Bytes(out, out + n), expected);
    // Decryption restores the block.
    ASSERT_EQ(api().decryptInit(h(), nullptr, kApp, kCont, handle, kEcb, nullptr, 0, 0, 0), kOk);
    n = sizeof out;
    ASSERT_EQ(api().decrypt(h(), nullptr, kApp, kCont, handle, expected.data(), 16, out, &n), kOk);
    EXPECT_EQ(Bytes(out, out + n), key);
}

TEST_F(Symmetric, DigestKnownAnswersOneShotAndInPieces)
{
    const std::string abcd16 = [] {
        std::string s;
        for (int i = 0; i < 16; ++i)
            s += "abcd";
        return s;
    }();
    const struct {
        uint32_t id;
        std::string message;
        // Ids as the case names of GoldenRequests call them: 1 SM3, 2 SHA-1, 4 SHA-256.
        Bytes digest;
    } kVectors[] = {
        {1, "abc", hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0")},
        {1, abcd16, hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732")},
        {2, "abc", hex("a9993e364706816aba3e25717850c26c9cd0d89d")},
        {4, "abc", hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
    };
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.message.substr(0, 8) + " id " + std::to_string(v.id));
        const auto *m = reinterpret_cast<const uint8_t *>(v.message.data());
        uint8_t out[32];
        uint64_t n = sizeof out;
        ASSERT_EQ(api().digestInit(h(), nullptr, v.id, 0, nullptr, 0, nullptr, 0), kOk);
        ASSERT_EQ(api().digest(h(), nullptr, v.id, m, v.message.size(), out, &n), kOk);
        EXPECT_EQ(Bytes(out, out + n), v.digest);
        // In pieces: two Updates, then a Final with the rest.
        ASSERT_EQ(api().digestInit(h(), nullptr, v.id, 0, nullptr, 0, nullptr, 0), kOk);
        ASSERT_EQ(api().digestUpdate(h(), nullptr, m, 1), kOk);
        ASSERT_EQ(api().digestUpdate(h(), nullptr, m + 1, 1), kOk);
        n = sizeof out;
        ASSERT_EQ(api().digestFinal(h(), nullptr, v.id, m + 2, v.message.size() - 2, out, &n), kOk);
        EXPECT_EQ(Bytes(out, out + n), v.digest);
    }
}

// SM3 with the signer preamble is SM3(Z || M), Z = SM3(ENTL || ID || a || b
// || xG || yG || xA || yA) over the SM2 curve (GB/T 32918).
TEST_F(Symmetric, Sm3WithPreambleIsZThenMessage)
{
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"),
                                                        EVP_PKEY_free);
    ASSERT_TRUE(key);
    uint8_t point[65];
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                              &pointLength),
              1);
    // 65 bytes is a leading format byte and 32 each for X and Y; dropping the first gives the
    // 64-byte key the member takes.
    ASSERT_EQ(pointLength, 65u);
    const Bytes xy(point + 1, point + 65);
    const std::string id = "1234567812345678";
    const Bytes idBytes(id.begin(), id.end());
    const Bytes curve = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                            "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                            "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                            "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    // ENTL is the identifier's length in bits: 16 bytes times 8 is 128, sent as 00 80.
    const Bytes z = evpDigest(EVP_sm3(), cat({{0x00, 0x80}, idBytes, curve, xy}));
    const Bytes message = randomBytes(200);
    ASSERT_EQ(api().digestInit(h(), nullptr, 1, 256, xy.data(), xy.size(), idBytes.data(), idBytes.size()),
              kOk);
    uint8_t out[32];
    uint64_t n = sizeof out;
    ASSERT_EQ(api().digest(h(), nullptr, 1, message.data(), message.size(), out, &n), kOk);
    // The device's result must be SM3 of Z followed by the message.
    EXPECT_EQ(Bytes(out, out + n), evpDigest(EVP_sm3(), cat({z, message})));
}

// ---- streams against EVP

TEST_F(Symmetric, StreamsEqualEvpOneShot)
{
    const Bytes key = randomBytes(16), iv = randomBytes(16);
    const uint16_t handle = ks.importKey(key);
    // Pieces of 1, 15 and 17 bytes cross block boundaries on both sides, and 4096 sends larger
    // chunks.
    const std::vector<size_t> pieces = {1, 15, 17, 4096};
    for (uint32_t alg : {kEcb, kCbc, kCfb, kOfb}) {
        for (bool padding : {false, true}) {
            SCOPED_TRACE(std::to_string(alg) + (padding ? " padded" : " unpadded"));
            const bool block = alg == kEcb || alg == kCbc;
            // Without padding a block mode takes whole blocks.
            const Bytes plain = randomBytes(block && !padding ? 8256 : 8258);
            const Bytes modeIv = alg == kEcb ? Bytes{} : iv;
            const Bytes expected = evpCipher(alg, key, iv, padding, plain, true);
            EXPECT_EQ(ks.stream(true, handle, alg, modeIv, padding, plain, pieces), expected);
            // The EVP ciphertext is fed back through the device's decrypt stream, so both
            // directions are checked.
            EXPECT_EQ(ks.stream(false, handle, alg, modeIv, padding, expected, pieces), plain);
            // One call each way.
            Bytes out(plain.size() + 16);
            uint64_t n = out.size();
            // An empty modeIv sends a null IV and length 0.
            ASSERT_EQ(api().encryptInit(h(), nullptr, kApp, kCont, handle, alg,
                                        modeIv.empty() ? nullptr : iv.data(), modeIv.size(), padding, 0),
                      kOk);
            ASSERT_EQ(
                api().encrypt(h(), nullptr, kApp, kCont, handle, plain.data(), plain.size(), out.data(), &n),
                kOk);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected);
            ASSERT_EQ(api().decryptInit(h(), nullptr, kApp, kCont, handle, alg,
                                        modeIv.empty() ? nullptr : iv.data(), modeIv.size(), padding, 0),
                      kOk);
            n = out.size();
            ASSERT_EQ(api().decrypt(h(), nullptr, kApp, kCont, handle, expected.data(), expected.size(),
                                    out.data(), &n),
                      kOk);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), plain);
        }
    }
}

// A size query sends nothing, so the stream it sits in stays intact.
TEST_F(Symmetric, SizeQueriesDoNotDisturbAStream)
{
    const Bytes key = randomBytes(16), iv = randomBytes(16), plain = randomBytes(100);
    const uint16_t handle = ks.importKey(key);
    // A CBC stream with padding, so each query below must leave the device's state as it is.
    ASSERT_EQ(api().encryptInit(h(), nullptr, kApp, kCont, handle, kCbc, iv.data(), 16, 1, 0), kOk);
    const size_t before = ks.sent();
    uint64_t n = 0;
    // A null output asks only for the length: 56 for 40 bytes of input.
    ASSERT_EQ(api().encryptUpdate(h(), nullptr, kApp, kCont, handle, plain.data(), 40, nullptr, &n), kOk);
    EXPECT_EQ(n, 56u);
    // 92 for a Final with 60 bytes of input.
    ASSERT_EQ(api().encryptFinal(h(), nullptr, kApp, kCont, handle, plain.data(), 60, nullptr, &n), kOk);
    EXPECT_EQ(n, 92u);
    EXPECT_EQ(api().mac(h(), nullptr, kApp, kCont, handle, plain.data(), 60, nullptr, &n), kOk);
    EXPECT_EQ(n, 16u);
    // None of the three queries sent a command.
    EXPECT_EQ(ks.sent(), before);
    Bytes cipher(200);
    n = 56;
    // The Update's reported length replaces the query's 56, so Final writes right behind the bytes
    // really produced.
    ASSERT_EQ(api().encryptUpdate(h(), nullptr, kApp, kCont, handle, plain.data(), 40, cipher.data(), &n),
              kOk);
    uint64_t m = 92;
    ASSERT_EQ(
        api().encryptFinal(h(), nullptr, kApp, kCont, handle, plain.data() + 40, 60, cipher.data() + n, &m),
        kOk);
    cipher.resize(n + m);
    // The 100 bytes end as 112 bytes of ciphertext, seven padded blocks, equal to OpenSSL's
    // one-shot result.
    EXPECT_EQ(cipher, evpCipher(kCbc, key, iv, true, plain, true));

    // A digestFinal size query leaves the digest running.
    const uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(api().digestInit(h(), nullptr, 1, 0, nullptr, 0, nullptr, 0), kOk);
    ASSERT_EQ(api().digestUpdate(h(), nullptr, abc, 3), kOk);
    const size_t sent = ks.sent();
    // The query returns SM3's 32 without sending, so the running digest is finished by the real
    // Final next.
    ASSERT_EQ(api().digestFinal(h(), nullptr, 1, nullptr, 0, nullptr, &n), kOk);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(ks.sent(), sent);
    uint8_t digest[32];
    ASSERT_EQ(api().digestFinal(h(), nullptr, 1, nullptr, 0, digest, &n), kOk);
    // The streamed "abc" gives the same SM3 value as the known answer above.
    EXPECT_EQ(Bytes(digest, digest + n),
              hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
}

// ---- handles

TEST_F(Symmetric, DestroyedHandleAndImportedSessionKeys)
{
    const Bytes key = randomBytes(16), block = randomBytes(16);
    uint16_t handle = ks.importKey(key);
    // After destroying the handle, init, encrypt and a second destroy are all answered
    // SYM_KEY_NOT_FOUND.
    ASSERT_EQ(api().destroySessionKey(h(), nullptr, kApp, kCont, handle), kOk);
    EXPECT_EQ(api().encryptInit(h(), nullptr, kApp, kCont, handle, kEcb, nullptr, 0, 0, 0),
              CosRet::SYM_KEY_NOT_FOUND);
    uint8_t out[32];
    uint64_t n = sizeof out;
    EXPECT_EQ(api().encrypt(h(), nullptr, kApp, kCont, handle, block.data(), 16, out, &n),
              CosRet::SYM_KEY_NOT_FOUND);
    EXPECT_EQ(api().destroySessionKey(h(), nullptr, kApp, kCont, handle), CosRet::SYM_KEY_NOT_FOUND);

    // A key encrypted to the container's encryption key, in each form: the
    // device's ECB of a block equals the host's under the same key.
    const auto encryptsLikeHost = [&](uint16_t imported) {
        ASSERT_EQ(api().encryptInit(h(), nullptr, kApp, kCont, imported, kEcb, nullptr, 0, 0, 0), kOk);
        n = sizeof out;
        ASSERT_EQ(api().encrypt(h(), nullptr, kApp, kCont, imported, block.data(), 16, out, &n), kOk);
        EXPECT_EQ(Bytes(out, out + n), evpCipher(kEcb, key, {}, false, block, true));
    };
    const auto rsaSealed = [&](EVP_PKEY *to) {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(to, nullptr),
                                                                    EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        size_t length = 0;
        EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, key.data(), key.size()), 1);
        Bytes c(length);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), c.data(), &length, key.data(), key.size()), 1);
        c.resize(length);
        return c;
    };
    const Bytes noCipher(96, 1);
    // No key pair in the container yet, so the 96-byte blob is refused as CONT_KEYPAIR_NOT_FOUND.
    EXPECT_EQ(api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 1, 256, noCipher.data(), 96, &handle),
              CosRet::CONT_KEYPAIR_NOT_FOUND);

    const KeyStoreCrypto::KeyPair sm2 = KeyStoreCrypto::generateSm2();
    ks.crypto->setContainerKey(kApp, kCont, false, sm2);
    // Host form: X || Y || hash || cipher.
    const Bytes blob = fpsim::keystore::sm2::encrypt(sm2.key.get(), key);
    // 64 bytes of point, 32 of hash and 16 of cipher for the 16-byte key.
    ASSERT_EQ(blob.size(), 112u);
    ASSERT_EQ(
        api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 1, 256, blob.data(), blob.size(), &handle),
        kOk);
    encryptsLikeHost(handle);
    Bytes tampered = blob;
    // Flipping one bit of the cipher part makes the device's decryption fail with ASYM_DEC_ERROR.
    tampered.back() ^= 1;
    EXPECT_EQ(api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 1, 256, tampered.data(),
                                     tampered.size(), &handle),
              CosRet::ASYM_DEC_ERROR);

    const KeyStoreCrypto::KeyPair rsa = KeyStoreCrypto::generateRsa(2048);
    // The RSA pair replaces the SM2 pair, and with flag 0 the PKCS #1 ciphertext goes as it is.
    ks.crypto->setContainerKey(kApp, kCont, false, rsa);
    const Bytes wrapped = rsaSealed(rsa.key.get());
    ASSERT_EQ(api().importSessionKey(h(), nullptr, kApp, kCont, kEcb, 0, 0, wrapped.data(), wrapped.size(),
                                     &handle),
              kOk);
    encryptsLikeHost(handle);
}

// A session key the device made and exported encrypted to a host key pair:
// the host recovers it from the blob, decrypts what the device encrypted
// under its handle, and the same blob imports into a container holding that
// pair.
TEST_F(Symmetric, ExportedSessionKeyServesBothSides)
{
    namespace sm2 = fpsim::keystore::sm2;
    const sm2::Key host = sm2::generate();
    ASSERT_TRUE(host);
    const Bytes xy = sm2::publicXY(host.get());
    uint32_t bits = 0;
    uint8_t blob[256];
    uint64_t blobLength = sizeof blob;
    uint16_t handle = 0;
    // SKS makes a CBC session key, returns it encrypted to the host's public key and keeps a
    // handle to it.
    ASSERT_EQ(api().eccExportSessionKey(h(), nullptr, kApp, kCont, kCbc, xy.data(), xy.size(), 256, &bits,
                                        blob, &blobLength, &handle),
              kOk);
    EXPECT_EQ(bits, 256u);
    Bytes sessionKey;
    ASSERT_TRUE(sm2::decrypt(host.get(), Bytes(blob, blob + blobLength), sessionKey));
    ASSERT_EQ(sessionKey.size(), 16u);

    const Bytes iv = randomBytes(16), plain = randomBytes(1000);
    ASSERT_EQ(api().encryptInit(h(), nullptr, kApp, kCont, handle, kCbc, iv.data(), 16, 1, 0), kOk);
    Bytes cipher(plain.size() + 16);
    uint64_t n = cipher.size();
    ASSERT_EQ(api().encrypt(h(), nullptr, kApp, kCont, handle, plain.data(), plain.size(), cipher.data(), &n),
              kOk);
    cipher.resize(n);
    // The host decrypts with the key recovered from the blob, so both ends hold the same key.
    EXPECT_EQ(evpCipher(kCbc, sessionKey, iv, true, cipher, false), plain);

    // Container 1 gets the host's pair, so the blob exported from container 2 imports there.
    ks.crypto->setContainerKey(kApp, 1, false, {KeyStoreCrypto::KeyType::Sm2, host, 256});
    uint16_t imported = 0;
    ASSERT_EQ(api().importSessionKey(h(), nullptr, kApp, 1, kCbc, 1, 256, blob, blobLength, &imported), kOk);
    // The import gives a new handle, separate from the exported key's.
    EXPECT_NE(imported, handle);
    ASSERT_EQ(api().decryptInit(h(), nullptr, kApp, 1, imported, kCbc, iv.data(), 16, 1, 0), kOk);
    Bytes back(cipher.size());
    n = back.size();
    ASSERT_EQ(api().decrypt(h(), nullptr, kApp, 1, imported, cipher.data(), cipher.size(), back.data(), &n),
              kOk);
    back.resize(n);
    EXPECT_EQ(back, plain);
    // The recovered key is wiped from host memory.
    OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
}

// ---- the five members

class SymmetricMembers : public ::testing::TestWithParam<LinkCase>
{
};

TEST_P(SymmetricMembers, Sm4KnownAnswer)
{
    Keystore ks(GetParam());
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    const uint16_t handle = ks.importKey(key);
    ASSERT_EQ(ks.skf->encryptInit(ks.h(), nullptr, kApp, kCont, handle, kEcb, nullptr, 0, 0, 0), kOk);
    uint8_t out[16];
    uint64_t n = sizeof out;
    ASSERT_EQ(ks.skf->encrypt(ks.h(), nullptr, kApp, kCont, handle, key.data(), 16, out, &n), kOk);
    EXPECT_EQ(Bytes(out, out + n), hex("681edf34d206965e86b3e94f536e4246"));
}

INSTANTIATE_TEST_SUITE_P(Links, SymmetricMembers, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase> &i) {
                             return std::string(i.param.name);
                         });

// The UART key sends the APDU bytes of the USB key.
TEST(UartUKey, SendsTheApdusOfTheUKey)
{
    // Runs the same calls on a fresh rig and returns every recorded request as bytes; return codes
    // are not checked, only what was sent.
    const auto run = [](const LinkCase &link, bool uart) {
        Keystore ks(link);
        // The UART row's member must be the UART class and the USB row's must not be.
        EXPECT_EQ(dynamic_cast<SKFAPI_SKFUartUKey *>(ks.skf) != nullptr, uart);
        const Bytes key = hex("0123456789abcdeffedcba9876543210"), iv(16, 9);
        const uint16_t handle = ks.importKey(key);
        uint8_t out[64];
        uint64_t n = sizeof out;
        ks.skf->encryptInit(ks.h(), nullptr, kApp, kCont, handle, kCbc, iv.data(), 16, 1, 0);
        ks.skf->encryptUpdate(ks.h(), nullptr, kApp, kCont, handle, key.data(), 16, out, &n);
        n = sizeof out;
        ks.skf->encryptFinal(ks.h(), nullptr, kApp, kCont, handle, nullptr, 0, out, &n);
        ks.skf->macInit(ks.h(), nullptr, kApp, kCont, handle, kCbcMac, nullptr, 0, 1, 0);
        n = sizeof out;
        ks.skf->mac(ks.h(), nullptr, kApp, kCont, handle, key.data(), 7, out, &n);
        ks.skf->digestInit(ks.h(), nullptr, 4, 0, nullptr, 0, nullptr, 0);
        n = sizeof out;
        ks.skf->digestFinal(ks.h(), nullptr, 4, key.data(), 16, out, &n);
        ks.skf->destroySessionKey(ks.h(), nullptr, kApp, kCont, handle);
        std::vector<Bytes> sent;
        for (const ApduCommand &c : ks.sim->engine().apdus())
            sent.push_back(wire(c));
        return sent;
    };
    const std::vector<Bytes> ukey = run(kUKey, false);
    // Nine requests: import, encryptInit, Update, Final, macInit, mac, digestInit, digestFinal and
    // destroy.
    EXPECT_EQ(ukey.size(), 9u);
    EXPECT_EQ(run(kUartUKey, true), ukey);
}

// ---- the user PIN

// SKS asks for the verified user PIN before every command bound to a
// container: refused before the PIN (6982), accepted after, and once the
// retry count is spent locked (6983) whatever PIN comes next. Over every link.
TEST(KeyStorePinGate, ContainerCommandsNeedTheVerifiedUserPin)
{
    const Bytes key(16, 0x5A);
    const Bytes wrong = {'0', '0', '0', '0', '0', '0'};
    for (const LinkCase &link : kLinks) {
        SCOPED_TRACE(link.name);
        Keystore ks(link);
        ASSERT_NE(ks.skf, nullptr);
        SKFAPI &skf = *ks.skf;
        // Handles no key gave out yet: the gate comes before the handle's check.
        constexpr uint16_t kUnset = 0x7777;
        // Preset handles show whether a refused command handed one out.
        uint16_t imported = kUnset, set = kUnset;
        struct Command {
            const char *what;
            std::function<CosRet()> call;
        };
        // Order matters: cipher init uses the imported handle and destroy the set one, so both
        // keys exist by the time their users run after the PIN.
        const Command commands[] = {
            {"import a key (A2)",
             [&] { return skf.importSymmKey(ks.h(), nullptr, kApp, kCont, kEcb, key.data(), 16, &imported); }},
            {"set a key (8C)", [&] { return skf.setSymmKey(ks.h(), nullptr, kApp, kCont, kEcb, key.data(), 16, &set); }},
            {"cipher init (A4)",
             [&] { return skf.encryptInit(ks.h(), nullptr, kApp, kCont, imported, kEcb, nullptr, 0, 0, 0); }},
            {"destroy a key (C4)", [&] { return skf.destroySessionKey(ks.h(), nullptr, kApp, kCont, set); }},
        };
        const auto runAll = [&](CosRet expected, const char *phase) {
            for (const Command &c : commands)
                EXPECT_EQ(c.call(), expected) << phase << ": " << c.what;
        };
        const auto verify = [&](const Bytes &pin) {
            return skf.verifyPin(ks.h(), nullptr, KeyStoreSecurity::kUserPin, kApp, pin.data(), pin.size());
        };

        // The rig verified the PIN; the application's secure state is cleared.
        ASSERT_EQ(skf.clearSecureState(ks.h(), nullptr, kApp), kOk);
        ASSERT_FALSE(ks.security.verified(kApp, KeyStoreSecurity::kUserPin));
        runAll(CosRet::DEV_NEED_PIN, "before the PIN");
        EXPECT_EQ(imported, kUnset) << "no handle handed out";
        EXPECT_EQ(set, kUnset);

        ASSERT_EQ(verify(kPin), kOk);
        runAll(kOk, "after the PIN");
        EXPECT_NE(imported, kUnset);
        EXPECT_NE(set, kUnset);

        // A wrong PIN drops the verification; the retries count down to the lock.
        EXPECT_EQ(verify(wrong), CosRet::DEV_PIN_VERIFY_FAIL);
        runAll(CosRet::DEV_NEED_PIN, "after a wrong PIN");
        EXPECT_EQ(verify(wrong), CosRet::DEV_PIN_VERIFY_FAIL);
        EXPECT_EQ(verify(wrong), CosRet::DEV_PIN_LOCKED);
        EXPECT_EQ(ks.security.triesLeft(kApp, KeyStoreSecurity::kUserPin), 0u);
        EXPECT_EQ(verify(kPin), CosRet::DEV_PIN_LOCKED) << "the right PIN no longer opens it";
        // Once locked, every container command reports DEV_PIN_LOCKED instead of DEV_NEED_PIN.
        runAll(CosRet::DEV_PIN_LOCKED, "locked");
    }
}

// ---- replies beyond the exchange buffer

// On the cascade link a reply has no length field of its own: the key sends
// chunks until the last one. A reply longer than the envelope's 16-bit body
// or the 102,400-byte exchange buffer is refused as too large; nothing is
// written to the caller's buffer.
TEST(KeyStoreCascade, RepliesBeyondTheExchangeBufferAreRefused)
{
    // The UART key's row, which carries replies as cascade chunks.
    Keystore ks(kUartUKey);
    ASSERT_NE(ks.skf, nullptr);
    struct Op {
        const char *what;
        std::function<CosRet(uint8_t *out)> call;
    };
    const Op ops[] = {
        {"random bytes", [&](uint8_t *out) { return ks.skf->genRandom(ks.h(), nullptr, out, 16); }},
        {"information block",
         [&](uint8_t *out) {
             // The block starts as 0xCC and its first 16 bytes are copied out, so the
             // nothing-delivered check covers it too.
             _COSAPI_SKF_DevInfo info;
             std::memset(&info, 0xCC, sizeof info);
             const CosRet rc = ks.skf->getDevInfo(ks.h(), nullptr, &info);
             std::memcpy(out, &info, std::min(sizeof info, size_t{16}));
             return rc;
         }},
    };
    // Body bytes: one past the 16-bit length field, one past what fits the
    // 102,400-byte buffer behind the 7-byte header, and far beyond.
    for (const size_t body : {size_t{65536}, size_t{102394}, size_t{300000}}) {
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(op.what) + ", " + std::to_string(body) + " bytes");
            // Pads only the next answer out to body bytes.
            ks.sim->usb().stretchNextAnswer(body);
            Bytes out(16, 0xCC);
            EXPECT_EQ(op.call(out.data()), CosRet::BUFFER_TOO_SMALL);
            EXPECT_EQ(out, Bytes(16, 0xCC)) << "nothing delivered";
            // The chunks left over from the refused reply must not answer the
            // next request: the key's next exchange is its own.
            Bytes next(16, 0);
            // The next genRandom succeeds, showing the refused reply's leftover chunks were
            // drained and not taken as its answer.
            EXPECT_EQ(ks.skf->genRandom(ks.h(), nullptr, next.data(), 16), kOk);
        }
    }
}

} // namespace

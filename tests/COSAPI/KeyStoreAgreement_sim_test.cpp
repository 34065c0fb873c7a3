// ECC key agreement and ECC key-pair import against SKS: SKFAPI_SKFUKey over
// its envelope transport unless a test says otherwise. Application 1 holds
// containers 1 and 2; the user PIN is verified. Agreed keys are compared in
// the simulator; imported pairs are checked on the host with EVP.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <openssl/evp.h>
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
using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSecurity;
using fpsim::keystore::KeyStoreSim;
using keystore_test::apduBytes;
using keystore_test::be32;
using keystore_test::cat;
using keystore_test::Connection;
using keystore_test::kApp;
using keystore_test::kLinks;
using keystore_test::kPin;
using keystore_test::kUKey;
using keystore_test::LinkCase;
using keystore_test::sm4EcbRaw;
using keystore_test::text;
namespace sm2 = fpsim::keystore::sm2;

// The two containers of application kApp that take the initiator and responder roles in every
// agreement.
constexpr uint16_t kInitiator = 1;
constexpr uint16_t kResponder = 2;
// The SM4-ECB algorithm identifier. Its value goes into each request and must match what the
// simulator accepts; 0x101, used below, is refused.
constexpr uint32_t kSm4Ecb = 0x401;

// Counts up from `start`, wrapping at 256, so callers get distinct, recognisable bytes.
Bytes pattern(size_t n, uint8_t start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i);
    return b;
}

class AgreementBase : protected keystore_test::KeyStoreRig
{
protected:
    // The last APDU the simulator received. It needs at least one exchange first, because back()
    // on an empty list is undefined.
    fpsim::keystore::ApduCommand sent() const { return sim->engine().apdus().back(); }

    // The container's encryption pair: a fresh SM2 pair, its X||Y as the
    // device exports it.
    Bytes encryptionPair(uint16_t container)
    {
        // The false flag selects the encryption pair. The export with key type 0 must return the
        // 64-byte X||Y at 256 bits, which is the form the agreement calls take as a peer key.
        crypto->setContainerKey(kApp, container, false, KeyStoreCrypto::generateSm2());
        uint8_t flag = 0;
        uint32_t bits = 0;
        Bytes key(64);
        uint64_t n = key.size();
        EXPECT_EQ(skf()->exportPublicKey(h(), nullptr, kApp, container, 0, &flag, &bits, key.data(), &n),
                  CosRet::OK);
        EXPECT_EQ(bits, 256u);
        return key;
    }

    // One whole agreement between containers 1 and 2; the two key handles.
    struct Agreed {
        uint16_t initiator = 0;
        uint16_t responder = 0;
    };
    // The steps must run in this order. 0x82 on the initiator yields ra and an agreement handle.
    // 0x84 on the responder takes pa and ra and returns rb with its key handle. 0x86 on the
    // initiator needs that agreement handle together with pb and rb.
    Agreed agree()
    {
        Agreed out;
        const Bytes pa = encryptionPair(kInitiator), pb = encryptionPair(kResponder);
        const Bytes ida = text("ALICE123@YAHOO.COM"), idb = text("BILL456@YAHOO.COM");
        uint32_t bits = 0, agreement = 0;
        Bytes ra(64), rb(64);
        uint64_t n = ra.size();
        EXPECT_EQ(skf()->generateAgreementDataWithECC(h(), nullptr, kApp, kInitiator, kSm4Ecb, ida.data(),
                                                      ida.size(), &bits, ra.data(), &n, &agreement),
                  CosRet::OK);
        EXPECT_EQ(bits, 256u);
        EXPECT_EQ(n, 64u);
        n = rb.size();
        // The responder passes its own identifier idb first and the initiator's ida second.
        EXPECT_EQ(skf()->generateAgreementDataAndKeyWithECC(h(), nullptr, kApp, kResponder, kSm4Ecb, 256,
                                                            pa.data(), pa.size(), 256, ra.data(), ra.size(),
                                                            idb.data(), idb.size(), ida.data(), ida.size(),
                                                            &bits, rb.data(), &n, &out.responder),
                  CosRet::OK);
        EXPECT_EQ(skf()->generateKeyWithECC(h(), nullptr, kApp, kInitiator, agreement, 256, pb.data(),
                                            pb.size(), 256, rb.data(), rb.size(), idb.data(), idb.size(),
                                            &out.initiator),
                  CosRet::OK);
        return out;
    }

    // Encrypts under one handle and decrypts under another (SM4-ECB, no
    // padding); the plain text back.
    Bytes crossCipher(uint16_t encryptContainer, uint16_t encryptHandle, uint16_t decryptContainer,
                      uint16_t decryptHandle, const Bytes &plain)
    {
        // The 16 spare bytes give room for a block, although with no padding the cipher text comes
        // back the same length as the plain text.
        Bytes cipher(plain.size() + 16), back(plain.size() + 16);
        uint64_t n = cipher.size();
        EXPECT_EQ(skf()->encryptInit(h(), nullptr, kApp, encryptContainer, encryptHandle, kSm4Ecb, nullptr, 0,
                                     0, 0),
                  CosRet::OK);
        EXPECT_EQ(skf()->encrypt(h(), nullptr, kApp, encryptContainer, encryptHandle, plain.data(),
                                 plain.size(), cipher.data(), &n),
                  CosRet::OK);
        cipher.resize(n);
        // Checks that the key actually changed the data, so a pass-through cipher cannot satisfy
        // the round trip.
        EXPECT_NE(cipher, plain);
        n = back.size();
        EXPECT_EQ(skf()->decryptInit(h(), nullptr, kApp, decryptContainer, decryptHandle, kSm4Ecb, nullptr, 0,
                                     0, 0),
                  CosRet::OK);
        EXPECT_EQ(skf()->decrypt(h(), nullptr, kApp, decryptContainer, decryptHandle, cipher.data(),
                                 cipher.size(), back.data(), &n),
                  CosRet::OK);
        back.resize(n);
        return back;
    }
};

class Agreement : public ::testing::Test, protected AgreementBase
{
protected:
    // Every test starts the rig on the kUKey link and stops it afterwards, so simulator state does
    // not carry over.
    void SetUp() override { start(kUKey); }
    void TearDown() override { stop(); }
};

// ---- golden requests

TEST_F(Agreement, RequestsCarryTheirFieldsInOrder)
{
    const Bytes pa = pattern(64, 0x10), ra = pattern(64, 0x60), odd = pattern(5, 0xA0);
    const Bytes ida = text("alice"), idb = text("bob");
    uint32_t bits = 0, agreement = 0;
    uint16_t handle = 0;
    uint64_t n = 0;
    // Replies are queued per INS and used in order: two 0x82 replies for the two 0x82 cases, each
    // being 4-byte bits, 64 key bytes and a 4-byte handle.
    crypto->scriptReply(0x82, cat({be32(256), Bytes(64, 1), be32(9)}));
    crypto->scriptReply(0x82, cat({be32(256), Bytes(64, 1), be32(9)}));
    crypto->scriptReply(0x84, cat({be32(256), Bytes(64, 2), be32(3)}));
    crypto->scriptReply(0x86, be32(4));
    const struct {
        const char *name;
        std::function<CosRet()> call;
        uint8_t ins;
        int kase;
        uint32_t le;
        Bytes data;
    } cases[] = {
        {"82 with an identifier",
         [&] {
             return skf()->generateAgreementDataWithECC(h(), nullptr, 1, 2, kSm4Ecb, ida.data(), ida.size(),
                                                        &bits, nullptr, &n, &agreement);
         },
         0x82, 4, 0, cat({{0, 1, 0, 2}, be32(kSm4Ecb), be32(5), ida})},
        {"82 with an empty identifier",
         [&] {
             return skf()->generateAgreementDataWithECC(h(), nullptr, 1, 2, kSm4Ecb, ida.data(), 0, &bits,
                                                        nullptr, &n, &agreement);
         },
         0x82, 4, 0, cat({{0, 1, 0, 2}, be32(kSm4Ecb), be32(0)})},
        // A key's byte count is not sent; a count that is not bits/4 goes
        // as given.
        {"84",
         [&] {
             return skf()->generateAgreementDataAndKeyWithECC(
                 h(), nullptr, 1, 2, kSm4Ecb, 256, pa.data(), 64, 255, odd.data(), odd.size(), idb.data(),
                 idb.size(), ida.data(), ida.size(), &bits, nullptr, &n, &handle);
         },
         0x84, 4, 0,
         cat({{0, 1, 0, 2}, be32(kSm4Ecb), be32(256), pa, be32(255), odd, be32(3), idb, be32(5), ida})},
        {"86",
         [&] {
             return skf()->generateKeyWithECC(h(), nullptr, 1, 2, 0x01020304, 256, pa.data(), 64, 256,
                                              ra.data(), 64, idb.data(), idb.size(), &handle);
         },
         0x86, 4, 4, cat({{0, 1, 0, 2, 1, 2, 3, 4}, be32(256), pa, be32(256), ra, be32(3), idb})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), CosRet::OK);
        EXPECT_EQ(sent().cla, 0x80);
        EXPECT_EQ(sent().ins, c.ins);
        EXPECT_EQ(sent().p1, 0);
        EXPECT_EQ(sent().p2, 0);
        EXPECT_EQ(sent().kase, c.kase);
        EXPECT_EQ(sent().le, c.le);
        EXPECT_EQ(sent().data, c.data);
    }
}

TEST_F(Agreement, ImportSendsTheEnvelopeWithTheDeviceFormBlob)
{
    const Bytes point = pattern(64, 0x01), hash = pattern(32, 0x80), cipher = pattern(16, 0xC0);
    // The host blob is 112 bytes: a 64-byte point, a 32-byte hash and a 16-byte cipher.
    const Bytes blob = cat({point, hash, cipher}), pub = pattern(64, 0x40), priv = pattern(32, 0xE0);
    ASSERT_EQ(blob.size(), 112u);
    // Any reply data with 9000 is success.
    crypto->scriptReply(0x72, {1, 2, 3});
    ASSERT_EQ(skf()->importECCKeyPair(h(), nullptr, 1, 2, 0x00000001, kSm4Ecb, 256, blob.data(), blob.size(),
                                      256, pub.data(), pub.size(), priv.data(), priv.size()),
              CosRet::OK);
    // The device form is 236 bytes. After a 16-byte header (application, container, 1, algorithm,
    // 256 bits) come point and hash up to 112, then cipher length 0x10 and the cipher up to 132.
    // Next are 256 bits and the public key up to 200, and finally 0x20 and the private key up to
    // 236.
    const Bytes d = sent().data;
    ASSERT_EQ(d.size(), 236u);
    EXPECT_EQ(sent().ins, 0x72);
    EXPECT_EQ(sent().kase, 3);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 16), cat({{0, 1, 0, 2}, be32(1), be32(kSm4Ecb), {0, 0, 1, 0}}));
    EXPECT_EQ(Bytes(d.begin() + 16, d.begin() + 112), cat({point, hash}));
    EXPECT_EQ(Bytes(d.begin() + 112, d.begin() + 116), (Bytes{0, 0, 0, 0x10}));
    EXPECT_EQ(Bytes(d.begin() + 116, d.begin() + 132), cipher);
    EXPECT_EQ(Bytes(d.begin() + 132, d.begin() + 136), be32(256));
    EXPECT_EQ(Bytes(d.begin() + 136, d.begin() + 200), pub);
    EXPECT_EQ(Bytes(d.begin() + 200, d.begin() + 204), (Bytes{0, 0, 0, 0x20}));
    EXPECT_EQ(Bytes(d.begin() + 204, d.end()), priv);

    // Exactly point and hash: cipher length 0 and no cipher bytes.
    crypto->scriptSw(0x72, 0x9000);
    // A 96-byte blob leaves a zero cipher length and no cipher bytes, so the frame shrinks by
    // exactly 16 and the public bits follow at once.
    ASSERT_EQ(skf()->importECCKeyPair(h(), nullptr, 1, 2, 1, kSm4Ecb, 256, blob.data(), 96, 256, pub.data(),
                                      pub.size(), priv.data(), priv.size()),
              CosRet::OK);
    const Bytes bare = sent().data;
    ASSERT_EQ(bare.size(), 236u - 16u);
    EXPECT_EQ(Bytes(bare.begin() + 112, bare.begin() + 120), cat({be32(0), be32(256)}));

    // Refused before anything is sent.
    const size_t before = apduCount();
    const uint8_t *b = blob.data();
    const uint8_t *p = pub.data();
    const uint8_t *k = priv.data();
    const struct {
        const char *name;
        std::function<CosRet()> call;
    } refused[] = {
        {"blob one byte short of point and hash",
         [&] {
             return skf()->importECCKeyPair(h(), nullptr, 1, 2, 1, kSm4Ecb, 256, b, 95, 256, p, 64, k, 32);
         }},
        {"no blob",
         [&] {
             return skf()->importECCKeyPair(h(), nullptr, 1, 2, 1, kSm4Ecb, 0, nullptr, 0, 256, p, 64, k, 32);
         }},
        {"no public key",
         [&] {
             return skf()->importECCKeyPair(h(), nullptr, 1, 2, 1, kSm4Ecb, 256, b, 112, 256, nullptr, 0, k,
                                            32);
         }},
        {"no private key",
         [&] {
             return skf()->importECCKeyPair(h(), nullptr, 1, 2, 1, kSm4Ecb, 256, b, 112, 256, p, 64, nullptr,
                                            0);
         }},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), CosRet::ARGUMENTBAD);
    }
    EXPECT_EQ(apduCount(), before);
}

// Each case leaves one required pointer null. A null identifier is refused even with length 0,
// whereas an empty identifier given by a real pointer is sent.
TEST_F(Agreement, MissingPointersAreRefusedBeforeAnythingIsSent)
{
    const Bytes k = pattern(64, 1), id = text("id");
    uint32_t bits = 0, agreement = 0;
    uint16_t handle = 0;
    uint8_t out[64];
    uint64_t n = sizeof out;
    SKFAPI *s = skf();
    void *hd = h();
    const uint8_t *kp = k.data();
    const uint8_t *ip = id.data();
    const struct {
        const char *name;
        std::function<CosRet()> call;
    } cases[] = {
        {"82 NULL id of length 0",
         [&] {
             return s->generateAgreementDataWithECC(hd, nullptr, 1, 2, kSm4Ecb, nullptr, 0, &bits, out, &n,
                                                    &agreement);
         }},
        {"82 no bits",
         [&] {
             return s->generateAgreementDataWithECC(hd, nullptr, 1, 2, kSm4Ecb, ip, 2, nullptr, out, &n,
                                                    &agreement);
         }},
        {"82 no length",
         [&] {
             return s->generateAgreementDataWithECC(hd, nullptr, 1, 2, kSm4Ecb, ip, 2, &bits, out, nullptr,
                                                    &agreement);
         }},
        {"82 no agreement handle",
         [&] {
             return s->generateAgreementDataWithECC(hd, nullptr, 1, 2, kSm4Ecb, ip, 2, &bits, out, &n,
                                                    nullptr);
         }},
        {"84 no initiator key",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, nullptr, 0, 256,
                                                          kp, 64, ip, 2, ip, 2, &bits, out, &n, &handle);
         }},
        {"84 no ephemeral key",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, kp, 64, 256,
                                                          nullptr, 0, ip, 2, ip, 2, &bits, out, &n, &handle);
         }},
        {"84 no own id",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, kp, 64, 256, kp,
                                                          64, nullptr, 0, ip, 2, &bits, out, &n, &handle);
         }},
        {"84 no initiator id",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, kp, 64, 256, kp,
                                                          64, ip, 2, nullptr, 0, &bits, out, &n, &handle);
         }},
        {"84 no bits",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, kp, 64, 256, kp,
                                                          64, ip, 2, ip, 2, nullptr, out, &n, &handle);
         }},
        {"84 no length",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, kp, 64, 256, kp,
                                                          64, ip, 2, ip, 2, &bits, out, nullptr, &handle);
         }},
        {"84 no key handle",
         [&] {
             return s->generateAgreementDataAndKeyWithECC(hd, nullptr, 1, 2, kSm4Ecb, 256, kp, 64, 256, kp,
                                                          64, ip, 2, ip, 2, &bits, out, &n, nullptr);
         }},
        {"86 no responder key",
         [&] {
             return s->generateKeyWithECC(hd, nullptr, 1, 2, 1, 256, nullptr, 0, 256, kp, 64, ip, 2, &handle);
         }},
        {"86 no ephemeral key",
         [&] {
             return s->generateKeyWithECC(hd, nullptr, 1, 2, 1, 256, kp, 64, 256, nullptr, 0, ip, 2, &handle);
         }},
        {"86 no responder id",
         [&] {
             return s->generateKeyWithECC(hd, nullptr, 1, 2, 1, 256, kp, 64, 256, kp, 64, nullptr, 0,
                                          &handle);
         }},
        {"86 no key handle",
         [&] {
             return s->generateKeyWithECC(hd, nullptr, 1, 2, 1, 256, kp, 64, 256, kp, 64, ip, 2, nullptr);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), CosRet::ARGUMENTBAD);
    }
    // No exchange at all in this test; every refusal happens on the host.
    EXPECT_EQ(apduCount(), 0u);
}

// ---- replies

TEST_F(Agreement, RepliesAreReadOrRefusedWithNothingWritten)
{
    // The sentinels show which outputs the call wrote; the out buffer starts as 100 bytes of 0xEE
    // for the same reason.
    constexpr uint32_t kUnset = 0xEEEEEEEE;
    constexpr uint16_t kUnsetHandle = 0xEEEE;
    const Bytes key = pattern(64, 0x21), k = pattern(64, 1), id = text("id");
    struct Case {
        const char *name;
        uint8_t ins;
        Bytes reply;
        uint16_t sw;
        bool nullBuffer;
        uint64_t capacity;
        CosRet rc;
        uint32_t bits;   // expected, kUnset: not written
        uint32_t handle; // agreement handle or key handle, kUnset: not written
        uint64_t length; // expected length out
        bool keyCopied;
    };
    const Case cases[] = {
        {"82 256 bits, 72 bytes", 0x82, cat({be32(256), key, {0xCA, 0xFE, 0xBA, 0xBE}}), 0x9000, false, 64,
         CosRet::OK, 256, 0xCAFEBABE, 64, true},
        {"82 trailing bytes ignored", 0x82, cat({be32(256), key, be32(5), {9, 9}}), 0x9000, false, 100,
         CosRet::OK, 256, 5, 64, true},
        {"82 one byte short", 0x82, cat({be32(256), key, {0, 0, 0}}), 0x9000, false, 64,
         CosRet::RECEIVE_DATA_INVALID, kUnset, kUnset, 64, false},
        {"82 bits 0", 0x82, cat({be32(0), be32(7)}), 0x9000, false, 64, CosRet::RECEIVE_DATA_INVALID, kUnset,
         kUnset, 64, false},
        {"82 bits 255", 0x82, cat({be32(255), Bytes(63, 1), be32(7)}), 0x9000, false, 64,
         CosRet::RECEIVE_DATA_INVALID, kUnset, kUnset, 64, false},
        {"82 bits near 2^32", 0x82, cat({be32(0xFFFFFFF8), key, be32(7)}), 0x9000, false, 64,
         CosRet::RECEIVE_DATA_INVALID, kUnset, kUnset, 64, false},
        {"82 empty", 0x82, {}, 0x9000, false, 64, CosRet::RECEIVE_DATA_INVALID, kUnset, kUnset, 64, false},
        {"82 size query", 0x82, cat({be32(256), key, be32(11)}), 0x9000, true, 0, CosRet::OK, 256, 11, 64,
         false},
        {"82 buffer too small", 0x82, cat({be32(256), key, be32(12)}), 0x9000, false, 63,
         CosRet::BUFFER_TOO_SMALL, 256, 12, 64, false},
        {"82 status word",
         0x82,
         {},
         0x6A95,
         false,
         64,
         CosRet::CONT_KEYPAIR_NOT_FOUND,
         kUnset,
         kUnset,
         64,
         false},
        {"84 handle field 12 34 56 78", 0x84, cat({be32(256), key, {0x12, 0x34, 0x56, 0x78}}), 0x9000, false,
         64, CosRet::OK, 256, 0x5678, 64, true},
        {"84 one byte short", 0x84, cat({be32(256), key, {0x12, 0x34, 0x56}}), 0x9000, false, 64,
         CosRet::RECEIVE_DATA_INVALID, kUnset, kUnset, 64, false},
        {"84 bits 0", 0x84, be32(0), 0x9000, false, 64, CosRet::RECEIVE_DATA_INVALID, kUnset, kUnset, 64,
         false},
        {"84 size query", 0x84, cat({be32(256), key, be32(0x10007)}), 0x9000, true, 0, CosRet::OK, 256, 7, 64,
         false},
        {"84 buffer too small", 0x84, cat({be32(256), key, be32(8)}), 0x9000, false, 10,
         CosRet::BUFFER_TOO_SMALL, 256, 8, 64, false},
        {"86 00 01 00 07", 0x86, {0, 1, 0, 7}, 0x9000, false, 0, CosRet::OK, kUnset, 7, 0, false},
        {"86 three bytes",
         0x86,
         {0, 1, 0},
         0x9000,
         false,
         0,
         CosRet::RECEIVE_DATA_INVALID,
         kUnset,
         kUnset,
         0,
         false},
        {"86 status word", 0x86, {}, 0x6A88, false, 0, CosRet::DEV_DATA_NOT_FOUND, kUnset, kUnset, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        crypto->scriptReply(c.ins, c.reply, c.sw);
        uint32_t bits = kUnset, agreement = kUnset;
        uint16_t handle = kUnsetHandle;
        Bytes out(100, 0xEE);
        uint64_t n = c.capacity;
        uint8_t *buffer = c.nullBuffer ? nullptr : out.data();
        const size_t before = apduCount();
        CosRet rc;
        uint32_t gotHandle;
        if (c.ins == 0x82) {
            rc = skf()->generateAgreementDataWithECC(h(), nullptr, 1, 2, kSm4Ecb, id.data(), id.size(), &bits,
                                                     buffer, &n, &agreement);
            gotHandle = agreement;
        } else if (c.ins == 0x84) {
            rc = skf()->generateAgreementDataAndKeyWithECC(h(), nullptr, 1, 2, kSm4Ecb, 256, k.data(), 64,
                                                           256, k.data(), 64, id.data(), 2, id.data(), 2,
                                                           &bits, buffer, &n, &handle);
            // The 16-bit sentinel is widened back to kUnset so that all three commands compare
            // against the same field.
            gotHandle = handle == kUnsetHandle ? kUnset : handle;
        } else {
            rc = skf()->generateKeyWithECC(h(), nullptr, 1, 2, 1, 256, k.data(), 64, 256, k.data(), 64,
                                           id.data(), 2, &handle);
            gotHandle = handle == kUnsetHandle ? kUnset : handle;
            // 0x86 has no length output, so n is forced to 0 to match the expected value.
            n = 0;
        }
        // Every call makes exactly one exchange, errors and size queries included.
        EXPECT_EQ(apduCount(), before + 1) << "one exchange, size queries included";
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(gotHandle, c.handle);
        EXPECT_EQ(n, c.length);
        if (c.keyCopied)
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), key);
        else
            EXPECT_EQ(out, Bytes(100, 0xEE));
    }
}

// ---- end to end

TEST_F(Agreement, BothSidesHoldTheSameKeyAndItCiphersAcross)
{
    // Runs the full three-step agreement between the two containers.
    const Agreed agreed = agree();
    ASSERT_NE(agreed.initiator, 0);
    ASSERT_NE(agreed.responder, 0);
    ASSERT_NE(agreed.initiator, agreed.responder);
    // The simulator's view of both handles must hold the same 16-byte key, each recorded under its
    // own container.
    const auto ki = crypto->sessionKey(agreed.initiator), kr = crypto->sessionKey(agreed.responder);
    ASSERT_TRUE(ki && kr);
    EXPECT_EQ(ki->key.size(), 16u);
    EXPECT_EQ(ki->key, kr->key);
    EXPECT_EQ(ki->container, kInitiator);
    EXPECT_EQ(kr->container, kResponder);

    const Bytes plain = pattern(48, 0x30);
    // 48 bytes is three SM4 blocks, so ECB without padding works. The responder decrypting what
    // the initiator encrypted proves the keys match.
    EXPECT_EQ(crossCipher(kInitiator, agreed.initiator, kResponder, agreed.responder, plain), plain);

    // A second agreement makes another key; the first agreement handle is
    // spent.
    const Agreed again = agree();
    EXPECT_NE(crypto->sessionKey(again.initiator)->key, ki->key);
}

// A size query on the responder (null buffer, n 0) still creates a session key. The caller must
// destroy it, and the count returns to 0.
TEST_F(Agreement, SizeQueryOfTheResponderMakesAKeyTheCallerDestroys)
{
    const Bytes pa = encryptionPair(kInitiator), id = text("a");
    encryptionPair(kResponder);
    uint32_t bits = 0, agreement = 0;
    Bytes ra(64);
    uint64_t n = ra.size();
    ASSERT_EQ(skf()->generateAgreementDataWithECC(h(), nullptr, kApp, kInitiator, kSm4Ecb, id.data(),
                                                  id.size(), &bits, ra.data(), &n, &agreement),
              CosRet::OK);
    uint16_t handle = 0;
    n = 0;
    ASSERT_EQ(skf()->generateAgreementDataAndKeyWithECC(
                  h(), nullptr, kApp, kResponder, kSm4Ecb, 256, pa.data(), pa.size(), 256, ra.data(),
                  ra.size(), id.data(), id.size(), id.data(), id.size(), &bits, nullptr, &n, &handle),
              CosRet::OK);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(bits, 256u);
    ASSERT_TRUE(crypto->sessionKey(handle));
    EXPECT_EQ(skf()->destroySessionKey(h(), nullptr, kApp, kResponder, handle), CosRet::OK);
    EXPECT_EQ(crypto->sessionKeyCount(), 0u);
}

TEST_F(Agreement, DeviceRefusalsMapToTheirCodes)
{
    const Bytes pb = encryptionPair(kResponder), rb = pattern(64, 3), id = text("bob");
    encryptionPair(kInitiator);
    uint16_t handle = 0;
    // An agreement handle the device never issued.
    EXPECT_EQ(skf()->generateKeyWithECC(h(), nullptr, kApp, kInitiator, 0x7777, 256, pb.data(), pb.size(),
                                        256, pb.data(), pb.size(), id.data(), id.size(), &handle),
              CosRet::DEV_DATA_NOT_FOUND);
    // Three APDUs so far: the two public-key exports in encryptionPair plus this refused 0x86.
    EXPECT_EQ(sim->engine().apdus().size(), 3u);
    // One issued to the other container.
    uint32_t bits = 0, agreement = 0;
    uint64_t n = 0;
    ASSERT_EQ(skf()->generateAgreementDataWithECC(h(), nullptr, kApp, kInitiator, kSm4Ecb, id.data(),
                                                  id.size(), &bits, nullptr, &n, &agreement),
              CosRet::OK);
    EXPECT_EQ(n, 64u);
    // The agreement handle belongs to the initiator container, so using it from the responder is
    // refused as not found.
    EXPECT_EQ(skf()->generateKeyWithECC(h(), nullptr, kApp, kResponder, agreement, 256, pb.data(), pb.size(),
                                        256, pb.data(), pb.size(), id.data(), id.size(), &handle),
              CosRet::DEV_DATA_NOT_FOUND);
    // An ephemeral key off the curve, an algorithm other than SM4.
    EXPECT_EQ(skf()->generateKeyWithECC(h(), nullptr, kApp, kInitiator, agreement, 256, pb.data(), pb.size(),
                                        256, rb.data(), rb.size(), id.data(), id.size(), &handle),
              CosRet::IN_DATA_INVALID);
    EXPECT_EQ(skf()->generateAgreementDataWithECC(h(), nullptr, kApp, kInitiator, 0x101, id.data(), id.size(),
                                                  &bits, nullptr, &n, &agreement),
              CosRet::SESSKEY_ALG_INVALID);
    // A container without an encryption pair.
    crypto->setContainerKey(kApp, kResponder, false, {});
    EXPECT_EQ(skf()->generateAgreementDataWithECC(h(), nullptr, kApp, kResponder, kSm4Ecb, id.data(),
                                                  id.size(), &bits, nullptr, &n, &agreement),
              CosRet::CONT_KEYPAIR_NOT_FOUND);
    // None of the refused calls leaves a session key behind.
    EXPECT_EQ(crypto->sessionKeyCount(), 0u);
}

// Runs the same agreement over each link in kLinks; the test name comes from LinkCase::name.
class AgreementLinks : public ::testing::TestWithParam<LinkCase>, protected AgreementBase
{
protected:
    void SetUp() override { start(GetParam()); }
    void TearDown() override { stop(); }
};

TEST_P(AgreementLinks, OneAgreementRun)
{
    const Agreed agreed = agree();
    const auto ki = crypto->sessionKey(agreed.initiator), kr = crypto->sessionKey(agreed.responder);
    ASSERT_TRUE(ki && kr);
    EXPECT_EQ(ki->key, kr->key);
}

INSTANTIATE_TEST_SUITE_P(Links, AgreementLinks, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase> &i) {
                             return std::string(i.param.name);
                         });

// ---- key-pair import

class Import : public Agreement
{
protected:
    // A new signing pair in the container; its public key as exportPublicKey
    // hands it out.
    Bytes signingKey()
    {
        // The public key returned by genECCKeyPair must equal the one exported with key type 1,
        // the signing pair.
        Bytes made(64), key(64);
        uint64_t n = made.size();
        EXPECT_EQ(skf()->genECCKeyPair(h(), nullptr, kApp, kResponder, 256, made.data(), &n), CosRet::OK);
        uint8_t flag = 0;
        uint32_t bits = 0;
        n = key.size();
        EXPECT_EQ(skf()->exportPublicKey(h(), nullptr, kApp, kResponder, 1, &flag, &bits, key.data(), &n),
                  CosRet::OK);
        EXPECT_EQ(key, made);
        return key;
    }
    // The envelope of (d, P) for a container whose signing key is `signer`:
    // k SM2-encrypted under it (host-form blob) and d SM4-ECB under k.
    void envelope(const Bytes &signer, const Bytes &d, const Bytes &k, Bytes &blob, Bytes &encrypted)
    {
        // The blob is host-form, 96 + 16 bytes, with k SM2-encrypted under the signing key. The
        // 32-byte d is raw SM4-ECB under k, giving exactly two blocks.
        const sm2::Key pub = sm2::fromPublic(signer);
        ASSERT_TRUE(pub);
        blob = sm2::encrypt(pub.get(), k);
        ASSERT_EQ(blob.size(), 96u + 16u);
        encrypted = sm4EcbRaw(k, d, true);
        ASSERT_EQ(encrypted.size(), 32u);
    }
    CosRet import(const Bytes &blob, const Bytes &pub, const Bytes &encrypted)
    {
        return skf()->importECCKeyPair(h(), nullptr, kApp, kResponder, 1, kSm4Ecb, 256, blob.data(),
                                       blob.size(), 256, pub.data(), pub.size(), encrypted.data(),
                                       encrypted.size());
    }
};

TEST_F(Import, TheContainerDecryptsWithTheImportedKey)
{
    const Bytes signer = signingKey();
    const sm2::Key pair = sm2::generate();
    const Bytes d = sm2::privateD(pair.get()), p = sm2::publicXY(pair.get()), k = pattern(16, 0x5A);
    Bytes blob, encrypted;
    envelope(signer, d, k, blob, encrypted);
    ASSERT_EQ(import(blob, p, encrypted), CosRet::OK);
    // After the import, the container's encryption pair carries the public key p.
    EXPECT_EQ(sm2::publicXY(crypto->containerKey(kApp, kResponder, false).key.get()), p);

    // A session key encrypted on the host under P is accepted by the
    // container; data it encrypts under that handle decrypt on the host.
    const Bytes session = pattern(16, 0x77);
    const Bytes wrapped = sm2::encrypt(pair.get(), session);
    uint16_t handle = 0;
    ASSERT_EQ(skf()->importSessionKey(h(), nullptr, kApp, kResponder, kSm4Ecb, 1, 256, wrapped.data(),
                                      wrapped.size(), &handle),
              CosRet::OK);
    const Bytes plain = pattern(32, 0x11);
    Bytes cipher(48);
    uint64_t n = cipher.size();
    ASSERT_EQ(skf()->encryptInit(h(), nullptr, kApp, kResponder, handle, kSm4Ecb, nullptr, 0, 0, 0),
              CosRet::OK);
    ASSERT_EQ(
        skf()->encrypt(h(), nullptr, kApp, kResponder, handle, plain.data(), plain.size(), cipher.data(), &n),
        CosRet::OK);
    cipher.resize(n);
    EXPECT_EQ(sm4EcbRaw(session, cipher, false), plain);

    // The 64-byte private-key field: d in the low 32 bytes, zeros above.
    const sm2::Key second = sm2::generate();
    // A 64-byte private field with d in the upper 32 bytes is also accepted, and the pair is
    // replaced by `second`.
    const Bytes wide = cat({Bytes(32, 0), sm2::privateD(second.get())});
    Bytes blob2, unused;
    envelope(signer, d, k, blob2, unused);
    ASSERT_EQ(import(blob2, sm2::publicXY(second.get()), sm4EcbRaw(k, wide, true)), CosRet::OK);
    EXPECT_EQ(sm2::publicXY(crypto->containerKey(kApp, kResponder, false).key.get()),
              sm2::publicXY(second.get()));
}

TEST_F(Import, RefusedEnvelopesKeepThePreviousPair)
{
    const Bytes signer = signingKey();
    const KeyStoreCrypto::KeyPair previous = KeyStoreCrypto::generateSm2();
    crypto->setContainerKey(kApp, kResponder, false, previous);
    const Bytes before = sm2::publicXY(previous.key.get());
    const sm2::Key pair = sm2::generate(), other = sm2::generate();
    const Bytes d = sm2::privateD(pair.get()), p = sm2::publicXY(pair.get()), k = pattern(16, 0x5A);
    Bytes blob, encrypted;
    // Every case below must fail and leave `previous` in place, checked through its public key.
    envelope(signer, d, k, blob, encrypted);

    Bytes badHash = blob;
    // Offset 69 lies inside the 32-byte hash that follows the 64-byte point, so the SM2 decryption
    // check fails.
    badHash[64 + 5] ^= 0x01;
    Bytes wrongKey;
    Bytes unused;
    // wrongKey wraps another k. The same encrypted d then opens to another scalar whose public key
    // does not match p.
    envelope(signer, d, pattern(16, 0x33), wrongKey, unused);
    const struct {
        const char *name;
        Bytes blob;
        Bytes pub;
        Bytes encrypted;
        CosRet rc;
    } cases[] = {
        {"hash byte changed", badHash, p, encrypted, CosRet::ASYM_DEC_ERROR},
        {"public key of another pair", blob, sm2::publicXY(other.get()), encrypted,
         CosRet::CONT_KEYPAIR_NOT_FOUND},
        // Another symmetric key: d decrypts to another scalar, whose public
        // key is not the one given.
        {"private key under another key", wrongKey, p, encrypted, CosRet::CONT_KEYPAIR_NOT_FOUND},
        {"private key not whole blocks", blob, p, Bytes(encrypted.begin(), encrypted.end() - 1),
         CosRet::ASYM_DEC_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import(c.blob, c.pub, c.encrypted), c.rc);
        EXPECT_EQ(sm2::publicXY(crypto->containerKey(kApp, kResponder, false).key.get()), before);
    }
    // Without a signing pair nothing can be opened.
    crypto->setContainerKey(kApp, kResponder, true, {});
    EXPECT_EQ(import(blob, p, encrypted), CosRet::CONT_KEYPAIR_NOT_FOUND);
    EXPECT_EQ(sm2::publicXY(crypto->containerKey(kApp, kResponder, false).key.get()), before);
}

} // namespace

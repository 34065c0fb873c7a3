// The simulator's SM2 key exchange (GB/T 32918.3) against the standard's
// worked example, and its agreement and key-pair import commands at the APDU
// level (no PIN part, so no PIN is asked).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KeyStoreApdu.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/ObjectStore.h"
#include "fpsim/keystore/Sm2Forms.h"
#include "fpsim/keystore/Sm2KeyExchange.h"

namespace
{

using namespace fpsim::keystore;
using keystore_apdu::hex;
using keystore_apdu::text;
using keystore_apdu::apdu;
using keystore_apdu::sw;
using keystore_apdu::cat;
using keystore_apdu::be32;

// The Fp-256 test curve of the standard's examples.
const sm2kx::Curve kTestCurve = {
    hex("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3"),
    hex("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498"),
    hex("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A"),
    hex("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D"),
    hex("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2"),
    hex("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7"),
    1,
};

// Both sides hold a private key d and an ephemeral scalar r. multiplyBase gives 64-byte X||Y
// points, and z hashes an identity with a public point. Each side agrees from its own pair and the
// other's points, with the Z values always in initiator-then-responder order. Both must reach the
// standard's 16-byte key.
TEST(Sm2KeyExchange, StandardExampleOnTheTestCurve)
{
    const sm2kx::Party a{hex("6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE"),
                         hex("83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563")};
    const sm2kx::Party b{hex("5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53"),
                         hex("33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80")};
    const Bytes pa = sm2kx::multiplyBase(kTestCurve, a.d), pb = sm2kx::multiplyBase(kTestCurve, b.d);
    const Bytes ra = sm2kx::multiplyBase(kTestCurve, a.r), rb = sm2kx::multiplyBase(kTestCurve, b.r);
    ASSERT_EQ(pa.size(), 64u);
    ASSERT_EQ(rb.size(), 64u);
    const Bytes za = sm2kx::z(kTestCurve, text("ALICE123@YAHOO.COM"), pa);
    const Bytes zb = sm2kx::z(kTestCurve, text("BILL456@YAHOO.COM"), pb);
    Bytes ka, kb;
    ASSERT_TRUE(sm2kx::agree(kTestCurve, a, {pb, rb}, za, zb, 16, ka));
    ASSERT_TRUE(sm2kx::agree(kTestCurve, b, {pa, ra}, za, zb, 16, kb));
    EXPECT_EQ(ka, hex("55B0AC62A6B927BA23703832C853DED4"));
    EXPECT_EQ(kb, ka);

    // The Z values in the wrong order, or a peer point off the curve, give
    // another key or none.
    Bytes swapped;
    // Swapping the Z values still succeeds but yields another key, so their order enters the
    // derivation.
    ASSERT_TRUE(sm2kx::agree(kTestCurve, a, {pb, rb}, zb, za, 16, swapped));
    EXPECT_NE(swapped, ka);
    Bytes offCurve = rb;
    // Flipping the last byte of Rb's Y takes the point off the curve. agree then fails and leaves
    // its output empty.
    offCurve[63] ^= 1;
    EXPECT_FALSE(sm2kx::agree(kTestCurve, a, {pb, offCurve}, za, zb, 16, swapped));
    EXPECT_TRUE(swapped.empty());
    EXPECT_FALSE(sm2kx::agree(kTestCurve, {a.d, Bytes(32, 0)}, {pb, rb}, za, zb, 16, swapped));
}

// Keys come from OpenSSL's SM2. The group's base multiple must match OpenSSL's public key, and z
// must match sm2::z. The two parties then agree on a 48-byte key, with an empty identity on the
// responder side.
TEST(Sm2KeyExchange, RecommendedCurveMatchesOpenSslAndAgrees)
{
    const sm2kx::Curve &curve = sm2kx::recommendedCurve();
    const sm2::Key ka = sm2::generate(), kb = sm2::generate();
    const Bytes da = sm2::privateD(ka.get()), db = sm2::privateD(kb.get());
    // [d]G over our group is OpenSSL's own public key, and Z its Z.
    EXPECT_EQ(sm2kx::multiplyBase(curve, da), sm2::publicXY(ka.get()));
    const Bytes pa = sm2::publicXY(ka.get()), pb = sm2::publicXY(kb.get());
    EXPECT_EQ(sm2kx::z(curve, text("alice"), pa), sm2::z(text("alice"), pa));
    const Bytes ra = sm2kx::randomScalar(curve), rb = sm2kx::randomScalar(curve);
    ASSERT_EQ(ra.size(), 32u);
    EXPECT_NE(ra, rb);
    const Bytes za = sm2kx::z(curve, text("alice"), pa), zb = sm2kx::z(curve, {}, pb);
    Bytes k1, k2;
    ASSERT_TRUE(sm2kx::agree(curve, {da, ra}, {pb, sm2kx::multiplyBase(curve, rb)}, za, zb, 48, k1));
    ASSERT_TRUE(sm2kx::agree(curve, {db, rb}, {pa, sm2kx::multiplyBase(curve, ra)}, za, zb, 48, k2));
    EXPECT_EQ(k1.size(), 48u);
    EXPECT_EQ(k1, k2);
    // KDF: a longer output extends a shorter one.
    const Bytes long40 = sm2kx::kdf(text("abc"), 40);
    ASSERT_EQ(long40.size(), 40u);
    // The KDF output is built in order, so 20 bytes equal the first 20 of a 40-byte run on the
    // same input.
    EXPECT_EQ(Bytes(long40.begin(), long40.begin() + 20), sm2kx::kdf(text("abc"), 20));
}

// Container 1 of application 1 with SM2 signing and encryption pairs.
class AgreementCommands : public ::testing::Test
{
protected:
    // Instruction 0x20 makes the application from an 80-byte description starting APP1, and 0x40
    // makes the container. Each must answer 9000, or the test stops. The two SM2 pairs are then
    // set directly through KeyStoreCrypto, one with the flag true and one with false.
    void SetUp() override
    {
        Bytes description(80, 0);
        std::memcpy(description.data(), "APP1", 4);
        ASSERT_EQ(sw(engine.answer(apdu(0x20, description))), 0x9000);
        ASSERT_EQ(sw(engine.answer(apdu(0x40, {0, 1, 'C', '1'}))), 0x9000);
        crypto.setContainerKey(1, 1, true, KeyStoreCrypto::generateSm2());
        crypto.setContainerKey(1, 1, false, KeyStoreCrypto::generateSm2());
    }
    // Members are built in declaration order, so engine exists before objects and crypto are built
    // from it.
    ApduEngine engine;
    ObjectStore objects{engine};
    KeyStoreCrypto crypto{engine, objects};
};

TEST_F(AgreementCommands, RefusalsAnswerTheirStatusWords)
{
    const Bytes xy = sm2::publicXY(crypto.containerKey(1, 1, false).key.get());
    const Bytes head = {0, 1, 0, 1};
    // Fields carry a four-byte big-endian length before their bytes. For keys the length is in
    // bits, so 256 goes before 64 bytes of X||Y. The identity field is be32(2) followed by "id".
    const Bytes sm4 = be32(0x401), id = text("id"), idField = cat({be32(2), id});
    const struct {
        const char *name;
        Bytes message;
        uint16_t sw;
    } cases[] = {
        {"82 id past the end", apdu(0x82, cat({head, sm4, be32(3), id})), 0x6700},
        {"82 bytes left over", apdu(0x82, cat({head, sm4, idField, {0}})), 0x6700},
        {"82 SM1", apdu(0x82, cat({head, be32(0x101), idField})), 0x6A99},
        {"84 key of 255 bits",
         apdu(0x84, cat({head, sm4, be32(255), Bytes(63, 1), be32(256), xy, idField, idField})), 0x6A80},
        {"84 key off the curve",
         apdu(0x84, cat({head, sm4, be32(256), Bytes(64, 1), be32(256), xy, idField, idField})), 0x6A80},
        {"84 initiator id missing", apdu(0x84, cat({head, sm4, be32(256), xy, be32(256), xy, idField})),
         0x6700},
        {"86 unknown agreement", apdu(0x86, cat({head, be32(5), be32(256), xy, be32(256), xy, idField})),
         0x6A88},
        {"86 short", apdu(0x86, cat({head, be32(5), be32(256), xy})), 0x6700},
        {"72 short", apdu(0x72, cat({head, be32(1), sm4, be32(256), xy})), 0x6700},
        {"72 255 bits",
         apdu(0x72, cat({head, be32(1), sm4, be32(255), Bytes(63, 1), Bytes(32, 2), be32(0), be32(256), xy,
                         be32(0)})),
         0x6A80},
        {"72 SM1",
         apdu(0x72, cat({head, be32(1), be32(0x101), be32(256), xy, Bytes(32, 2), be32(0), be32(256), xy,
                         be32(0)})),
         0x6A99},
        {"72 blob does not decrypt",
         apdu(0x72, cat({head, be32(1), sm4, be32(256), xy, Bytes(32, 2), be32(16), Bytes(16, 3), be32(256),
                         xy, be32(32), Bytes(32, 4)})),
         0x6A9B},
    };
    // Each refusal is a bare two-byte status word. After all of them, no session key exists and
    // the container's key pair is unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes reply = engine.answer(c.message);
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(sw(reply), c.sw);
    }
    EXPECT_EQ(crypto.sessionKeyCount(), 0u);
    EXPECT_EQ(sm2::publicXY(crypto.containerKey(1, 1, false).key.get()), xy);
}

TEST_F(AgreementCommands, AnAgreementHandleServesOnce)
{
    const Bytes xy = sm2::publicXY(crypto.containerKey(1, 1, false).key.get());
    const Bytes head = {0, 1, 0, 1};
    const Bytes idField = cat({be32(1), {'a'}});
    // The 0x82 answer is a 256-bit length, the 64-byte ephemeral point Ra, a four-byte handle and
    // the status word, 74 bytes in all.
    const Bytes started = engine.answer(apdu(0x82, cat({head, be32(0x401), idField})));
    ASSERT_EQ(started.size(), 4u + 64u + 4u + 2u);
    EXPECT_EQ(Bytes(started.begin(), started.begin() + 4), be32(256));
    const Bytes ra(started.begin() + 4, started.begin() + 68),
        handle(started.begin() + 68, started.begin() + 72);
    // The container plays both sides: the responder answers its own handle.
    const Bytes responded =
        engine.answer(apdu(0x84, cat({head, be32(0x401), be32(256), xy, be32(256), ra, idField, idField})));
    ASSERT_EQ(responded.size(), 4u + 64u + 4u + 2u);
    const Bytes rb(responded.begin() + 4, responded.begin() + 68);
    const Bytes finish = apdu(0x86, cat({head, handle, be32(256), xy, be32(256), rb, idField}));
    const Bytes done = engine.answer(finish);
    ASSERT_EQ(done.size(), 6u);
    EXPECT_EQ(done[0], 0);
    EXPECT_EQ(done[1], 0);
    // The responder's session key number sits in the last two bytes of its four-byte field, at
    // offsets 70 and 71. The initiator's is in bytes 2 and 3 of the 0x86 answer, after two zero
    // bytes.
    const uint16_t responder = static_cast<uint16_t>(responded[70] << 8 | responded[71]);
    const uint16_t initiator = static_cast<uint16_t>(done[2] << 8 | done[3]);
    EXPECT_EQ(crypto.sessionKey(initiator)->key, crypto.sessionKey(responder)->key);
    // Finishing consumes the handle, so a second 0x86 with it is answered 6A88, as for an unknown
    // agreement.
    EXPECT_EQ(sw(engine.answer(finish)), 0x6A88);
}

} // namespace

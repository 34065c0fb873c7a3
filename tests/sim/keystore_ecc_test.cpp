// The key-store simulator's ECC commands at the APDU level (no PIN part, so
// no PIN is asked) and the SM2 raw/DER form conversions they rest on.
#include <gtest/gtest.h>

#include <cstring>

#include "KeyStoreApdu.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/ObjectStore.h"
#include "fpsim/keystore/Sm2Forms.h"

namespace
{

using namespace fpsim::keystore;
using keystore_apdu::apdu;
using keystore_apdu::sw;
using keystore_apdu::cat;
using keystore_apdu::be32;

TEST(Sm2Forms, DerConversionsRoundTripAndRefuseMalformedInput)
{
    // The key is needed for the signing and encryption round trips further down.
    const sm2::Key key = sm2::generate();
    ASSERT_TRUE(key);
    // Small and high-bit coordinates both take their 32 bytes back.
    Bytes raw = cat({Bytes(31, 0), {0x01}, Bytes(32, 0xFF), Bytes(32, 0x33), {1, 2, 3}});
    const Bytes der = sm2::cipherToDer(raw);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(sm2::cipherToRaw(der), raw);
    // A DER form that is cut short, or that has a byte after its end, converts to an empty result.
    Bytes truncated(der.begin(), der.end() - 1);
    EXPECT_TRUE(sm2::cipherToRaw(truncated).empty());
    Bytes trailing = der;
    trailing.push_back(0);
    EXPECT_TRUE(sm2::cipherToRaw(trailing).empty());
    // 95 bytes are fewer than the 96-byte fixed part (X, Y and hash), so nothing is produced.
    EXPECT_TRUE(sm2::cipherToDer(Bytes(95, 1)).empty());

    const Bytes e(32, 0x77);
    // The digest is signed as given, and the signature comes out raw as r||s, 32 bytes each.
    const Bytes rs = sm2::signDigest(key.get(), e);
    ASSERT_EQ(rs.size(), 64u);
    EXPECT_EQ(sm2::signatureToRaw(sm2::signatureToDer(rs)), rs);
    EXPECT_TRUE(sm2::verifyDigest(key.get(), e, rs));

    // A long plain text: the DER lengths take two bytes.
    const Bytes plain(300, 0x42);
    Bytes back;
    const Bytes c = sm2::encrypt(key.get(), plain);
    // The ciphertext is the 96-byte fixed part plus a cipher text as long as the 300-byte plain
    // text.
    ASSERT_EQ(c.size(), 96u + 300u);
    ASSERT_TRUE(sm2::decrypt(key.get(), c, back));
    EXPECT_EQ(back, plain);
    // A zero private scalar is refused, and so is a point made of all ones, which the ECC table
    // treats as off the curve.
    EXPECT_FALSE(sm2::fromPrivate(Bytes(32, 0)));
    EXPECT_FALSE(sm2::fromPublic(Bytes(64, 1)));
}

// The fixture passes no security part to the crypto core, so no command here asks for a PIN. It
// creates application 1 with container C1, which gets id 1.
class EccCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Bytes description(80, 0);
        std::memcpy(description.data(), "APP1", 4);
        ASSERT_EQ(sw(engine.answer(apdu(0x20, description))), 0x9000);
        ASSERT_EQ(sw(engine.answer(apdu(0x40, {0, 1, 'C', '1'}))), 0x9000);
    }
    ApduEngine engine;
    ObjectStore objects{engine};
    KeyStoreCrypto crypto{engine, objects};
};

TEST_F(EccCommands, RefusalsAnswerTheirStatusWords)
{
    const sm2::Key key = sm2::generate();
    const Bytes xy = sm2::publicXY(key.get()), d = sm2::privateD(key.get());
    // These are fixed digest and signature bytes for the refusals. Only the key's X||Y and d come
    // from a real pair.
    const Bytes e(32, 1), rs(64, 2);
    const struct {
        const char *name;
        Bytes message;
        uint16_t sw;
    } cases[] = {
        {"gen 255 bits", apdu(0x70, cat({{0, 1, 0, 1}, be32(255)})), 0x6A80},
        {"gen short", apdu(0x70, {0, 1, 0, 1, 0, 0}), 0x6700},
        {"sign without a pair", apdu(0x74, cat({{0, 1, 0, 1}, e}), 2), 0x6A95},
        {"sign type 3", apdu(0x74, cat({{0, 1, 0, 1}, e}), 3), 0x6A86},
        {"sign type 1, id past the end", apdu(0x74, cat({{0, 1, 0, 1}, be32(9), {1}}), 1), 0x6700},
        {"export without a pair", apdu(0x88, {0, 1, 0, 1}, 1), 0x6A95},
        {"export selector 2", apdu(0x88, {0, 1, 0, 1}, 2), 0x6A86},
        {"verify off the curve", apdu(0x76, cat({be32(256), Bytes(64, 1), be32(32), e, rs})), 0x6A80},
        {"verify wrong signature", apdu(0x76, cat({be32(256), xy, be32(32), e, rs})), 0x6A98},
        {"verify data past the end", apdu(0x76, cat({be32(256), xy, be32(99), e})), 0x6700},
        {"session key SM1", apdu(0x78, cat({{0, 1, 0, 1}, be32(0x101), xy, be32(256)})), 0x6A99},
        {"session key 255 bits", apdu(0x78, cat({{0, 1, 0, 1}, be32(0x401), xy, be32(255)})), 0x6A80},
        {"re-export unknown handle", apdu(0x80, cat({{0, 1, 0, 1, 0, 9}, be32(256), xy})), 0x6A8C},
        {"encrypt empty", apdu(0x7A, cat({be32(256), xy, be32(0)})), 0x6A80},
        {"encrypt length mismatch", apdu(0x7A, cat({be32(256), xy, be32(3), {1, 2}})), 0x6700},
        {"decrypt d zero", apdu(0x7C, cat({be32(256), Bytes(32, 0), Bytes(96, 1), be32(1), {1}})), 0x6A80},
        {"decrypt length mismatch", apdu(0x7C, cat({be32(256), d, Bytes(96, 1), be32(2), {1}})), 0x6700},
        {"decrypt bad cipher text", apdu(0x7C, cat({be32(256), d, Bytes(96, 1), be32(1), {1}})), 0x6A9B},
        {"sign ext 31 bytes", apdu(0x7E, cat({be32(256), d, be32(31), Bytes(31, 1)})), 0x6A80},
        {"sign ext 255 bits", apdu(0x7E, cat({be32(255), d, be32(32), e})), 0x6A80},
    };
    // Each row is refused with its own status word. Sign (0x74) selects by P2: 2 uses the
    // container pair and 3 is unknown. Verify (0x76) takes bits, X||Y, digest length, digest and
    // r||s. Decrypt (0x7C) takes bits, d, the 96-byte fixed part, a length and the cipher text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes reply = engine.answer(c.message);
        // The ASSERT keeps sw() from reading past a short reply. The EXPECT checks that a refusal
        // carries no data.
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(sw(reply), c.sw);
    }
    // None of the refused 0x78 or 0x80 commands left a session key behind.
    EXPECT_EQ(crypto.sessionKeyCount(), 0u);
}

TEST_F(EccCommands, ContainerPairsBySelector)
{
    // An RSA encryption pair answers its modulus and exponent; the signing
    // pair made by 70 its X||Y.
    crypto.setContainerKey(1, 1, false, KeyStoreCrypto::generateRsa(1024));
    // Selector 0 exports the encryption pair: 4 bytes of bit size, 132 bytes (a 128-byte modulus
    // and a 4-byte exponent), then the status word.
    const Bytes rsa = engine.answer(apdu(0x88, {0, 1, 0, 1}, 0));
    ASSERT_EQ(rsa.size(), 4u + 132u + 2u);
    EXPECT_EQ(Bytes(rsa.begin(), rsa.begin() + 4), be32(1024));
    EXPECT_EQ(Bytes(rsa.end() - 6, rsa.end() - 2), be32(65537));
    // Generating with 0x70 at 256 bits answers X||Y (64 bytes) plus the status word, 66 in all.
    const Bytes made = engine.answer(apdu(0x70, cat({{0, 1, 0, 1}, be32(256)})));
    ASSERT_EQ(made.size(), 66u);
    const Bytes exported = engine.answer(apdu(0x88, {0, 1, 0, 1}, 1));
    // Selector 1 exports the signing pair as the bit size 256 followed by the same X||Y that 0x70
    // answered.
    EXPECT_EQ(exported, cat({be32(256), Bytes(made.begin(), made.end() - 2), {0x90, 0x00}}));
    EXPECT_EQ(sm2::publicXY(crypto.containerKey(1, 1, true).key.get()), Bytes(made.begin(), made.end() - 2));
}

} // namespace

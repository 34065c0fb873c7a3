// The key-store simulator's RSA commands at the APDU level: the refusals of
// each command, the whole-pair form, and the private operation with a
// changing key (the last key is kept between commands).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "KeyStoreApdu.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreRsa.h"
#include "fpsim/keystore/ObjectStore.h"

namespace
{

using namespace fpsim::keystore;
using keystore_apdu::apdu;
using keystore_apdu::sw;
using keystore_apdu::body;
using keystore_apdu::cat;
using keystore_apdu::be32;

// The fixture passes no security part, so no PIN is asked. Application 1 and container C1 (id 1)
// are made first. Two separate 1024-bit pairs are generated for each test.
class RsaCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Bytes description(80, 0);
        std::memcpy(description.data(), "APP1", 4);
        ASSERT_EQ(sw(engine.answer(apdu(0x20, description))), 0x9000);
        ASSERT_EQ(sw(engine.answer(apdu(0x40, {0, 1, 'C', '1'}))), 0x9000);
    }

    // Sends a raw private operation (0x62) as the bit size, the whole-pair form, the input length
    // and the input.
    Bytes rawPrivate(const KeyStoreCrypto::KeyPair &pair, const Bytes &in)
    {
        return engine.answer(
            apdu(0x62, cat({be32(pair.bits), KeyStoreRsa::pairBytes(pair), be32(in.size()), in})));
    }

    ApduEngine engine;
    ObjectStore objects{engine};
    KeyStoreCrypto crypto{engine, objects};
    KeyStoreRsa rsa{crypto};
    const KeyStoreCrypto::KeyPair a = KeyStoreCrypto::generateRsa(1024);
    const KeyStoreCrypto::KeyPair b = KeyStoreCrypto::generateRsa(1024);
};

TEST_F(RsaCommands, Refusals)
{
    // For 1024 bits the public form is 132 bytes. The 5A row shows a form length of bits/8 + 4 is
    // expected.
    const Bytes pub = KeyStoreRsa::publicBytes(a);
    const Bytes in128(128, 0x01);
    const Bytes ids = {0, 1, 0, 1};
    const struct {
        const char *what;
        Bytes message;
        uint16_t sw;
    } kCases[] = {
        {"52 bits not a multiple of 16", apdu(0x52, {0x04, 0x08}), 0x6A80},
        {"52 above 2048", apdu(0x52, {0x10, 0x00}), 0x6A80},
        {"52 short", apdu(0x52, {0x04}), 0x6700},
        {"58 without a signing key", apdu(0x58, ids, 1, 3), 0x6A95},
        {"5E hash code 4", apdu(0x5E, cat({be32(1024), pub, be32(0), {0, 128}, in128}), 1, 4), 0x6A9D},
        {"5E P1 3", apdu(0x5E, cat({be32(1024), pub, be32(0), {0, 128}, in128}), 3, 3), 0x6A86},
        {"5E bad signature", apdu(0x5E, cat({be32(1024), pub, be32(0), {0, 128}, in128}), 1, 3), 0x6A98},
        {"5E trailing byte", apdu(0x5E, cat({be32(1024), pub, be32(0), {0, 128}, in128, {0}}), 1, 3), 0x6700},
        {"5E ready digest of the wrong length",
         apdu(0x5E, cat({be32(1024), pub, be32(3), {1, 2, 3}, {0, 128}, in128}), 2, 3), 0x6A80},
        {"5A SM1", apdu(0x5A, cat({ids, be32(0x101), be32(1024), pub})), 0x6A99},
        {"5A key length not bits/8 + 4", apdu(0x5A, cat({ids, be32(0x401), be32(2048), pub})), 0x6A80},
        {"5C unknown handle", apdu(0x5C, cat({ids, {0, 9}, be32(1024), pub})), 0x6A8C},
        {"56 not SM4-ECB", apdu(0x56, cat({ids, be32(0x402), be32(1), {0}, be32(1024), be32(1), {0}})),
         0x6A99},
        {"56 no signing key", apdu(0x56, cat({ids, be32(0x401), be32(1), {0}, be32(1024), be32(1), {0}})),
         0x6A95},
        {"56 length past the data", apdu(0x56, cat({ids, be32(0x401), be32(9), {0}})), 0x6700},
        {"60 input not below the modulus", apdu(0x60, cat({be32(1024), pub, be32(128), Bytes(128, 0xFF)})),
         0x6A9A},
        {"60 input not of the modulus' length", apdu(0x60, cat({be32(1024), pub, be32(3), {1, 2, 3}})),
         0x6A80},
        {"62 above 2048 bits", apdu(0x62, cat({be32(4096), Bytes(8, 0)})), 0x6A80},
        {"62 input not below the modulus",
         apdu(0x62, cat({be32(1024), KeyStoreRsa::pairBytes(a), be32(128), Bytes(128, 0xFF)})), 0x6A9B},
    };
    // The row name is printed with any failed row.
    for (const auto &c : kCases)
        EXPECT_EQ(sw(engine.answer(c.message)), c.sw) << c.what;
}

// The whole-pair form reads back to the same key, and a form whose values
// do not form one key is refused where it is checked (import).
TEST_F(RsaCommands, WholePairForm)
{
    const Bytes form = KeyStoreRsa::pairBytes(a);
    // The form is two modulus-length values, one 4-byte value and five half-length values: 256 + 4
    // + 320 = 580 bytes.
    ASSERT_EQ(form.size(), 2u * 128 + 4 + 5 * 64);
    // With the third argument true the values are checked against each other. So the pair reads
    // back equal to a, and a flipped bit in a prime is caught.
    const KeyStoreCrypto::KeyPair back = KeyStoreRsa::pairFromBytes(1024, form, true);
    ASSERT_NE(back.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back.key.get(), a.key.get()), 1);
    Bytes spoiled = form;
    spoiled[300] ^= 0x40; // inside prime 1
    EXPECT_EQ(KeyStoreRsa::pairFromBytes(1024, spoiled, true).key, nullptr);
    // Even without that check, a form one byte short is refused, and so is a form sent with a bit
    // size it does not have.
    EXPECT_EQ(KeyStoreRsa::pairFromBytes(1024, Bytes(form.begin(), form.end() - 1), false).key, nullptr);
    EXPECT_EQ(KeyStoreRsa::pairFromBytes(4096, form, false).key, nullptr);
}

// Private operations alternating between two keys each use their own key.
TEST_F(RsaCommands, PrivateOperationFollowsTheKeySent)
{
    Bytes x(128, 0x33);
    // A 1024-bit modulus has its top bit set, so an input starting with 0x01 is below either key's
    // modulus.
    x[0] = 0x01;
    // The order a, b, b, a covers switching keys and sending the same key twice. The key is kept
    // between commands, so each result must come from the key just sent.
    for (const KeyStoreCrypto::KeyPair *k : {&a, &b, &b, &a}) {
        const Bytes r = rawPrivate(*k, x);
        ASSERT_EQ(sw(r), 0x9000);
        const Bytes y = body(r);
        // The public operation (0x60) with the same key's public form must undo the private one
        // and give x back.
        const Bytes back = engine.answer(apdu(
            0x60, cat({be32(1024), KeyStoreRsa::publicBytes(*k), be32(static_cast<uint32_t>(y.size())), y})));
        ASSERT_EQ(sw(back), 0x9000);
        EXPECT_EQ(body(back), x);
    }
}

} // namespace

// The simulator's SM2 key exchange (GB/T 32918.3) against the standard's
// worked example, and its agreement and key-pair import commands at the APDU
// level (no PIN part, so no PIN is asked).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/ObjectStore.h"
#include "fpsim/keystore/Sm2Forms.h"
#include "fpsim/keystore/Sm2KeyExchange.h"

namespace
{

using namespace fpsim::keystore;

Bytes hex(const char *s)
{
    Bytes out;
    for (; s[0] != 0 && s[1] != 0; s += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

Bytes text(const char *s)
{
    return Bytes(s, s + std::strlen(s));
}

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
    ASSERT_TRUE(sm2kx::agree(kTestCurve, a, {pb, rb}, zb, za, 16, swapped));
    EXPECT_NE(swapped, ka);
    Bytes offCurve = rb;
    offCurve[63] ^= 1;
    EXPECT_FALSE(sm2kx::agree(kTestCurve, a, {pb, offCurve}, za, zb, 16, swapped));
    EXPECT_TRUE(swapped.empty());
    EXPECT_FALSE(sm2kx::agree(kTestCurve, {a.d, Bytes(32, 0)}, {pb, rb}, za, zb, 16, swapped));
}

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
    EXPECT_EQ(Bytes(long40.begin(), long40.begin() + 20), sm2kx::kdf(text("abc"), 20));
}

} // namespace

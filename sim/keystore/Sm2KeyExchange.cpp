/*
 * Implements the SM2 key exchange on an explicitly built curve. Helpers turn the Curve's byte
 * fields into an OpenSSL EC_GROUP, raw X||Y into points checked to lie on the curve, and bytes
 * into range-checked scalars. z hashes an identity with the curve and a public key, kdf stretches
 * a secret with SM3 and a counter, and multiplyBase and randomScalar make ephemeral keys. agree
 * rebuilds the group on each call, computes the shared point from the own long-term and ephemeral
 * scalars and the peer's two points, and feeds it with both Z values to kdf. Secrets are wiped
 * with OPENSSL_cleanse or BN_clear_free as they are dropped.
 */
#include "fpsim/keystore/Sm2KeyExchange.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace fpsim::keystore::sm2kx
{
namespace
{

// Width in bytes of one coordinate or scalar; X||Y is twice this.
constexpr size_t kField = 32;

struct BnCtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
// BIGNUMs and points are cleared as well as freed, since scalars and shared points pass through
// them.
struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct GroupFree {
    void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
using Ctx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn bn(const Bytes &b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

Bn fresh()
{
    return Bn(BN_new());
}

Bytes hexBytes(const char *s)
{
    Bytes out;
    // Maps uppercase hex digits only. Pairs are read until fewer than two characters remain; for
    // example, "1F" gives 0x1F.
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
    for (; s[0] != 0 && s[1] != 0; s += 2)
        out.push_back(static_cast<uint8_t>(nibble(s[0]) << 4 | nibble(s[1])));
    return out;
}

// The curve as an EC_GROUP with its generator, order and cofactor.
Group group(const Curve &c, BN_CTX *ctx)
{
    // The cofactor is a machine word in Curve, so it is set with BN_set_word instead of from
    // bytes.
    Bn p = bn(c.p), a = bn(c.a), b = bn(c.b), x = bn(c.xG), y = bn(c.yG), n = bn(c.n), h = fresh();
    if (!p || !a || !b || !x || !y || !n || !h || BN_set_word(h.get(), c.h) != 1)
        return nullptr;
    Group g(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx));
    if (!g)
        return nullptr;
    Point gen(EC_POINT_new(g.get()));
    // The generator, order and cofactor are set so that EC_GROUP_get0_order works for scalar() and
    // agree().
    if (!gen || EC_POINT_set_affine_coordinates(g.get(), gen.get(), x.get(), y.get(), ctx) != 1 ||
        EC_GROUP_set_generator(g.get(), gen.get(), n.get(), h.get()) != 1)
        return nullptr;
    return g;
}

// A point from X||Y; null unless it lies on the curve.
Point point(const EC_GROUP *g, const Bytes &xy, BN_CTX *ctx)
{
    if (xy.size() != 2 * kField)
        return nullptr;
    Bn x(BN_bin2bn(xy.data(), kField, nullptr)), y(BN_bin2bn(xy.data() + kField, kField, nullptr));
    Point pt(EC_POINT_new(g));
    // The point is checked against the curve after its coordinates are set, so a peer point off
    // the curve is refused before any multiplication.
    if (!x || !y || !pt || EC_POINT_set_affine_coordinates(g, pt.get(), x.get(), y.get(), ctx) != 1 ||
        EC_POINT_is_on_curve(g, pt.get(), ctx) != 1)
        return nullptr;
    return pt;
}

Bytes coordinates(const EC_GROUP *g, const EC_POINT *pt, BN_CTX *ctx)
{
    Bn x = fresh(), y = fresh();
    Bytes out(2 * kField);
    // The point at infinity has no affine coordinates and is refused; each coordinate is
    // left-padded to kField bytes.
    if (!x || !y || EC_POINT_is_at_infinity(g, pt) == 1 ||
        EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), ctx) != 1 ||
        BN_bn2binpad(x.get(), out.data(), kField) != static_cast<int>(kField) ||
        BN_bn2binpad(y.get(), out.data() + kField, kField) != static_cast<int>(kField))
        return {};
    return out;
}

// A scalar in [1, n - 1], or null.
Bn scalar(const Bytes &k, const BIGNUM *n)
{
    Bn s = bn(k);
    // Zero and values at or above the order n are refused.
    if (!s || BN_is_zero(s.get()) || BN_cmp(s.get(), n) >= 0)
        return nullptr;
    return s;
}

// x' = 2^w + (x mod 2^w) of a point given as X||Y.
Bn reduced(const Bytes &xy, int w)
{
    Bn x(BN_bin2bn(xy.data(), kField, nullptr));
    // The mask is applied only when x is wider than w bits, and bit w is always set afterwards.
    // Example with w = 127: x keeps its low 127 bits and gains bit 127, so x' has exactly 128
    // bits.
    if (!x || (BN_num_bits(x.get()) > w && BN_mask_bits(x.get(), w) != 1) || BN_set_bit(x.get(), w) != 1)
        return nullptr;
    return x;
}

} // namespace

const Curve &recommendedCurve()
{
    // Built once on the first call and then shared by reference; group() and z() read its byte
    // fields.
    static const Curve curve = {
        hexBytes("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF"),
        hexBytes("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"),
        hexBytes("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"),
        hexBytes("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"),
        hexBytes("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"),
        hexBytes("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123"),
        1,
    };
    return curve;
}

Bytes z(const Curve &curve, const Bytes &id, const Bytes &publicXY)
{
    // ENTL is the identifier length in bits, written as two big-endian bytes. 0x1FFF bytes is the
    // longest identifier whose bit count fits in 16 bits (0x1FFF * 8 = 0xFFF8). Example: a 16-byte
    // id gives ENTL 00 80.
    if (publicXY.size() != 2 * kField || id.size() > 0x1FFF)
        return {};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const uint16_t entl = static_cast<uint16_t>(id.size() * 8);
    const uint8_t entlBytes[2] = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
    Bytes out(32);
    unsigned n = 0;
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
              EVP_DigestUpdate(md.get(), entlBytes, 2) == 1 &&
              EVP_DigestUpdate(md.get(), id.data(), id.size()) == 1;
    // Z = SM3(ENTL || ID || a || b || xG || yG || X || Y), hashed in that order; a failed update
    // skips the rest and gives empty.
    for (const Bytes *part : {&curve.a, &curve.b, &curve.xG, &curve.yG, &publicXY})
        ok = ok && EVP_DigestUpdate(md.get(), part->data(), part->size()) == 1;
    if (!ok || EVP_DigestFinal_ex(md.get(), out.data(), &n) != 1 || n != 32)
        return {};
    return out;
}

Bytes kdf(const Bytes &secret, size_t n)
{
    Bytes out;
    out.reserve(n + 32);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md)
        return {};
    // Each block is SM3(secret || ct), with ct a 32-bit big-endian counter starting at 1, appended
    // until n bytes exist. Example: n = 16 needs one block, whose last 16 bytes are wiped and cut
    // off; n = 0 runs no block and gives empty.
    for (uint32_t ct = 1; out.size() < n; ++ct) {
        const uint8_t counter[4] = {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16),
                                    static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)};
        uint8_t block[32];
        unsigned got = 0;
        if (EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1 ||
            EVP_DigestUpdate(md.get(), secret.data(), secret.size()) != 1 ||
            EVP_DigestUpdate(md.get(), counter, 4) != 1 || EVP_DigestFinal_ex(md.get(), block, &got) != 1 ||
            got != 32) {
            OPENSSL_cleanse(out.data(), out.size());
            return {};
        }
        out.insert(out.end(), block, block + 32);
        OPENSSL_cleanse(block, sizeof block);
    }
    OPENSSL_cleanse(out.data() + n, out.size() - n);
    out.resize(n);
    return out;
}

Bytes multiplyBase(const Curve &curve, const Bytes &k)
{
    Ctx ctx(BN_CTX_new());
    Group g = ctx ? group(curve, ctx.get()) : nullptr;
    if (!g)
        return {};
    // k outside [1, n-1] gives empty, as does a product at infinity.
    Bn s = scalar(k, EC_GROUP_get0_order(g.get()));
    Point pt(EC_POINT_new(g.get()));
    if (!s || !pt || EC_POINT_mul(g.get(), pt.get(), s.get(), nullptr, nullptr, ctx.get()) != 1)
        return {};
    return coordinates(g.get(), pt.get(), ctx.get());
}

Bytes randomScalar(const Curve &curve)
{
    Bn n = bn(curve.n), one = fresh(), range = fresh(), r = fresh();
    Bytes out(kField);
    // BN_priv_rand_range draws from [0, n-2]; adding one shifts the value to [1, n-1], and it is
    // then padded to kField bytes.
    if (!n || !one || !range || !r || BN_one(one.get()) != 1 ||
        BN_sub(range.get(), n.get(), one.get()) != 1 || BN_priv_rand_range(r.get(), range.get()) != 1 ||
        BN_add(r.get(), r.get(), one.get()) != 1 ||
        BN_bn2binpad(r.get(), out.data(), kField) != static_cast<int>(kField))
        return {};
    return out;
}

bool agree(const Curve &curve, const Party &self, const Peer &peer, const Bytes &zInitiator,
           const Bytes &zResponder, size_t keyBytes, Bytes &key)
{
    // key is emptied first, so every failure path leaves it empty.
    key.clear();
    Ctx ctx(BN_CTX_new());
    Group g = ctx ? group(curve, ctx.get()) : nullptr;
    if (!g)
        return false;
    const BIGNUM *n = EC_GROUP_get0_order(g.get());
    // w = ceil(bits(n)/2) - 1; for a 256-bit order this is (256 + 1)/2 - 1 = 127.
    const int w = (BN_num_bits(n) + 1) / 2 - 1;
    Bn d = scalar(self.d, n), r = scalar(self.r, n);
    if (!d || !r)
        return false;
    // The own ephemeral point is recomputed from self.r rather than taken from the caller, so it
    // always matches r.
    const Bytes ownEphemeral = multiplyBase(curve, self.r);
    Point peerKey = point(g.get(), peer.publicXY, ctx.get());
    Point peerEphemeral = point(g.get(), peer.ephemeral, ctx.get());
    if (ownEphemeral.empty() || !peerKey || !peerEphemeral)
        return false;
    Bn xOwn = reduced(ownEphemeral, w), xPeer = reduced(peer.ephemeral, w), t = fresh();
    Point q(EC_POINT_new(g.get())), v(EC_POINT_new(g.get()));
    if (!xOwn || !xPeer || !t || !q || !v ||
        // t = (d + x'own * r) mod n, times the cofactor
        BN_mod_mul(t.get(), xOwn.get(), r.get(), n, ctx.get()) != 1 ||
        BN_mod_add(t.get(), t.get(), d.get(), n, ctx.get()) != 1 || BN_mul_word(t.get(), curve.h) != 1 ||
        // V = [h t](P_peer + [x'peer] R_peer)
        EC_POINT_mul(g.get(), q.get(), nullptr, peerEphemeral.get(), xPeer.get(), ctx.get()) != 1 ||
        EC_POINT_add(g.get(), q.get(), q.get(), peerKey.get(), ctx.get()) != 1 ||
        EC_POINT_mul(g.get(), v.get(), nullptr, q.get(), t.get(), ctx.get()) != 1)
        return false;
    Bytes xy = coordinates(g.get(), v.get(), ctx.get());
    // Both Z values must be 32-byte SM3 outputs. Both parties must pass them in initiator,
    // responder order, or they derive different keys.
    if (xy.empty() || zInitiator.size() != 32 || zResponder.size() != 32)
        return false;
    // The KDF input is xV || yV || ZA || ZB; V's coordinates are wiped as soon as they are copied.
    Bytes shared;
    shared.reserve(xy.size() + 64);
    shared.insert(shared.end(), xy.begin(), xy.end());
    OPENSSL_cleanse(xy.data(), xy.size());
    shared.insert(shared.end(), zInitiator.begin(), zInitiator.end());
    shared.insert(shared.end(), zResponder.begin(), zResponder.end());
    key = kdf(shared, keyBytes);
    OPENSSL_cleanse(shared.data(), shared.size());
    // True only when kdf produced exactly keyBytes; kdf signals failure with an empty result.
    return key.size() == keyBytes;
}

} // namespace fpsim::keystore::sm2kx

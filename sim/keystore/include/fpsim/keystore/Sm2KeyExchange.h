// The SM2 key exchange (GM/T 0003.3, GB/T 32918.3) built from EC_POINT and
// BN, since OpenSSL 3.0 offers no call for it. The curve and the ephemeral
// random are parameters, so the standard's worked example on its Fp-256 test
// curve can be checked as well as the recommended curve used by the key
// store.
//
// One party's key is computed from its own static and ephemeral key and the
// other party's two public points:
//   x' = 2^w + (x mod 2^w), w = ceil(ceil(log2 n) / 2) - 1
//   t  = (d + x'(R_own) * r) mod n
//   V  = [h * t](P_peer + [x'(R_peer)] R_peer), refused at infinity
//   K  = KDF(xV || yV || Z_initiator || Z_responder, klen)
// with KDF(Z, klen) = the first klen bytes of SM3(Z || ct) for ct = 1, 2, ...
// (32-bit big-endian). The two Z values always go initiator first, so both
// parties derive the same K. The optional confirmation hashes S1, S2, SA, SB
// are not part of the key store's commands and are not built.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fpsim::keystore::sm2kx
{

using Bytes = std::vector<uint8_t>;

// A prime curve y^2 = x^3 + ax + b over Fp with base point G of order n and
// cofactor h; every field 32 bytes big-endian (256-bit curves).
struct Curve {
    Bytes p, a, b, xG, yG, n;
    unsigned h = 1;
};

// The recommended SM2 curve (GB/T 32918.5).
const Curve &recommendedCurve();

// Z = SM3(ENTL || id || a || b || xG || yG || x || y) over `curve`; empty for
// an identifier longer than 8191 bytes or a key that is not 64 bytes.
Bytes z(const Curve &curve, const Bytes &id, const Bytes &publicXY);

// KDF(Z, n bytes) over SM3.
Bytes kdf(const Bytes &secret, size_t n);

// [k]G as X||Y (64 bytes); empty when k is 0 or not below n.
Bytes multiplyBase(const Curve &curve, const Bytes &k);

// A random scalar in [1, n - 1] (32 bytes); empty on failure.
Bytes randomScalar(const Curve &curve);

// One party's side of the exchange.
// Its own ephemeral point [r]G is computed from r.
struct Party {
    Bytes d; // static private key
    Bytes r; // ephemeral random
};
struct Peer {
    Bytes publicXY;  // static public key
    Bytes ephemeral; // its [r]G, X||Y
};

// K of `keyBytes` bytes for `self` facing `peer`, with zInitiator and
// zResponder the Z values of the two parties. False (key empty) when a point
// of the peer is not on the curve, a scalar is out of range or V is the
// point at infinity.
bool agree(const Curve &curve, const Party &self, const Peer &peer, const Bytes &zInitiator,
           const Bytes &zResponder, size_t keyBytes, Bytes &key);

} // namespace fpsim::keystore::sm2kx

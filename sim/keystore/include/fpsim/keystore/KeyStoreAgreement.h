// The SM2 key agreement and the ECC key-pair import of the key-store
// simulator SKS, on its crypto core (KeyStoreCrypto). Recommended curve,
// bit length 256, public keys X||Y (64 bytes, sent after their bit length
// without a byte count), identifiers after a 4-byte length. The agreement
// uses the container's encryption (exchange) SM2 pair and agrees a 16-byte
// SM4 key (GB/T 32918.3, Sm2KeyExchange.h).
//   82  initiator:  app, cont, alg(4), L(4), id(L). Draws the ephemeral rA
//                   and keeps it under a new agreement handle (counting up
//                   from 1, never reused); answers bits(4) || RA || handle(4).
//   84  responder:  app, cont, alg(4), bits(4), PA, bits(4), RA, L1(4),
//                   own id(L1), L2(4), initiator id(L2). Draws rB, agrees the
//                   key and keeps it as a session key of the container;
//                   answers bits(4) || RB || 00 00 || key handle(2).
//   86  initiator:  app, cont, agreement handle(4), bits(4), PB, bits(4), RB,
//                   L(4), responder id(L). Agrees the key, keeps it as a
//                   session key and ends the agreement; answers
//                   00 00 || key handle(2).
//   72  key-pair import: app, cont, version(4), alg(4), bits(4), C1 X||Y,
//                   C3(32), L(4), C2(L), bits(4), public key, E(4), E bytes.
//                   The symmetric key is SM2-decrypted with the container's
//                   signing pair, the private key SM4-ECB-decrypted with it
//                   (alg 0x401; 32 bytes d, or 64 bytes with d in the low 32
//                   and zeros above) and checked against the public key; the
//                   pair then replaces the container's encryption pair.
// Refusals: bits other than 256, a point off the curve 6A80; fields past the
// data or bytes left over 6700; no SM2 pair to use 6A95; an algorithm other
// than SM4 6A99; an unknown agreement handle, or one of another container,
// 6A88; a key that cannot be agreed (a degenerate point) 6B01; import: a blob that does not decrypt, a
// symmetric key that is not 16 bytes or a private key that does not decrypt to a usable d 6A9B, a public key
// that does not belong to the private key 6A95. A refused import leaves the container's pairs as they were.
#pragma once

namespace fpsim::keystore
{

class KeyStoreCrypto;

// Adds the four commands above to `core`.
void installAgreementCommands(KeyStoreCrypto &core);

} // namespace fpsim::keystore

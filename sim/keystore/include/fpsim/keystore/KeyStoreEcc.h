// The ECC (SM2) commands of the key-store simulator SKS, on its crypto core
// (KeyStoreCrypto). SM2 on the recommended curve only: bit length 256, public
// keys X||Y (64 bytes), private keys d (32 bytes), signatures r||s, cipher
// blobs bits(4) | X||Y | C3(32) | L(4) | C2(L). The device's choices:
//   70  genECCKeyPair   app, cont, bits: a new signing pair; answers X||Y.
//   74  eccSignData     P1 1: app, cont, L(4), id(L), data: e = SM3(Z||data)
//                       with Z from that identifier and the signing key;
//                       P1 2: app, cont, e (32 bytes) signed as it is.
//                       Answers bits(4) || r || s.
//   76  eccVerify       bits, X||Y, D(4), e (D = 32), r || s: 9000 or 6A98.
//   78  eccExportSessionKey   app, cont, alg(4), X||Y, bits(4): a new session
//                       key of alg (SM4: 16 bytes) under a new handle,
//                       encrypted under the key; answers blob || handle(2).
//   80  eccExportSessionKeyEx app, cont, handle(2), bits(4), X||Y: the
//                       session key of that handle encrypted; answers blob.
//   7A  extECCEncrypt   bits, X||Y, D(4), plain(D): answers the blob.
//   7C  extECCDecrypt   bits, d, blob without its bits: answers P(4) || plain.
//   7E  extECCSign      bits, d, D(4), e (D = 32): answers r || s, bare.
//   88  exportPublicKey P1 1 signing pair, 0 encryption pair; app, cont:
//                       answers bits(4) || X||Y (or RSA modulus || e(4)).
// Refusals: bits other than 256, keys or digests of the wrong size, a point
// off the curve 6A80; a length field that does not match the data 6700; a
// missing container key pair 6A95; a session key algorithm other than SM4
// 6A99; an unknown handle 6A8C; P1 outside the values above 6A86; failed
// encryption 6A9A, decryption 6A9B, signature 6A9C.
#pragma once

namespace fpsim::keystore
{

class KeyStoreCrypto;

// Adds the nine commands above to `core`.
void installEccCommands(KeyStoreCrypto &core);

} // namespace fpsim::keystore

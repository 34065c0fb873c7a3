// The ECC key-store operations against SKS: SKFAPI_SKFUKey over its envelope
// transport unless a test says otherwise. Application 1 holds containers 1
// and 2; the user PIN is verified. Results are checked on the host with EVP.
#include <gtest/gtest.h>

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
using keystore_test::kUKey;
using keystore_test::LinkCase;
using keystore_test::text;
namespace sm2 = fpsim::keystore::sm2;

// Container used by every container operation in the Ecc fixture. The argument table below passes
// the literals 1 and 2 directly.
constexpr uint16_t kContainer = 2;
// Algorithm id passed to eccExportSessionKey. In the session test, the key exported under it
// decrypts to 16 bytes on the host, so the blob length N there is 96 + 16 = 112.
constexpr uint32_t kSm4 = 0x401;

// The published SM2 examples on the recommended curve (GB/T 32918, GM/T 0003).
const Bytes kD = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
// The public point as X then Y, 32 bytes each and 64 in all, with no prefix byte. It is checked
// against fromPrivate(kD) and also fed to digestE as the public-key input of the digest.
const Bytes kPubXY = hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
                         "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
// r of the published signature; r followed by kSigS forms the 64-byte r||s that eccVerify takes.
const Bytes kSigR = hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
const Bytes kSigS = hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
// C1 as 64 bytes of X||Y. With kC3 and kC2 after it, this forms the 64 + 32 + 19 = 115-byte host
// blob in C1||C3||C2 order.
const Bytes kC1XY = hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                        "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
// C3, the 32-byte hash, which sits at offsets 64 to 95 of the host blob. Flipping byte 70 in the
// decrypt test therefore changes the hash.
const Bytes kC3 = hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
// C2, 19 bytes, which is why the decrypt size query reports 19 for the plaintext length.
const Bytes kC2 = hex("21886CA989CA9C7D58087307CA93092D651EFA");

using EccBase = keystore_test::KeyStoreRig;

// Fixture for the tests below. Each test gets a rig started on kUKey, and skf(), h(), sim and
// crypto reach the device and its simulated crypto.
class Ecc : public ::testing::Test, protected EccBase
{
protected:
    // Starting per test keeps the APDU log, the command counts and the container keys from leaking
    // between tests.
    void SetUp() override { start(kUKey); }
    void TearDown() override { stop(); }

    // A fresh signing pair in the container; its X||Y.
    Bytes generate()
    {
        // 64 bytes hold X||Y of a 256-bit point, the only length the "gen 64" reply row accepts.
        Bytes key(64);
        uint64_t n = key.size();
        // EXPECT rather than ASSERT because gtest ASSERT macros only work in functions returning
        // void. A failure is still reported, and a zeroed key is returned.
        EXPECT_EQ(skf()->genECCKeyPair(h(), nullptr, kApp, kContainer, 256, key.data(), &n), CosRet::OK);
        EXPECT_EQ(n, 64u);
        return key;
    }
};

// Checks the payload each sign type puts on the wire, read back from the simulator's APDU log.
TEST_F(Ecc, SignTypesSendTheirPayloads)
{
    generate();
    const Bytes data = text("abc");
    const uint8_t id[1] = {0x11};
    uint32_t bits = 0;
    uint8_t sig[64];
    uint64_t n = sizeof sig;
    // Type 1 with an empty identifier: the length field 0 and no bytes.
    ASSERT_EQ(skf()->eccSignData(h(), nullptr, kApp, kContainer, 1, id, 0, data.data(), data.size(), &bits,
                                 sig, &n),
              CosRet::OK);
    // The most recent APDU the engine received, which is the sign command just sent.
    auto sent = sim->engine().apdus().back();
    EXPECT_EQ(sent.p1, 1);
    // The payload opens with application 1 and container 2 as two big-endian bytes each. A
    // four-byte identifier length of 0 follows, then the three data bytes, 4 + 4 + 3 = 11 bytes in
    // all.
    EXPECT_EQ(sent.data, cat({{0, 1, 0, 2, 0, 0, 0, 0}, data}));
    // Type 2: identifier and length ignored, whatever they hold.
    const Bytes e(32, 0x5A);
    n = sizeof sig;
    // A null identifier with length 1234 must not be refused or read for type 2.
    ASSERT_EQ(skf()->eccSignData(h(), nullptr, kApp, kContainer, 2, nullptr, 1234, e.data(), e.size(), &bits,
                                 sig, &n),
              CosRet::OK);
    sent = sim->engine().apdus().back();
    EXPECT_EQ(sent.p1, 2);
    // For type 2 no identifier length field is sent at all: 4 bytes of ids then the 32-byte
    // digest, 36 bytes.
    EXPECT_EQ(sent.data, cat({{0, 1, 0, 2}, e}));
}

// Every bad argument must yield ARGUMENTBAD with no APDU sent and no output touched.
TEST_F(Ecc, ArgumentsRefusedBeforeAnythingIsSent)
{
    // blob is 96 bytes, the size of C1 plus C3 alone. The "blob Q + 31" case passes 95, one byte
    // under that.
    const Bytes data(32, 1), key(64, 2), blob(96, 3);
    const uint8_t *d = data.data();
    const uint8_t *k = key.data();
    uint8_t out[256];
    uint64_t n = sizeof out;
    uint32_t bits = 0;
    uint8_t flag = 0;
    uint16_t handle = 0;
    SKFAPI *s = skf();
    void *hd = h();
    // Each case is a lambda capturing by reference, so all cases share n, bits, flag and handle.
    // The loop resets them before every call.
    const struct {
        const char *name;
        std::function<CosRet()> call;
    } cases[] = {
        {"sign type 0", [&] { return s->eccSignData(hd, nullptr, 1, 2, 0, d, 1, d, 32, &bits, out, &n); }},
        {"sign type 3", [&] { return s->eccSignData(hd, nullptr, 1, 2, 3, d, 1, d, 32, &bits, out, &n); }},
        {"sign type 1, no id",
         [&] { return s->eccSignData(hd, nullptr, 1, 2, 1, nullptr, 1, d, 32, &bits, out, &n); }},
        {"sign, no bits",
         [&] { return s->eccSignData(hd, nullptr, 1, 2, 2, d, 1, d, 32, nullptr, out, &n); }},
        {"sign, no length",
         [&] { return s->eccSignData(hd, nullptr, 1, 2, 2, d, 1, d, 32, &bits, out, nullptr); }},
        {"sign, no data",
         [&] { return s->eccSignData(hd, nullptr, 1, 2, 2, d, 1, nullptr, 32, &bits, out, &n); }},
        {"gen, no length", [&] { return s->genECCKeyPair(hd, nullptr, 1, 2, 256, out, nullptr); }},
        {"gen, bits 0", [&] { return s->genECCKeyPair(hd, nullptr, 1, 2, 0, out, &n); }},
        {"gen, bits 255", [&] { return s->genECCKeyPair(hd, nullptr, 1, 2, 255, out, &n); }},
        {"verify, no key", [&] { return s->eccVerify(hd, nullptr, 256, nullptr, 64, d, 32, k, 64); }},
        {"verify, no data", [&] { return s->eccVerify(hd, nullptr, 256, k, 64, nullptr, 32, k, 64); }},
        {"verify, no signature", [&] { return s->eccVerify(hd, nullptr, 256, k, 64, d, 32, nullptr, 64); }},
        {"export, no bits",
         [&] { return s->exportPublicKey(hd, nullptr, 1, 2, 1, &flag, nullptr, out, &n); }},
        {"export, no flag",
         [&] { return s->exportPublicKey(hd, nullptr, 1, 2, 1, nullptr, &bits, out, &n); }},
        {"export, no length",
         [&] { return s->exportPublicKey(hd, nullptr, 1, 2, 1, &flag, &bits, out, nullptr); }},
        {"session, no key",
         [&] {
             return s->eccExportSessionKey(hd, nullptr, 1, 2, kSm4, nullptr, 64, 256, &bits, out, &n,
                                           &handle);
         }},
        {"session, no bits",
         [&] {
             return s->eccExportSessionKey(hd, nullptr, 1, 2, kSm4, k, 64, 256, nullptr, out, &n, &handle);
         }},
        {"session, no length",
         [&] {
             return s->eccExportSessionKey(hd, nullptr, 1, 2, kSm4, k, 64, 256, &bits, out, nullptr, &handle);
         }},
        {"session, no handle",
         [&] {
             return s->eccExportSessionKey(hd, nullptr, 1, 2, kSm4, k, 64, 256, &bits, out, &n, nullptr);
         }},
        {"sessionEx, no key",
         [&] { return s->eccExportSessionKeyEx(hd, nullptr, 1, 2, 1, 256, nullptr, 64, &bits, out, &n); }},
        {"sessionEx, no bits",
         [&] { return s->eccExportSessionKeyEx(hd, nullptr, 1, 2, 1, 256, k, 64, nullptr, out, &n); }},
        {"sessionEx, no length",
         [&] { return s->eccExportSessionKeyEx(hd, nullptr, 1, 2, 1, 256, k, 64, &bits, out, nullptr); }},
        {"encrypt, no key",
         [&] { return s->extECCEncrypt(hd, nullptr, 256, nullptr, 64, d, 5, &bits, out, &n); }},
        {"encrypt, no plain",
         [&] { return s->extECCEncrypt(hd, nullptr, 256, k, 64, nullptr, 5, &bits, out, &n); }},
        {"encrypt, no bits",
         [&] { return s->extECCEncrypt(hd, nullptr, 256, k, 64, d, 5, nullptr, out, &n); }},
        {"encrypt, no length",
         [&] { return s->extECCEncrypt(hd, nullptr, 256, k, 64, d, 5, &bits, out, nullptr); }},
        {"decrypt, no key",
         [&] { return s->extECCDecrypt(hd, nullptr, 256, nullptr, 32, blob.data(), 96, out, &n); }},
        {"decrypt, no blob", [&] { return s->extECCDecrypt(hd, nullptr, 256, d, 32, nullptr, 96, out, &n); }},
        {"decrypt, no length",
         [&] { return s->extECCDecrypt(hd, nullptr, 256, d, 32, blob.data(), 96, out, nullptr); }},
        {"decrypt, blob Q + 31",
         [&] { return s->extECCDecrypt(hd, nullptr, 256, d, 32, blob.data(), 95, out, &n); }},
        {"sign ext, no key", [&] { return s->extECCSign(hd, nullptr, 256, nullptr, 32, d, 32, out, &n); }},
        {"sign ext, no data", [&] { return s->extECCSign(hd, nullptr, 256, d, 32, nullptr, 32, out, &n); }},
        {"sign ext, no length", [&] { return s->extECCSign(hd, nullptr, 256, d, 32, d, 32, out, nullptr); }},
        {"sign ext, bits 0", [&] { return s->extECCSign(hd, nullptr, 0, d, 32, d, 32, out, &n); }},
        {"sign ext, bits 255", [&] { return s->extECCSign(hd, nullptr, 255, d, 32, d, 32, out, &n); }},
    };
    // Each case runs on the same fixture, so apduCount() staying 0 shows that no earlier case sent
    // anything either.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        n = sizeof out;
        // Sentinels that no call can be expected to write. Any change to one after a refused call
        // means the call wrote output before refusing.
        bits = 77;
        flag = 7;
        handle = 77;
        EXPECT_EQ(c.call(), CosRet::ARGUMENTBAD);
        EXPECT_EQ(apduCount(), 0u);
        EXPECT_EQ(n, sizeof out);
        EXPECT_EQ(bits, 77u);
        EXPECT_EQ(flag, 7);
        EXPECT_EQ(handle, 77);
    }
}

// One scripted reply per row: the operation, what it must return and what it
// must have written.
TEST_F(Ecc, ReplyRules)
{
    // Device form of a cipher reply: 4-byte bits (256), 96 bytes of C1||C3, a 4-byte C2 length of
    // 3, then 3 bytes of C2. That is 107 bytes, with the length field at offsets 100 to 103.
    const Bytes blob = cat({be32(256), Bytes(96, 0xB0), be32(3), {1, 2, 3}});
    Bytes blobLPastEnd = blob;
    // Announces 4 bytes of C2 while only 3 follow.
    blobLPastEnd[103] = 4;
    Bytes blobLHuge = blob;
    // C2 length 0xFFFFFFF0. Adding it to the 104-byte offset wraps a 32-bit sum, and the row still
    // expects refusal.
    blobLHuge[100] = 0xFF, blobLHuge[101] = 0xFF, blobLHuge[102] = 0xFF, blobLHuge[103] = 0xF0;
    // Host form of the same cipher: the bits and length fields are dropped, leaving 96 + 3 = 99
    // bytes. This is why the OK encrypt and session rows expect length 99.
    const Bytes hostBlob = cat({Bytes(96, 0xB0), {1, 2, 3}});
    const Bytes key(64, 0x4B), priv(32, 0x11), e(32, 0xEE);

    // Defaults match the sentinels in the rows, so an output the operation has no business writing
    // is expected to stay 77, 7 or 77.
    struct Result {
        CosRet rc = CosRet::OK;
        Bytes out;
        uint64_t length = 0;
        uint32_t bits = 77;
        uint8_t flag = 7;
        uint16_t handle = 77;
    };
    enum class Op { Gen, Sign, Export, Session, Encrypt, SignExt, Decrypt };
    const struct Row {
        const char *name;
        Op op;
        uint8_t ins;
        Bytes reply;
        CosRet rc;
        // Starts at 256 because that is the size of the output buffer each row passes.
        uint64_t length; // output length after the call (256: unchanged)
        uint32_t bits;
        uint8_t flag;
        uint16_t handle;
        Bytes out; // expected output bytes (when rc is OK)
    } rows[] = {
        {"gen 63", Op::Gen, 0x70, Bytes(63, 1), CosRet::RECEIVE_DATA_INVALID, 256, 77, 7, 77, {}},
        {"gen 64", Op::Gen, 0x70, Bytes(64, 1), CosRet::OK, 64, 77, 7, 77, Bytes(64, 1)},
        {"gen 65", Op::Gen, 0x70, Bytes(65, 1), CosRet::RECEIVE_DATA_INVALID, 256, 77, 7, 77, {}},
        {"sign 4+64+10", Op::Sign, 0x74, cat({be32(256), Bytes(64, 2), Bytes(10, 3)}), CosRet::OK, 64, 256, 7,
         77, Bytes(64, 2)},
        {"sign 4", Op::Sign, 0x74, be32(256), CosRet::RECEIVE_DATA_INVALID, 256, 256, 7, 77, {}},
        {"sign 3", Op::Sign, 0x74, {0, 0, 1}, CosRet::RECEIVE_DATA_INVALID, 256, 77, 7, 77, {}},
        {"sign bits 0", Op::Sign, 0x74, be32(0), CosRet::RECEIVE_DATA_INVALID, 256, 77, 7, 77, {}},
        {"sign bits 252",
         Op::Sign,
         0x74,
         cat({be32(252), Bytes(63, 2)}),
         CosRet::RECEIVE_DATA_INVALID,
         256,
         77,
         7,
         77,
         {}},
        {"export 4+64 at 256", Op::Export, 0x88, cat({be32(256), Bytes(64, 4)}), CosRet::OK, 64, 256, 1, 77,
         Bytes(64, 4)},
        {"export 4+132 at 1024", Op::Export, 0x88, cat({be32(1024), Bytes(132, 5)}), CosRet::OK, 132, 1024, 0,
         77, Bytes(132, 5)},
        {"export 4+65 at 256",
         Op::Export,
         0x88,
         cat({be32(256), Bytes(65, 4)}),
         CosRet::RECEIVE_DATA_INVALID,
         256,
         256,
         7,
         77,
         {}},
        {"export bits 0", Op::Export, 0x88, be32(0), CosRet::RECEIVE_DATA_INVALID, 256, 77, 7, 77, {}},
        {"session without handle",
         Op::Session,
         0x78,
         blob,
         CosRet::RECEIVE_DATA_INVALID,
         256,
         256,
         7,
         77,
         {}},
        {"session with extra bytes", Op::Session, 0x78, cat({blob, {0x01, 0x02, 9, 9}}), CosRet::OK, 99, 256,
         7, 0x0102, hostBlob},
        {"encrypt exact", Op::Encrypt, 0x7A, blob, CosRet::OK, 99, 256, 7, 77, hostBlob},
        {"encrypt L past end",
         Op::Encrypt,
         0x7A,
         blobLPastEnd,
         CosRet::RECEIVE_DATA_INVALID,
         256,
         256,
         7,
         77,
         {}},
        {"encrypt L 0xFFFFFFF0",
         Op::Encrypt,
         0x7A,
         blobLHuge,
         CosRet::RECEIVE_DATA_INVALID,
         256,
         256,
         7,
         77,
         {}},
        {"encrypt bits 0",
         Op::Encrypt,
         0x7A,
         cat({be32(0), Bytes(40, 0)}),
         CosRet::RECEIVE_DATA_INVALID,
         256,
         77,
         7,
         77,
         {}},
        {"sign ext 63", Op::SignExt, 0x7E, Bytes(63, 6), CosRet::RECEIVE_DATA_INVALID, 256, 77, 7, 77, {}},
        {"sign ext 64", Op::SignExt, 0x7E, Bytes(64, 6), CosRet::OK, 64, 77, 7, 77, Bytes(64, 6)},
        {"sign ext 66", Op::SignExt, 0x7E, cat({Bytes(64, 6), {8, 8}}), CosRet::OK, 64, 77, 7, 77,
         Bytes(64, 6)},
        {"decrypt announcing more",
         Op::Decrypt,
         0x7C,
         cat({be32(5), Bytes(4, 1)}),
         CosRet::RECEIVE_DATA_INVALID,
         256,
         77,
         7,
         77,
         {}},
        {"decrypt with extra",
         Op::Decrypt,
         0x7C,
         cat({be32(2), {1, 2, 3}}),
         CosRet::OK,
         2,
         77,
         7,
         77,
         {1, 2}},
    };
    // Each row scripts the reply for its instruction byte and runs its operation against a fresh
    // 0xA5-filled buffer.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The simulated crypto answers the command with this instruction byte using the row's
        // reply, whatever the operation would compute.
        crypto->scriptReply(row.ins, row.reply);
        Result r;
        // The 0xA5 fill lets a failed call be caught writing into the output.
        Bytes out(256, 0xA5);
        r.length = out.size();
        uint8_t *o = out.data();
        switch (row.op) {
        case Op::Gen:
            r.rc = skf()->genECCKeyPair(h(), nullptr, kApp, kContainer, 256, o, &r.length);
            break;
        case Op::Sign:
            // Type 2 with a null identifier, so the payload is just the ids and e.
            r.rc = skf()->eccSignData(h(), nullptr, kApp, kContainer, 2, nullptr, 0, e.data(), e.size(),
                                      &r.bits, o, &r.length);
            break;
        case Op::Export:
            r.rc = skf()->exportPublicKey(h(), nullptr, kApp, kContainer, 1, &r.flag, &r.bits, o, &r.length);
            break;
        case Op::Session:
            r.rc = skf()->eccExportSessionKey(h(), nullptr, kApp, kContainer, kSm4, key.data(), key.size(),
                                              256, &r.bits, o, &r.length, &r.handle);
            break;
        case Op::Encrypt:
            // Only 3 plaintext bytes are sent, matching the 3-byte C2 in the scripted reply.
            r.rc = skf()->extECCEncrypt(h(), nullptr, 256, key.data(), key.size(), e.data(), 3, &r.bits, o,
                                        &r.length);
            break;
        case Op::SignExt:
            r.rc = skf()->extECCSign(h(), nullptr, 256, priv.data(), priv.size(), e.data(), e.size(), o,
                                     &r.length);
            break;
        case Op::Decrypt:
            // Decrypt is given the 99-byte host form, and the scripted reply is 4-byte length then
            // plaintext.
            r.rc = skf()->extECCDecrypt(h(), nullptr, 256, priv.data(), priv.size(), hostBlob.data(),
                                        hostBlob.size(), o, &r.length);
            break;
        }
        EXPECT_EQ(r.rc, row.rc);
        EXPECT_EQ(r.length, row.length);
        EXPECT_EQ(r.bits, row.bits);
        EXPECT_EQ(r.flag, row.flag);
        EXPECT_EQ(r.handle, row.handle);
        if (row.rc == CosRet::OK) {
            // Only the first length bytes are compared, since the rest of the buffer keeps the
            // 0xA5 fill.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(r.length)), row.out);
        } else {
            EXPECT_EQ(out, Bytes(256, 0xA5)) << "output written on failure";
        }
    }
}

// Checks the published signature through eccVerify, both unchanged and with one bit flipped.
TEST_F(Ecc, PublishedSignatureVerifiesThroughTheDevice)
{
    // The key of the published example, from d: its public point is known.
    const sm2::Key key = sm2::fromPrivate(kD);
    ASSERT_TRUE(key);
    // Confirms the host key matches the published point before trusting the digest built from it.
    ASSERT_EQ(sm2::publicXY(key.get()), kPubXY);
    // digestE hashes the identifier, the public point and the message into the 32-byte e that
    // eccVerify takes.
    const Bytes e = sm2::digestE(text("1234567812345678"), kPubXY, text("message digest"));
    const Bytes rs = cat({kSigR, kSigS});
    EXPECT_EQ(skf()->eccVerify(h(), nullptr, 256, kPubXY.data(), kPubXY.size(), e.data(), e.size(), rs.data(),
                               rs.size()),
              CosRet::OK);
    Bytes changed = rs;
    // Flips the lowest bit of s, the last byte of r||s.
    changed.back() ^= 1;
    EXPECT_EQ(skf()->eccVerify(h(), nullptr, 256, kPubXY.data(), kPubXY.size(), e.data(), e.size(),
                               changed.data(), changed.size()),
              CosRet::ASYM_VERIFY_ERROR);
    // Status only: a verify reads no reply data.
    EXPECT_EQ(sim->engine().apdus().back().kase, 3);
}

// Runs the published cipher text through extECCDecrypt, covering the size query, the short-buffer
// path and a hash that does not match.
TEST_F(Ecc, PublishedCipherTextDecryptsThroughTheDevice)
{
    const Bytes blob = cat({kC1XY, kC3, kC2});
    uint8_t plain[32];
    // A null output with n set asks for the size. The device exchange still runs to learn the
    // plaintext length.
    uint64_t n = 0;
    // Size query: the exchange runs and reports P.
    ASSERT_EQ(
        skf()->extECCDecrypt(h(), nullptr, 256, kD.data(), kD.size(), blob.data(), blob.size(), nullptr, &n),
        CosRet::OK);
    EXPECT_EQ(n, 19u);
    // One byte short of the 19 needed. The call fails and sets n back to 19, which the next call
    // reuses.
    n = 18;
    EXPECT_EQ(
        skf()->extECCDecrypt(h(), nullptr, 256, kD.data(), kD.size(), blob.data(), blob.size(), plain, &n),
        CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 19u);
    ASSERT_EQ(
        skf()->extECCDecrypt(h(), nullptr, 256, kD.data(), kD.size(), blob.data(), blob.size(), plain, &n),
        CosRet::OK);
    EXPECT_EQ(Bytes(plain, plain + n), text("encryption standard"));
    // The payload: bits, d, then the device form without its bits field.
    EXPECT_EQ(sim->engine().apdus().back().data, cat({be32(256), kD, kC1XY, kC3, be32(19), kC2}));
    // A changed hash is refused by the device.
    Bytes bad = blob;
    // Offset 70 falls in C3 (64 to 95), so the device's hash check fails.
    bad[70] ^= 1;
    EXPECT_EQ(
        skf()->extECCDecrypt(h(), nullptr, 256, kD.data(), kD.size(), bad.data(), bad.size(), plain, &n),
        CosRet::ASYM_DEC_ERROR);
}

// Generates a pair, exports it, signs with it, and verifies the signature on the host and on the
// device.
TEST_F(Ecc, KeyPairSignatureAndExportRoundTrip)
{
    const Bytes generated = generate();
    // The size query is answered on the host: nothing sent, no new pair.
    uint64_t n = 0;
    // Count before the size query. It must not change, because the 64-byte answer needs no device
    // exchange.
    const size_t before = apduCount();
    ASSERT_EQ(skf()->genECCKeyPair(h(), nullptr, kApp, kContainer, 256, nullptr, &n), CosRet::OK);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(apduCount(), before);
    // Still the single 0x70 command from generate(), so neither the size query nor the short
    // buffer made a new pair.
    EXPECT_EQ(crypto->commands(0x70), 1u);
    // A buffer too small is refused before a pair is made.
    uint8_t small[63];
    n = sizeof small;
    EXPECT_EQ(skf()->genECCKeyPair(h(), nullptr, kApp, kContainer, 256, small, &n), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(crypto->commands(0x70), 1u);

    Bytes exported(64);
    uint8_t flag = 9;
    uint32_t bits = 0;
    n = exported.size();
    ASSERT_EQ(skf()->exportPublicKey(h(), nullptr, kApp, kContainer, 1, &flag, &bits, exported.data(), &n),
              CosRet::OK);
    EXPECT_EQ(exported, generated);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(bits, 256u);
    // P1 carries the requested key type, 1 here.
    EXPECT_EQ(sim->engine().apdus().back().p1, 1);
    // A size query and a short buffer both set the flag and bits first.
    flag = 9;
    bits = 0;
    n = 0;
    ASSERT_EQ(skf()->exportPublicKey(h(), nullptr, kApp, kContainer, 1, &flag, &bits, nullptr, &n),
              CosRet::OK);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(bits, 256u);
    flag = 9;
    bits = 0;
    n = sizeof small;
    EXPECT_EQ(skf()->exportPublicKey(h(), nullptr, kApp, kContainer, 1, &flag, &bits, small, &n),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(bits, 256u);
    // The encryption pair is not there.
    n = exported.size();
    // Type 0 asks for the other pair of the container, which generate() never made.
    EXPECT_EQ(skf()->exportPublicKey(h(), nullptr, kApp, kContainer, 0, &flag, &bits, exported.data(), &n),
              CosRet::CONT_KEYPAIR_NOT_FOUND);

    // Type 1 verifies under the exported key with the same identifier.
    const Bytes id = text("alice@example"), message = text("the message to sign");
    Bytes sig(64);
    n = sig.size();
    bits = 0;
    // With type 1, the device builds the digest from the identifier and the container's public
    // key. The host rebuilds it with digestE to check.
    ASSERT_EQ(skf()->eccSignData(h(), nullptr, kApp, kContainer, 1, id.data(), id.size(), message.data(),
                                 message.size(), &bits, sig.data(), &n),
              CosRet::OK);
    EXPECT_EQ(bits, 256u);
    const sm2::Key pub = sm2::fromPublic(exported);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(sm2::verifyDigest(pub.get(), sm2::digestE(id, exported, message), sig));
    // A different identifier gives a different digest, so the same signature must fail. The
    // identifier is bound into what is signed.
    EXPECT_FALSE(sm2::verifyDigest(pub.get(), sm2::digestE(text("bob"), exported, message), sig));
    // And the device agrees through eccVerify.
    const Bytes e = sm2::digestE(id, exported, message);
    EXPECT_EQ(skf()->eccVerify(h(), nullptr, 256, exported.data(), 64, e.data(), 32, sig.data(), 64),
              CosRet::OK);
}

// Encrypts and signs with a host-made pair through the external-key calls, then checks each result
// against the pair's other half.
TEST_F(Ecc, ExternalKeysRoundTripOnTheHost)
{
    const sm2::Key host = sm2::generate();
    const Bytes xy = sm2::publicXY(host.get()), d = sm2::privateD(host.get());
    const Bytes plain = text("sixteen byte msg");
    uint32_t bits = 0;
    Bytes blob(256);
    uint64_t n = blob.size();
    ASSERT_EQ(skf()->extECCEncrypt(h(), nullptr, 256, xy.data(), xy.size(), plain.data(), plain.size(), &bits,
                                   blob.data(), &n),
              CosRet::OK);
    EXPECT_EQ(bits, 256u);
    // The host form is C1 and C3 (96 bytes) plus C2 the length of the plaintext: 96 + 16 = 112.
    ASSERT_EQ(n, 96u + plain.size());
    blob.resize(n);
    Bytes back;
    ASSERT_TRUE(sm2::decrypt(host.get(), blob, back));
    EXPECT_EQ(back, plain);
    // And back through the device with the private key.
    Bytes again(32);
    n = again.size();
    ASSERT_EQ(skf()->extECCDecrypt(h(), nullptr, 256, d.data(), d.size(), blob.data(), blob.size(),
                                   again.data(), &n),
              CosRet::OK);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + static_cast<long>(n)), plain);

    // An arbitrary 32-byte value standing in for e; extECCSign signs it as given.
    const Bytes e(32, 0x3C);
    Bytes sig(64);
    n = sig.size();
    ASSERT_EQ(skf()->extECCSign(h(), nullptr, 256, d.data(), d.size(), e.data(), e.size(), sig.data(), &n),
              CosRet::OK);
    EXPECT_EQ(n, 64u);
    EXPECT_TRUE(sm2::verifyDigest(host.get(), e, sig));
}

// Exports a session key under one host public key, then re-exports it under a second key by
// handle.
TEST_F(Ecc, SessionKeyExportAndReExport)
{
    const sm2::Key first = sm2::generate(), second = sm2::generate();
    const Bytes xy1 = sm2::publicXY(first.get()), xy2 = sm2::publicXY(second.get());
    uint32_t bits = 0;
    uint16_t handle = 0;
    uint64_t n = 0;
    // Size query: the exchange runs, N and the new key's handle come back.
    ASSERT_EQ(skf()->eccExportSessionKey(h(), nullptr, kApp, kContainer, kSm4, xy1.data(), xy1.size(), 256,
                                         &bits, nullptr, &n, &handle),
              CosRet::OK);
    EXPECT_EQ(n, 96u + 16u);
    EXPECT_EQ(bits, 256u);
    ASSERT_TRUE(crypto->sessionKey(handle).has_value());
    const uint16_t queried = handle;

    // A buffer one byte short: the needed length, and bits and the handle of
    // the key made by that exchange.
    Bytes blob(n - 1);
    uint64_t m = blob.size();
    ASSERT_EQ(skf()->eccExportSessionKey(h(), nullptr, kApp, kContainer, kSm4, xy1.data(), xy1.size(), 256,
                                         &bits, blob.data(), &m, &handle),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(m, n);
    EXPECT_NE(handle, queried);
    EXPECT_TRUE(crypto->sessionKey(handle).has_value());

    // The third exchange, with room for all N bytes. Its key is the one checked against the
    // simulator below.
    blob.resize(n);
    m = blob.size();
    ASSERT_EQ(skf()->eccExportSessionKey(h(), nullptr, kApp, kContainer, kSm4, xy1.data(), xy1.size(), 256,
                                         &bits, blob.data(), &m, &handle),
              CosRet::OK);
    Bytes key;
    ASSERT_TRUE(sm2::decrypt(first.get(), blob, key));
    ASSERT_EQ(key.size(), 16u);
    // The key recovered on the host must equal what the simulator holds for the returned handle.
    EXPECT_EQ(key, crypto->sessionKey(handle)->key);

    // The same key re-exported under a second public key.
    Bytes blob2(n);
    m = blob2.size();
    bits = 0;
    // Re-encrypts the key behind handle under xy2, with no new key made.
    ASSERT_EQ(skf()->eccExportSessionKeyEx(h(), nullptr, kApp, kContainer, handle, 256, xy2.data(),
                                           xy2.size(), &bits, blob2.data(), &m),
              CosRet::OK);
    EXPECT_EQ(bits, 256u);
    Bytes key2;
    // Trimmed to m so the host decrypt sees exactly the blob the call reported.
    ASSERT_TRUE(sm2::decrypt(second.get(), Bytes(blob2.begin(), blob2.begin() + static_cast<long>(m)), key2));
    EXPECT_EQ(key2, key);
    // An unknown handle.
    m = blob2.size();
    // No exchange in this test returned 0x7777, so the device has no key under it.
    EXPECT_EQ(skf()->eccExportSessionKeyEx(h(), nullptr, kApp, kContainer, 0x7777, 256, xy2.data(),
                                           xy2.size(), &bits, blob2.data(), &m),
              CosRet::SYM_KEY_NOT_FOUND);
}

// eccSignData type 2 over each of the five members.
class EccLinks : public ::testing::TestWithParam<LinkCase>, protected EccBase
{
protected:
    void SetUp() override { start(GetParam()); }
    void TearDown() override { stop(); }
};

TEST_P(EccLinks, SignDigestSmoke)
{
    // The pair is made on the host and installed in the container, so the device's signature can
    // be checked with the host's copy of the key.
    const KeyStoreCrypto::KeyPair pair = KeyStoreCrypto::generateSm2();
    crypto->setContainerKey(kApp, kContainer, true, pair);
    const Bytes e(32, 0x42);
    Bytes sig(64);
    uint64_t n = sig.size();
    uint32_t bits = 0;
    ASSERT_EQ(skf()->eccSignData(h(), nullptr, kApp, kContainer, 2, nullptr, 0, e.data(), e.size(), &bits,
                                 sig.data(), &n),
              CosRet::OK);
    EXPECT_EQ(bits, 256u);
    EXPECT_TRUE(sm2::verifyDigest(pair.key.get(), e, sig));
}

// Names each instantiation after its link case, so a failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(Members, EccLinks, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

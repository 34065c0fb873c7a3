// Secure messaging, PINs, device authentication and the device-wide
// operations of the key-store members, against SKS with its secure part
// (KeyStoreSecurity). SKS computes PIN keys, cryptograms and MACs with
// OpenSSL on its own; a match shows both ends follow the same construction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CommUtil_Crypto.h"
#include "DevAPI_KeyStore.h"
#include "KeyStoreAPIs.h"
#include "KeyStoreConnection.h"
#include "SKFDeviceOps.h"
#include "SerialChannelKey.h"
#include "fpsim/keystore/KeyStoreSecurity.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::keystore::ApduCommand;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSecurity;
using fpsim::keystore::KeyStoreSim;
using keystore_test::Connection;

// Parses the string two hex digits at a time; a lone trailing digit is dropped because the loop
// needs both characters of a pair, so "0A1" gives just {0x0A}.
Bytes hex(const char *s)
{
    Bytes b;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    return b;
}

// Gives n bytes counting up from start and wrapping past 0xFF; seq(4, '0') is the ASCII text
// "0123", which is how the tests build PINs of a chosen length.
Bytes seq(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i);
    return b;
}

// The one 16-byte key used as SM4 key throughout; the known-answer test also uses it as its own
// plaintext.
const Bytes kKey = hex("0123456789ABCDEFFEDCBA9876543210");
// The application identifier; it travels big-endian at the head of command data, which is why the
// PIN tests expect the bytes 01 02.
constexpr uint16_t kApp = 0x0102;
const Bytes kUserPin = {'1', '2', '3', '4', '5', '6'};
// Seven characters, so the admin PIN differs in length from the six-digit user PIN and both stay
// under the 16-byte PIN limit.
const Bytes kAdminPin = {'a', 'd', 'm', 'i', 'n', '8', '8'};

// ---- known answers

TEST(KeyStoreKnownAnswers, Sm4Sha1AndThePinKey)
{
    // One ciphertext block that three SM4 paths must agree on: the host library's ECB, its CBC,
    // and the simulator's own ECB.
    const Bytes expected = hex("681EDF34D206965E86B3E94F536E4246");
    uint8_t out[32];
    uint64_t n = sizeof out;
    // n carries the output buffer's size in and the written length out, so it is reset before each
    // call.
    ASSERT_EQ(CommUtil_sm4_ecb(kKey.data(), kKey.data(), 16, out, &n, 0, 1), 0u);
    EXPECT_EQ(Bytes(out, out + n), expected);
    // With a zero IV and a single block, CBC XORs nothing into the plaintext, so it must give the
    // same block as ECB.
    const uint8_t zero[16] = {};
    n = sizeof out;
    ASSERT_EQ(CommUtil_sm4_cbc(kKey.data(), zero, kKey.data(), 16, out, &n, 0, 1), 0u);
    EXPECT_EQ(Bytes(out, out + n), expected);
    EXPECT_EQ(KeyStoreSecurity::sm4Ecb(kKey, kKey), expected);

    const uint8_t abc[] = {'a', 'b', 'c'};
    n = sizeof out;
    ASSERT_EQ(CommUtil_sha1(abc, 3, out, &n), 0u);
    EXPECT_EQ(Bytes(out, out + n), hex("A9993E364706816ABA3E25717850C26C9CD0D89D"));

    // Both ends must derive the same 16-byte PIN key for the empty PIN, a short one, a typical
    // six-digit one and the 16-byte maximum.
    for (size_t len : {0u, 1u, 6u, 16u}) {
        const Bytes pin = seq(len, '0');
        uint8_t key[16];
        ASSERT_EQ(skf::pinKey(pin.data(), len, key), CosRet::OK);
        EXPECT_EQ(Bytes(key, key + 16), KeyStoreSecurity::pinKey(pin)) << len;
    }
    // Seventeen bytes is one past the limit, so skf::pinKey refuses before deriving anything.
    const Bytes longPin = seq(17, '0');
    uint8_t key[16];
    EXPECT_EQ(skf::pinKey(longPin.data(), 17, key), CosRet::ARGUMENTBAD);
}

// ---- encryptCmd (host only: the member needs no transport)

TEST(KeyStoreEncryptCmd, FramingLengthsModesAndRefusals)
{
    // A member with no transport: encryptCmd runs only on the host, so the null transport is never
    // reached.
    SKFAPI_SKFKey m(nullptr);
    // Two-call pattern: a null output pointer returns the needed size in n, then a buffer of that
    // size is filled and trimmed to the written length; passing an IV implies a 16-byte IV length.
    auto enc = [&](uint32_t alg, const Bytes &in, bool noFraming, Bytes &out, const uint8_t *iv = nullptr,
                   uint64_t keyLength = 16) {
        uint64_t n = 0;
        CosRet rc = m.encryptCmd(nullptr, nullptr, alg, kKey.data(), keyLength, iv, iv ? 16 : 0, in.data(),
                                 in.size(), nullptr, &n, noFraming);
        if (rc != CosRet::OK)
            return rc;
        out.assign(n, 0);
        rc = m.encryptCmd(nullptr, nullptr, alg, kKey.data(), keyLength, iv, iv ? 16 : 0, in.data(),
                          in.size(), out.data(), &n, noFraming);
        out.resize(n);
        return rc;
    };
    // Framed size is the length byte, a 00, the data and an 80 marker, rounded up to 16: 0 gives 3
    // and so 16, 13 gives exactly 16, 14 gives 17 and so 32, 30 gives 33 and so 48.
    struct Case {
        size_t length;
        size_t n;
    } const cases[] = {{8, 16}, {0, 16}, {13, 16}, {14, 32}, {16, 32}, {30, 48}};
    for (const Case &c : cases) {
        const Bytes in = seq(c.length, 0x40);
        Bytes out;
        ASSERT_EQ(enc(0x401, in, false, out), CosRet::OK) << c.length;
        ASSERT_EQ(out.size(), c.n) << c.length;
        // Decrypting with the simulator's cipher and comparing with its frame() shows both ends
        // frame alike: the data length first, then 00, then the data and the 80 marker right after
        // it.
        const Bytes plain = KeyStoreSecurity::sm4Ecb(kKey, out, false);
        EXPECT_EQ(plain, KeyStoreSecurity::frame(in)) << c.length;
        EXPECT_EQ(plain[0], c.length);
        EXPECT_EQ(plain[1], 0);
        EXPECT_EQ(plain[2 + c.length], 0x80);
    }
    // 8 bytes: the encryption of 08 00 || 8 bytes || 80 00*5.
    Bytes out;
    // Counting from 1 makes the data bytes nonzero, so they cannot be mistaken for the zero
    // padding: 2 + 8 + 1 = 11 bytes, then five zeros to 16.
    const Bytes eight = seq(8, 1);
    ASSERT_EQ(enc(0x401, eight, false, out), CosRet::OK);
    Bytes framed = {0x08, 0x00};
    framed.insert(framed.end(), eight.begin(), eight.end());
    framed.insert(framed.end(), {0x80, 0, 0, 0, 0, 0});
    EXPECT_EQ(out, KeyStoreSecurity::sm4Ecb(kKey, framed));
    // Empty: 00 00 80 00*13.
    ASSERT_EQ(enc(0x401, {}, false, out), CosRet::OK);
    // Even empty input yields a whole block, since the header and marker alone take three bytes.
    Bytes empty(16, 0);
    empty[2] = 0x80;
    EXPECT_EQ(out, KeyStoreSecurity::sm4Ecb(kKey, empty));

    // A too small buffer receives the needed size.
    uint64_t n = 15;
    uint8_t buf[64];
    EXPECT_EQ(
        m.encryptCmd(nullptr, nullptr, 0x401, kKey.data(), 16, nullptr, 0, eight.data(), 8, buf, &n, false),
        CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    // SM1: the size query answers, the encryption does not.
    const Bytes sixteen = seq(16);
    // Sizing needs no cipher: 16 data bytes frame to 19 and round to 32, yet the SM1 encryption
    // itself is then refused.
    n = 0;
    EXPECT_EQ(m.encryptCmd(nullptr, nullptr, 0x101, kKey.data(), 16, nullptr, 0, sixteen.data(), 16, nullptr,
                           &n, false),
              CosRet::OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(m.encryptCmd(nullptr, nullptr, 0x101, kKey.data(), 16, nullptr, 0, sixteen.data(), 16, buf, &n,
                           false),
              CosRet::NOT_SUPPORTED);
    // Unframed: ECB needs whole blocks, OFB does not.
    const Bytes ten = seq(10);
    // Only the first IV byte is 9; the other fifteen are zero.
    const uint8_t iv[16] = {9};
    // Without framing, ten bytes are not a whole SM4 block, so ECB fails in the cipher; OFB works
    // as a stream and returns exactly ten bytes.
    EXPECT_EQ(enc(0x401, ten, true, out), CosRet::CRYPTO_FAIL);
    ASSERT_EQ(enc(0x408, ten, true, out, iv), CosRet::OK);
    EXPECT_EQ(out.size(), 10u);
    // A key or chaining value under 16 bytes, or a mode's missing IV.
    EXPECT_EQ(enc(0x401, eight, false, out, nullptr, 15), CosRet::ARGUMENTBAD);
    // Mode 0x402 needs an IV: none at all, or one of only 8 bytes, is refused alike.
    EXPECT_EQ(enc(0x402, eight, false, out), CosRet::ARGUMENTBAD);
    n = sizeof buf;
    EXPECT_EQ(m.encryptCmd(nullptr, nullptr, 0x402, kKey.data(), 16, iv, 8, eight.data(), 8, buf, &n, false),
              CosRet::ARGUMENTBAD);
    // Outside the block-length table with framing.
    EXPECT_EQ(enc(0x3, eight, false, out), CosRet::ARGUMENTBAD);
}

// ---- against SKS

class SecureKeyStore : public ::testing::Test
{
protected:
    // The secure part is installed and both PINs are set before the connection is made, so every
    // command the connection sends meets a store that already holds them.
    void open(KeyStoreLink link, uint32_t devType, uint32_t cosType)
    {
        sim = std::make_unique<KeyStoreSim>(link);
        security.install(sim->engine());
        security.setPin(kApp, KeyStoreSecurity::kAdminPin, kAdminPin);
        security.setPin(kApp, KeyStoreSecurity::kUserPin, kUserPin);
        connection = std::make_unique<Connection>(*sim, devType, cosType, false);
        skf = connection->skf();
        ASSERT_NE(skf, nullptr);
        handle = connection->handle();
    }
    // The default fixture uses the HID link with the same device and COS types as the hid row of
    // kLinks.
    void SetUp() override { open(KeyStoreLink::Hid, 113, 140); }
    // The connection is built on the simulator, so it is released first; both resets tolerate an
    // empty pointer, which lets a test call TearDown itself and reopen.
    void TearDown() override
    {
        connection.reset();
        sim.reset();
    }
    // Returns a copy of the engine's recorded APDUs; clear() empties that record so later counts
    // start from zero.
    std::vector<ApduCommand> sent() const { return sim->engine().apdus(); }
    void clear() { sim->engine().clearRecords(); }
    CosRet verify(uint8_t type, const Bytes &pin)
    {
        return skf->verifyPin(handle, nullptr, type, kApp, pin.data(), pin.size());
    }

    // Declared first, so it is destroyed last, after the simulator it was installed into.
    KeyStoreSecurity security;
    std::unique_ptr<KeyStoreSim> sim;
    std::unique_ptr<Connection> connection;
    SKFAPI *skf = nullptr;
    void *handle = nullptr;
};

TEST_F(SecureKeyStore, DoCmdMacTable)
{
    // 84 16 00 01, Lc 25: 7 + Lc = 32, so the MAC input is 48 bytes.
    const Bytes data = seq(25, 0x30);
    // Header 84 16 00 01 with an extended Lc of 00 00 19, that is 25 data bytes.
    Bytes command = {0x84, 0x16, 0x00, 0x01, 0x00, 0x00, 25};
    command.insert(command.end(), data.begin(), data.end());
    uint8_t mac[4];
    uint64_t n = 0;
    // A size query reports the 4-byte MAC length without fetching a challenge, so nothing is sent.
    ASSERT_EQ(
        skf->doCmdMAC(handle, nullptr, 0x401, kKey.data(), 16, command.data(), command.size(), nullptr, &n),
        CosRet::OK);
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(sent().empty());
    // A 3-byte buffer is refused, n is set to 4, and again no challenge is fetched.
    n = 3;
    EXPECT_EQ(skf->doCmdMAC(handle, nullptr, 0x401, kKey.data(), 16, command.data(), command.size(), mac, &n),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(sent().empty());

    // Both algorithm values must give the same CBC-MAC keyed by the device challenge, and each
    // call fetches a fresh challenge.
    for (uint32_t alg : {0x401u, 0x402u}) {
        n = 4;
        ASSERT_EQ(
            skf->doCmdMAC(handle, nullptr, alg, kKey.data(), 16, command.data(), command.size(), mac, &n),
            CosRet::OK);
        // The random the simulator returned for this call, which keys the MAC below.
        const Bytes challenge = security.lastChallenge();
        // The 48-byte input: header with Lc + 4, data, 80 and fifteen 00.
        Bytes input = {0x84, 0x16, 0x00, 0x01, 0x00, 0x00, 29};
        input.insert(input.end(), data.begin(), data.end());
        input.push_back(0x80);
        input.resize(48, 0);
        // The IV is the 8-byte challenge padded with zeros to 16 bytes.
        Bytes iv(challenge);
        iv.resize(16, 0);
        const Bytes cbc = KeyStoreSecurity::sm4Cbc(kKey, iv, input);
        ASSERT_EQ(cbc.size(), 48u);
        // The MAC is the first four bytes of the last CBC block, bytes 32 to 35 of the 48.
        EXPECT_EQ(Bytes(mac, mac + 4), Bytes(cbc.begin() + 32, cbc.begin() + 36)) << alg;
        EXPECT_EQ(Bytes(mac, mac + 4),
                  KeyStoreSecurity::mac(kKey, challenge, {0x84, 0x16, 0x00, 0x01}, data));
    }
    // Two APDUs, one per call in the loop: doCmdMAC sends only the challenge request, INS 50 with
    // Le 8, never the MACed command itself.
    const auto apdus = sent();
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[0].ins, 0x50);
    EXPECT_EQ(apdus[0].le, 8u);

    // SM1 fetches the challenge, then is not run on the host.
    clear();
    // SM1 fails only after its challenge has been fetched, so exactly one APDU is recorded.
    n = 4;
    EXPECT_EQ(skf->doCmdMAC(handle, nullptr, 0x102, kKey.data(), 16, command.data(), command.size(), mac, &n),
              CosRet::NOT_SUPPORTED);
    EXPECT_EQ(sent().size(), 1u);
    // A challenge of 7 bytes; a short key and a command shorter than its Lc
    // are refused before the challenge.
    security.setRandomLength(7);
    EXPECT_EQ(skf->doCmdMAC(handle, nullptr, 0x401, kKey.data(), 16, command.data(), command.size(), mac, &n),
              CosRet::RECEIVE_DATA_INVALID);
    security.setRandomLength(-1);
    clear();
    // A 15-byte key and a command one byte shorter than its Lc both fail argument checks before
    // any challenge is requested.
    EXPECT_EQ(skf->doCmdMAC(handle, nullptr, 0x401, kKey.data(), 15, command.data(), command.size(), mac, &n),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(
        skf->doCmdMAC(handle, nullptr, 0x401, kKey.data(), 16, command.data(), command.size() - 1, mac, &n),
        CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SecureKeyStore, VerifyPinSendsChallengeThenCryptogram)
{
    // Two APDUs: 80 50, case 2 with Le 8, for the challenge, then 80 18, case 3, with the PIN type
    // in P2 and 18 data bytes: the 2-byte application and a 16-byte cryptogram.
    ASSERT_EQ(verify(1, kUserPin), CosRet::OK);
    const auto apdus = sent();
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[0].cla, 0x80);
    EXPECT_EQ(apdus[0].ins, 0x50);
    EXPECT_EQ(apdus[0].kase, 2);
    EXPECT_EQ(apdus[0].le, 8u);
    EXPECT_EQ(apdus[1].cla, 0x80);
    EXPECT_EQ(apdus[1].ins, 0x18);
    EXPECT_EQ(apdus[1].p2, 1);
    EXPECT_EQ(apdus[1].kase, 3);
    ASSERT_EQ(apdus[1].data.size(), 0x12u);
    EXPECT_EQ(apdus[1].data[0], 0x01);
    EXPECT_EQ(apdus[1].data[1], 0x02);
    // The cryptogram is the framed challenge, 2 + 8 + 1 bytes padded to one block, SM4-ECB
    // encrypted under the key derived from the PIN.
    const Bytes expected = KeyStoreSecurity::sm4Ecb(KeyStoreSecurity::pinKey(kUserPin),
                                                    KeyStoreSecurity::frame(security.lastChallenge()));
    EXPECT_EQ(Bytes(apdus[1].data.begin() + 2, apdus[1].data.end()), expected);
    EXPECT_TRUE(security.verified(kApp, 1));
    // Type 2, a null PIN and a 17-byte PIN: nothing sent.
    clear();
    // Each of these is refused before any traffic: PIN type 2, a null PIN, and a 17-byte PIN in
    // any position of verify, change or unlock.
    const Bytes longPin = seq(17, '0');
    EXPECT_EQ(verify(2, kUserPin), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->verifyPin(handle, nullptr, 1, kApp, nullptr, 4), CosRet::ARGUMENTBAD);
    EXPECT_EQ(verify(1, longPin), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->changePin(handle, nullptr, 1, kApp, longPin.data(), 17, kUserPin.data(), 6),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->changePin(handle, nullptr, 1, kApp, kUserPin.data(), 6, longPin.data(), 17),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->unlockPin(handle, nullptr, kApp, longPin.data(), 17, kUserPin.data(), 6),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->unlockPin(handle, nullptr, kApp, kAdminPin.data(), 7, longPin.data(), 17),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SecureKeyStore, WrongPinsCountDownThenLock)
{
    // Starting from three tries, each wrong PIN counts down, first to 2 and then to 1.
    const Bytes wrong = {'0', '0', '0', '0'};
    for (uint8_t left : {2, 1}) {
        EXPECT_EQ(verify(1, wrong), CosRet::DEV_PIN_VERIFY_FAIL);
        EXPECT_EQ(security.triesLeft(kApp, 1), left);
    }
    _COSAPI_SKF_PinInfo info{};
    // Against the 3, 3, 0 of a fresh state, the second byte now follows the one remaining try
    // while the first stays 3.
    ASSERT_EQ(skf->getPinInfo(handle, nullptr, 1, kApp, &info), CosRet::OK);
    EXPECT_EQ(Bytes(info.bytes, info.bytes + 3), Bytes({3, 1, 0}));
    // The third failure locks the PIN, and from then on even the correct PIN gets DEV_PIN_LOCKED.
    EXPECT_EQ(verify(1, wrong), CosRet::DEV_PIN_LOCKED);
    EXPECT_EQ(verify(1, kUserPin), CosRet::DEV_PIN_LOCKED);
    EXPECT_FALSE(security.verified(kApp, 1));
    // The admin PIN unlocks with a new user PIN.
    const Bytes fresh = {'9', '8', '7', '6'};
    ASSERT_EQ(
        skf->unlockPin(handle, nullptr, kApp, kAdminPin.data(), kAdminPin.size(), fresh.data(), fresh.size()),
        CosRet::OK);
    EXPECT_EQ(verify(1, fresh), CosRet::OK);
}

TEST_F(SecureKeyStore, ChangeAndUnlockPinCarryAVerifiedMac)
{
    const Bytes fresh = {'4', '3', '2', '1'};
    clear();
    // changePin sends a challenge, then 84 16 with P2 1 and 38 data bytes: the 2-byte application,
    // 32 encrypted bytes and a 4-byte MAC.
    ASSERT_EQ(skf->changePin(handle, nullptr, 1, kApp, kUserPin.data(), kUserPin.size(), fresh.data(),
                             fresh.size()),
              CosRet::OK);
    auto apdus = sent();
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[0].ins, 0x50);
    EXPECT_EQ(apdus[1].cla, 0x84);
    EXPECT_EQ(apdus[1].ins, 0x16);
    EXPECT_EQ(apdus[1].p2, 1);
    ASSERT_EQ(apdus[1].data.size(), 0x26u);
    // The new-PIN block: 10 00, the PIN, zeros to 16, 80, thirteen 00.
    const Bytes oldKey = KeyStoreSecurity::pinKey(kUserPin);
    // The new PIN padded with zeros to 16 bytes, then framed to 19 bytes and two blocks, encrypted
    // under the key of the old PIN.
    Bytes block = fresh;
    block.resize(16, 0);
    EXPECT_EQ(Bytes(apdus[1].data.begin() + 2, apdus[1].data.begin() + 34),
              KeyStoreSecurity::sm4Ecb(oldKey, KeyStoreSecurity::frame(block)));
    // The old PIN now fails, which costs a try, and the new one verifies.
    EXPECT_EQ(verify(1, kUserPin), CosRet::DEV_PIN_VERIFY_FAIL);
    EXPECT_EQ(verify(1, fresh), CosRet::OK);

    clear();
    // unlockPin has the same 38-byte layout under INS 1A with P2 0, and puts the user PIN back to
    // kUserPin.
    ASSERT_EQ(skf->unlockPin(handle, nullptr, kApp, kAdminPin.data(), kAdminPin.size(), kUserPin.data(),
                             kUserPin.size()),
              CosRet::OK);
    apdus = sent();
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[1].cla, 0x84);
    EXPECT_EQ(apdus[1].ins, 0x1A);
    EXPECT_EQ(apdus[1].p2, 0);
    EXPECT_EQ(apdus[1].data.size(), 0x26u);
    EXPECT_EQ(verify(1, kUserPin), CosRet::OK);

    // A MAC under the wrong key: SKS answers 6988 and the code reaches the caller.
    const Bytes wrong = {'x'};
    const CosRet badMac = static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(0x6988));
    EXPECT_NE(badMac, CosRet::OK);
    EXPECT_EQ(skf->changePin(handle, nullptr, 1, kApp, wrong.data(), 1, fresh.data(), fresh.size()), badMac);
    EXPECT_EQ(skf->unlockPin(handle, nullptr, kApp, wrong.data(), 1, fresh.data(), fresh.size()), badMac);
    EXPECT_EQ(verify(1, kUserPin), CosRet::OK);
}

TEST_F(SecureKeyStore, DeviceKeyChangeAndAuthentication)
{
    // The auth key the simulator holds now, needed to encrypt and MAC the change.
    const Bytes current = security.authKey();
    const Bytes next = seq(16, 0xA0);
    // A challenge, then 84 12 with P2 0 and 20 data bytes: the new key ECB-encrypted under the
    // current one without framing, then a 4-byte MAC over the header and that body.
    ASSERT_EQ(skf->changeDevAuthKey(handle, nullptr, 0x401, current.data(), 16, next.data(), 16), CosRet::OK);
    auto apdus = sent();
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[0].ins, 0x50);
    EXPECT_EQ(apdus[1].cla, 0x84);
    EXPECT_EQ(apdus[1].ins, 0x12);
    EXPECT_EQ(apdus[1].p2, 0);
    ASSERT_EQ(apdus[1].data.size(), 0x14u);
    const Bytes body(apdus[1].data.begin(), apdus[1].data.begin() + 16);
    EXPECT_EQ(body, KeyStoreSecurity::sm4Ecb(current, next));
    EXPECT_EQ(Bytes(apdus[1].data.begin() + 16, apdus[1].data.end()),
              KeyStoreSecurity::mac(current, security.lastChallenge(), {0x84, 0x12, 0x00, 0x00}, body));
    EXPECT_EQ(security.authKey(), next);

    // CBC without an IV, and a current key under 16 bytes: nothing sent.
    clear();
    // CBC without an IV, and an 8-byte current key, are both refused before any challenge is
    // fetched.
    EXPECT_EQ(skf->changeDevAuthKey(handle, nullptr, 0x402, next.data(), 16, current.data(), 16),
              CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->changeDevAuthKey(handle, nullptr, 0x401, next.data(), 8, current.data(), 16),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());

    // devAuth: the caller brings the cryptogram of the device's challenge.
    uint8_t challenge[8];
    ASSERT_EQ(skf->genRandom(handle, nullptr, challenge, 8), CosRet::OK);
    Bytes block(challenge, challenge + 8);
    block.resize(16, 0);
    const Bytes cryptogram = KeyStoreSecurity::sm4Ecb(next, block);
    ASSERT_EQ(skf->devAuth(handle, nullptr, 0x401, cryptogram.data(), cryptogram.size()), CosRet::OK);
    EXPECT_TRUE(security.authenticated());

    // The P2 table.
    struct {
        uint32_t alg;
        int p2;
    } const rows[] = {{0x301, 2}, {0x404, 0}, {0x208, 1}, {0x101, 2}, {0x002, -1}};
    for (const auto &row : rows) {
        clear();
        const CosRet rc = skf->devAuth(handle, nullptr, row.alg, cryptogram.data(), cryptogram.size());
        apdus = sent();
        if (row.p2 < 0) {
            EXPECT_EQ(rc, CosRet::ARGUMENTBAD);
            EXPECT_TRUE(apdus.empty());
            continue;
        }
        ASSERT_EQ(apdus.size(), 1u) << std::hex << row.alg;
        EXPECT_EQ(apdus[0].ins, 0x10);
        EXPECT_EQ(apdus[0].p2, row.p2) << std::hex << row.alg;
    }
    // The provisioning form sends the key in clear.
    ASSERT_EQ(skf->changeDevAuthKey_Plain(handle, nullptr, current.data(), 16), CosRet::OK);
    EXPECT_EQ(security.authKey(), current);
    EXPECT_EQ(skf->changeDevAuthKey_Plain(handle, nullptr, nullptr, 16), CosRet::ARGUMENTBAD);
}

TEST_F(SecureKeyStore, PinInfoAndSecureState)
{
    _COSAPI_SKF_PinInfo info{};
    // PIN type 0 goes as a case 4 command carrying the application id, with Le 3.
    ASSERT_EQ(skf->getPinInfo(handle, nullptr, 0, kApp, &info), CosRet::OK);
    EXPECT_EQ(Bytes(info.bytes, info.bytes + 3), Bytes({3, 3, 0}));
    auto apdus = sent();
    ASSERT_EQ(apdus.size(), 1u);
    EXPECT_EQ(apdus[0].kase, 4);
    EXPECT_EQ(apdus[0].le, 3u);
    EXPECT_EQ(apdus[0].data, Bytes({0x01, 0x02}));
    // A 4-byte reply instead of 3 is rejected, and the caller's structure keeps its previous
    // contents.
    security.setPinInfoLength(4);
    _COSAPI_SKF_PinInfo untouched{{7, 7, 7}};
    EXPECT_EQ(skf->getPinInfo(handle, nullptr, 0, kApp, &untouched), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(Bytes(untouched.bytes, untouched.bytes + 3), Bytes({7, 7, 7}));
    // PIN type 2 and a null output are both argument errors.
    EXPECT_EQ(skf->getPinInfo(handle, nullptr, 2, kApp, &info), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->getPinInfo(handle, nullptr, 0, kApp, nullptr), CosRet::ARGUMENTBAD);

    ASSERT_EQ(verify(1, kUserPin), CosRet::OK);
    // Clearing for 0xFFFF leaves application 0x0102 verified; only clearing for kApp itself drops
    // its verified state.
    EXPECT_EQ(skf->clearSecureState(handle, nullptr, 0xFFFF), CosRet::OK);
    EXPECT_TRUE(security.verified(kApp, 1));
    EXPECT_EQ(skf->clearSecureState(handle, nullptr, kApp), CosRet::OK);
    EXPECT_FALSE(security.verified(kApp, 1));
}

TEST_F(SecureKeyStore, LabelInfoAndRandom)
{
    const Bytes label32 = seq(32, 'A');
    // Thirty-two bytes are accepted and stored; 33 is a length error and a null label an argument
    // error, and neither sends anything.
    ASSERT_EQ(skf->setLabel(handle, nullptr, label32.data(), 32), CosRet::OK);
    EXPECT_EQ(security.label(), label32);
    clear();
    const Bytes label33 = seq(33, 'A');
    EXPECT_EQ(skf->setLabel(handle, nullptr, label33.data(), 33), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf->setLabel(handle, nullptr, nullptr, 0), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
    // A non-null pointer with length 0 is accepted and empties the label, unlike the null pointer
    // above.
    ASSERT_EQ(skf->setLabel(handle, nullptr, label32.data(), 0), CosRet::OK);
    EXPECT_TRUE(security.label().empty());

    // The block as sent: a u32 sent as 00 00 01 00 stays so.
    Bytes block = seq(234, 0x10);
    block[200] = 0x00;
    block[201] = 0x00;
    block[202] = 0x01;
    block[203] = 0x00;
    security.setInfo(block);
    _COSAPI_SKF_DevInfo info;
    // Filling with 0xAB shows which bytes the call wrote.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(skf->getDevInfo(handle, nullptr, &info), CosRet::OK);
    EXPECT_EQ(std::memcmp(&info, block.data(), 234), 0);
    EXPECT_EQ(Bytes(info.serialNumber, info.serialNumber + 32),
              Bytes(block.begin() + 164, block.begin() + 196));
    clear();
    // Replies of 233 and 199 bytes are both rejected and nothing is written: the first field and
    // byte 233 still read 0xAB.
    for (int shortLength : {233, 199}) {
        security.setInfoLength(shortLength);
        _COSAPI_SKF_DevInfo kept;
        std::memset(&kept, 0xAB, sizeof kept);
        EXPECT_EQ(skf->getDevInfo(handle, nullptr, &kept), CosRet::RECEIVE_DATA_INVALID) << shortLength;
        EXPECT_EQ(kept.value0[0], 0xAB);
        EXPECT_EQ(kept.value232[1], 0xAB);
    }
    // The information request is INS 04, case 2, with an Le of 0.
    const auto apdus = sent();
    ASSERT_FALSE(apdus.empty());
    EXPECT_EQ(apdus[0].ins, 0x04);
    EXPECT_EQ(apdus[0].kase, 2);
    EXPECT_EQ(apdus[0].le, 0u);

    uint8_t out[16];
    // A 20-byte reply to a 16-byte request is accepted, and the first eight output bytes equal the
    // simulator's recorded challenge.
    security.setRandomLength(20);
    ASSERT_EQ(skf->genRandom(handle, nullptr, out, 16), CosRet::OK);
    EXPECT_EQ(Bytes(out, out + 8), security.lastChallenge());
    // A 12-byte reply to a 16-byte request is rejected and the buffer keeps its 0x5A fill.
    security.setRandomLength(12);
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(skf->genRandom(handle, nullptr, out, 16), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0x5A));
    clear();
    // 65536 bytes is a length error and a null buffer an argument error, both with no traffic.
    EXPECT_EQ(skf->genRandom(handle, nullptr, out, 65536), CosRet::DATA_LEN_ERROR);
    EXPECT_EQ(skf->genRandom(handle, nullptr, nullptr, 8), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SecureKeyStore, RawCommands)
{
    // Asks for 8 random bytes, so the reply is 8 data bytes plus the 2-byte status word, 10 in
    // all.
    const Bytes request = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    uint64_t n = 0;
    // Unlike doCmdMAC, the raw size query sends the command, so the query and the fill give two
    // APDUs.
    ASSERT_EQ(skf->sendCommand(handle, nullptr, request.data(), request.size(), nullptr, &n), CosRet::OK);
    EXPECT_EQ(n, 10u);
    Bytes out(n);
    ASSERT_EQ(skf->sendCommand(handle, nullptr, request.data(), request.size(), out.data(), &n), CosRet::OK);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(out[8], 0x90);
    // A 9-byte buffer is too small, and n comes back as 10.
    n = 9;
    EXPECT_EQ(skf->sendCommand(handle, nullptr, request.data(), request.size(), out.data(), &n),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 10u);
    // An error status word is the device's answer, not a failure.
    const Bytes unknown = {0x80, 0x77, 0x00, 0x00};
    n = out.size();
    ASSERT_EQ(skf->sendCommand(handle, nullptr, unknown.data(), unknown.size(), out.data(), &n), CosRet::OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({0x6D, 0x00}));
    // A null command or a null length pointer is refused.
    EXPECT_EQ(skf->sendCommand(handle, nullptr, nullptr, 4, out.data(), &n), CosRet::ARGUMENTBAD);
    EXPECT_EQ(skf->sendCommand(handle, nullptr, unknown.data(), 4, out.data(), nullptr), CosRet::ARGUMENTBAD);
}

TEST_F(SecureKeyStore, TransportThenParserThenArguments)
{
    // Without a transport every call returns BASEAPI_INVALID, even with arguments that would
    // otherwise be refused, so the transport check comes first.
    SKFAPI_SKFKey bare(nullptr);
    uint64_t n = 0;
    EXPECT_EQ(bare.setLabel(nullptr, nullptr, nullptr, 99), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.getDevInfo(nullptr, nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.genRandom(nullptr, nullptr, nullptr, 1u << 20), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.sendCommand(nullptr, nullptr, nullptr, 0, nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.verifyPin(nullptr, nullptr, 9, 0, nullptr, 99), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.doCmdMAC(nullptr, nullptr, 0x401, nullptr, 0, nullptr, 0, nullptr, &n),
              CosRet::BASEAPI_INVALID);
    // With the transport present but the parser dropped, RECVPARSER_INVALID is returned ahead of
    // the argument checks and nothing is sent.
    auto *member = dynamic_cast<SKFAPI_SKFKey *>(skf);
    ASSERT_NE(member, nullptr);
    member->dropParser();
    EXPECT_EQ(skf->setLabel(handle, nullptr, nullptr, 99), CosRet::RECVPARSER_INVALID);
    EXPECT_EQ(skf->sendCommand(handle, nullptr, nullptr, 0, nullptr, nullptr), CosRet::RECVPARSER_INVALID);
    EXPECT_EQ(skf->clearSecureState(handle, nullptr, 1), CosRet::RECVPARSER_INVALID);
    EXPECT_TRUE(sent().empty());
}

// The serial link with its channel cipher: the PIN operations and the raw
// reply, which is the whole frame.
TEST_F(SecureKeyStore, SerialLinkWithChannelCipher)
{
    // Drops the HID connection and reopens the fixture on the serial link.
    TearDown();
    open(KeyStoreLink::Serial, 116, 195);
    auto *serial = dynamic_cast<BaseAPIEx_SerialFPModule *>(connection->transport());
    ASSERT_NE(serial, nullptr);
    const Bytes request = {0x80, 0x77, 0x00, 0x00};
    uint64_t n = 0;
    // On this link the raw reply is the whole frame, so it is longer than a bare 2-byte status.
    ASSERT_EQ(skf->sendCommand(handle, nullptr, request.data(), request.size(), nullptr, &n), CosRet::OK);
    EXPECT_GT(n, 2u);

    // Keys the channel cipher on both ends, so that every following request travels encrypted.
    ASSERT_TRUE(keystore_test::keySerialChannel(serial, sim->serial(), 0x10, 0xA0));

    ASSERT_EQ(verify(1, kUserPin), CosRet::OK);
    const Bytes fresh = {'5', '5'};
    ASSERT_EQ(skf->changePin(handle, nullptr, 1, kApp, kUserPin.data(), kUserPin.size(), fresh.data(),
                             fresh.size()),
              CosRet::OK);
    EXPECT_EQ(verify(1, fresh), CosRet::OK);
    // Verify, change and verify each send a challenge and a command, six requests in all, each of
    // them encrypted.
    EXPECT_GE(sim->serial().encryptedRequests(), 6u);
}

} // namespace

// ---- the key-store device objects

namespace
{

TEST_F(SecureKeyStore, DeviceObjectFillsFromTheInformationBlock)
{
    // On the HID link the connection's device object is the key-store one.
    DevAPI *dev = connection->dev();
    ASSERT_NE(dynamic_cast<DevAPI_SKFKey *>(dev), nullptr);
    uint32_t mask = 0;
    ASSERT_EQ(dev->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0x121818u);
    EXPECT_EQ(dev->getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);

    // Bytes 198 and 199 set to 02 01 must read as version 0x102, so byte 199 is the high byte.
    Bytes block = seq(234, 0x20);
    block[198] = 0x02;
    block[199] = 0x01;
    security.setInfo(block);
    _COSAPI_DevInfo info{};
    // One information request fills everything; the serial number comes from offset 164, and the
    // capacity and press counts are fixed values not taken from the block.
    ASSERT_EQ(dev->getDeviceInfo(handle, nullptr, 0x121818, &info), CosRet::OK);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 32),
              Bytes(block.begin() + 164, block.begin() + 196));
    EXPECT_EQ(info.version, 0x102u);
    EXPECT_EQ(info.capacity, 10u);
    EXPECT_EQ(info.firstEnrollIndex, 0u);
    EXPECT_EQ(info.enrollPresses, 10u);
    EXPECT_EQ(info.firstPhasePresses, 8u);

    // A constant alone still asks the device; one press flag sets both.
    clear();
    // Flag 0x800 alone still sends the request but fills only the capacity, leaving version 0;
    // flag 0x100000 sets both press counts.
    _COSAPI_DevInfo one{};
    ASSERT_EQ(dev->getDeviceInfo(handle, nullptr, 0x800, &one), CosRet::OK);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(one.capacity, 10u);
    EXPECT_EQ(one.version, 0u);
    ASSERT_EQ(dev->getDeviceInfo(handle, nullptr, 0x100000, &one), CosRet::OK);
    EXPECT_EQ(one.enrollPresses, 10u);
    EXPECT_EQ(one.firstPhasePresses, 8u);

    clear();
    // Unsupported flags fail before any request.
    for (uint32_t flags : {0x8000u, 0x2u}) {
        EXPECT_EQ(dev->getDeviceInfo(handle, nullptr, flags, &one), CosRet::NOT_SUPPORTED) << flags;
    }
    EXPECT_TRUE(sent().empty());

    // 200 bytes are enough for the device object, 199 are not.
    security.setInfoLength(200);
    EXPECT_EQ(dev->getDeviceInfo(handle, nullptr, 0x18, &one), CosRet::OK);
    security.setInfoLength(199);
    _COSAPI_DevInfo kept{};
    EXPECT_EQ(dev->getDeviceInfo(handle, nullptr, 0x121818, &kept), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(kept.capacity, 0u);
    EXPECT_EQ(kept.pbSerialNumber[0], 0u);
}

TEST_F(SecureKeyStore, DeviceObjectRawCommandsAndArguments)
{
    DevAPI *dev = connection->dev();
    const Bytes unknown = {0x80, 0x77, 0x00, 0x00};
    uint8_t out[16];
    uint64_t n = sizeof out;
    // The device object's raw command returns the status 6D 00 as data, and a 1-byte buffer gets
    // BUFFER_TOO_SMALL with n set to 2.
    ASSERT_EQ(dev->sendCommand(handle, nullptr, unknown.data(), uint64_t{4}, out, &n), CosRet::OK);
    EXPECT_EQ(Bytes(out, out + n), Bytes({0x6D, 0x00}));
    n = 1;
    EXPECT_EQ(dev->sendCommand(handle, nullptr, unknown.data(), uint64_t{4}, out, &n),
              CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    clear();
    // Here a null command or length pointer gives BASEAPI_INVALID, not ARGUMENTBAD, and nothing is
    // sent.
    EXPECT_EQ(dev->sendCommand(handle, nullptr, static_cast<const uint8_t *>(nullptr), uint64_t{4}, out, &n),
              CosRet::BASEAPI_INVALID);
    EXPECT_EQ(
        dev->sendCommand(handle, nullptr, unknown.data(), uint64_t{4}, out, static_cast<uint64_t *>(nullptr)),
        CosRet::BASEAPI_INVALID);
    EXPECT_TRUE(sent().empty());

    // A device object without a transport fails both calls with BASEAPI_INVALID.
    DevAPI_SKFKey bare(nullptr);
    _COSAPI_DevInfo info{};
    EXPECT_EQ(bare.getDeviceInfo(nullptr, nullptr, 0x8, &info), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(bare.initdevice(nullptr, nullptr, nullptr, 0), CosRet::BASEAPI_INVALID);
    auto *object = dynamic_cast<DevAPI_SKFKey *>(dev);
    ASSERT_NE(object, nullptr);
    // Even the unsupported flag 0x8000 now gets RECVPARSER_INVALID, so the parser check comes
    // before the flag check.
    object->dropParser();
    EXPECT_EQ(dev->getDeviceInfo(handle, nullptr, 0x8000, &info), CosRet::RECVPARSER_INVALID);
    EXPECT_TRUE(sent().empty());
}

// initdevice on the WBF and serial transports touches nothing; the serial
// object's raw command is the frame's checked payload.
TEST(KeyStoreDeviceObjects, InitdeviceSendsNothingOnWbfAndSerial)
{
    // The two USB links and the serial link, with the same device types, COS types and connect
    // flags as kLinks.
    const struct {
        KeyStoreLink link;
        uint32_t devType;
        uint32_t cosType;
        bool viaConnect;
    } rows[] = {{KeyStoreLink::UsbEnvelope, 105, 169, true},
                {KeyStoreLink::UsbCascade, 115, 193, true},
                {KeyStoreLink::Serial, 116, 195, false}};
    for (const auto &row : rows) {
        KeyStoreSim sim(row.link);
        Connection c(sim, row.devType, row.cosType, row.viaConnect);
        ASSERT_NE(c.dev(), nullptr);
        // The exchange count taken before initdevice must be unchanged after it, showing the call
        // touched the device not at all.
        const unsigned before = sim.exchanges();
        const char name[] = "keystore";
        EXPECT_EQ(c.dev()->initdevice(c.handle(), nullptr, reinterpret_cast<const uint8_t *>(name), 8),
                  CosRet::OK);
        EXPECT_EQ(sim.exchanges(), before);
        // Unknown INS 77 must come back as the bare status 6D 00 on every row, the serial frame
        // already unwrapped.
        const Bytes unknown = {0x80, 0x77, 0x00, 0x00};
        uint8_t out[64];
        uint64_t n = sizeof out;
        ASSERT_EQ(c.dev()->sendCommand(c.handle(), nullptr, unknown.data(), uint64_t{4}, out, &n),
                  CosRet::OK);
        EXPECT_EQ(Bytes(out, out + n), Bytes({0x6D, 0x00}));
    }
}

} // namespace

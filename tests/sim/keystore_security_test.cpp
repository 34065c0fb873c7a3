// The key-store simulator's secure part at the APDU level: challenges are
// used once, cryptograms and MACs are checked, counters run down and lock.
#include <gtest/gtest.h>

#include "fpsim/keystore/KeyStoreSecurity.h"

namespace
{

using namespace fpsim::keystore;

// Like the other files' helpers, but with the CLA as a parameter, so the MAC-protected command
// below can go out as 0x84.
Bytes apdu(uint8_t cla, uint8_t ins, uint8_t p2, const Bytes &data)
{
    Bytes m = {
        cla, ins, 0x00, p2, 0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Reads the last two reply bytes as the status word, so the reply must hold at least two bytes.
uint16_t sw(const Bytes &reply)
{
    return static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
}

class SecurityEngine : public ::testing::Test
{
protected:
    // The user PIN of application 1 gets two tries.
    void SetUp() override
    {
        security.install(engine);
        security.setPin(1, KeyStoreSecurity::kUserPin, pin, 2);
    }
    // Builds a verify command for a given challenge: application id 0,1, then the framed challenge
    // SM4-ECB-encrypted under the key derived from withPin, sent as 0x18 with P2 1.
    Bytes verifyApdu(const Bytes &withPin, const Bytes &ch)
    {
        Bytes data = {0x00, 0x01};
        const Bytes c =
            KeyStoreSecurity::sm4Ecb(KeyStoreSecurity::pinKey(withPin), KeyStoreSecurity::frame(ch));
        data.insert(data.end(), c.begin(), c.end());
        return apdu(0x80, 0x18, 1, data);
    }

    ApduEngine engine;
    KeyStoreSecurity security;
    const Bytes pin = {'1', '2', '3', '4'};
};

TEST_F(SecurityEngine, ChallengeServesOneVerification)
{
    const Bytes reply = engine.answer({0x80, 0x50, 0, 0, 0, 0, 8});
    // The reply is 8 challenge bytes followed by the status word.
    ASSERT_EQ(reply.size(), 10u);
    const Bytes ch(reply.begin(), reply.begin() + 8);
    EXPECT_EQ(ch, security.lastChallenge());
    EXPECT_EQ(sw(engine.answer(verifyApdu(pin, ch))), 0x9000);
    EXPECT_TRUE(security.verified(1, 1));
    // The same cryptogram again: the challenge is spent.
    EXPECT_EQ(sw(engine.answer(verifyApdu(pin, ch))), 0x6982);
}

TEST_F(SecurityEngine, WrongPinsLockAndMacsAreChecked)
{
    const Bytes wrong = {'9'};
    // Each attempt takes a new challenge, so the 63C1 and 6983 answers come from the PIN and not
    // from a spent challenge.
    Bytes r = engine.answer({0x80, 0x50, 0, 0, 0, 0, 8});
    EXPECT_EQ(sw(engine.answer(verifyApdu(wrong, Bytes(r.begin(), r.begin() + 8)))), 0x63C1);
    r = engine.answer({0x80, 0x50, 0, 0, 0, 0, 8});
    EXPECT_EQ(sw(engine.answer(verifyApdu(wrong, Bytes(r.begin(), r.begin() + 8)))), 0x6983);
    r = engine.answer({0x80, 0x50, 0, 0, 0, 0, 8});
    EXPECT_EQ(sw(engine.answer(verifyApdu(pin, Bytes(r.begin(), r.begin() + 8)))), 0x6983);

    // A device-key change whose MAC is one bit off.
    r = engine.answer({0x80, 0x50, 0, 0, 0, 0, 8});
    const Bytes ch(r.begin(), r.begin() + 8);
    // The MAC covers the challenge, the header 84 12 00 00 and the encrypted body. One wrong bit
    // answers 6988, and the device key stays as it was.
    const Bytes key = security.authKey();
    const Bytes body = KeyStoreSecurity::sm4Ecb(key, Bytes(16, 0x42));
    Bytes mac = KeyStoreSecurity::mac(key, ch, {0x84, 0x12, 0x00, 0x00}, body);
    mac[0] ^= 1;
    Bytes data = body;
    data.insert(data.end(), mac.begin(), mac.end());
    EXPECT_EQ(sw(engine.answer(apdu(0x84, 0x12, 0, data))), 0x6988);
    EXPECT_EQ(security.authKey(), key);
}

} // namespace

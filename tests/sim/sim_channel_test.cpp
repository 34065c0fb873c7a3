// The keyed channel: 0xB5 takes an SM2-wrapped SM4 key, after which encrypted
// requests get encrypted replies under that key and the module's IV.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace fpsim;
using namespace simtest;

namespace
{

Key16 knownKey()
{
    Key16 k{};
    Bytes b = hex("0123456789abcdeffedcba9876543210");
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// A module in the golden configuration with IV 0 and the known key set.
std::unique_ptr<SimModule> keyedModule()
{
    auto m = std::make_unique<SimModule>(goldenConfig());
    m->setChannelIv(Key16{});
    Key16 k = knownKey();
    Bytes wrapped = sm2WrapKey(SimModule::testPublicKey(), Bytes(k.begin(), k.end()));
    EXPECT_EQ(wrapped.size(), 112u);
    Reply r = m->handle(commandRequest(0xB5, wrapped));
    // the key takes effect from the next frame: this reply is plain
    EXPECT_EQ(toHex(r.bytes), "56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00");
    EXPECT_TRUE(m->channelKeyed());
    return m;
}

} // namespace

TEST(SimChannel, EncryptedRequestGetsEncryptedReply)
{
    auto m = keyedModule();
    // request bytes as the module notes give them for key 0123..3210 and IV 0
    Reply r = m->handle(hex("56 52 51 4C C0 00 1A EF 01 FF FF 00 01 00 10 "
                            "AF 95 17 C6 90 8F 2E A2 A1 5D 63 54 8E A4 2F DC FE DA"));
    // 00 04 00 00 0C 10 00 + serial (39 bytes) padded to 48 and encrypted
    EXPECT_EQ(toHex(r.bytes), toHex(hex("56 52 51 4C C0 00 3A EF 01 FF FF 00 01 00 30 "
                                        "FD 18 09 53 49 D3 30 9F 22 D7 F4 11 30 5A EC 5A "
                                        "63 29 0D EA 2D 76 A2 21 36 D6 71 92 D2 BA 00 5D "
                                        "F4 62 D7 D5 3F EB 51 7D 16 C7 E1 78 2E 23 DF D0 CF 58")));
    Key16 key = knownKey(), iv{};
    EXPECT_EQ(toHex(m->handle(encryptedCommandRequest(0x40, {}, key, iv)).bytes),
              toHex(hex("56 52 51 4C C0 00 1A EF 01 FF FF 00 01 00 10 "
                        "BF 4E 78 8F D4 4E 57 11 32 91 37 CD B1 D8 94 88 0E CB")));
    EXPECT_EQ(m->calibrations(), 1u);
    auto h = m->history();
    EXPECT_TRUE(h.back().encrypted);
    EXPECT_EQ(h.back().command, 0x40);
}

TEST(SimChannel, WholeEnrolmentOnTheKeyedChannel)
{
    auto m = keyedModule();
    Key16 key = knownKey(), iv{};
    auto ask = [&](uint8_t cmd, const Bytes &data) {
        ModuleReply r =
            parseModuleReply(m->handle(encryptedCommandRequest(cmd, data, key, iv)).bytes, &key, &iv);
        EXPECT_EQ(r.error, WireError::None);
        EXPECT_TRUE(r.encrypted);
        return r;
    };
    m->pushEvents({UserEvent::good(3), UserEvent::lift(), UserEvent::good(3)});
    EXPECT_EQ(ask(0x31, {0x00, 0x04, 0x02, 0x00, 0x00}).status, 0x00);
    EXPECT_EQ(ask(0xF1, {}).status, 0xE4);
    EXPECT_EQ(ask(0xF1, {}).status, 0xE0);
    EXPECT_EQ(ask(0xF1, {}).status, 0x00);
    EXPECT_EQ(toHex(ask(0x1F, {}).data), "10 00");
}

TEST(SimChannel, PlainRequestOnKeyedChannelGetsPlainReply)
{
    auto m = keyedModule();
    ModuleReply r = parseModuleReply(m->handle(commandRequest(0xB1)).bytes);
    ASSERT_EQ(r.error, WireError::None);
    EXPECT_FALSE(r.encrypted);
    EXPECT_EQ(toHex(r.data), toHex(Bytes(16, 0)));
}

TEST(SimChannel, PlainReplyOnlyAsInjectedFault)
{
    auto m = keyedModule();
    Key16 key = knownKey(), iv{};
    m->addFault(Fault::onCommand(0xA1, FaultKind::PlainReply));
    ModuleReply r = parseModuleReply(m->handle(encryptedCommandRequest(0xA1, {}, key, iv)).bytes);
    ASSERT_EQ(r.error, WireError::None);
    EXPECT_FALSE(r.encrypted);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data.size(), 38u);
    // without the fault the same request is answered encrypted
    EXPECT_TRUE(
        parseModuleReply(m->handle(encryptedCommandRequest(0xA1, {}, key, iv)).bytes, &key, &iv).encrypted);
}

TEST(SimChannel, UndecryptableRequestGetsEncryptedFrameError)
{
    auto m = keyedModule();
    Key16 key = knownKey(), iv{};
    Key16 other = key;
    other[0] ^= 1;
    // the payload decrypts to garbage under the module's key: bad padding
    Bytes req = encryptedCommandRequest(0xA1, {}, other, iv);
    ModuleReply r = parseModuleReply(m->handle(req).bytes, &key, &iv);
    ASSERT_EQ(r.error, WireError::None);
    EXPECT_TRUE(r.encrypted);
    EXPECT_EQ(r.status, 0xFF);
    EXPECT_FALSE(m->history().back().readable);
}

TEST(SimChannel, RefusesWrappedKeyOfWrongSize)
{
    SimModule m;
    Bytes wrapped = sm2WrapKey(SimModule::testPublicKey(), Bytes(24, 0x42));
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0xB5, wrapped)).bytes).status, 0xE2);
    EXPECT_FALSE(m.channelKeyed());
    // tampered C3
    wrapped = sm2WrapKey(SimModule::testPublicKey(), Bytes(16, 0x42));
    wrapped[70] ^= 1;
    EXPECT_EQ(parseModuleReply(m.handle(commandRequest(0xB5, wrapped)).bytes).status, 0xE2);
    EXPECT_FALSE(m.channelKeyed());
}

TEST(SimChannel, KeyIsLostWhenModuleRestarts)
{
    auto m = keyedModule();
    m->handle(commandRequest(0xFD, {1, 2, 3, 4}));
    EXPECT_FALSE(m->channelKeyed());
}

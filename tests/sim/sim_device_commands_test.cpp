// The simulator's device-control commands: key import, format, sign with the
// module's test key, clear with its guard, and a chosen length of the
// device-information reply.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include "CommUtil_PubKey.h"
#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"

namespace
{

using namespace fpsim;
using simtest::toHex;

// Wraps cmd and data with commandRequest, runs the frame through the module and parses the reply
// bytes, so each check below reads only the status and data of the parsed reply.
ModuleReply ask(SimModule &m, uint8_t cmd, const Bytes &data = {})
{
    return parseModuleReply(m.handle(commandRequest(cmd, data)).bytes);
}

TEST(SimDeviceCommands, KeyImportAndFormatAnswerOk)
{
    SimModule m;
    // Key import accepts both a 16-byte payload and an empty one with status 0x00.
    EXPECT_EQ(ask(m, 0xB0, Bytes(16, 0x11)).status, 0x00);
    EXPECT_EQ(ask(m, 0xB0).status, 0x00);
    // Format answers 0x00 with an empty data field.
    ModuleReply format = ask(m, 0xB2);
    EXPECT_EQ(format.status, 0x00);
    EXPECT_TRUE(format.data.empty());
}

// The signature verifies with the library's SM2 check under the test public
// key; a changed digest does not, and anything but 32 bytes is refused.
TEST(SimDeviceCommands, SignAnswersAnSM2SignatureOfTheDigest)
{
    SimModule m;
    const auto pub = SimModule::testPublicKey();
    // Digest bytes are 0xA0 ^ i, so they run 0xA0, 0xA1, … up to 0xBF at index 31, a fixed input
    // that makes the test repeatable.
    Bytes digest(32);
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(0xA0 ^ i);
    ModuleReply r = ask(m, 0xB4, digest);
    ASSERT_EQ(r.status, 0x00);
    // The signature is 64 bytes long, which is the size handed to the verifier below.
    ASSERT_EQ(r.data.size(), 64u);
    // A return of 0 from the library's check means the signature matches the digest under the
    // module's test public key.
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(pub.data(), pub.size(), digest.data(), digest.size(),
                                                 r.data.data(), r.data.size()),
              0u);
    // Flipping the top bit of the last digest byte must break the match, and the test pins the
    // exact code the library returns for it.
    digest[31] ^= 0x80;
    EXPECT_EQ(CommUtil_sm2_verify_signature_core(pub.data(), pub.size(), digest.data(), digest.size(),
                                                 r.data.data(), r.data.size()),
              0x8000000Eu);
    // Both a 31-byte digest and an empty one are refused with 0xE2.
    EXPECT_EQ(ask(m, 0xB4, Bytes(31, 1)).status, 0xE2);
    EXPECT_EQ(ask(m, 0xB4).status, 0xE2);
}

TEST(SimDeviceCommands, ClearChecksItsGuardWhenOneIsConfigured)
{
    // Guard byte i is i * 3 truncated to 8 bits, so index 100 gives 300 - 256 = 44.
    std::array<uint8_t, 128> guard;
    for (size_t i = 0; i < guard.size(); ++i)
        guard[i] = static_cast<uint8_t>(i * 3);
    Bytes right(guard.begin(), guard.end());
    Bytes wrong = right;
    // The wrong guard differs from the right one in a single bit of byte 64, so a check that
    // looked only at the first 64 bytes would not notice it.
    wrong[64] ^= 1;

    SimModule open;
    // With no guard configured, any 128-byte payload passes, but 127 bytes and an empty payload
    // are still refused.
    EXPECT_EQ(ask(open, 0xFE, wrong).status, 0x00) << "no guard configured: any 128 bytes";
    EXPECT_EQ(ask(open, 0xFE, Bytes(127, 0)).status, 0xE2);
    EXPECT_EQ(ask(open, 0xFE).status, 0xE2);

    // A default ModuleConfig has no guard, and setting clearGuard makes the module compare the
    // payload against it.
    ModuleConfig c;
    c.clearGuard = guard;
    SimModule guarded(c);
    EXPECT_EQ(ask(guarded, 0xFE, right).status, 0x00);
    EXPECT_EQ(ask(guarded, 0xFE, wrong).status, 0xE2);
}

TEST(SimDeviceCommands, InformationReplyLengthCanBeChosen)
{
    ModuleConfig c;
    SimModule m(c);
    // The default information reply is 38 bytes, and it serves as the reference for every chosen
    // length.
    const Bytes full = ask(m, 0xA1).data;
    ASSERT_EQ(full.size(), 38u);
    // The lengths 0, 37, 38 and 40 cover an empty reply, a truncated one, an unchanged one and a
    // padded one.
    for (size_t n : {0u, 37u, 38u, 40u}) {
        c.infoReplyLength = n;
        // setConfig on the same module changes the next 0xA1 reply without building a new module.
        m.setConfig(c);
        const Bytes d = ask(m, 0xA1).data;
        ASSERT_EQ(d.size(), n);
        // Only the first min(n, 38) bytes can match the reference. For n = 40, bytes 0..37 must
        // match and bytes 38 and 39 must be zero.
        const size_t common = n < 38 ? n : 38;
        EXPECT_EQ(toHex(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(common))),
                  toHex(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(common))));
        for (size_t i = 38; i < n; ++i)
            EXPECT_EQ(d[i], 0x00);
    }
}

// On a keyed channel the new commands answer encrypted like every other.
TEST(SimDeviceCommands, NewCommandsWorkOnTheKeyedChannel)
{
    SimModule m;
    const Key16 key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The same IV encrypts the requests and decrypts the replies below.
    const Key16 iv = m.channelIv();
    ASSERT_EQ(ask(m, 0xB5, sm2WrapKey(SimModule::testPublicKey(), Bytes(key.begin(), key.end()))).status, 0x00);
    for (uint8_t cmd : {0xB2, 0xB4}) {
        // Sign needs a 32-byte digest and format takes no data, so each command gets a payload it
        // accepts.
        const Bytes data = cmd == 0xB4 ? Bytes(32, 0x33) : Bytes{};
        // Passing the key and IV lets the parser decrypt the reply, and r.encrypted confirms that
        // the reply really came back encrypted.
        ModuleReply r = parseModuleReply(m.handle(encryptedCommandRequest(cmd, data, key, iv)).bytes, &key, &iv);
        EXPECT_EQ(r.error, WireError::None);
        EXPECT_TRUE(r.encrypted);
        EXPECT_EQ(r.status, 0x00) << int(cmd);
    }
}

} // namespace

// The HID key simulator HIDK, the e-wallet simulator EW and the legacy form
// of the shared HID report framer, at the report level.
#include <gtest/gtest.h>

#include "../support/ewallet/EWalletTestKeys.h"
#include "fpsim/ewallet/EWalletSim.h"
#include "fpsim/hidkey/HidKeySim.h"
#include "fpsim/keystore/LinkFramers.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::keystore::HidFraming;

fpsim::DeviceCall write(const Bytes &bytes)
{
    fpsim::DeviceCall c;
    c.direction = 1;
    c.hasContext = true;
    c.request = bytes;
    c.hasRequest = true;
    return c;
}

fpsim::DeviceCall read(uint64_t length)
{
    fpsim::DeviceCall c;
    c.direction = 2;
    c.hasContext = true;
    c.readLength = length;
    c.wantsReply = true;
    return c;
}

// Bytes 0, 1, 2 and so on, wrapping after 255, so a byte's value shows its offset in the message.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

} // namespace

// 300 is 0x012C. The host's first report is F1 01 2C with message bytes from index 3, and 251 of
// them fill indices 3 to 253. The device's first report is F2 01 2C with 252 bytes through index
// 254. That leaves 49 and 48 bytes for the second reports, which carry on after their two-byte
// heads.
TEST(HidLegacyFraming, GoldenReportsBothWays)
{
    const HidFraming legacy = HidFraming::legacy();
    const Bytes message = counting(300);
    // The host fills 251 bytes of its first report, the last byte stays zero.
    const std::vector<Bytes> host = fpsim::keystore::hidHostReports(message, legacy, 0);
    ASSERT_EQ(host.size(), 2u);
    ASSERT_EQ(host[0].size(), 255u);
    EXPECT_EQ(Bytes(host[0].begin(), host[0].begin() + 4), (Bytes{0xF1, 0x01, 0x2C, 0x00}));
    EXPECT_EQ(host[0][3 + 250], 250);
    EXPECT_EQ(host[0][254], 0);
    EXPECT_EQ(Bytes(host[1].begin(), host[1].begin() + 3), (Bytes{0xF1, 0x00, 251}));
    // The device fills all 252 bytes after its length field.
    const std::vector<Bytes> device = fpsim::keystore::hidDeviceReports(message, legacy, 0);
    ASSERT_EQ(device.size(), 2u);
    EXPECT_EQ(Bytes(device[0].begin(), device[0].begin() + 3), (Bytes{0xF2, 0x01, 0x2C}));
    EXPECT_EQ(device[0][254], 251);
    EXPECT_EQ(Bytes(device[1].begin(), device[1].begin() + 3), (Bytes{0xF2, 0x00, 252}));

    // The framer reassembles the host's reports and answers in device reports.
    fpsim::keystore::HidReportFramer framer(legacy);
    const fpsim::keystore::MessageHandler echo = [](const Bytes &m) { return m; };
    for (const Bytes &r : host)
        EXPECT_EQ(framer.exchange(write(r), echo).code, 0u);
    for (const Bytes &r : device)
        EXPECT_EQ(framer.exchange(read(255), echo).bytes, r);
    // Once every report has been read, a further read returns the last report again.
    EXPECT_EQ(framer.exchange(read(255), echo).bytes, device.back()); // trailing
    EXPECT_EQ(framer.badReports(), 0u);
}

TEST(HidKeySimulator, TakesC0RefusesD0AndAnswersCommands)
{
    fpsim::hidkey::HidKeySim sim;
    const HidFraming typed = HidFraming::typed(0xC0);
    const Bytes info = {0x80, 0x30, 0x00, 0x00, 0x00, 0x00, 0x19};
    // A report typed D0 is counted as bad, and its message never reaches the simulator.
    Bytes d0 = fpsim::keystore::hidHostReports(info, typed, 0xD0)[0];
    sim.exchange(write(d0));
    EXPECT_EQ(sim.framer().badReports(), 1u);
    EXPECT_TRUE(sim.messages().empty());

    sim.exchange(write(fpsim::keystore::hidHostReports(info, typed, 0xC0)[0]));
    const Bytes first = sim.exchange(read(64)).bytes;
    // The answer's head is the tag VRQL, the type C0 and a two-byte length of 27. That length is
    // 25 data bytes starting at index 7 plus the status word 90 00.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), (Bytes{'V', 'R', 'Q', 'L', 0xC0, 0x00, 27}));
    EXPECT_EQ(Bytes(first.begin() + 7 + 25, first.begin() + 7 + 27), (Bytes{0x90, 0x00}));
    // Raw bytes are echoed; a scripted status word is answered alone.
    sim.scriptSw(0xFA, 0x6A86);
    sim.exchange(write(fpsim::keystore::hidHostReports({0x00, 0xFA, 0, 0, 0}, typed, 0xC0)[0]));
    const Bytes refused = sim.exchange(read(64)).bytes;
    EXPECT_EQ(Bytes(refused.begin() + 5, refused.begin() + 9), (Bytes{0x00, 0x02, 0x6A, 0x86}));
}

TEST(EWalletSimulator, BodiesAndTheRefusedChannel)
{
    const Bytes key(32, 0x24);
    const Bytes plain = counting(15);
    // 15 plain bytes come out as a 32-byte body. Flipping one bit of the body makes decryptBody
    // return no value instead of wrong data.
    const Bytes body = fpsim::ewallet::EWalletSim::encryptBody(key, plain);
    EXPECT_EQ(body.size(), 32u);
    EXPECT_EQ(fpsim::ewallet::EWalletSim::decryptBody(key, body), plain);
    Bytes spoiled = body;
    spoiled.back() ^= 1;
    EXPECT_FALSE(fpsim::ewallet::EWalletSim::decryptBody(key, spoiled).has_value());

    fpsim::ewallet::EWalletConfig config;
    config.devicePrivateKeyPem = ewallet_fixture::k_device1024_pem;
    fpsim::ewallet::EWalletSim sim(config);
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(sim.modulus().size(), 128u);
    const HidFraming typed = HidFraming::typed(0xD0);
    // The refusal is spent on the first request, so that D0 request gets 0xBF at byte 4 and the
    // next, C0-typed request is answered.
    sim.refuseChannelOnce();
    sim.exchange(write(fpsim::keystore::hidHostReports({0x80, 0x4A, 0, 0, 0}, typed, 0xD0)[0]));
    EXPECT_EQ(sim.exchange(read(64)).bytes[4], 0xBF);
    sim.exchange(write(fpsim::keystore::hidHostReports({0x80, 0x4A, 0, 0, 0}, typed, 0xC0)[0]));
    const Bytes answer = sim.exchange(read(64)).bytes;
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 7), (Bytes{0xC0, 0x00, 130}));
    // A wrapped key of the wrong layout is refused with 6A 80.
    Bytes take = {0x80, 0x7A, 0x00, 0x00, 0x80};
    take.insert(take.end(), 128, 0x01);
    for (const Bytes &r : fpsim::keystore::hidHostReports(take, typed, 0xC0))
        sim.exchange(write(r));
    const Bytes refused = sim.exchange(read(64)).bytes;
    EXPECT_EQ(Bytes(refused.begin() + 5, refused.begin() + 9), (Bytes{0x00, 0x02, 0x6A, 0x80}));
    EXPECT_FALSE(sim.sessionKey().has_value());
}

// The key-store simulator's own pieces: the APDU engine's table and parse
// rule, and each link framer's bytes, checked against hand-written frames.
#include <gtest/gtest.h>

#include "fpsim/Wire.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using namespace fpsim::keystore;

// A write call: direction 1, with the bytes to send as the request.
fpsim::DeviceCall writeCall(const Bytes &bytes)
{
    fpsim::DeviceCall c;
    c.direction = 1;
    c.hasContext = true;
    c.request = bytes;
    c.hasRequest = true;
    return c;
}

// A read call: direction 2, asking for up to length bytes of reply.
fpsim::DeviceCall readCall(uint64_t length)
{
    fpsim::DeviceCall c;
    c.direction = 2;
    c.hasContext = true;
    c.readLength = length;
    c.wantsReply = true;
    return c;
}

// Case 1 is a bare four-byte header and case 2 adds 00 and a two-byte Le. Case 3 adds 00, a
// two-byte Lc and that many data bytes, and case 4 is case 3 followed by a two-byte Le.
TEST(KeyStoreEngine, ParseRuleAndTable)
{
    const struct {
        Bytes message;
        bool apdu;
        int kase;
    } rows[] = {
        {{0x80, 0x50, 0, 0}, true, 1},
        {{0x80, 0x50, 0, 0, 0, 0, 8}, true, 2},
        {{0x84, 0x12, 1, 2, 0, 0, 2, 0xAA, 0xBB}, true, 3},
        {{0x00, 0xA4, 0, 0, 0, 0, 1, 0x3F, 0, 0x10}, true, 4},
        {{0x80, 0x50, 0, 0, 0, 0, 2, 0xAA}, false, 0}, // Lc past the end
        {{0x80, 0x50, 0, 0, 1, 0, 8}, false, 0},       // no 00 lead
        {{0xDE, 0xAD, 0xBE, 0xEF}, false, 0},          // another CLA
        {{0x80, 0x50, 0}, false, 0},
    };
    for (const auto &r : rows) {
        ApduCommand c;
        EXPECT_EQ(ApduEngine::parse(r.message, c), r.apdu);
        if (r.apdu) {
            EXPECT_EQ(c.kase, r.kase);
        }
    }
    ApduEngine engine(1);
    // The handler echoes the data with status 6A82, and the answer is that data followed by the
    // status high byte, then the low byte.
    engine.on(0x80, 0x33, [](const ApduCommand &c) { return ApduAnswer{c.data, 0x6A82}; });
    EXPECT_EQ(engine.answer({0x80, 0x33, 0, 0, 0, 0, 1, 0x42}), (Bytes{0x42, 0x6A, 0x82}));
    // An instruction with no handler is answered 6D00.
    EXPECT_EQ(engine.answer({0x80, 0x34, 0, 0}), (Bytes{0x6D, 0x00}));
    // Bytes that do not parse come back unchanged, so the log holds two APDUs and one raw stream.
    EXPECT_EQ(engine.answer({1, 2, 3}), (Bytes{1, 2, 3}));
    EXPECT_EQ(engine.apdus().size(), 2u);
    EXPECT_EQ(engine.rawStreams().size(), 1u);
}

TEST(KeyStoreEngine, ChallengeIsDeterministicPerSeed)
{
    ApduEngine a(7), b(7), c(8);
    const Bytes get8 = {0x80, 0x50, 0, 0, 0, 0, 8};
    const Bytes ra = a.answer(get8);
    // The 10 bytes are the 8 challenge bytes followed by the status 90 00.
    ASSERT_EQ(ra.size(), 10u);
    EXPECT_EQ(Bytes(ra.end() - 2, ra.end()), (Bytes{0x90, 0x00}));
    EXPECT_EQ(Bytes(ra.begin(), ra.begin() + 8), a.lastChallenge());
    EXPECT_EQ(b.answer(get8), ra);
    EXPECT_NE(c.answer(get8), ra);
    EXPECT_NE(a.answer(get8), ra); // the generator moves on
}

TEST(KeyStoreFramers, HidReportsCarryTheTypeByteGiven)
{
    for (uint8_t type : {uint8_t{0xD0}, uint8_t{0xC0}}) {
        HidReportFramer framer(type, 64, true);
        // Each message byte equals its index, so any byte found in a report tells its position.
        Bytes message(70);
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<uint8_t>(i);
        const std::vector<Bytes> reports = framer.reportsFor(message);
        // The eighth byte checked is message[0], which is zero, so the first report has a
        // seven-byte header and carries 64 - 7 = 57 data bytes. The other 13 follow a five-byte
        // header in the second report.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(Bytes(reports[0].begin(), reports[0].begin() + 8),
                  (Bytes{'V', 'R', 'Q', 'L', type, 0, 70, 0}));
        EXPECT_EQ(reports[1][4], 0);       // first continuation
        EXPECT_EQ(reports[1][5], 57);      // 57 bytes went in the first report
        EXPECT_EQ(reports[1][5 + 12], 69); // the last 13 in the second
        EXPECT_EQ(reports[1][5 + 13], 0);  // then zero fill
        // The reports of a message are answered by the reports of the answer
        // and one trailing report.
        const MessageHandler reverse = [](const Bytes &m) { return Bytes(m.rbegin(), m.rend()); };
        // The reversed answer is framed exactly like a request and read back report by report.
        for (const Bytes &r : reports)
            EXPECT_EQ(framer.exchange(writeCall(r), reverse).code, 0u);
        const std::vector<Bytes> expected = framer.reportsFor(Bytes(message.rbegin(), message.rend()));
        for (const Bytes &r : expected)
            EXPECT_EQ(framer.exchange(readCall(64), reverse).bytes, r);
        // After the answer's reports, one more read repeats the last report and the next returns
        // 64 zero bytes.
        EXPECT_EQ(framer.exchange(readCall(64), reverse).bytes, expected.back());
        EXPECT_EQ(framer.exchange(readCall(64), reverse).bytes, Bytes(64, 0));
        // Another type byte is not taken.
        Bytes foreign = reports[0];
        // Flipping bit 0x10 turns D0 into C0 and C0 into D0, so each pass writes the other pass's
        // type byte, and the framer counts it as a bad report.
        foreign[4] ^= 0x10;
        framer.exchange(writeCall(foreign), reverse);
        EXPECT_EQ(framer.badReports(), 1u);
    }
}

TEST(KeyStoreFramers, SerialRepliesComeFromAByteQueue)
{
    SerialFrameFramer framer;
    const MessageHandler echo = [](const Bytes &m) { return m; };
    const Bytes payload = {0x80, 0x50, 0, 0};
    ASSERT_EQ(framer.exchange(writeCall(fpsim::moduleFrame(0, payload)), echo).code, 0u);
    Bytes got;
    // The reads drain one byte queue: four single bytes, then four, then up to 100, which takes
    // what is left.
    for (uint64_t ask : {1u, 1u, 1u, 1u, 4u, 100u}) {
        const fpsim::DeviceAnswer a = framer.exchange(readCall(ask), echo);
        ASSERT_EQ(a.code, 0u);
        got.insert(got.end(), a.bytes.begin(), a.bytes.end());
    }
    EXPECT_EQ(got, fpsim::moduleFrame(0, payload));
    // An empty queue answers kTransportTimeout.
    EXPECT_EQ(framer.exchange(readCall(1), echo).code, kTransportTimeout);
    // An enciphered frame without a channel key is refused.
    fpsim::Key16 key{}, iv{};
    const Bytes cipher = fpsim::sm4CbcEncrypt(key, iv, payload);
    EXPECT_NE(framer.exchange(writeCall(fpsim::moduleFrame(1, cipher)), echo).code, 0u);
    framer.setChannelKey(key, iv);
    ASSERT_EQ(framer.exchange(writeCall(fpsim::moduleFrame(1, cipher)), echo).code, 0u);
    // With the key set, the read returns exactly the enciphered frame that was written.
    EXPECT_EQ(framer.exchange(readCall(4096), echo).bytes, fpsim::moduleFrame(1, cipher));
}

TEST(KeyStoreFramers, CascadeChunksBothWays)
{
    UsbEnvelopeFramer framer(true);
    // A 60-byte APDU makes a 70-byte module frame. The last two header bytes give each chunk's
    // length, 53 behind C1 and 17 behind C0.
    Bytes apdu(60, 0x11);
    apdu[0] = 0x80;
    const Bytes frame = fpsim::moduleFrame(0, apdu);
    const MessageHandler echo = [](const Bytes &m) { return m; };
    // 70 body bytes: 53 behind C1, 17 behind C0.
    Bytes first = {'V', 'R', 'Q', 'L', 0xC1, 0, 53};
    first.insert(first.end(), frame.begin(), frame.begin() + 53);
    Bytes last = {'V', 'R', 'Q', 'L', 0xC0, 0, 17};
    last.insert(last.end(), frame.begin() + 53, frame.end());
    EXPECT_EQ(framer.exchange(writeCall(first), echo).code, 0u);
    EXPECT_EQ(framer.exchange(writeCall(last), echo).code, 0u);
    const fpsim::DeviceAnswer a = framer.exchange(readCall(102400), echo);
    const fpsim::DeviceAnswer b = framer.exchange(readCall(102400), echo);
    // The echo's reply is chunked at the same point, so each read equals the request chunk byte
    // for byte, and a third read finds nothing.
    EXPECT_EQ(a.bytes, first);
    EXPECT_EQ(b.bytes, last);
    EXPECT_EQ(framer.exchange(readCall(102400), echo).code, kTransportTimeout);
}

TEST(KeyStoreFramers, TavrelGoldenFramesAndScript)
{
    // The request of raw 01 02 03 with sequence 12 34, checksum FE 1D.
    Bytes request = {'S', 'A', 'F', 'E', 0x12, 0x34, 0x70, 0x04, 0x00, 0x03, 0xFE, 0x1D, 1, 2, 3};
    // The request is zero-padded to 8192 bytes, but only the three raw bytes reach the handler, as
    // the echoed reply shows.
    request.resize(8192, 0);
    TavrelFramer framer;
    const MessageHandler echo = [](const Bytes &m) { return m; };
    TavrelFramer::Script s;
    s.busy = 1;
    s.foreignFirst = true;
    // With busy 1 and foreignFirst, the reads give first a frame starting with X, then one reply
    // with status 4, then the real reply.
    framer.script(s);
    ASSERT_EQ(framer.exchange(writeCall(request), echo).code, 0u);
    EXPECT_EQ(framer.exchange(readCall(16384), echo).bytes[0], 'X');
    EXPECT_EQ(framer.exchange(readCall(16384), echo).bytes, TavrelFramer::replyFrame(0x1234, 4, {}));
    // "EFAS" 12 34 00 00 00 03 01 02 03: byte sum 0x16E -> FE 91.
    EXPECT_EQ(framer.exchange(readCall(16384), echo).bytes,
              (Bytes{'E', 'F', 'A', 'S', 0x12, 0x34, 0, 0, 0, 3, 0xFE, 0x91, 1, 2, 3}));
    EXPECT_EQ(framer.sequences(), std::vector<uint16_t>{0x1234});
    // A wrong request checksum is counted and answered with status 3.
    request[11] ^= 1;
    framer.exchange(writeCall(request), echo);
    EXPECT_EQ(framer.rejectedFrames(), 1u);
    EXPECT_EQ(framer.exchange(readCall(16384), echo).bytes, TavrelFramer::replyFrame(0x1234, 3, {}));
}

} // namespace

// The serial transport classes against a recording row that plays the line:
// the request as written, the sync search through noise, the framed reads,
// the retrying exchange and the loader's line reads.
#include <gtest/gtest.h>

#include <fpsim/Wire.h>

#include "BaseAPIEx_Serial.h"
#include "CmdSet_Stream.h"
#include "EnvelopeTestUtil.h"
#include "RecordingRow.h"
#include "RecvParser_SModule.h"

namespace
{

using envtest::hex;
using envtest::inData;
using recording::Bytes;

// Bytes that never match the first sync byte.
Bytes noise(size_t n)
{
    // Each byte is i mod 0xEF, so values run from 0 to 0xEE and wrap back to 0 after 239 bytes.
    // None can equal 0xEF, so the sync search has to skip every one of them.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i % 0xEF);
    return b;
}

// Returns a new sequence with b appended to a copy of a, leaving both inputs untouched. Used to
// place noise ahead of a reply frame.
Bytes join(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Uses the recording row's handle, scripted stream and call log through RowTest. Each case resets
// recording::state() so it starts from an empty line and an empty call log.
class SerialTest : public recording::RowTest
{
protected:
    // Sends one module command with no data and returns the transport's code. The reply set is
    // reset first, so a failing case shows nothing left from an earlier one. It uses the
    // seven-argument sendCommand, so no retrying parser takes part.
    CosRet moduleCommand(BaseAPIEx_SerialFPModule &transport, CmdSet_SModule &in, uint8_t cmd = 0xA1)
    {
        CmdSet_SModule out;
        EXPECT_EQ(out.compose(cmd, nullptr, 0), CosRet::OK);
        EXPECT_EQ(in.resetInData(), CosRet::OK);
        ProtocalParam_SerialFPModule param;
        return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
    }
};

// The exact bytes the transport must write for command 0xA1 with no data. Its first four bytes are
// the EF 01 FF FF sync that BaseAPIEx_SerialFindSync matches at the end of this file.
const Bytes kA1Frame = hex("EF 01 FF FF 00 00 00 01 A1 B4 83");

TEST_F(SerialTest, ModuleFrameIsWrittenOnceAndTheReplyFoundAfterNoise)
{
    // Noise before the frame -> found?
    const struct {
        Bytes prefix;
        bool found;
    } cases[] = {
        {{}, true},
        {noise(1023), true},
        {join(noise(10), hex("EF EF 01 FF EF 01 FF")), true}, // broken partial matches
        {noise(1024), false},
    };
    // The skip limit lies between 1023 and 1024 bytes: 1023 noise bytes still find the frame, 1024
    // do not. The third case feeds partial sync matches that break off, and these must not hide
    // the real frame after them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix.size());
        recording::state() = recording::State{};
        // The line holds the prefix followed by a module frame whose payload is status 00 and data
        // AB CD.
        stream(join(c.prefix, fpsim::moduleFrame(0, hex("00 AB CD"))));
        BaseAPIEx_SerialFPModule transport;
        CmdSet_SModule in;
        const CosRet rc = moduleCommand(transport, in);
        // The first call is always the single write (direction 1), whether or not the reply is
        // then found.
        ASSERT_FALSE(calls().empty());
        EXPECT_EQ(calls()[0].direction, 1u);
        EXPECT_EQ(calls()[0].request, kA1Frame);
        if (c.found) {
            ASSERT_EQ(rc, CosRet::OK);
            EXPECT_EQ(in.m_status, 0x00);
            EXPECT_EQ(inData(in), hex("AB CD"));
            EXPECT_TRUE(recording::state().stream.empty());
            // The payload 00 AB CD is 3 bytes and the CRC is 2, so the last read asks for 5.
            EXPECT_EQ(calls().back().replyCapacity, 5u) << "payload and CRC in one read";
        } else {
            EXPECT_EQ(rc, CosRet::RECEIVE_DATA_INVALID);
            // One write plus one single-byte read for each of the 1024 noise bytes; the search
            // then gives up before reading any of the frame.
            EXPECT_EQ(calls().size(), 1u + 1024u) << "the write and one read per skipped byte";
        }
        // Every call after the first is a read (direction 2).
        for (size_t i = 1; i < calls().size(); ++i)
            ASSERT_EQ(calls()[i].direction, 2u);
    }
}

TEST_F(SerialTest, MalformedOrMissingModuleRepliesHaveTheirCodes)
{
    // Flipping the low bit of the last CRC byte keeps the frame's length but breaks its check.
    Bytes badCrc = fpsim::moduleFrame(0, hex("00 AB CD"));
    badCrc.back() ^= 1;
    // Dropping the last byte leaves the frame one byte short. This is reported as
    // RECEIVE_DATA_INVALID, while an empty line reports DEV_TIMEOUT.
    Bytes truncated = fpsim::moduleFrame(0, hex("00 AB CD"));
    truncated.pop_back();
    const struct {
        const char *name;
        Bytes line;
        CosRet expected;
    } cases[] = {
        {"bad CRC", badCrc, CosRet::RECEIVE_DATA_INVALID},
        {"frame cut short", truncated, CosRet::RECEIVE_DATA_INVALID},
        {"nothing at all", {}, CosRet::DEV_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stream and the call log so each case sees only its own line.
        recording::state() = recording::State{};
        stream(c.line);
        BaseAPIEx_SerialFPModule transport;
        CmdSet_SModule in;
        EXPECT_EQ(moduleCommand(transport, in), c.expected);
    }
}

TEST_F(SerialTest, RetryingFormRetriesTimeoutsAndChecksumComplaints)
{
    BaseAPIEx_SerialFPModule transport;
    RecvParser_SModule parser;
    ProtocalParam_SerialFPModule param;
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // The retrying overload takes a parser as its last argument and refuses a null one with
    // ARGUMENTBAD.
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in, nullptr),
              CosRet::ARGUMENTBAD);

    // Two checksum complaints (status FF), then a good answer.
    stream(fpsim::moduleFrame(0, hex("FF")));
    // Status FF counts as a checksum complaint. Retries consume the two FF frames, and the third
    // reply (status 00, data 01) is the one returned.
    stream(fpsim::moduleFrame(0, hex("FF")));
    stream(fpsim::moduleFrame(0, hex("00 01")));
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in, &parser),
              CosRet::OK);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(inData(in), hex("01"));

    // A line that never answers: the first try and 4 more.
    recording::state() = recording::State{};
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in, &parser),
              CosRet::DEV_TIMEOUT);
    EXPECT_EQ(std::count_if(calls().begin(), calls().end(),
                            [](const recording::Call &c) { return c.direction == 1; }),
              5);

    // Checksum complaints without end: the first try and 10 more, then the
    // complaint is left to the caller.
    recording::state() = recording::State{};
    // Of the twelve FF frames, eleven are consumed (one try and ten retries). The eleventh reply
    // is returned as OK with status FF, and exactly one frame stays unread.
    for (int i = 0; i < 12; ++i)
        stream(fpsim::moduleFrame(0, hex("FF")));
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in, &parser),
              CosRet::OK);
    EXPECT_EQ(in.m_status, 0xFF);
    EXPECT_EQ(recording::state().stream.size(), fpsim::moduleFrame(0, hex("FF")).size());
}

TEST_F(SerialTest, LockModulePackagesNeedTheirSyncBytes)
{
    // The ack package: two sync bytes EF 01, then a seven-byte header ending in the body length 00
    // 03, then three body bytes.
    const Bytes ack = hex("EF 01 FF FF FF FF 07 00 03 00 00 0A");
    stream(ack);
    BaseAPIEx_SerialLockFPModule transport;
    ProtocalParam_SerialLockFPModule param;
    const uint8_t address[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    CmdSet_LockModule out, in;
    ASSERT_EQ(out.compose_package(CmdSet_LockModule::PACKAGE_COMMAND, address, 0x01, nullptr, 0), CosRet::OK);
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    // The request compose_package builds for the all-FF address and code 01.
    EXPECT_EQ(calls()[0].request, hex("EF 01 FF FF FF FF 01 00 03 01 00 05"));
    EXPECT_EQ(in.m_packageType, CmdSet_LockModule::PACKAGE_ACKNOWLEDGEMENT);
    EXPECT_EQ(in.m_code, 0x00);
    // Reads: sync, header, body.
    ASSERT_EQ(calls().size(), 4u);
    EXPECT_EQ(calls()[1].replyCapacity, 2u);
    EXPECT_EQ(calls()[2].replyCapacity, 7u);
    EXPECT_EQ(calls()[3].replyCapacity, 3u);

    recording::state() = recording::State{};
    // The first sync byte is changed from EF to EE, so only the two-byte sync read happens before
    // RECEIVE_DATA_INVALID.
    stream(hex("EE 01 FF FF FF FF 07 00 03 00 00 0A"));
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(calls().size(), 2u) << "nothing read after wrong sync bytes";
}

TEST_F(SerialTest, RawStreamReadsTheReplySetsCapacity)
{
    stream(hex("01 02 03 04 05"));
    BaseAPIEx_SerialSimple transport;
    ProtocalParam_SerialSimple param;
    CmdSet_BinStream out, in;
    const Bytes request = hex("AA BB");
    ASSERT_EQ(out.compose(request.data(), request.size()), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // A nonzero m_inDataLen set before the call is the read capacity. Only four of the five
    // streamed bytes are asked for and stored.
    in.m_inDataLen = 4;
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    EXPECT_EQ(calls()[0].request, request);
    EXPECT_EQ(calls()[1].replyCapacity, 4u);
    EXPECT_EQ(inData(in), hex("01 02 03 04"));

    CmdSet_BinStream noRoom;
    // An input set never reset with resetInData is refused with ARGUMENTBAD by sendInput.
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &noRoom), CosRet::ARGUMENTBAD);
}

TEST_F(SerialTest, LoaderLinesEndAtTheLineFeed)
{
    // 55, the ASCII text 9000 and a line feed, then one extra 55 that must stay in the stream.
    stream(hex("55 39 30 30 30 0A 55"));
    BaseAPIEx_SerialJRX transport;
    ProtocalParam_SerialJRX param;
    CmdSet_JRXTextCmd out, in;
    const Bytes text = {'V'};
    ASSERT_EQ(out.compose(text.data(), text.size()), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    // The text V (0x56) is written between a leading 55 and a trailing line feed 0A.
    EXPECT_EQ(calls()[0].request, hex("55 56 0A"));
    // The ASCII digits 9000 in the reply line become the status word 0x9000.
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(recording::state().stream.size(), 1u) << "nothing read past the line";

    // A line that never ends.
    recording::state() = recording::State{};
    // 102400 '0' bytes with no line feed: the read ends with RECEIVE_DATA_INVALID instead of
    // reading on for the end.
    stream(Bytes(102400, '0'));
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    EXPECT_EQ(transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in),
              CosRet::RECEIVE_DATA_INVALID);
}

TEST(SerialSyncSearch, ByteThatBreaksAPartialMatchCanStartTheNext)
{
    // Drives the sync search directly, with a lambda as the byte source instead of a transport.
    CmdProtocal_SerialFPModule protocol;
    const Bytes line = hex("EF 01 EF 01 FF FF");
    size_t at = 0;
    uint8_t sync[4] = {};
    // The line starts EF 01, and then a second EF breaks that match. That same EF begins the real
    // sync EF 01 FF FF, so the search must not drop it. Here 0 is passed as the third argument.
    const CosRet rc = BaseAPIEx_SerialFindSync(
        protocol, 4, 0,
        [&](uint8_t &b) {
            // Past the end of the line the reader answers DEV_TIMEOUT, so a failed search stops
            // there.
            if (at == line.size())
                return CosRet::DEV_TIMEOUT;
            b = line[at++];
            return CosRet::OK;
        },
        sync);
    // One mismatch allowed above zero: this one needs exactly one.
    EXPECT_EQ(rc, CosRet::RECEIVE_DATA_INVALID);
    // Rewinds the source for a second search over the same six bytes, this time with 1 as the
    // third argument.
    at = 0;
    EXPECT_EQ(BaseAPIEx_SerialFindSync(
                  protocol, 4, 1,
                  [&](uint8_t &b) {
                      b = line[at++];
                      return CosRet::OK;
                  },
                  sync),
              CosRet::OK);
    // All six bytes are consumed: two from the broken match and four from the sync.
    EXPECT_EQ(at, line.size());
    EXPECT_EQ(Bytes(sync, sync + 4), hex("EF 01 FF FF"));
}

} // namespace

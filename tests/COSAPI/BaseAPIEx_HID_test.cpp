// The HID transport classes against a recording transport row: the reports a
// message becomes, the reassembly of a reply, skipped reports, the trailing
// report, the e-wallet's channel switch and the exchange lock's name.
#include <gtest/gtest.h>

#include <cstring>

#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_HIDReports.h"
#include "CmdProtocal_HIDEWallet.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "EnvelopeTestUtil.h"
#include "RecordingRow.h"

namespace
{

using envtest::concat;
using envtest::hex;
using envtest::inData;
using recording::Bytes;

using envtest::counting;
using envtest::slice;

// A report of `len` bytes: the given head, zero-filled.
Bytes report(const Bytes &head, size_t len = 64)
{
    // Copies the head and pads it with zeros to len bytes. A head longer than len would be cut to
    // len.
    Bytes r = head;
    r.resize(len, 0);
    return r;
}

// The four-byte send and receive tag of the plain HID key record.
const Bytes kTag = {'V', 'R', 'Q', 'L'};

// The reports of `message` with the plain HID key record: first report
// "VRQL" C0 length, then continuations "VRQL" sequence.
std::vector<Bytes> keyReports(const Bytes &message, uint8_t marker = 0xC0)
{
    // The first report has a 7-byte header (tag, marker, 16-bit length) and up to 57 message
    // bytes. Each continuation has a 5-byte header (tag, sequence from 0) and up to 59 bytes. For
    // example, 120 bytes split into 57, 59 and 4.
    std::vector<Bytes> reports;
    const size_t first = std::min<size_t>(message.size(), 57);
    reports.push_back(report(concat({kTag,
                                     Bytes{marker, static_cast<uint8_t>(message.size() >> 8),
                                           static_cast<uint8_t>(message.size() & 0xFF)},
                                     slice(message, 0, first)})));
    uint8_t seq = 0;
    // Each continuation takes at most 59 bytes from where the last one ended, with the sequence
    // byte counting up from 0.
    for (size_t at = first; at < message.size(); at += 59)
        reports.push_back(report(
            concat({kTag, Bytes{seq++}, slice(message, at, std::min<size_t>(59, message.size() - at))})));
    return reports;
}

class HidTest : public recording::RowTest
{
protected:
    // Sends `message` as a byte stream with the record given and returns the
    // result; the reply set receives the reassembled reply.
    CosRet exchange(BaseAPIEx_HIDKey &transport, ProtocalParam_HIDKey &param, const Bytes &message,
                    CmdSet_BinStream &in)
    {
        CmdSet_BinStream out;
        EXPECT_EQ(out.compose(message.data(), message.size()), CosRet::OK);
        EXPECT_EQ(in.resetInData(), CosRet::OK);
        return transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in);
    }
    // The requests of all recorded writes, in order.
    static std::vector<Bytes> writes()
    {
        std::vector<Bytes> w;
        for (const recording::Call &c : calls())
            if (c.direction == 1)
                w.push_back(c.request);
        return w;
    }
    // The number of recorded reads.
    static size_t reads()
    {
        return static_cast<size_t>(std::count_if(calls().begin(), calls().end(),
                                                 [](const recording::Call &c) { return c.direction == 2; }));
    }
};

TEST_F(HidTest, MessagesBecomeReportsAndRepliesAreReassembled)
{
    // Message length -> message bytes per report.
    const struct {
        size_t length;
        std::vector<size_t> pieces;
    } cases[] = {{10, {10}}, {57, {57}}, {58, {57, 1}}, {100, {57, 43}}, {120, {57, 59, 4}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        recording::state().calls.clear();
        const Bytes message = counting(c.length, 1);
        const Bytes answer = counting(c.length, 0x80);
        for (const Bytes &r : keyReports(answer))
            reply(r);
        reply(report(kTag)); // the trailing report, dropped

        BaseAPIEx_HIDKey transport;
        ProtocalParam_HIDKey param;
        // The record's timeout goes with every write and read.
        param.m_timeout = 300;
        CmdSet_BinStream in;
        ASSERT_EQ(exchange(transport, param, message, in), CosRet::OK);
        EXPECT_EQ(inData(in), answer);

        const std::vector<Bytes> sent = writes();
        // The writes must be exactly the reports keyReports builds for the message.
        EXPECT_EQ(sent, keyReports(message));
        ASSERT_EQ(sent.size(), c.pieces.size());
        EXPECT_EQ(reads(), c.pieces.size() + 1) << "reply reports and the trailing one";
        for (const recording::Call &call : calls()) {
            EXPECT_EQ(call.timeoutGiven, 1);
            EXPECT_EQ(call.timeout, 300u);
        }
    }
}

TEST_F(HidTest, WorkedExampleOfTenBytes)
{
    const Bytes message = counting(10, 1);
    const std::vector<Bytes> reports = keyReports(message);
    ASSERT_EQ(reports.size(), 1u);
    // The header is kTag's four characters, marker C0 and length 00 0A (10). The 10 message bytes
    // and 47 zeros bring the report to 64 bytes.
    EXPECT_EQ(reports[0], concat({hex("56 52 51 4C C0 00 0A"), message, Bytes(47, 0)}));
}

TEST_F(HidTest, ReportsOfAnotherTypeAndEmptyReportsAreSkipped)
{
    const Bytes answer = hex("90 00");
    // A report with marker C1 instead of C0 is passed over, and so is the empty read after it.
    reply(report(hex("56 52 51 4C C1 00 02 11 22")));
    reply(Bytes{});
    for (const Bytes &r : keyReports(answer))
        reply(r);
    reply(report(kTag));
    BaseAPIEx_HIDKey transport;
    ProtocalParam_HIDKey param;
    CmdSet_BinStream in;
    ASSERT_EQ(exchange(transport, param, hex("00 84 00 00 08"), in), CosRet::OK);
    EXPECT_EQ(inData(in), answer);
}

TEST_F(HidTest, TrailingReportFollowsTheRecordOrTheConstructorsOverride)
{
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        recording::state().calls.clear();
        recording::state().script.clear();
        for (const Bytes &r : keyReports(hex("90 00")))
            reply(r);
        reply(report(kTag));
        BaseAPIEx_HIDKey plain;
        // The constructor argument 0 turns off the trailing read, whatever the record says.
        BaseAPIEx_HIDKey noTrailing(0);
        ProtocalParam_HIDKey key;
        ProtocalParam_RV258 rv258;
        CmdSet_BinStream in;
        const Bytes msg = hex("01");
        // Variant 0 uses the HID key record, which reads the trailing report. Variant 1 uses the
        // RV258 record, which does not. Variant 2 uses the override.
        const CosRet rc = variant == 0   ? exchange(plain, key, msg, in)
                          : variant == 1 ? exchange(plain, rv258, msg, in)
                                         : exchange(noTrailing, key, msg, in);
        ASSERT_EQ(rc, CosRet::OK);
        EXPECT_EQ(reads(), variant == 0 ? 2u : 1u);
        if (variant == 2) {
            EXPECT_EQ(key.m_readTrailing, 0) << "the override is stored in the record";
        }
    }
}

TEST_F(HidTest, LegacyReportsHaveOneByteTagsAndNoTypeByte)
{
    // 252 bytes fill one 255-byte report with 251 bytes after the header, so a second report is
    // needed.
    const Bytes message = counting(252, 1);
    // 255-byte reports: F1, length, 251 bytes, last byte zero; then F1 00 and one byte.
    Bytes answer = counting(3, 0x40);
    // The reply uses tag F2 with length 3, padded to 255 bytes. It is followed by a trailing F2
    // report.
    reply(report(concat({hex("F2 00 03"), answer}), 255));
    reply(report(hex("F2"), 255));
    BaseAPIEx_HIDKey transport;
    ProtocalParam_HIDLegacyKey param;
    CmdSet_BinStream in;
    ASSERT_EQ(exchange(transport, param, message, in), CosRet::OK);
    EXPECT_EQ(inData(in), answer);
    const std::vector<Bytes> sent = writes();
    ASSERT_EQ(sent.size(), 2u);
    // The first report is F1 and the length 00 FC (252), then 251 message bytes and one zero byte,
    // filling 255.
    EXPECT_EQ(sent[0], concat({hex("F1 00 FC"), slice(message, 0, 251), Bytes{0}}));
    EXPECT_EQ(sent[1], report(hex("F1 00 FC"), 255));
}

TEST_F(HidTest, MalformedRepliesAndTransportFailuresHaveTheirCodes)
{
    const struct {
        const char *name;
        std::vector<recording::Step> steps;
        CosRet expected;
        // How many reads the transport must make before it gives up.
        size_t reads;
    } cases[] = {
        {"wrong receive tag",
         {{0, report(hex("56 52 51 4D C0 00 02 90 00")), {}}},
         CosRet::RECEIVE_DATA_INVALID,
         1},
        {"report too short for the length",
         {{0, hex("56 52 51 4C C0 00"), {}}},
         CosRet::RECEIVE_DATA_INVALID,
         1},
        {"continuation with a wrong tag",
         {{0, report(hex("56 52 51 4C C0 00 64")), {}}, {0, report(hex("41 42 43 44 00")), {}}},
         CosRet::RECEIVE_DATA_INVALID,
         2},
        {"row claims more than the report", {{0, report(kTag), 65}}, CosRet::RECEIVE_DATA_INVALID, 1},
        {"read times out", {{toU32(DevRet::TIMEOUT), {}, {}}}, CosRet::DEV_TIMEOUT, 1},
    };
    // Each case replaces the whole script, so earlier replies cannot leak into the next case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recording::state().calls.clear();
        recording::state().script.assign(c.steps.begin(), c.steps.end());
        BaseAPIEx_HIDKey transport;
        ProtocalParam_HIDKey param;
        CmdSet_BinStream in;
        EXPECT_EQ(exchange(transport, param, hex("01"), in), c.expected);
        EXPECT_EQ(reads(), c.reads);
    }
}

TEST_F(HidTest, AFailedWriteEndsTheExchangeConvertedOnce)
{
    failWrite(toU32(DevRet::TIMEOUT));
    BaseAPIEx_HIDKey transport;
    ProtocalParam_HIDKey param;
    CmdSet_BinStream in;
    // 100 bytes would need two reports, but the first write fails, so the second is never sent.
    EXPECT_EQ(exchange(transport, param, counting(100), in), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(calls().size(), 1u) << "no second report, no read";
}

TEST_F(HidTest, ReplyLongerThanTheBufferGivesItsLengthWithoutReadingOn)
{
    // A layout built by hand from the HID key record's tags, for calling the report functions
    // directly.
    HidReportLayout layout;
    ProtocalParam_HIDKey param;
    layout.sendTag = param.m_sendTag;
    layout.sendTagLen = 4;
    layout.recvTag = param.m_recvTag;
    layout.recvTagLen = 4;
    layout.reportLen = 64;
    layout.hasMarker = true;
    layout.marker = 0xC0;
    layout.markerPos = 4;
    layout.skipOtherMarkers = true;
    int readsDone = 0;
    // This report announces a length of 01 00, that is 256 bytes.
    const Bytes first = report(hex("56 52 51 4C C0 01 00"));
    auto reader = [&](uint8_t *r, uint64_t *len) {
        ++readsDone;
        std::memcpy(r, first.data(), first.size());
        *len = first.size();
        return CosRet::OK;
    };
    uint8_t out[100];
    uint64_t outLen = sizeof out;
    // 256 is more than the 100-byte buffer. The read stops after the first report and gives the
    // needed length in outLen.
    EXPECT_EQ(HidReports_Read(layout, reader, out, &outLen), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(toU32(CosRet::BUFFER_TOO_SMALL), 0x80000008u);
    EXPECT_EQ(outLen, 256u);
    EXPECT_EQ(readsDone, 1);

    // Layouts whose reports cannot hold a header are refused.
    layout.reportLen = 7;
    EXPECT_EQ(HidReports_CheckLayout(layout), CosRet::ARGUMENTBAD);
    // The report length goes back to 64, so only the message size makes the next call fail.
    layout.reportLen = 64;
    // A message the 16-bit length cannot announce is refused.
    const Bytes big(65536, 0);
    EXPECT_EQ(HidReports_Write(layout, big.data(), big.size(),
                               [](const uint8_t *, uint64_t) { return CosRet::OK; }),
              CosRet::DATA_LEN_ERROR);
}

TEST_F(HidTest, OnlySendCommandExchanges)
{
    BaseAPIEx_HIDKey key;
    BaseAPIEx_HIDEWallet wallet;
    CmdSet_BinStream set;
    EXPECT_EQ(key.sendOutput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(key.sendInput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(wallet.sendOutput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(wallet.sendInput(handle, nullptr, nullptr, nullptr, nullptr, &set), CosRet::NOT_SUPPORTED);
    // A whole command with a null record is refused before any row call.
    EXPECT_EQ(key.sendCommand(handle, nullptr, nullptr, nullptr, nullptr, &set, &set), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(calls().empty());
}

TEST_F(HidTest, LockIsNamedAfterThePathFromItsSecondAmpersand)
{
    // The name is COSAPI_Lock_ (12 characters) plus the path from its second '&'. A path with
    // fewer than two ampersands is used whole.
    EXPECT_EQ(BaseAPIEx_HIDLock::lockName("a&b&c&d", 7), "COSAPI_Lock_&c&d");
    EXPECT_EQ(BaseAPIEx_HIDLock::lockName("0001:0005:00", 12), "COSAPI_Lock_0001:0005:00");
    EXPECT_EQ(BaseAPIEx_HIDLock::lockName("x&y", 3), "COSAPI_Lock_x&y");
    const std::string longName(600, 'p');
    // The path part is capped at 512 characters, so 600 characters give 12 + 512.
    EXPECT_EQ(BaseAPIEx_HIDLock::lockName(longName.c_str(), longName.size()).size(), 12u + 512u);

    BaseAPIEx_HIDKey transport;
    // No lock exists until initCommunicateMutex has run.
    EXPECT_EQ(transport.lockHandle(), nullptr);
    ASSERT_EQ(transport.initCommunicateMutex("hid&0001&0005", 13), CosRet::OK);
    EXPECT_NE(transport.lockHandle(), nullptr);
    // The exchange runs under the lock.
    for (const Bytes &r : keyReports(hex("90 00")))
        reply(r);
    reply(report(kTag));
    ProtocalParam_HIDKey param;
    CmdSet_BinStream in;
    EXPECT_EQ(exchange(transport, param, hex("01"), in), CosRet::OK);
}

// ---- e-wallet

struct WalletParam : ProtocalParam_HIDEWallet {
    // Gives the e-wallet record the VRQL tags, the marker at byte 4 and 64-byte reports. It also
    // turns off the trailing read, so none is scripted.
    WalletParam()
    {
        m_sendTag = new uint8_t[4]{'V', 'R', 'Q', 'L'};
        m_sendTagLen = 4;
        m_recvTag = new uint8_t[4]{'V', 'R', 'Q', 'L'};
        m_recvTagLen = 4;
        m_typePos = 4;
        m_reportLen = 64;
        m_readTrailing = 0;
    }
};

TEST_F(HidTest, EWalletCarriesTheChannelByteAndSwitchesItWhenRefused)
{
    const Bytes apduReply = hex("01 02 90 00");
    // A reply with marker BF makes the transport switch its channel from D0 to C0 and send again.
    reply(report(hex("56 52 51 4C BF 00 00")));
    for (const Bytes &r : keyReports(apduReply, 0xC0))
        reply(r);

    BaseAPIEx_HIDEWallet transport;
    EXPECT_EQ(transport.plainChannelID(), 0xD0);
    WalletParam param;
    CmdSet_UKey out, in;
    ASSERT_EQ(out.compose(0x00, 0xA4, 0x04, 0x00, 2), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in), CosRet::OK);
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(inData(in), hex("01 02"));
    // The switched channel stays for later exchanges on this transport.
    EXPECT_EQ(transport.plainChannelID(), 0xC0) << "the switch stays";
    const std::vector<Bytes> sent = writes();
    ASSERT_EQ(sent.size(), 2u);
    // The same 5-byte APDU, sent first on channel D0 and then on C0.
    EXPECT_EQ(sent[0], report(hex("56 52 51 4C D0 00 05 00 A4 04 00 02")));
    EXPECT_EQ(sent[1], report(hex("56 52 51 4C C0 00 05 00 A4 04 00 02")));

    // On a keyed channel the cipher's channel byte is used (the bodies are
    // the e-wallet protocol's encrypted form).
    recording::state().calls.clear();
    CmdCryptParam crypt;
    const Bytes key(32, 0x5C);
    const Bytes iv(16, 0);
    ASSERT_EQ(crypt.setSymmKey(2, 2, key.data(), key.size(), iv.data(), iv.size()), CosRet::OK);
    // With crypt parameters given, this channel ID is used in place of the plain one.
    crypt.m_channelID = 0x23;
    Bytes body(16);
    // Passes in the capacity of body and receives the encrypted length.
    uint64_t bodyLen = body.size();
    ASSERT_EQ(CmdProtocal_HIDEWallet::encryptData(crypt.m_key, crypt.m_iv, apduReply.data(), apduReply.size(),
                                                  body.data(), &bodyLen),
              CosRet::OK);
    // The reply reports carry the cipher's channel byte 0x23 in the marker position.
    for (const Bytes &r : keyReports(body, 0x23))
        reply(r);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(transport.sendCommand(handle, nullptr, &crypt, nullptr, &param, &out, &in), CosRet::OK);
    ASSERT_EQ(writes().size(), 1u);
    // Byte 4 of the report, the marker position, holds the channel ID.
    EXPECT_EQ(writes()[0][4], 0x23);

    // The switch back returns the plain channel to D0.
    EXPECT_EQ(transport.switchPalinChannelID(), CosRet::OK);
    EXPECT_EQ(transport.plainChannelID(), 0xD0);
}

TEST_F(HidTest, EWalletRefusedTwiceGivesUp)
{
    reply(report(hex("56 52 51 4C BF 00 00")));
    reply(report(hex("56 52 51 4C BF 00 00")));
    BaseAPIEx_HIDEWallet transport;
    WalletParam param;
    CmdSet_UKey out, in;
    ASSERT_EQ(out.compose(0x00, 0xA4, 0x04, 0x00, 2), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // After a second refusal the transport stops, returning COMMAND_INVALID after two writes.
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, &param, &out, &in),
              CosRet::COMMAND_INVALID);
    EXPECT_EQ(writes().size(), 2u);
}

} // namespace

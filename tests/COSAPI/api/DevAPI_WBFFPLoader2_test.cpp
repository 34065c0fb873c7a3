// The USB module boot loader's device object against a scripted transport
// row: the APDUs byte for byte, the block download with its checksums,
// padding and progress values, where a failure stops it, the information
// replies and the pass-throughs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fpsim/Wire.h>

#include "BaseAPIEx_WBFKey.h"
#include "DevAPI_WBFFPLoader2.h"
#include "DevAPI_WBFFPLoader2_Replies.h"
#include "../EnvelopeTestUtil.h"
#include "../RecordingRow.h"

namespace
{

using envtest::be16;
using envtest::Bytes;
using envtest::concat;
using envtest::counting;
using envtest::envelope;
using envtest::hex;

// Every block request carries exactly this many image bytes; a short final block is filled with
// 0xFF up to this size.
constexpr size_t kBlock = 4096;

// The reply envelope of an APDU: data, then the status word.
Bytes apduReply(uint16_t sw, const Bytes &data = {})
{
    // be16 puts the status word after the data high byte first, so 0x9000 ends the reply as 90 00
    // before the whole thing is enveloped.
    return envelope(concat({data, be16(sw)}));
}

// Requests as the loader must receive them.
const Bytes kStart = hex("56 52 51 4C C0 00 06 00 32 00 00 00 00");
// The tests compare each request whole against these constants, so any change to a byte of the
// loader's start, end or close APDU fails them.
const Bytes kEnd = hex("56 52 51 4C C0 00 06 00 32 02 00 00 00");
const Bytes kClose = hex("56 52 51 4C C0 00 06 00 33 00 00 00 00");

// The caller passes the block already padded to 4096 bytes; the APDU header comes first, then the
// block, then its 16-bit sum big-endian.
Bytes blockRequest(const Bytes &block4096, uint16_t sum)
{
    return envelope(concat({hex("00 32 01 00 10 02"), block4096, be16(sum)}));
}

// The sum is cut to 16 bits at each step, so 4096 bytes of 0xFF give 0xF000 rather than 0xFF000.
uint16_t sumOf(const Bytes &b)
{
    uint16_t s = 0;
    for (uint8_t v : b)
        s = static_cast<uint16_t>(s + v);
    return s;
}

// Collects the values the loader passes to its progress callback, in the order they arrive.
struct Progress {
    std::vector<unsigned long> values;
    // A static member so it fits a plain function-pointer callback; self is the context pointer
    // handed over beside it and must be a Progress.
    static void record(void *self, unsigned long value)
    {
        static_cast<Progress *>(self)->values.push_back(value);
    }
};

// The object whose readiness mark went missing.
class LoaderWithoutParser : public DevAPI_WBFFPLoader2
{
public:
    using DevAPI_WBFFPLoader2::DevAPI_WBFFPLoader2;
    // Frees the loader's m_recvParser and leaves it null, which makes every operation below return
    // RECVPARSER_INVALID.
    void dropParser()
    {
        delete m_recvParser;
        m_recvParser = nullptr;
    }
};

// Queued replies are taken one per exchange in the order given, and calls() keeps each request;
// the counts in every test depend on that pairing.
class Loader2Test : public recording::RowTest
{
protected:
    // n replies of 90 00.
    void acceptAll(size_t n)
    {
        // Queues n accepting replies, one for each exchange the test expects to succeed.
        for (size_t i = 0; i < n; ++i)
            reply(apduReply(0x9000));
    }

    CosRet update(const Bytes &image, Progress *progress)
    {
        // An empty image goes out as a null pointer with length 0, and a null Progress passes no
        // callback, so the checksum test runs without progress values.
        return loader.updateFPModuleCOS(handle, nullptr, image.empty() ? nullptr : image.data(), image.size(),
                                        progress != nullptr ? Progress::record : nullptr, progress);
    }

    std::vector<Bytes> requests() const
    {
        // Copies the recorded requests in the order they were sent.
        std::vector<Bytes> out;
        for (const recording::Call &c : calls())
            out.push_back(c.request);
        return out;
    }

    // transport is declared before loader, so it is built before loader takes its address and is
    // destroyed after it.
    BaseAPIEx_WBFKey transport;
    DevAPI_WBFFPLoader2 loader{&transport};
};

// ---- The download ------------------------------------------------------------

struct SizeCase {
    size_t length;
    // Expected block count, the length divided by 4096 and rounded up.
    size_t blocks;
    // Expected callback values: one before each block, then 100.
    std::vector<unsigned long> progress;
};

class Loader2Sizes : public Loader2Test, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(Loader2Sizes, SendsStartBlocksEndCloseWithTheProgressValues)
{
    const SizeCase &c = GetParam();
    const Bytes image = counting(c.length, 7);
    // Start, each block, end and close are all accepted: blocks + 3 exchanges.
    acceptAll(c.blocks + 3);
    Progress progress;
    ASSERT_EQ(update(image, &progress), CosRet::OK);
    EXPECT_EQ(progress.values, c.progress);

    const std::vector<Bytes> sent = requests();
    ASSERT_EQ(sent.size(), c.blocks + 3);
    EXPECT_EQ(sent.front(), kStart);
    for (size_t i = 0; i < c.blocks; ++i) {
        Bytes block(kBlock, 0xFF); // the image, then the padding
        // Full blocks copy 4096 bytes; the last copies the remainder, for 4097 bytes one byte
        // followed by 4095 bytes of 0xFF.
        const size_t n = std::min(kBlock, c.length - i * kBlock);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(i * kBlock), n, block.begin());
        EXPECT_EQ(sent[1 + i], blockRequest(block, sumOf(block))) << "block " << i;
    }
    EXPECT_EQ(sent[sent.size() - 2], kEnd);
    EXPECT_EQ(sent.back(), kClose);
}

// Before block i the loader reports i*4096*100/length, truncated: 4097 gives 409600/4097 = 99.97,
// so 99; 10000 gives 40 and 81; length 0 sends no block and reports only 100.
INSTANTIATE_TEST_SUITE_P(Lengths, Loader2Sizes,
                         ::testing::Values(SizeCase{0, 0, {100}}, SizeCase{4096, 1, {0, 100}},
                                           SizeCase{4097, 2, {0, 99, 100}}, SizeCase{8192, 2, {0, 50, 100}},
                                           SizeCase{10000, 3, {0, 40, 81, 100}}));

TEST_F(Loader2Test, BuiltInImageSizeGoesOutAs61BlocksWithTheDocumentedProgress)
{
    // 60 full blocks cover 245760 bytes, leaving 2976 for a 61st block; 64 replies are 61 blocks
    // plus start, end and close.
    const size_t length = 248736;
    const Bytes image = counting(length, 1);
    acceptAll(64);
    Progress progress;
    ASSERT_EQ(update(image, &progress), CosRet::OK);
    ASSERT_EQ(progress.values.size(), 62u);
    for (size_t i = 0; i < 61; ++i)
        EXPECT_EQ(progress.values[i], i * kBlock * 100 / length) << "before block " << i;
    const std::vector<unsigned long> head(progress.values.begin(), progress.values.begin() + 6);
    EXPECT_EQ(head, (std::vector<unsigned long>{0, 1, 3, 4, 6, 8}));
    const std::vector<unsigned long> tail(progress.values.end() - 4, progress.values.end());
    EXPECT_EQ(tail, (std::vector<unsigned long>{95, 97, 98, 100}));

    // The last block: 2,976 image bytes and 1,120 bytes of 0xFF.
    const Bytes last = calls()[61].request;
    // calls()[61] is the last block, index 0 being the start; body skips the seven bytes that
    // precede the APDU in kStart and the six-byte APDU header.
    const size_t body = 5 + 2 + 6;
    EXPECT_TRUE(std::equal(image.end() - 2976, image.end(), last.begin() + body));
    // The final two bytes are the block's checksum and are left out of the padding count.
    EXPECT_EQ(std::count(last.begin() + body + 2976, last.end() - 2, 0xFF), 1120);
}

TEST_F(Loader2Test, BlockChecksumsOfFFAndZeroBlocks)
{
    acceptAll(5);
    // Two blocks: 4096 x 0xFF sums to 0xFF000, kept as 0xF000, and the zero block sums to 0.
    ASSERT_EQ(update(concat({Bytes(kBlock, 0xFF), Bytes(kBlock, 0x00)}), nullptr), CosRet::OK);
    const Bytes ff = calls()[1].request, zero = calls()[2].request;
    EXPECT_EQ(Bytes(ff.end() - 2, ff.end()), hex("F0 00"));
    EXPECT_EQ(Bytes(zero.end() - 2, zero.end()), hex("00 00"));

    // sum starts at 1 to show that calc_add_sum overwrites it: a zero length with any pointer
    // leaves 0, not 1.
    unsigned short sum = 1;
    // A null pointer with a nonzero length is refused.
    EXPECT_EQ(DevAPI_WBFFPLoader2::calc_add_sum(nullptr, 4, sum), CosRet::ARGUMENTBAD);
    const unsigned char any = 0x80;
    EXPECT_EQ(DevAPI_WBFFPLoader2::calc_add_sum(&any, 0, sum), CosRet::OK);
    EXPECT_EQ(sum, 0);
    const Bytes wraps(600, 0xFF); // 600 x 255 = 153,000 = 0x255A8
    EXPECT_EQ(DevAPI_WBFFPLoader2::calc_add_sum(wraps.data(), wraps.size(), sum), CosRet::OK);
    EXPECT_EQ(sum, 0x55A8);
}

// Where a refusal stops the download: nothing after it is sent and 100 is
// never reported.
struct StopCase {
    const char *name;
    // Also the number of accepted replies queued before the refusing one.
    size_t refusedExchange; // 0 start, 1..3 the blocks, 4 end, 5 close
    uint16_t sw;
    CosRet expected;
    std::vector<unsigned long> progress;
};

class Loader2Stops : public Loader2Test, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(Loader2Stops, FirstRefusalEndsTheDownload)
{
    const StopCase &c = GetParam();
    acceptAll(c.refusedExchange);
    reply(apduReply(c.sw));
    Progress progress;
    // Three full blocks report 0, 409600/12288 = 33 and 66 before each block; 100 would come only
    // after the close is accepted.
    EXPECT_EQ(update(counting(3 * kBlock, 3), &progress), c.expected);
    // Exactly refusedExchange + 1 requests: the refused one is the last sent.
    EXPECT_EQ(calls().size(), c.refusedExchange + 1);
    EXPECT_EQ(progress.values, c.progress);
}

// A refused start leaves no progress at all, so 0 is reported only once the start is accepted;
// even a refused close keeps 100 back.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Loader2Stops,
    ::testing::Values(StopCase{"start", 0, 0x6F00, CosRet::DEV_BUSY, {}},
                      StopCase{"thirdBlock", 3, 0x6A80, CosRet::IN_DATA_INVALID, {0, 33, 66}},
                      StopCase{"end", 4, 0x6A80, CosRet::IN_DATA_INVALID, {0, 33, 66}},
                      StopCase{"close", 5, 0x6985, CosRet::DEV_STATE_INVALID, {0, 33, 66}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Loader2Test, TransportFailureEndsTheDownloadWithTheConvertedCode)
{
    // Only the start is accepted; the first block's exchange fails in the transport.
    acceptAll(1);
    fail(0x80000013); // the transport's timeout
    Progress progress;
    EXPECT_EQ(update(counting(2 * kBlock), &progress), CosRet::DEV_TIMEOUT);
    EXPECT_EQ(calls().size(), 2u);
    // 0 was reported before the first block, which then failed.
    EXPECT_EQ(progress.values, (std::vector<unsigned long>{0}));
}

TEST_F(Loader2Test, SelectorOtherThanOneSendsNothing)
{
    const Bytes image = counting(100);
    Progress progress;
    // The selector is checked before anything is sent or reported.
    for (int selector : {0, 2}) {
        EXPECT_EQ(loader.updateCOS(handle, nullptr, image.data(), static_cast<unsigned long>(image.size()),
                                   Progress::record, static_cast<void *>(&progress), selector),
                  CosRet::ARGUMENTBAD);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(progress.values.empty());

    // 100 bytes fit one block: start, block, end and close take four replies.
    acceptAll(4);
    EXPECT_EQ(loader.updateCOS(handle, nullptr, image.data(), static_cast<unsigned long>(image.size()),
                               Progress::record, static_cast<void *>(&progress), 1),
              CosRet::OK);
    EXPECT_EQ(progress.values, (std::vector<unsigned long>{0, 100}));
}

TEST_F(Loader2Test, NullImageWithALengthFailsAfterTheStartWithoutABlock)
{
    acceptAll(1);
    Progress progress;
    // The start goes out before the image pointer is checked; 0 is reported, then the null image
    // is refused before any block.
    EXPECT_EQ(loader.updateFPModuleCOS(handle, nullptr, nullptr, 5000, Progress::record, &progress),
              CosRet::ARGUMENTBAD);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].request, kStart);
    EXPECT_EQ(progress.values, (std::vector<unsigned long>{0}));
}

TEST_F(Loader2Test, MissingReadinessMarkOrTransportSendsNothing)
{
    // The broken loader shares the fixture's transport, so calls() would show anything it sent.
    LoaderWithoutParser broken(&transport);
    broken.dropParser();
    const Bytes image = counting(10);
    EXPECT_EQ(broken.updateFPModuleCOS(handle, nullptr, image.data(), image.size(), nullptr, nullptr),
              CosRet::RECVPARSER_INVALID);
    _COSAPI_DevInfo info{};
    // Device information and the frame pass-through check m_recvParser too.
    EXPECT_EQ(broken.getDeviceInfo(handle, nullptr, 0x8, &info), CosRet::RECVPARSER_INVALID);
    unsigned long outLength = 10;
    EXPECT_EQ(broken.sendFrame(handle, nullptr, image.data(), image.size(), nullptr, &outLength),
              CosRet::RECVPARSER_INVALID);

    // A null transport gives BASEAPI_INVALID for the information and the download alike.
    DevAPI_WBFFPLoader2 noTransport(nullptr);
    EXPECT_EQ(noTransport.getDeviceInfo(handle, nullptr, 0x8, &info), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(noTransport.updateFPModuleCOS(handle, nullptr, image.data(), image.size(), nullptr, nullptr),
              CosRet::BASEAPI_INVALID);
    EXPECT_TRUE(calls().empty());
}

// ---- Device information -------------------------------------------------------

TEST_F(Loader2Test, SupportedInformationIsSerialAndVersion)
{
    uint32_t mask = 0;
    EXPECT_EQ(loader.getSupportedDevInfo(&mask), CosRet::OK);
    // 0x18 is the serial bit 0x8 and the version bit 0x10.
    EXPECT_EQ(mask, 0x18u);
    EXPECT_EQ(loader.getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
}

TEST_F(Loader2Test, SerialNumberTakesNineBytesAndVersionIsLittleEndian)
{
    // A 16-byte serial reply, of which the loader keeps only the first nine bytes.
    reply(apduReply(0x9000, counting(16, 0x41)));
    // Five data bytes: the first four are read little-endian, 03 00 01 00 giving 0x00010003, and
    // the fifth is ignored.
    reply(apduReply(0x9000, hex("03 00 01 00 EE")));
    _COSAPI_DevInfo info;
    // The 0xCC background shows which fields the call wrote.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(loader.getDeviceInfo(handle, nullptr, 0x18, &info), CosRet::OK);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0].request, hex("56 52 51 4C C0 00 06 00 30 00 00 00 00"));
    EXPECT_EQ(calls()[1].request, hex("56 52 51 4C C0 00 06 00 31 00 00 00 00"));
    EXPECT_EQ(Bytes(info.pbSerialNumber, info.pbSerialNumber + 9), counting(9, 0x41));
    // The remaining 23 bytes of the 32-byte serial field are zeroed.
    EXPECT_EQ(Bytes(info.pbSerialNumber + 9, info.pbSerialNumber + 32), Bytes(23, 0));
    EXPECT_EQ(info.version, 0x00010003u);
    EXPECT_EQ(info.cosType, 0xCC); // not this object's field
}

struct InfoCase {
    const char *name;
    uint32_t mask;
    std::vector<Bytes> replies;
    CosRet expected;
    size_t sent;
};

class Loader2Info : public Loader2Test, public ::testing::WithParamInterface<InfoCase>
{
};

TEST_P(Loader2Info, RefusesShortRepliesAndUnsupportedGroups)
{
    const InfoCase &c = GetParam();
    for (const Bytes &r : c.replies)
        reply(r);
    _COSAPI_DevInfo info;
    std::memset(&info, 0xCC, sizeof info);
    // A copy of the background, compared byte for byte after a failed call.
    _COSAPI_DevInfo before = info;
    EXPECT_EQ(loader.getDeviceInfo(handle, nullptr, c.mask, &info), c.expected);
    EXPECT_EQ(calls().size(), c.sent);
    if (c.expected != CosRet::OK) {
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "a failed read wrote the record";
    }
}

// A refused serial read stops before the version, so 0x18 sends one request; 0x20 and 0x28 are
// refused before sending, even with the supported 0x8 among them; 0 asks nothing and succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Loader2Info,
    ::testing::Values(
        InfoCase{
            "serialOfEightBytes", 0x8, {apduReply(0x9000, counting(8))}, CosRet::RECEIVE_DATA_INVALID, 1},
        InfoCase{
            "versionOfThreeBytes", 0x10, {apduReply(0x9000, counting(3))}, CosRet::RECEIVE_DATA_INVALID, 1},
        InfoCase{"serialRefused", 0x18, {apduReply(0x6A81)}, CosRet::NOT_SUPPORTED, 1},
        InfoCase{"otherGroup", 0x20, {}, CosRet::NOT_SUPPORTED, 0},
        InfoCase{"serialWithOtherGroup", 0x28, {}, CosRet::NOT_SUPPORTED, 0},
        InfoCase{"nothingAsked", 0x0, {}, CosRet::OK, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Loader2Test, InformationNeedsARecord)
{
    // A null record is refused before anything is sent.
    EXPECT_EQ(loader.getDeviceInfo(handle, nullptr, 0x8, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(calls().empty());
}

TEST(Loader2Replies, ReadersStayInsideTheirSpan)
{
    uint8_t serial[32];
    std::memset(serial, 0xAA, sizeof serial);
    const Bytes eight = counting(8, 1);
    // Eight bytes are one short of the nine needed; the serial buffer keeps its 0xAA.
    EXPECT_EQ(WBFFPLoader2_ReadSerial(eight.data(), eight.size(), serial), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(serial[0], 0xAA);
    EXPECT_EQ(WBFFPLoader2_ReadSerial(nullptr, 9, serial), CosRet::RECEIVE_DATA_INVALID);
    uint32_t v = 7;
    EXPECT_EQ(WBFFPLoader2_ReadVersion(nullptr, 4, &v), CosRet::RECEIVE_DATA_INVALID);
    // Three bytes are too few even with a valid pointer; v keeps 7.
    EXPECT_EQ(WBFFPLoader2_ReadVersion(eight.data(), 3, &v), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(WBFFPLoader2_ReadVersion(eight.data(), 4, &v), CosRet::OK);
    // The bytes 01 02 03 04 are read little-endian.
    EXPECT_EQ(v, 0x04030201u);
}

// ---- Pass-throughs -------------------------------------------------------------

TEST_F(Loader2Test, FramePassThroughAddsTheChecksumAndHandsBackTheReplyFrame)
{
    // A module frame without its checksum; the loader appends one.
    const Bytes frame = hex("EF 01 FF FF 00 01 00 03 A1");
    // A reply frame with status 00 and one data byte, handed back without its CRC.
    const Bytes replyFrame = fpsim::moduleFrame(0x00, hex("00 5A"));
    // One reply per call below, including the call refused for lack of room, since it still
    // exchanges.
    reply(envelope(replyFrame));
    reply(envelope(replyFrame));
    reply(envelope(replyFrame));

    unsigned long outLength = 0;
    // A null output buffer asks only for the length, but the exchange still happens.
    ASSERT_EQ(loader.sendFrame(handle, nullptr, frame.data(), frame.size(), nullptr, &outLength), CosRet::OK);
    const unsigned long length = outLength;
    // The reply frame comes back without its two trailing CRC bytes.
    EXPECT_EQ(length, replyFrame.size() - 2);
    // The two appended bytes are taken from the request itself, so this checks their position and
    // the unchanged frame, not their value.
    EXPECT_EQ(calls()[0].request,
              envelope(concat({frame, Bytes(calls()[0].request.end() - 2, calls()[0].request.end())})));

    Bytes out(length, 0);
    unsigned long small = length - 1;
    EXPECT_EQ(loader.sendFrame(handle, nullptr, frame.data(), frame.size(), out.data(), &small),
              CosRet::BUFFER_TOO_SMALL);
    // With too little room the call fails after its exchange, leaves the length as given and
    // writes nothing.
    EXPECT_EQ(small, length - 1);
    EXPECT_EQ(out, Bytes(length, 0));

    unsigned long enough = length + 10;
    // sendCommand takes the same path as sendFrame and sets the length to the bytes written.
    ASSERT_EQ(loader.sendCommand(handle, nullptr, frame.data(), static_cast<unsigned long>(frame.size()),
                                 out.data(), &enough),
              CosRet::OK);
    EXPECT_EQ(enough, length);
    EXPECT_EQ(out, Bytes(replyFrame.begin(), replyFrame.end() - 2));
    // Each of the three calls exchanged once.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Loader2Test, StreamPassThroughSendsTheBytesAsTheyAre)
{
    reply(envelope(hex("01 02 03")));
    const Bytes data = hex("00 31 00 00 00 00");
    Bytes out(8, 0);
    unsigned long outLength = out.size();
    // The APDU command set sends the data enveloped as it is, with no checksum added.
    ASSERT_EQ(loader.sendCommandEx(handle, nullptr, COSAPI_CMDSET_APDU, data.data(),
                                   static_cast<unsigned long>(data.size()), out.data(), &outLength),
              CosRet::OK);
    EXPECT_EQ(calls()[0].request, envelope(data));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLength)), hex("01 02 03"));
}

TEST_F(Loader2Test, PassThroughArgumentChecks)
{
    const Bytes data = hex("01");
    unsigned long outLength = 4;
    // A null data pointer with a length, or a null output length, gives BASEAPI_INVALID before
    // anything is sent.
    EXPECT_EQ(loader.sendFrame(handle, nullptr, nullptr, 1, nullptr, &outLength), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(loader.sendFrame(handle, nullptr, data.data(), 1, nullptr, nullptr), CosRet::BASEAPI_INVALID);
    // sendStream checks its arguments the same way, and so does an object without a transport.
    EXPECT_EQ(loader.sendStream(handle, nullptr, nullptr, 1, nullptr, &outLength), CosRet::BASEAPI_INVALID);
    DevAPI_WBFFPLoader2 noTransport(nullptr);
    EXPECT_EQ(noTransport.sendStream(handle, nullptr, data.data(), 1, nullptr, &outLength),
              CosRet::BASEAPI_INVALID);
    EXPECT_TRUE(calls().empty());
}

} // namespace

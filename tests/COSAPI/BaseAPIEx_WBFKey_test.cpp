// The vendor-class transport object against a scripted transport row: what it
// hands to DeviceIo_SendCmd_Ex, how it converts failures, the cascade chunks
// in both directions and the pause after a successful exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>

#include <fpsim/Wire.h>

#include "BaseAPIEx_WBFKey.h"
#include "DeviceIo.h"
#include "EnvelopeTestUtil.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::envelope;
using envtest::envelopeWith;
using envtest::hex;
using envtest::inData;

// A transport row that records every call and answers from a script.
namespace fake
{

// The device type number for the fake row; SetUp registers it and TearDown deletes it.
constexpr uint32_t kType = 250;

// What the fake saw on one call: the context fields, the request bytes and whether a reply buffer
// was given.
struct Call {
    // 0 means send then receive, 1 send only and 2 receive only, as the tests below check.
    uint32_t direction = 0;
    uint8_t timeoutGiven = 0;
    uint64_t timeout = 0;
    Bytes request;
    bool replyBuffer = false;
};

// One answer per transport call, in order; an empty script answers OK with
// no bytes.
struct Step {
    uint32_t rc = 0;
    Bytes reply;
    // When set, this value is written to *replyLength instead of the real size, to model a row
    // that overstates what it delivered.
    std::optional<uint64_t> reportedLength; // what the row claims to have delivered
};

// Globals shared by the fake row and the tests; SetUp clears both before each test.
std::vector<Call> calls;
std::deque<Step> script;

// Reports no devices; the fixture connects by path instead.
uint32_t enumDevice(const _cosDeviceContext *, char *, uint64_t *length, uint64_t *count)
{
    *length = 0;
    *count = 0;
    return 0;
}

// Only its address is used, as the handle that connect hands out.
int g_handle;

uint32_t connect(const char *, const _cosDeviceContext *, void **handle)
{
    *handle = &g_handle;
    return 0;
}

uint32_t disconnect(void *, const _cosDeviceContext *)
{
    return 0;
}

// Records the call, then answers from the next script step, or with OK and no bytes once the
// script is empty.
uint32_t sendCmd(void *, const _deviceContext *context, const uint8_t *request, uint64_t requestLength,
                 uint8_t *reply, uint64_t *replyLength)
{
    Call call;
    if (context != nullptr) {
        call.direction = context->direction;
        call.timeoutGiven = context->timeoutGiven;
        call.timeout = context->timeout;
    }
    if (request != nullptr)
        call.request.assign(request, request + requestLength);
    call.replyBuffer = reply != nullptr;
    calls.push_back(call);

    Step step;
    if (!script.empty()) {
        step = script.front();
        script.pop_front();
    }
    // A nonzero step code returns before anything is copied, so the reply buffer and length stay
    // untouched.
    if (step.rc != 0)
        return step.rc;
    // Send-only calls pass no reply buffer and get back only the step code.
    if (reply != nullptr && replyLength != nullptr) {
        // A scripted reply larger than the caller's capacity is refused with BUFFER_TOO_SMALL.
        if (step.reply.size() > *replyLength)
            return toU32(DevRet::BUFFER_TOO_SMALL);
        std::copy(step.reply.begin(), step.reply.end(), reply);
        *replyLength = step.reportedLength ? *step.reportedLength : step.reply.size();
    }
    return 0;
}

uint32_t reset(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return 0;
}

// The five functions in the member order of _deviceFuncList.
const _deviceFuncList kList = {enumDevice, connect, disconnect, sendCmd, reset};

} // namespace fake

class BaseAPIExWBFKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake::calls.clear();
        fake::script.clear();
        // Registers the fake row under kType and connects by path. DeviceIo_SendCmd_Ex on this
        // handle then ends up in fake::sendCmd.
        ASSERT_EQ(DeviceIo_AddUserDeviceType(fake::kType, &fake::kList), 0u);
        _deviceEnumElement element{};
        element.type = fake::kType;
        std::snprintf(element.path, sizeof element.path, "fake");
        ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0u);
    }
    void TearDown() override
    {
        EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        // Deleting the type after the disconnect leaves the registry as it was for the next test.
        EXPECT_EQ(DeviceIo_DeleteUserDeviceType(fake::kType), 0u);
    }

    // Runs one exchange through the seven-argument sendCommand with fresh envelope parameters.
    // Context and cipher default to null.
    CosRet command(BaseAPIEx_WBFKey &transport, CmdSet &out, CmdSet &in,
                   const _cosDeviceContext *context = nullptr, CmdCryptParam *crypt = nullptr)
    {
        ProtocalParam_WBFKey param;
        return transport.sendCommand(handle, context, crypt, nullptr, &param, &out, &in);
    }
    // The send-only and receive-only helpers pass neither a context nor a cipher.
    CosRet output(BaseAPIEx_WBFKey &transport, CmdSet &out)
    {
        ProtocalParam_WBFKey param;
        return transport.sendOutput(handle, nullptr, nullptr, nullptr, &param, &out);
    }
    CosRet input(BaseAPIEx_WBFKey &transport, CmdSet &in)
    {
        ProtocalParam_WBFKey param;
        return transport.sendInput(handle, nullptr, nullptr, nullptr, &param, &in);
    }

    void *handle = nullptr;
};

using envtest::counting;
using envtest::slice;

// A 7-byte envelope header whose length field 00 0B counts the 11 bytes of the 0xA1 module frame
// that follows.
const Bytes kA1Request = hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 A1 B4 83");
// The same header and length around a module frame that parses as status 00.
const Bytes kOkReply = hex("56 52 51 4C C0 00 0B EF 01 FF FF 00 00 00 01 00 00 00");

TEST_F(BaseAPIExWBFKeyTest, ConstructionSetsTheCascadeFramingAndAPlainChannel)
{
    // A default-constructed transport has no cascade, no pause and no current cipher, though its
    // cipher record already has key and IV storage.
    BaseAPIEx_WBFKey transport;
    EXPECT_FALSE(transport.isCascade());
    EXPECT_EQ(transport.postCommandSleep(), 0u);
    EXPECT_EQ(BaseAPIEx_WBFKey(15).postCommandSleep(), 15u);
    EXPECT_EQ(transport.m_curCryptParam, nullptr);
    EXPECT_EQ(transport.m_feature, nullptr);
    EXPECT_NE(transport.m_cryptParam.m_key, nullptr);
    EXPECT_NE(transport.m_cryptParam.m_iv, nullptr);
    const CascadeConfig &cfg = transport.cascadeConfig();
    EXPECT_EQ(cfg.m_chunkHeader, hex("56 52 51 4C C1"));
    EXPECT_EQ(cfg.m_lastHeader, hex("56 52 51 4C C0"));
    EXPECT_EQ(cfg.m_chunkLenSize, 2u);
    EXPECT_EQ(cfg.m_lastLenSize, 2u);
    // A chunk carries up to 53 body bytes behind a 5-byte header and a 2-byte length. The header
    // ends in C1 when more chunks follow and C0 on the last one.
    EXPECT_EQ(cfg.m_chunkSize, 53u);
    transport.set_cascade_communicate(true);
    EXPECT_TRUE(transport.isCascade());
}

TEST_F(BaseAPIExWBFKeyTest, OneExchangeInOneTransportCall)
{
    BaseAPIEx_WBFKey transport;
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    fake::script.push_back({0, fpsim::envelope(fpsim::moduleFrame(0, hex("00 AB CD"))), {}});

    _cosDeviceContext context{};
    context.timeoutGiven = 1;
    context.timeout = 128;
    // A single send-and-receive call (direction 0) that passes on the caller's timeout fields.
    ASSERT_EQ(command(transport, out, in, &context), CosRet::OK);
    ASSERT_EQ(fake::calls.size(), 1u);
    EXPECT_EQ(fake::calls[0].request, kA1Request);
    EXPECT_EQ(fake::calls[0].direction, 0u) << "send then receive";
    EXPECT_EQ(fake::calls[0].timeoutGiven, 1);
    EXPECT_EQ(fake::calls[0].timeout, 128u);
    EXPECT_TRUE(fake::calls[0].replyBuffer);
    EXPECT_EQ(in.m_status, 0x00);
    EXPECT_EQ(inData(in), hex("AB CD"));
    EXPECT_EQ(context.direction, 0u) << "the caller's context is not modified";
}

TEST_F(BaseAPIExWBFKeyTest, TransportFailuresAreConvertedOnce)
{
    struct Case {
        DevRet transport;
        CosRet library;
    } cases[] = {
        {DevRet::TIMEOUT, CosRet::DEV_TIMEOUT},
        {DevRet::COMMUNICATE_FAIL, CosRet::COMMUNICATE_FAIL},
        {DevRet::BUFFER_TOO_SMALL, CosRet::BUFFER_TOO_SMALL},
        {DevRet::DEV_COMMAND_FAIL, CosRet::UNKOWN},
        {DevRet::RECEIVE_DATA_INVALID, CosRet::RECEIVE_DATA_INVALID},
    };
    // One transport serves every case, so a failure must leave it usable for the next one.
    BaseAPIEx_WBFKey transport;
    for (const Case &c : cases) {
        CmdSet_SModule out, in;
        ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
        ASSERT_EQ(in.resetInData(), CosRet::OK);
        // A single step that fails with the row's code, so nothing is copied back.
        fake::script = {{toU32(c.transport), {}, {}}};
        // Each row code maps to one library code. DEV_COMMAND_FAIL has no counterpart of its own
        // and becomes UNKOWN.
        EXPECT_EQ(command(transport, out, in), c.library) << std::hex << toU32(c.transport);
        // m_inDataLen keeps its reset value, so nothing was delivered on failure.
        EXPECT_EQ(in.m_inDataLen, kCmdSetInDataSize);
    }
}

TEST_F(BaseAPIExWBFKeyTest, ReplyFailuresComeFromTheProtocolUnchanged)
{
    BaseAPIEx_WBFKey transport;
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    Bytes tagged = kOkReply;
    // Byte 4 is the type byte. C1 announces more chunks, which a non-cascade exchange refuses.
    tagged[4] = 0xC1;
    fake::script = {{0, tagged, {}}};
    EXPECT_EQ(command(transport, out, in), CosRet::RECEIVE_DATA_INVALID);

    // A row that claims more bytes than the exchange buffer holds is not believed.
    fake::script = {{0, kOkReply, uint64_t{BaseAPIEx_WBFKey::kExchangeBufferSize + 1}}};
    EXPECT_EQ(command(transport, out, in), CosRet::RECEIVE_DATA_INVALID);
}

TEST_F(BaseAPIExWBFKeyTest, ARequestThatCannotBeWrappedIsNotSent)
{
    BaseAPIEx_WBFKey transport;
    CmdSet_UKey otherFamily;
    // The envelope cannot carry a CmdSet_UKey request in either mode, and no call reaches the row.
    ASSERT_EQ(otherFamily.compose(0x00, 0x84, 0x00, 0x00, uint64_t{8}), CosRet::OK);
    CmdSet_UKey in;
    EXPECT_EQ(command(transport, otherFamily, in), CosRet::CMDSET_NOT_SUPPORT);
    transport.set_cascade_communicate(true);
    EXPECT_EQ(command(transport, otherFamily, in), CosRet::CMDSET_NOT_SUPPORT);
    EXPECT_TRUE(fake::calls.empty());

    // No envelope parameters: nothing to wrap with.
    CmdSet_SModule out;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    // A null envelope parameter is refused before any transport call.
    EXPECT_EQ(transport.sendCommand(handle, nullptr, nullptr, nullptr, nullptr, &out, &in),
              CosRet::ARGUMENTBAD);
    EXPECT_TRUE(fake::calls.empty());
}

TEST_F(BaseAPIExWBFKeyTest, SendOnlyAndReceiveOnly)
{
    BaseAPIEx_WBFKey transport;
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // The first step answers the send-only call with no bytes; the second is the reply for the
    // receive-only call.
    fake::script = {{0, {}, {}}, {0, kOkReply, {}}};
    ASSERT_EQ(output(transport, out), CosRet::OK);
    ASSERT_EQ(input(transport, in), CosRet::OK);
    ASSERT_EQ(fake::calls.size(), 2u);
    EXPECT_EQ(fake::calls[0].direction, 1u);
    EXPECT_EQ(fake::calls[0].request, kA1Request);
    EXPECT_FALSE(fake::calls[0].replyBuffer);
    EXPECT_EQ(fake::calls[1].direction, 2u);
    EXPECT_TRUE(fake::calls[1].request.empty());
    EXPECT_EQ(in.m_status, 0x00);

    fake::script = {{toU32(DevRet::TIMEOUT), {}, {}}};
    EXPECT_EQ(input(transport, in), CosRet::DEV_TIMEOUT);
}

TEST_F(BaseAPIExWBFKeyTest, CascadeSendsTheBodyInChunksOf53)
{
    struct Case {
        size_t body;
        std::vector<std::pair<uint8_t, size_t>> chunks; // type byte, piece length
    } cases[] = {
        {106, {{0xC1, 53}, {0xC0, 53}}},
        {54, {{0xC1, 53}, {0xC0, 1}}},
        {53, {{0xC0, 53}}},
        {1, {{0xC0, 1}}},
        {160, {{0xC1, 53}, {0xC1, 53}, {0xC1, 53}, {0xC0, 1}}},
    };
    // Bodies are cut into 53-byte pieces, and only the final piece is tagged C0. For example, 160
    // = 3 x 53 + 1. Bodies of 53 and 106 fill their last piece exactly, so no empty C0 chunk
    // follows them.
    for (const Case &c : cases) {
        fake::calls.clear();
        BaseAPIEx_WBFKey transport;
        transport.set_cascade_communicate(true);
        const Bytes body = counting(c.body, 0x10);
        CmdSet_BinStream out;
        ASSERT_EQ(out.compose(body.data(), body.size()), CosRet::OK);
        ASSERT_EQ(output(transport, out), CosRet::OK);
        ASSERT_EQ(fake::calls.size(), c.chunks.size()) << c.body;
        size_t offset = 0;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const auto [type, n] = c.chunks[i];
            // Each chunk is a complete envelope: the type byte, the piece length and the slice at
            // the running offset.
            EXPECT_EQ(fake::calls[i].request,
                      envelopeWith(type, static_cast<uint16_t>(n), slice(body, offset, n)))
                << c.body << " chunk " << i;
            EXPECT_EQ(fake::calls[i].direction, 1u);
            offset += n;
        }
    }
}

TEST_F(BaseAPIExWBFKeyTest, CascadeEmptyBodyIsOneLastChunk)
{
    BaseAPIEx_WBFKey transport;
    transport.set_cascade_communicate(true);
    const uint8_t any = 0;
    CmdSet_BinStream out;
    ASSERT_EQ(out.compose(&any, 0), CosRet::OK);
    ASSERT_EQ(output(transport, out), CosRet::OK);
    ASSERT_EQ(fake::calls.size(), 1u);
    // A zero-length body still sends one C0 chunk, with length 00 00.
    EXPECT_EQ(fake::calls[0].request, hex("56 52 51 4C C0 00 00"));
}

TEST_F(BaseAPIExWBFKeyTest, CascadeNeedsAnEnvelopeToCut)
{
    BaseAPIEx_WBFKey transport;
    transport.set_cascade_communicate(true);
    const Bytes raw = hex("01 02 03");
    CmdSet_PureBinStream out;
    ASSERT_EQ(out.compose(raw.data(), raw.size()), CosRet::OK);
    // A pure binary stream has no envelope to cut into chunks, so cascade mode refuses it with
    // ARGUMENTBAD before sending.
    EXPECT_EQ(output(transport, out), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(fake::calls.empty());
}

TEST_F(BaseAPIExWBFKeyTest, CascadeReassemblesTheReplyChunks)
{
    BaseAPIEx_WBFKey transport;
    transport.set_cascade_communicate(true);
    // Chunks of 53, 53 and 14 bytes rebuild the 120-byte body. Their length fields (0, FFFF and
    // 14) are ignored; the pieces are taken from the chunk sizes themselves.
    const Bytes body = counting(120, 0x40);
    // The chunks' own length fields are not what the pieces are cut by.
    fake::script = {
        {0, envelopeWith(0xC1, 0, slice(body, 0, 53)), {}},
        {0, envelopeWith(0xC1, 0xFFFF, slice(body, 53, 53)), {}},
        {0, envelopeWith(0xC0, 14, slice(body, 106, 14)), {}},
    };
    CmdSet_BinStream in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // Receiving goes on until the C0 chunk, and every call is receive-only.
    ASSERT_EQ(input(transport, in), CosRet::OK);
    EXPECT_EQ(inData(in), body);
    ASSERT_EQ(fake::calls.size(), 3u);
    for (const fake::Call &call : fake::calls)
        EXPECT_EQ(call.direction, 2u);
}

TEST_F(BaseAPIExWBFKeyTest, CascadeCommandSendsAllChunksThenReceives)
{
    BaseAPIEx_WBFKey transport;
    transport.set_cascade_communicate(true);
    const Bytes apduData = counting(100);
    CmdSet_UKeyEx out;
    ASSERT_EQ(out.compose(0x80, 0x50, 0x00, 0x00, apduData.data(), apduData.size()), CosRet::OK);
    CmdSet_UKeyEx in;
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    // Request body: 7 header bytes and 100 data bytes = 107 -> 53 + 53 + 1.
    fake::script = {
        {}, {}, {}, {0, hex("56 52 51 4C C1 00 02 AA BB"), {}}, {0, hex("56 52 51 4C C0 00 02 90 00"), {}}};
    // The three empty steps answer the three send-only chunks; the C1 and C0 steps are the two
    // reply chunks. The reassembled body AA BB 90 00 ends in status word 9000, which leaves AA BB
    // as data.
    ASSERT_EQ(command(transport, out, in), CosRet::OK);
    ASSERT_EQ(fake::calls.size(), 5u);
    // 7 envelope header bytes plus a full 53-byte piece.
    EXPECT_EQ(fake::calls[0].request.size(), 7u + 53u);
    // The last chunk holds the 107th body byte, which is apduData[99].
    EXPECT_EQ(fake::calls[2].request, concat({hex("56 52 51 4C C0 00 01"), slice(apduData, 99, 1)}));
    EXPECT_EQ(fake::calls[3].direction, 2u);
    EXPECT_EQ(in.m_sw, 0x9000);
    EXPECT_EQ(inData(in), hex("AA BB"));
}

TEST_F(BaseAPIExWBFKeyTest, CascadeSendFailureIsNeverFollowedByAReceive)
{
    BaseAPIEx_WBFKey transport;
    transport.set_cascade_communicate(true);
    // 106 bytes would need two chunks, but the failure stops the exchange after the first.
    const Bytes body = counting(106);
    CmdSet_BinStream out, in;
    ASSERT_EQ(out.compose(body.data(), body.size()), CosRet::OK);
    fake::script = {{toU32(DevRet::COMMUNICATE_FAIL), {}, {}}};
    EXPECT_EQ(command(transport, out, in), CosRet::COMMUNICATE_FAIL);
    EXPECT_EQ(fake::calls.size(), 1u);
}

TEST_F(BaseAPIExWBFKeyTest, CascadeRefusesBadChunks)
{
    struct Case {
        const char *what;
        std::vector<Bytes> chunks;
        CosRet expected;
    } cases[] = {
        {"C2 tag", {hex("56 52 51 4C C2 00 02 90 00")}, CosRet::RECEIVE_DATA_INVALID},
        {"C2 after a C1",
         {hex("56 52 51 4C C1 00 01 01"), hex("56 52 51 4C C2 00 02 90 00")},
         CosRet::RECEIVE_DATA_INVALID},
        {"empty chunk", {Bytes()}, CosRet::ARGUMENTBAD},
        {"shorter than a header", {hex("56 52 51 4C C0 00")}, CosRet::RECEIVE_DATA_INVALID},
        {"other tag", {hex("56 52 51 4D C0 00 02 90 00")}, CosRet::RECEIVE_DATA_INVALID},
        {"reassembled envelope refused by the protocol",
         {hex("56 52 51 4C C0 00 02 90")},
         CosRet::RECEIVE_DATA_INVALID},
    };
    // Each case scripts only its own chunks. The call count then equals the chunk count, which
    // shows nothing more was read after the refused chunk. In the cases, C2 is neither a continue
    // tag nor a last tag, six bytes are one short of the 7-byte header, 4D changes the tag, and
    // the last case carries one body byte that the protocol refuses after reassembly.
    for (const Case &c : cases) {
        fake::calls.clear();
        fake::script.clear();
        for (const Bytes &chunk : c.chunks)
            fake::script.push_back({0, chunk, {}});
        BaseAPIEx_WBFKey transport;
        transport.set_cascade_communicate(true);
        CmdSet_UKeyEx in;
        ASSERT_EQ(in.resetInData(), CosRet::OK);
        EXPECT_EQ(input(transport, in), c.expected) << c.what;
        EXPECT_EQ(fake::calls.size(), c.chunks.size()) << c.what << ": nothing received after the bad chunk";
    }
}

TEST_F(BaseAPIExWBFKeyTest, CascadeBodyBeyondTheLengthFieldIsRefusedBeforeAppending)
{
    BaseAPIEx_WBFKey transport;
    transport.set_cascade_communicate(true);
    // The two-byte length field caps a reassembled body at 65535 bytes.
    CmdSet_BinStream in;

    // 60000 + 5535 = 65535 body bytes: the largest the length field holds.
    fake::script = {
        {0, envelopeWith(0xC1, 0, Bytes(60000, 0x11)), {}},
        {0, envelopeWith(0xC0, 0, Bytes(5535, 0x22)), {}},
    };
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    ASSERT_EQ(input(transport, in), CosRet::OK);
    // 60000 + 5535 fills the cap exactly.
    EXPECT_EQ(in.m_inDataLen, 65535u);

    // One byte more is refused when its chunk arrives, before the last one.
    fake::calls.clear();
    // 60000 + 5536 = 65536 goes past the cap at the second chunk. That chunk is refused before it
    // is appended, and the C0 chunk is never read.
    fake::script = {
        {0, envelopeWith(0xC1, 0, Bytes(60000, 0x11)), {}},
        {0, envelopeWith(0xC1, 0, Bytes(5536, 0x22)), {}},
        {0, envelopeWith(0xC0, 0, Bytes(1, 0x33)), {}},
    };
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    EXPECT_EQ(input(transport, in), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(fake::calls.size(), 2u);
    // in keeps its reset length, so none of the first 60000 bytes is delivered.
    EXPECT_EQ(in.m_inDataLen, kCmdSetInDataSize);
}

TEST_F(BaseAPIExWBFKeyTest, PauseFollowsOnlyASuccessfulExchange)
{
    CmdSet_SModule out, in;
    ASSERT_EQ(out.compose(0xA1, nullptr, 0), CosRet::OK);
    ASSERT_EQ(in.resetInData(), CosRet::OK);
    using Clock = std::chrono::steady_clock;

    // With a 10 ms pause after a successful exchange, the call takes at least 10 ms.
    BaseAPIEx_WBFKey paused(10);
    fake::script = {{0, kOkReply, {}}};
    Clock::time_point start = Clock::now();
    ASSERT_EQ(command(paused, out, in), CosRet::OK);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(10));

    // A failed exchange returns without its pause, which here would be long.
    BaseAPIEx_WBFKey longPause(30000);
    fake::script = {{toU32(DevRet::TIMEOUT), {}, {}}};
    start = Clock::now();
    EXPECT_EQ(command(longPause, out, in), CosRet::DEV_TIMEOUT);
    Bytes tagged = kOkReply;
    tagged[4] = 0xC1;
    fake::script = {{0, tagged, {}}};
    EXPECT_EQ(command(longPause, out, in), CosRet::RECEIVE_DATA_INVALID);
    // Two failed exchanges with a 30000 ms pause finish well under 15 s, so neither one paused.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

} // namespace

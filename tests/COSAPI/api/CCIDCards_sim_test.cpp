// The CCID card (COS type 27) and the CCID loader (COS type 60) against CCD
// behind the device-row adapter, and the loader's script reader alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSCommon.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DiskKeyCardAPIs.h"
#include "RecvParser_SKF.h"
#include "fpsim/ccid/CcidCardSim.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace
{

using envtest::Bytes;
using envtest::hex;
using fpsim::ccid::CardScript;
using fpsim::ccid::CcidCardSim;
using fpsim::ccid::CcidConfig;
using fpsim::deviceio::DeviceRow;

// Checks the CCID loader's script reader on its own, then drives the CCID card and the CCID loader
// through the public COSAPI calls against a simulated CCID device on a device row. CcdBed wires
// the simulator to a row, registers that row under the loader's device type and connects through
// COSAPI_Inner_Connect with a build callback that takes the COS type from a global, so each bed
// sets g_cosType before it connects. The simulator records every APDU, reset and GET RESPONSE, and
// the tests compare those records, the replies and the progress reports with expected values.
constexpr uint32_t kOK = 0;
// The loader's device type: its built-in row can be taken over.
constexpr uint32_t kRowType = 52;

// Copies the characters only, with no terminator, so an embedded NUL stays in the script and the
// size is exactly the string's length.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// ---- the script reader alone

TEST(CCIDScript, LinesAreReadAsTheLoaderSendsThem)
{
    // Each case reads one line from offset 0: rc is the expected return, end whether the reader
    // reports the script's end, and apdu the bytes it decodes. Hex is read in either case, bytes
    // past 5 + Lc are dropped, and an empty line ends the script even when more lines follow.
    const struct {
        const char *name;
        std::string script;
        CosRet rc;
        bool end;
        Bytes apdu;
    } cases[] = {
        {"upper case", "80E4000002AABB\n", CosRet::OK, false, hex("80 E4 00 00 02 AA BB")},
        {"lower case", "80e4000002aabb\n", CosRet::OK, false, hex("80 E4 00 00 02 AA BB")},
        {"CR LF", "80E4000001AA\r\n", CosRet::OK, false, hex("80 E4 00 00 01 AA")},
        {"Lc 0", "80E4000000\n", CosRet::OK, false, hex("80 E4 00 00 00")},
        {"bytes after the data are dropped", "80E4000001AABBCC\n", CosRet::OK, false,
         hex("80 E4 00 00 01 AA")},
        {"a space", "80E4 000001AA\n", CosRet::ARGUMENTBAD, false, {}},
        {"a CR-only line", "\r\n", CosRet::ARGUMENTBAD, false, {}},
        {"odd length", "80E400000\n", CosRet::ARGUMENTBAD, false, {}},
        {"shorter than 5 bytes", "80E40000\n", CosRet::ARGUMENTBAD, false, {}},
        {"shorter than 5 + Lc", "80E4000003AABB\n", CosRet::ARGUMENTBAD, false, {}},
        {"an embedded NUL",
         std::string("80E4\0"
                     "00001AA\n",
                     13),
         CosRet::ARGUMENTBAD,
         false,
         {}},
        {"no final LF: not sent", "80E4000001AA", CosRet::OK, true, {}},
        {"an empty line ends the script", "\n80E4000001AA\n", CosRet::OK, true, {}},
        {"an empty script", "", CosRet::OK, true, {}},
        {"a line over 2048 characters", std::string(2050, 'A') + "\n", CosRet::BUFFER_TOO_SMALL, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes script = text(c.script);
        ccidscript::Line line;
        // The line's fields are checked only when the reader succeeds.
        ASSERT_EQ(ccidscript::readLine(script.data(), script.size(), 0, line), c.rc);
        if (c.rc != CosRet::OK)
            continue;
        EXPECT_EQ(line.end, c.end);
        if (!c.end) {
            EXPECT_EQ(Bytes(line.apdu, line.apdu + line.apduLength), c.apdu);
            // For a one-line script the next offset lands just past the LF, which is the script's
            // full length.
            EXPECT_EQ(line.next, script.size());
        }
    }
}

TEST(CCIDScript, ProgressIsTheTruncatedShareCappedAt100)
{
    // The first argument over the second, times 100, truncated: 1 of 3 gives 33 and 2 of 3 gives
    // 66. A zero second argument gives 0, and anything at or past the second gives 100, even
    // ~0ull, whose product with 100 does not fit in 64 bits.
    EXPECT_EQ(ccidscript::progress(0, 0), 0u);
    EXPECT_EQ(ccidscript::progress(1, 3), 33u);
    EXPECT_EQ(ccidscript::progress(2, 3), 66u);
    EXPECT_EQ(ccidscript::progress(3, 3), 100u);
    EXPECT_EQ(ccidscript::progress(~0ull, 7), 100u);
}

// ---- through CCD

uint32_t g_cosType = 60;
// Ignores the COS type passed in and builds whatever g_cosType names, so a connect whose element
// says 60 can still get a card instance (27).
CosRet build(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, g_cosType, out);
}

class CcdBed
{
public:
    // The row is registered before connecting so the path "sim-ccid-0" reaches the simulator. The
    // element's type is always 60, and the instance type comes from the g_cosType set just before
    // the connect.
    explicit CcdBed(uint32_t cosType, const CcidConfig &config = {}) : sim(config), row(sim, {"sim-ccid-0"})
    {
        EXPECT_EQ(row.registerAs(kRowType), 0u);
        g_cosType = cosType;
        _COSAPI_ENUM_ELEMENT e{};
        e.cosType = 60;
        std::strcpy(e.path, "sim-ccid-0");
        connectCode = toU32(COSAPI_Inner_Connect(&e, nullptr, build, &ctx));
    }
    // Disconnects only a context that the connect filled in.
    ~CcdBed()
    {
        if (ctx != nullptr)
            COSAPI_DisConnect(ctx, nullptr);
    }
    // reply starts at 4096 bytes and n carries the capacity in and the length out. On failure
    // reply is emptied, so no stale bytes can match an expected value.
    uint32_t send(const Bytes &apdu, Bytes &reply)
    {
        reply.assign(4096, 0);
        uint64_t n = reply.size();
        const uint32_t rc = COSAPI_SendCommand(ctx, nullptr, apdu.data(), apdu.size(), reply.data(), &n);
        reply.resize(rc == kOK ? n : 0);
        return rc;
    }

    CcidCardSim sim;
    DeviceRow row;
    _COSAPIContext *ctx = nullptr;
    // Starts non-zero so that a bed whose connect never set it does not read as success.
    uint32_t connectCode = 1;
};

std::vector<uint64_t> g_progress;
// The argument pointer must come back unchanged from the caller of COSAPI_FPModule_DownloadCOS.
void onProgress(void *argument, uint64_t percent)
{
    EXPECT_EQ(argument, &g_progress);
    g_progress.push_back(percent);
}

TEST(CCIDLoader, ConnectingResetsTheReaderAndTheObjectsAreThoseOfTheFamily)
{
    CcdBed bed(60, {true});
    ASSERT_EQ(bed.connectCode, kOK);
    // Connecting the loader resets the reader once and sends no APDU; the card test below expects
    // no reset at all.
    EXPECT_EQ(bed.sim.resets(), 1u);
    EXPECT_TRUE(bed.sim.apdus().empty());
    // The loader gets a device object of the loader class and no reader object.
    EXPECT_NE(dynamic_cast<DevAPI_CCIDFPLoader *>(bed.ctx->instance->m_devAPI), nullptr);
    EXPECT_EQ(bed.ctx->instance->m_readerAPI, nullptr);
}

TEST(CCIDLoader, AScriptIsSentLineByLineWithProgress)
{
    CcdBed bed(60, {true});
    ASSERT_EQ(bed.connectCode, kOK);
    const Bytes script = text("80E4000002AABB\n80e6010000\n");
    g_progress.clear();
    ASSERT_EQ(
        COSAPI_FPModule_DownloadCOS(bed.ctx, nullptr, script.data(), script.size(), onProgress, &g_progress),
        kOK);
    // The second line is written in lower case and goes out as the same bytes as upper case.
    const std::vector<Bytes> sent = bed.sim.apdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], hex("80 E4 00 00 02 AA BB"));
    EXPECT_EQ(sent[1], hex("80 E6 01 00 00"));
    // Line starts at 0 and 15 of 26 bytes, then the end twice.
    EXPECT_EQ(g_progress, (std::vector<uint64_t>{0, 57, 100, 100}));
}

TEST(CCIDLoader, TheFirstFailingLineEndsTheDownloadWithItsCode)
{
    CcidConfig config;
    config.loader = true;
    // The third APDU fails, and its status word goes through the same mapping as
    // RecvParser_SKF::receiveData2COSRet. The fourth line is never sent.
    config.failLine = 3;
    CcdBed bed(60, config);
    ASSERT_EQ(bed.connectCode, kOK);
    const Bytes script = text("8001000000\n8002000000\n8003000000\n8004000000\n");
    g_progress.clear();
    EXPECT_EQ(
        COSAPI_FPModule_DownloadCOS(bed.ctx, nullptr, script.data(), script.size(), onProgress, &g_progress),
        RecvParser_SKF::receiveData2COSRet(0x6A82));
    EXPECT_EQ(bed.sim.apdus().size(), 3u);
    // There is one report at the start of each line sent (offsets 0, 11 and 22 of 44 give 0, 25
    // and 50) and no end report, because the download stopped.
    EXPECT_EQ(g_progress.size(), 3u);
}

TEST(CCIDLoader, BadScriptsAreRefusedBeforeTheirLineIsSent)
{
    CcdBed bed(60, {true});
    ASSERT_EQ(bed.connectCode, kOK);
    // The first line of each script is good and is sent, so one APDU is recorded. A bad second
    // line is refused before any byte goes out, an empty line stops with success and leaves the
    // lines after it unsent, and a last line with no LF is not sent either.
    const struct {
        const char *script;
        uint32_t rc;
        size_t sent;
    } cases[] = {
        {"8001000000\n80020000\n", toU32(CosRet::ARGUMENTBAD), 1}, {"8001000000\n80 02000000\n",
                                                                    toU32(CosRet::ARGUMENTBAD), 1},
        {"8001000000\n\r\n", toU32(CosRet::ARGUMENTBAD), 1},       {"8001000000\n\n8002000000\n", kOK, 1},
        {"8001000000\n8002000000", kOK, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // Clears the simulator's APDU record so each case counts from zero.
        bed.sim.clear();
        const Bytes script = text(c.script);
        EXPECT_EQ(
            COSAPI_FPModule_DownloadCOS(bed.ctx, nullptr, script.data(), script.size(), nullptr, nullptr),
            c.rc);
        EXPECT_EQ(bed.sim.apdus().size(), c.sent);
    }
    // An empty script: progress 0, then 100.
    g_progress.clear();
    // A zero-length script with a non-null pointer is accepted; a null pointer with a non-zero
    // length is refused.
    const uint8_t none = 0;
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(bed.ctx, nullptr, &none, 0, onProgress, &g_progress), kOK);
    EXPECT_EQ(g_progress, (std::vector<uint64_t>{0, 100}));
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(bed.ctx, nullptr, nullptr, 5, nullptr, nullptr),
              toU32(CosRet::ARGUMENTBAD));
    auto *loader = dynamic_cast<DevAPI_CCIDFPLoader *>(bed.ctx->instance->m_devAPI);
    ASSERT_NE(loader, nullptr);
    // Without its parser the loader fails the download with a fixed code, even for an empty
    // script.
    loader->dropParser();
    EXPECT_EQ(COSAPI_FPModule_DownloadCOS(bed.ctx, nullptr, &none, 0, nullptr, nullptr), 0x8000005Au);
}

TEST(CCIDCard, GetResponseChainsAreJoinedUnderTheLastStatusWord)
{
    CcidConfig config;
    config.script = CardScript::Chain;
    // The card (27) connects without resetting the reader.
    CcdBed bed(27, config);
    ASSERT_EQ(bed.connectCode, kOK);
    EXPECT_EQ(bed.sim.resets(), 0u);
    Bytes reply;
    ASSERT_EQ(bed.send(hex("00 B0 00 00 00"), reply), kOK);
    // The GET RESPONSE rounds ask for 0x10 and then 0x05 bytes, so 16 + 5 = 21 data bytes come
    // back, followed by the final status word only.
    ASSERT_EQ(reply.size(), 21u + 2u);
    for (size_t i = 0; i < 21; ++i)
        EXPECT_EQ(reply[i], i);
    EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), hex("90 00"));
    const std::vector<Bytes> sent = bed.sim.apdus();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], hex("00 C0 00 00 10"));
    EXPECT_EQ(sent[2], hex("00 C0 00 00 05"));
}

TEST(CCIDCard, AnEndlessChainIsCutAfter256Rounds)
{
    CcidConfig config;
    config.script = CardScript::EndlessChain;
    CcdBed bed(27, config);
    ASSERT_EQ(bed.connectCode, kOK);
    Bytes reply;
    // The simulator never stops asking for more, and after 256 GET RESPONSE rounds the card gives
    // up with RECEIVE_DATA_INVALID.
    EXPECT_EQ(bed.send(hex("00 B0 00 00 00"), reply), toU32(CosRet::RECEIVE_DATA_INVALID));
    EXPECT_EQ(bed.sim.getResponses(), 256u);
}

TEST(CCIDCard, WrongLengthIsResentOnlyWhenTheRequestEndsInAShortLe)
{
    CcidConfig config;
    config.script = CardScript::WrongLength;
    CcdBed bed(27, config);
    ASSERT_EQ(bed.connectCode, kOK);
    Bytes reply;
    // A 6C 08 answer to a short Le of 0x20 makes the card resend the same header with Le replaced
    // by 08, and it returns 8 data bytes plus the status word.
    ASSERT_EQ(bed.send(hex("00 84 00 00 20"), reply), kOK);
    EXPECT_EQ(reply.size(), 8u + 2u);
    std::vector<Bytes> sent = bed.sim.apdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], hex("00 84 00 00 08"));

    // Case 3 and extended forms end in data, not Le: the reply comes back as it came.
    for (const Bytes &request :
         {hex("80 E4 00 00 02 AA BB"), hex("80 E4 00 00 00 00 01 AA"), hex("80 E4 00 00")}) {
        bed.sim.clear();
        ASSERT_EQ(bed.send(request, reply), kOK);
        // Each of these requests is sent once, and 6C 08 is handed back unchanged.
        EXPECT_EQ(reply, hex("6C 08"));
        EXPECT_EQ(bed.sim.apdus().size(), 1u);
    }
    // Case 4: the trailing Le is replaced.
    bed.sim.clear();
    // Case 4 with data AA and Le 20: only the final byte becomes 08.
    ASSERT_EQ(bed.send(hex("80 E4 00 00 01 AA 20"), reply), kOK);
    ASSERT_EQ(bed.sim.apdus().size(), 2u);
    EXPECT_EQ(bed.sim.apdus()[1], hex("80 E4 00 00 01 AA 08"));
}

TEST(CCIDCard, PassThroughHandsTheWholeReplyBack)
{
    CcidConfig config;
    config.plainReply = hex("01 02 03 6A 82");
    CcdBed bed(27, config);
    ASSERT_EQ(bed.connectCode, kOK);
    const Bytes apdu = hex("00 A4 04 00 02 3F 00");
    uint64_t n = 0;
    // A null reply buffer asks for the length. n becomes 5, the whole reply including the 6A82
    // status, which is not turned into an error.
    ASSERT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, apdu.data(), apdu.size(), nullptr, &n), kOK);
    EXPECT_EQ(n, 5u);
    uint8_t small[4];
    n = sizeof small;
    EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, apdu.data(), apdu.size(), small, &n),
              toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(n, 5u); // the length needed
    Bytes reply;
    ASSERT_EQ(bed.send(apdu, reply), kOK);
    EXPECT_EQ(reply, hex("01 02 03 6A 82"));
    EXPECT_EQ(bed.sim.apdus().back(), apdu);
    // A null APDU or a null length pointer gives a fixed code rather than a CosRet value.
    EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, nullptr, 0, nullptr, &n), 0x80000036u);
    EXPECT_EQ(COSAPI_SendCommand(bed.ctx, nullptr, apdu.data(), apdu.size(), nullptr, nullptr), 0x80000036u);
}

TEST(CCIDCard, ReaderResetsAreRefusedByTheRowAndTheCardHasNoDeviceInformation)
{
    CcdBed bed(27);
    ASSERT_EQ(bed.connectCode, kOK);
    ReaderAPI *reader = bed.ctx->instance->m_readerAPI;
    ASSERT_NE(dynamic_cast<ReaderAPI_CCIDCommon *>(reader), nullptr);
    uint8_t atr[32];
    uint64_t n = sizeof atr;
    // Both resets reach the row as special operations 6 and 7 with empty requests, and the row
    // refuses them. The call with no length pointer is refused before it reaches the row, so only
    // two exchanges are recorded.
    EXPECT_EQ(reader->warmReset(bed.ctx->handle, nullptr, 0, atr, &n), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(reader->coldReset(bed.ctx->handle, nullptr, 0, atr, &n), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(reader->warmReset(bed.ctx->handle, nullptr, 0, atr, nullptr), CosRet::ARGUMENTBAD);
    std::vector<uint32_t> ops;
    for (const auto &call : bed.row.exchanges())
        ops.push_back(call.call.specialOp);
    EXPECT_EQ(ops, (std::vector<uint32_t>{6, 7}));
    for (const auto &call : bed.row.exchanges())
        EXPECT_TRUE(call.call.request.empty());
    // The power calls and the raw APDU call also report NOT_SUPPORTED.
    EXPECT_EQ(reader->powerOn(bed.ctx->handle, nullptr, 0, atr, &n), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(reader->powerOff(bed.ctx->handle, nullptr, 0), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(reader->sendAPDU(bed.ctx->handle, nullptr, 0, atr, 4, atr, &n), CosRet::NOT_SUPPORTED);

    _COSAPI_DevInfo info{};
    EXPECT_EQ(COSAPI_GetDeviceInfo(bed.ctx, nullptr, 0, &info), toU32(CosRet::NOT_SUPPORTED));
    // Starts with every bit set to show that getSupportedDevInfo clears the mask rather than
    // leaving it as it was.
    uint32_t mask = 0xFFFFFFFF;
    EXPECT_EQ(bed.ctx->instance->m_devAPI->getSupportedDevInfo(&mask), CosRet::OK);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(bed.ctx->instance->m_devAPI->getSupportedDevInfo(nullptr), CosRet::ARGUMENTBAD);
}

} // namespace

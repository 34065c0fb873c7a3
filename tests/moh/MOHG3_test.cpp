// The match-on-host G3 objects through the library's function interface,
// in-process with the module simulator's G3 personality, on a temporary root.
// Built twice: against the host algorithm and against its stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "LocalStorage_BMP.h"
#include "MOHG3Fixture.h"

namespace mohtest
{
namespace
{

class MohRows : public MohFixture, public ::testing::TestWithParam<RowCase>
{
protected:
    // Each instantiation builds the fixture for its own row case, so every TEST_P below runs once
    // per row.
    MohRows() : MohFixture(GetParam()) {}
};

// Test names come from each row's name, so a failure names the row it ran on.
INSTANTIATE_TEST_SUITE_P(Rows, MohRows, ::testing::ValuesIn(kRowCases),
                         [](const auto &info) { return std::string(info.param.name); });
// The serial RI528 module again, on the serial transport over a pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(Pty, MohRows, ::testing::Values(kPtyRow),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(MohRows, EnrolsIntoTheMessagesSlotAndSavesTheState)
{
    // Guards that the fixture's sensor parameters really belong to this row before the
    // row-dependent expectations below.
    ASSERT_EQ(row().enrolTimes, GetParam().enrolTimes);
    ASSERT_EQ(row().rawWidth, GetParam().rawWidth);
    _COSAPI_FPRecord record{};
    // enrol returns the code of every poll in order, and the last one is 0 on success. Every press
    // before the last reports DEV_FP_GOOD_FINGER, so a row with 3 enrol times gives 2 of them
    // however many presses the message asked for.
    const std::vector<uint32_t> codes = enrol(5, 1, &record);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 0u);
    // The row's enrol times decide, whatever the message's press count says.
    EXPECT_EQ(std::count(codes.begin(), codes.end(),
                         toU32(CosRet::DEV_FP_GOOD_FINGER)), static_cast<long>(GetParam().enrolTimes - 1));
    // The record handed back is an index record naming the slot from the message, here 5.
    EXPECT_EQ(record.type, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(record.value, 5u);
    EXPECT_TRUE(m_root.exists(slotFile(5)));
    EXPECT_EQ(m_root.read(stateFileOf(GetParam())).size(), 64u);
    // For the row with cosType 144 the VO520 state directory must not be created.
    if (GetParam().cosType == 144) {
        EXPECT_FALSE(m_root.exists("/etc/vqfingeralg/VO520/"));
    }
    // After a completed enrolment the last command is the 0xF2 abort and the simulator is no
    // longer capturing. Any later state call is invalid.
    EXPECT_EQ(rig().commands().back(), 0xF2);
    EXPECT_FALSE(rig().sim().capturing());
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr),
              toU32(CosRet::DEV_STATE_INVALID)) << "the enrolment is over";

    uint64_t n = 0;
    ASSERT_EQ(COSAPI_GetFPList(ctx(), nullptr, nullptr, &n), 0u);
    EXPECT_EQ(n, 1u);
}

TEST_P(MohRows, VerifiesOverARangeWithGapsAndEndsOnNoMatch)
{
    ASSERT_EQ(enrol(5, 1).back(), 0u);
    // Slots 3, 4, 6 and 7 hold no template: they are no match, not a failure.
    _COSAPI_VerifyFPResult results[2] = {};
    uint64_t count = 2;
    // rangeMessage(3, 5) covers slots 3 to 7. Only slot 5 holds a template, so one result is
    // reported even though two entries were offered.
    ASSERT_EQ(verifyGenuine(rangeMessage(3, 5), 1, results, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(results[0].record.type, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(results[0].record.value, 5u);
    EXPECT_EQ(results[0].value, 0u);
    COSAPI_FreeFPRecord(&results[0].record);

    // Another finger: no match ends the verification with the abort.
    rig().sim().clearHistory();
    count = 2;
    // A no-match answer must leave the count as the caller passed it, here 2, and must send the
    // abort.
    EXPECT_EQ(verifyOnce(rangeMessage(5, 1), 9, 3, results, &count), kNoMatch);
    EXPECT_EQ(count, 2u) << "the count is kept without a match";
    EXPECT_EQ(rig().commands().back(), 0xF2);
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, results, &count), toU32(CosRet::DEV_STATE_INVALID));

    // A range without any template file.
    const _COSAPI_VerifyFPMessage empty = rangeMessage(40, 3);
    // None of slots 40 to 42 has a template file, which gives 0x80000005 instead of a no-match.
    EXPECT_EQ(verifyOnce(empty, 1, 17, results, &count), 0x80000005u);
}

TEST_P(MohRows, PreProcessesAsThePlainStepsDo)
{
    // Builds the expected output by applying the row's enabled steps one at a time in the order
    // crop, transpose, rescale. The library's single preProcessImage call must produce the same
    // bytes.
    const G3SensorParams s = row();
    const Bytes frame = fpsim::SimModule::g3Pattern(3, 0, s.rawWidth, s.rawHeight);
    // Reference: crop the centred window, transpose, rescale, each by itself.
    Bytes img = frame;
    uint64_t w = s.rawWidth, h = s.rawHeight;
    bool stepped = false;
    // The crop is centred. For example, a 10-pixel-wide frame cropped to 6 starts at column (10 -
    // 6) / 2 = 2. A frame smaller than the crop window skips this step.
    if (s.crop && w >= s.cropWidth && h >= s.cropHeight) {
        Bytes c(s.cropWidth * s.cropHeight);
        const uint64_t left = (w - s.cropWidth) / 2, top = (h - s.cropHeight) / 2;
        for (uint64_t y = 0; y < s.cropHeight; ++y)
            for (uint64_t x = 0; x < s.cropWidth; ++x)
                c[y * s.cropWidth + x] = img[(y + top) * w + x + left];
        img = c;
        w = s.cropWidth;
        h = s.cropHeight;
        stepped = true;
    }
    if (s.rotate) {
        // Transposing moves pixel (x, y) to index x * h + y, so the old height becomes the new
        // width; the swap keeps w and h in step with that.
        Bytes t(w * h);
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x)
                t[x * h + y] = img[y * w + x];
        img = t;
        std::swap(w, h);
        stepped = true;
    }
    if (s.rescale) {
        Bytes r(s.outputWidth * s.outputHeight);
        // resaleBmp rescales from the current w by h to the row's output size and must return 0.
        ASSERT_EQ(LocalStorage_BMP::resaleBmp(w, h, img.data(), s.outputWidth, s.outputHeight, r.data()), 0u);
        img = r;
        stepped = true;
    }
    Bytes out;
    CosRet rc = CosRet::OK;
    // The row's object is one of two template instantiations. The WBF key type is tried first; the
    // reference dynamic_cast for the serial type throws std::bad_cast if the object is neither.
    if (auto *wbf = dynamic_cast<MOHG3FPAPI<BaseAPIEx_WBFKey> *>(&rig().fp()))
        rc = wbf->preProcessImage(false, frame.data(), frame.size(), out);
    else
        rc = dynamic_cast<MOHG3FPAPI<BaseAPIEx_SerialFPModule> &>(rig().fp())
                 .preProcessImage(false, frame.data(), frame.size(), out);
    ASSERT_EQ(rc, CosRet::OK);
    EXPECT_EQ(out, img);
    // Preprocessing leaves exactly one dump in the verify directory. Its name carries the
    // getRetString text of 0 when any step ran and of 0x80000001 when none did.
    const auto dumps = m_root.list("/etc/vqbiometric/verify/");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = LocalStorage_BMP::getRetString(stepped ? 0 : 0x80000001);
    EXPECT_NE(dumps[0].find("_" + name + ".log"), std::string::npos) << dumps[0];
    // Among the rows, only the one with a raw width of 120 runs no preprocessing step.
    EXPECT_EQ(stepped, GetParam().rawWidth != 120);
}

TEST_P(MohRows, AShortFrameEndsTheEnrolment)
{
    const _COSAPI_EnrollFPMessage m = enrolMessage(2);
    ASSERT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u);
    Bytes frame = fingerFrame(row(), 1, 0);
    // A frame one byte short of the sensor's size must end the enrolment with 0x8000000F and an
    // abort, before anything is dumped.
    frame.pop_back(); // 5,119 bytes for a 64 x 80 sensor
    rig().sim().pushCapture(fpsim::G3Capture::frameOf(frame));
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), 0x8000000Fu);
    EXPECT_EQ(rig().commands().back(), 0xF2);
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), toU32(CosRet::DEV_STATE_INVALID));
    EXPECT_TRUE(m_root.list("/etc/vqbiometric/enroll/").empty()) << "nothing dumped";
}

TEST_P(MohRows, StateCallsBeforeAnyStartAbort)
{
    uint64_t count = 1;
    // Each state call without a running operation sends exactly one 0xF2 abort and answers
    // DEV_STATE_INVALID.
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), toU32(CosRet::DEV_STATE_INVALID));
    EXPECT_EQ(rig().commands(), std::vector<uint8_t>{0xF2});
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_STATE_INVALID));
    EXPECT_EQ(rig().commands(), (std::vector<uint8_t>{0xF2, 0xF2}));
    // A verification over no candidates answers the same at its first poll.
    const _COSAPI_VerifyFPMessage none = rangeMessage(1, 0);
    ASSERT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &none), 0u);
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_STATE_INVALID));
}

TEST_P(MohRows, AStateFileOfAnotherSizeRefusesEveryStart)
{
    const std::string state = stateFileOf(GetParam());
    // The state file's directory is its path up to and including the last '/'. It must exist
    // before the 63-byte file can be written.
    const std::string dir = state.substr(0, state.rfind('/') + 1);
    ASSERT_EQ(LocalStorage::mkdirs(m_root.path(dir).c_str()), 0u);
    m_root.write(state, Bytes(63, 0x11));
    const _COSAPI_EnrollFPMessage m = enrolMessage(1);
    // Only a 64-byte state file is accepted. Both starts refuse the 63-byte one with 0x8000000E
    // before sending anything to the module.
    EXPECT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0x8000000Eu);
    const _COSAPI_VerifyFPMessage v = rangeMessage(1, 1);
    EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &v), 0x8000000Eu);
    EXPECT_TRUE(rig().commands().empty()) << "nothing started on the module";
    ASSERT_EQ(std::remove(m_root.path(state).c_str()), 0);
    EXPECT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u) << "a missing file is 64 zero bytes";
    EXPECT_EQ(COSAPI_AbortFP(ctx(), nullptr), 0u);
}

TEST_P(MohRows, ImagesParametersAndStore)
{
    uint64_t length = 16;
    uint8_t buffer[16];
    // Image index 3 is refused with 0x8000000C, and no command reaches the module.
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 3, buffer, &length), 0x8000000Cu);
    EXPECT_TRUE(rig().commands().empty());
    length = 0;
    // A null buffer asks only for the length. Index 4 sends command 0x22 with the single data byte
    // 0 and fills in length, which is then used to size the buffer below.
    ASSERT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 4, nullptr, &length), 0u);
    EXPECT_EQ(rig().sim().history().back().command, 0x22);
    EXPECT_EQ(rig().sim().history().back().data, Bytes{0x00});
    uint64_t shortLength = length - 1;
    Bytes img(length);
    // A buffer one byte shorter than needed is refused with 0x80000008, and the given length is
    // left as the caller set it.
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 0, img.data(), &shortLength), 0x80000008u);
    EXPECT_EQ(shortLength, length - 1);

    rig().sim().clearHistory();
    _COSAPI_FPSensorParam p{0x1FF, 2, 3};
    // A first parameter of 0x1FF is refused with 0x80000002 before any command is sent.
    EXPECT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, &p), 0x80000002u);
    EXPECT_TRUE(rig().commands().empty());
    p = {1, 2, 3};
    ASSERT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, &p), 0u);
    // The three parameters go out as single bytes, zero-padded to a 16-byte command 0x47 payload.
    Bytes expect{1, 2, 3};
    expect.resize(16, 0);
    EXPECT_EQ(rig().sim().history().back().command, 0x47);
    EXPECT_EQ(rig().sim().history().back().data, expect);
    _COSAPI_FPSensorParam back{};
    ASSERT_EQ(COSAPI_GetFPSensorParam(ctx(), nullptr, &back), 0u);
    EXPECT_EQ(back.param1, 1u);
    EXPECT_EQ(back.param3, 3u);
    ASSERT_EQ(COSAPI_CalibrateFP(ctx(), nullptr), 0u);
    EXPECT_EQ(rig().commands().back(), 0x40);

    // Deleting with no record from a store that holds nothing succeeds.
    EXPECT_EQ(COSAPI_DeleteFP(ctx(), nullptr, nullptr, 0), 0u) << "an empty store";
}

// ------------------------------------------------------------ one row

class MohOneRow : public MohFixture, public ::testing::Test
{
protected:
    // The fixture for tests that need only the first row.
    MohOneRow() : MohFixture(kRowCases[0]) {}
};

TEST_F(MohOneRow, AFingerAlreadyDownMustBeLiftedFirst)
{
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    const _COSAPI_VerifyFPMessage m = rangeMessage(1, 1);
    ASSERT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &m), 0u);
    // The first three polls use up the frames pushed for the finger that was already down and the
    // module's wait, and all of them answer waiting. Only the frame of the second finger, still
    // pending after them, is matched on the fourth poll.
    pushFinger(1, 16, 2); // the finger is down when the verification starts
    rig().sim().pushCapture(fpsim::G3Capture::wait());
    pushFinger(1, 17, 1);
    uint64_t count = 1;
    _COSAPI_VerifyFPResult r[1] = {};
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, r, &count), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, r, &count), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, r, &count),
              toU32(CosRet::DEV_WAITING)) << "the module's own waiting";
    EXPECT_EQ(rig().sim().pendingCaptures(), 1u);
    const uint32_t rc = COSAPI_GetVerifyFPState(ctx(), nullptr, r, &count);
    EXPECT_TRUE(rc == 0u || rc == kNoMatch) << std::hex << rc; // the frame was matched
    EXPECT_EQ(rig().sim().pendingCaptures(), 0u);
    COSAPI_FreeFPRecord(&r[0].record);
}

TEST_F(MohOneRow, TwoMatchesWithOneEntryReportTheFirstAndCountBoth)
{
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    // Copying slot 1's file into slot 2 gives two templates of the same finger.
    ASSERT_EQ(LocalStorage::mkdirs(m_root.path(kTemplateDir).c_str()), 0u);
    m_root.write(slotFile(2), m_root.read(slotFile(1)));
    _COSAPI_VerifyFPResult r[1] = {};
    uint64_t count = 1;
    // With one result entry, the first match in slot order (slot 1) fills it, while count reports
    // both matches.
    ASSERT_EQ(verifyGenuine(rangeMessage(1, 2), 1, r, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(r[0].record.value, 1u);
    COSAPI_FreeFPRecord(&r[0].record);
}

TEST_F(MohOneRow, ListsOfCandidates)
{
    _COSAPI_FPRecord list[2] = {};
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&list[0], 1), 0u);
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&list[1], bytes, sizeof bytes), 0u);
    _COSAPI_VerifyFPMessage m{};
    m.kind = COSAPI_VERIFY_LIST;
    m.body.list.records = list;
    m.body.list.count = 2;
    // A data record in the list is refused with 0x80000002 when the verification starts, before
    // any module command is sent, and no verification is left running.
    EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &m), 0x80000002u) << "a data record is never matched";
    EXPECT_TRUE(rig().commands().empty());
    uint64_t count = 1;
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_STATE_INVALID));
    COSAPI_FreeFPRecord(&list[1]);

    // Range counts past the device's capacity or the store's slot names.
    rig().sim().clearHistory();
    // A count of 1001 is past the capacity, and a range starting at 99999999 runs past the store's
    // slot names. Both are refused with 0x80000002 without any command.
    const _COSAPI_VerifyFPMessage tooMany = rangeMessage(0, 1001);
    EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &tooMany), 0x80000002u);
    const _COSAPI_VerifyFPMessage pastNames = rangeMessage(99999999, 2);
    EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &pastNames), 0x80000002u);
    EXPECT_TRUE(rig().commands().empty());

    // An index list that matches.
    ASSERT_EQ(enrol(1, 1).back(), 0u);
    // Cutting the list to its first entry leaves only the index record for slot 1, which now
    // matches the enrolled template.
    m.body.list.count = 1;
    _COSAPI_VerifyFPResult r[1] = {};
    count = 1;
    EXPECT_EQ(verifyGenuine(m, 1, r, &count), 0u);
    EXPECT_EQ(r[0].record.value, 1u);
    COSAPI_FreeFPRecord(&r[0].record);
}

TEST_F(MohOneRow, OnlyOneObjectRunsTheAlgorithm)
{
    // A second object on another row shares the one process-wide algorithm. While the first object
    // enrols, its enrol and verify starts are refused with DEV_STATE_INVALID.
    auto other = makeRig(kRowCases[4], kFreeType2); // a serial RI528 module
    const _COSAPI_EnrollFPMessage m = enrolMessage(1);
    ASSERT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), 0u);
    EXPECT_EQ(COSAPI_EnrollFP(other->context(), nullptr, &m), toU32(CosRet::DEV_STATE_INVALID));
    const _COSAPI_VerifyFPMessage v = rangeMessage(1, 1);
    EXPECT_EQ(COSAPI_VerifyFP(other->context(), nullptr, &v), toU32(CosRet::DEV_STATE_INVALID));
    // The first one's enrolment still runs.
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), toU32(CosRet::DEV_WAITING));
    EXPECT_EQ(COSAPI_AbortFP(ctx(), nullptr), 0u);
    // Aborting the first object releases the algorithm, so the second one can start.
    EXPECT_EQ(COSAPI_EnrollFP(other->context(), nullptr, &m), 0u) << "free again";
    EXPECT_EQ(COSAPI_AbortFP(other->context(), nullptr), 0u);
}

TEST_F(MohOneRow, AStartTheModuleRefusesLeavesNothingRunning)
{
    // The fault is repeated twice because each start below sends 0x20 once. Both the enrol start
    // and the verify start fail with kNoMatch.
    rig().sim().addFault(fpsim::Fault::onCommand(0x20, fpsim::FaultKind::Busy, 0xE2).repeat(2));
    const _COSAPI_EnrollFPMessage m = enrolMessage(1);
    EXPECT_EQ(COSAPI_EnrollFP(ctx(), nullptr, &m), kNoMatch);
    EXPECT_EQ(COSAPI_GetEnrollFPState(ctx(), nullptr, nullptr), toU32(CosRet::DEV_STATE_INVALID))
        << "no capture after a failed start";
    const _COSAPI_VerifyFPMessage v = rangeMessage(1, 1);
    EXPECT_EQ(COSAPI_VerifyFP(ctx(), nullptr, &v), kNoMatch);
    uint64_t count = 1;
    EXPECT_EQ(COSAPI_GetVerifyFPState(ctx(), nullptr, nullptr, &count), toU32(CosRet::DEV_STATE_INVALID));
    const std::vector<uint8_t> commands = rig().commands();
    // Neither failed start may lead to a capture command 0x21.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x21), 0);
    // The algorithm is free again for another object.
    auto other = makeRig(kRowCases[4], kFreeType2);
    EXPECT_EQ(COSAPI_EnrollFP(other->context(), nullptr, &m), 0u);
    EXPECT_EQ(COSAPI_AbortFP(other->context(), nullptr), 0u);
}

TEST_F(MohOneRow, AStateFileThatCannotBeWrittenKeepsTheEnrolment)
{
    // A plain file where the state directory belongs.
    ASSERT_EQ(LocalStorage::mkdirs(m_root.path("/etc/vqfingeralg/").c_str()), 0u);
    // Enrolment still succeeds and saves the slot. The state save into this path fails, and the
    // plain file stays unchanged.
    m_root.write("/etc/vqfingeralg/VO520", Bytes{1});
    ASSERT_EQ(enrol(4, 1).back(), 0u);
    EXPECT_TRUE(m_root.exists(slotFile(4)));
    EXPECT_EQ(m_root.read("/etc/vqfingeralg/VO520"), Bytes{1});
}

// ------------------------------------------------------------ exchange timeouts

// The serial rows run the objects' exchanges through a registry row that
// records the context of every transport call. Each command is one write and
// the reads of its reply, all with the same context.
class MohTimeouts : public MohFixture, public ::testing::TestWithParam<RowCase>
{
protected:
    MohTimeouts() : MohFixture(GetParam()) {}

    // Pairs each command byte with the timeout that its write and reply reads carried.
    struct Sent {
        uint8_t command;
        uint64_t timeoutMs; // 0: the call's context gave none
    };

    // The commands since the last clear, each with the timeout its calls carried.
    std::vector<Sent> sent()
    {
        auto &serial = dynamic_cast<SerialRig &>(rig());
        std::vector<uint64_t> perCommand;
        // A call with direction 1 is taken as a command's write and opens a new entry. Every other
        // call must be a read under that write's timeout.
        for (const auto &c : serial.row().exchanges()) {
            if (c.call.direction == 1) {
                perCommand.push_back(c.call.timeoutMs);
                continue;
            }
            EXPECT_FALSE(perCommand.empty()) << "a read before any write";
            if (!perCommand.empty()) {
                EXPECT_EQ(c.call.timeoutMs, perCommand.back()) << "a reply read under another timeout";
            }
        }
        const std::vector<uint8_t> commands = rig().commands();
        // Commands are paired with the recorded writes by position, so both lists must have the
        // same length.
        EXPECT_EQ(commands.size(), perCommand.size());
        std::vector<Sent> out;
        for (size_t i = 0; i < commands.size() && i < perCommand.size(); ++i)
            out.push_back({commands[i], perCommand[i]});
        return out;
    }
    // Clears both the row's call log and the simulator history, so sent() sees the same commands
    // in both.
    void clear()
    {
        dynamic_cast<SerialRig &>(rig()).row().clearCalls();
        rig().sim().clearHistory();
    }
};

INSTANTIATE_TEST_SUITE_P(SerialRows, MohTimeouts, ::testing::Values(kRowCases[4], kRowCases[5]),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(MohTimeouts, EachCommandCarriesItsOperationsTimeout)
{
    // The caller's own timeout, to tell "the caller's context" from a copy.
    constexpr uint64_t kCaller = 1234;
    _cosDeviceContext caller{};
    caller.timeoutGiven = 1;
    caller.timeout = kCaller;
    const _COSAPI_EnrollFPMessage enrol = enrolMessage(3);
    const _COSAPI_VerifyFPMessage verify = rangeMessage(3, 1);
    uint64_t count = 1;
    uint64_t length = 0;
    _COSAPI_FPSensorParam param{1, 2, 3};

    struct Case {
        const char *what;
        std::function<uint32_t()> call;
        uint32_t code;
        std::vector<Sent> sent;
    };
    // The cases run in order on one device and depend on it. The captures follow the enrol start,
    // the short frame ends that enrolment before the verify start, and the abort ends the
    // verification. Abort and parameter commands carry the caller's timeout. Starts and captures
    // use 4000, calibration 5000, images 60000, and an abort without a context 0.
    const std::vector<Case> cases = {
        {"state call before any start: abort with the caller's context",
         [&] { return COSAPI_GetEnrollFPState(ctx(), &caller, nullptr); },
         toU32(CosRet::DEV_STATE_INVALID), {{0xF2, kCaller}}},
        {"enrol start", [&] { return COSAPI_EnrollFP(ctx(), &caller, &enrol); }, 0, {{0x20, 4000}}},
        {"enrol capture, the module waiting",
         [&] { return COSAPI_GetEnrollFPState(ctx(), &caller, nullptr); },
         toU32(CosRet::DEV_WAITING), {{0x21, 4000}}},
        {"enrol capture of a short frame: the abort takes the copy",
         [&] {
             // The abort this short frame triggers uses the 4000 ms timeout, not the caller's
             // 1234.
             Bytes frame = fingerFrame(row(), 1, 0);
             frame.pop_back();
             rig().sim().pushCapture(fpsim::G3Capture::frameOf(frame));
             return COSAPI_GetEnrollFPState(ctx(), &caller, nullptr);
         },
         0x8000000F, {{0x21, 4000}, {0xF2, 4000}}},
        {"verify start", [&] { return COSAPI_VerifyFP(ctx(), &caller, &verify); }, 0, {{0x20, 4000}}},
        {"verify capture, the module waiting",
         [&] { return COSAPI_GetVerifyFPState(ctx(), &caller, nullptr, &count); },
         toU32(CosRet::DEV_WAITING), {{0x21, 4000}}},
        {"abort", [&] { return COSAPI_AbortFP(ctx(), &caller); }, 0, {{0xF2, kCaller}}},
        {"abort without a context", [&] { return COSAPI_AbortFP(ctx(), nullptr); }, 0, {{0xF2, 0}}},
        {"calibrate", [&] { return COSAPI_CalibrateFP(ctx(), &caller); }, 0, {{0x40, 5000}}},
        {"calibrate without a context", [&] { return COSAPI_CalibrateFP(ctx(), nullptr); }, 0, {{0x40, 5000}}},
        {"image 0", [&] { return COSAPI_GetSensorImage(ctx(), &caller, 0, nullptr, &length); }, 0,
         {{0x43, 60000}}},
        {"image 1", [&] { return COSAPI_GetSensorImage(ctx(), &caller, 1, nullptr, &length); }, 0,
         {{0x44, 60000}}},
        {"image 2", [&] { return COSAPI_GetSensorImage(ctx(), &caller, 2, nullptr, &length); }, 0,
         {{0x45, 60000}}},
        {"frame", [&] { return COSAPI_GetSensorImage(ctx(), &caller, 4, nullptr, &length); }, 0,
         {{0x22, 60000}}},
        {"set parameters", [&] { return COSAPI_SetFPSensorParam(ctx(), &caller, &param); }, 0, {{0x47, kCaller}}},
        {"get parameters", [&] { return COSAPI_GetFPSensorParam(ctx(), &caller, &param); }, 0, {{0x46, kCaller}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        EXPECT_EQ(c.call(), c.code);
        const std::vector<Sent> got = sent();
        ASSERT_EQ(got.size(), c.sent.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].command, c.sent[i].command) << i;
            EXPECT_EQ(got[i].timeoutMs, c.sent[i].timeoutMs) << i;
        }
    }
    // No case may change the caller's context, even though several calls run under their own
    // timeout.
    EXPECT_EQ(caller.timeout, kCaller) << "the caller's context is never changed";
}

TEST(MohCodes, ZuroTableAndValuesOutsideIt)
{
    struct Row {
        uint32_t code;
        std::vector<int32_t> results;
    };
    // Each row lists the algorithm results that zuro_ret_convert maps to one code. The last row
    // holds values not listed in any other row, including both int32 extremes, and all of them
    // must give 0x80000001.
    const Row rows[] = {
        {0, {0, 2, 101, 103}},
        {0x80000024, {1, 4}},
        {0x80000023, {3, 5, 6, 7, -7, -8, -1004}},
        {0x8000001E, {104, 405, 406, -3, -9, -1020, -1024}},
        {0x8000001F, {-2, -1003, -1019}},
        {0x80000022, {-1, -1002}},
        {0x8000000A, {407, -1015, -1017}},
        {0x8000000E, {408, -1007, -1008, -1010, -1012, -1018, -1025}},
        {0x80000002, {-1028, -1029, -1030, -1888, -1889}},
        {0x80000019, {-1021, -1027}},
        {0x8000002C, {-1022, -1023, -1026}},
        {0x80000004, {-1013}},
        {0x80000009, {-4, -1009}},
        {0x8000001A, {-1001}},
        {0x80000001, {8, 102, -5, -1000, -1011, -1890, 2147483647, -2147483647 - 1}},
    };
    for (const Row &r : rows)
        for (int32_t v : r.results)
            EXPECT_EQ(static_cast<uint32_t>(MOHG3FPAPI<BaseAPIEx_WBFKey>::zuro_ret_convert(v)), r.code) << v;
}

TEST(MohRecords, BuildersRefuseBadArgumentsAndFillTheRecords)
{
    using Api = MOHG3FPAPI<BaseAPIEx_WBFKey>;
    const uint8_t tpl[4] = {1, 2, 3, 4};
    const uint8_t *tpls[1] = {tpl};
    uint64_t lens[1] = {4};
    _verify_init_ *vi = nullptr;
    // Refused: a count of 0, a zero length and a length of 0x80000000.
    EXPECT_EQ(Api::init_verify_init_data(0, tpls, lens, &vi), CosRet::ARGUMENTBAD);
    lens[0] = 0;
    EXPECT_EQ(Api::init_verify_init_data(1, tpls, lens, &vi), CosRet::ARGUMENTBAD);
    lens[0] = 0x80000000ull;
    EXPECT_EQ(Api::init_verify_init_data(1, tpls, lens, &vi), CosRet::ARGUMENTBAD);
    lens[0] = 4;
    ASSERT_EQ(Api::init_verify_init_data(1, tpls, lens, &vi), CosRet::OK);
    EXPECT_EQ(vi->count, 1);
    EXPECT_EQ(vi->lengths[0], 4);
    // The test expects the built data to point at its own copy of the template, not at the
    // caller's array.
    EXPECT_NE(vi->templates[0], tpl);
    Api::free_verify_init_data(&vi);
    // Freeing also sets the caller's pointer to null.
    EXPECT_EQ(vi, nullptr);

    const uint8_t image[6] = {};
    _extract_info *ex = nullptr;
    // A width of 0 is refused. A valid call gives a capacity of 40960 and no stacked output image.
    EXPECT_EQ(Api::init_extract_info(0, 2, image, &ex), CosRet::ARGUMENTBAD);
    ASSERT_EQ(Api::init_extract_info(3, 2, image, &ex), CosRet::OK);
    EXPECT_EQ(ex->capacity, 40960);
    EXPECT_EQ(ex->width, 3);
    EXPECT_EQ(ex->second_height, 2);
    EXPECT_EQ(ex->stack_image_out, nullptr);
    Api::free_extract_info(&ex);

    _verify_info_ *v = nullptr;
    EXPECT_EQ(Api::init_verify_info(tpl, 0, 0, &v), CosRet::ARGUMENTBAD);
    // A null template with length 0 is refused. A valid call sets matched_index, finger_filter and
    // queue_index to -1 and learning to 1, and passes the extraction result through unchanged.
    ASSERT_EQ(Api::init_verify_info(tpl, 4, -1019, &v), CosRet::OK);
    EXPECT_EQ(v->matched_index, -1);
    EXPECT_EQ(v->finger_filter, -1);
    EXPECT_EQ(v->learning, 1);
    EXPECT_EQ(v->queue_index, -1);
    EXPECT_EQ(v->extract_result, -1019);
    Api::free_verify_info(&v);
    // The first free must have set the pointer to null, so this call checks that a null pointer is
    // accepted.
    Api::free_verify_info(&v); // NULL is accepted
}

} // namespace
} // namespace mohtest

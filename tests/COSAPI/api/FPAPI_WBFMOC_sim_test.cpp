// The match-on-chip fingerprint objects in-process against the module
// simulator (device type 117): every request goes through the vendor-class
// transport, the envelope and the module frame, and a recorder between the
// row and the simulator keeps each request's command byte and data, so the
// tests compare the exact frames the objects send.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <fpsim/SimModule.h>
#include <fpsim/Wire.h>
#include <fpsim/deviceio/InProcessDevice.h>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSFeature.h"
#include "DeviceIo.h"
#include "../EnvelopeTestUtil.h"
#include "FPAPI_WBFMOCDataFPModule.h"
#include "FPAPI_WBFMOCFPModule.h"

namespace
{

using envtest::Bytes;
using envtest::concat;
using envtest::hex;

struct Request {
    uint8_t cmd = 0;
    Bytes data;
};

// Passes every request to the module and keeps the plain ones as command and data.
class RecordingModule : public fpsim::ByteModule
{
public:
    // Holds a reference, so the wrapped module must outlive the recorder; the fixture declares the
    // simulator before the recorder for this reason.
    explicit RecordingModule(fpsim::ByteModule &inner) : inner_(inner) {}
    // Records only when the envelope and the frame both parse and the payload holds at least a
    // command byte; anything else goes on unrecorded. Every request reaches the inner module
    // either way, so recording never changes a reply.
    fpsim::Reply handle(const std::vector<uint8_t> &request) override
    {
        Bytes body;
        fpsim::Frame frame;
        if (fpsim::parseEnvelope(request, body) == fpsim::WireError::None &&
            fpsim::parseFrame(body, frame) == fpsim::WireError::None && !frame.payload.empty()) {
            // The list is appended to here and read or emptied by requests() and clear(), so all
            // three take the same mutex.
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back({frame.payload[0], Bytes(frame.payload.begin() + 1, frame.payload.end())});
        }
        return inner_.handle(request);
    }
    // Returns a copy made under the lock, so a caller can walk it while later requests are still
    // being recorded.
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.clear();
    }

private:
    fpsim::ByteModule &inner_;
    std::mutex mu_;
    std::vector<Request> requests_;
};

constexpr CosRet OK = CosRet::OK;
// The command byte the objects send to poll an operation in progress; helpers below drop it so
// tests can compare the remaining commands in order.
constexpr uint8_t kPoll = 0xF1;

// Copies out a data record's bytes: value holds the address of the bytes and length their count. A
// wrong type fails the expectation and, like a zero address, yields empty bytes, so the caller's
// comparison fails instead of reading through the value.
Bytes recordBytes(const _COSAPI_FPRecord &r)
{
    EXPECT_EQ(r.type, COSAPI_FPDATA_DATA);
    if (r.type != COSAPI_FPDATA_DATA || r.value == 0)
        return {};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(r.value);
    return Bytes(p, p + r.length);
}

// An index record names a slot by its number in value and carries no data, so its length is 0.
_COSAPI_FPRecord indexRecord(uint64_t slot)
{
    return _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, slot, 0};
}

// A record that owns its data and releases it.
struct OwnedRecord {
    _COSAPI_FPRecord r{};
    // A record of the given type with nothing attached, e.g. a data-type record for a call to fill
    // in.
    explicit OwnedRecord(uint32_t type = COSAPI_FPDATA_EMPTY) { r.type = type; }
    // Copies the bytes into the record through the library's initialiser, so the destructor's free
    // call releases them.
    explicit OwnedRecord(const Bytes &data) { COSAPI_InitFPRecord_Data(&r, data.data(), data.size()); }
    // Frees whatever the library attached, whether set by the constructor or filled in by a call
    // under test.
    ~OwnedRecord() { COSAPI_FreeFPRecord(&r); }
    // Copying is deleted so each attached buffer is freed by exactly one destructor.
    OwnedRecord(const OwnedRecord &) = delete;
    OwnedRecord &operator=(const OwnedRecord &) = delete;
};

// Builds a 64-byte table record as the module stores it: byte 0 zero, bytes 1 and 2 the slot low
// byte first, byte 3 the identifier length, the identifier from byte 4 and zeros after. Slot 5
// with a 32-byte identifier starts 00 05 00 20. The identifier must be at most 60 bytes, the room
// after the header.
std::array<uint8_t, 64> tableRecord(uint16_t slot, const Bytes &identifier)
{
    std::array<uint8_t, 64> r{};
    r[1] = static_cast<uint8_t>(slot & 0xFF);
    r[2] = static_cast<uint8_t>(slot >> 8);
    r[3] = static_cast<uint8_t>(identifier.size());
    std::copy(identifier.begin(), identifier.end(), r.begin() + 4);
    return r;
}

// A 32-byte identifier from the test utility's counting helper; tests pass different seeds to tell
// records apart.
Bytes identifierOf(uint8_t seed)
{
    return envtest::counting(32, seed);
}

// The caller-side data record: the slot high byte first, then the identifier, so a 32-byte
// identifier gives 34 bytes. The slot's byte order is the reverse of the table record's.
Bytes dataRecordOf(uint16_t slot, const Bytes &identifier)
{
    return concat({Bytes{static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(slot & 0xFF)}, identifier});
}

class MOCWithSimulator : public ::testing::Test
{
protected:
    // Registers the in-process device as type 117, enumerates up to 256 devices and connects to
    // the entry that has both that type and this device's path, so no other registered device is
    // picked.
    void SetUp() override
    {
        ASSERT_EQ(device.registerAs(117), 0u);
        std::vector<_deviceEnumElement> elements(256);
        uint64_t count = elements.size();
        ASSERT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
        // The loop ends at the first successful connection; if none matches, the handle stays null
        // and the check after the loop stops the test.
        for (uint64_t i = 0; i < count && handle == nullptr; ++i) {
            if (elements[i].type == 117 && device.path() == elements[i].path) {
                ASSERT_EQ(DeviceIo_Connect_Ex(&elements[i], nullptr, &handle), 0u);
            }
        }
        ASSERT_NE(handle, nullptr);
        // Every call passes this context with a given timeout of 500; one test checks that polls
        // leave these two fields as the caller set them.
        context.timeoutGiven = 1;
        context.timeout = 500;
        // List verification is on for every test by default; tests clear this flag, or unhook the
        // feature from the transport, to reach NOT_SUPPORTED.
        feature.m_listVerify = 1;
        transport.m_feature = &feature;
    }
    // Disconnects only when SetUp got as far as a handle.
    void TearDown() override
    {
        if (handle != nullptr) {
            EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        }
    }

    std::vector<Request> sent() { return recorder.requests(); }
    // Keeps the recorded requests of one command in sending order, so front() and back() are the
    // first and the last sent.
    std::vector<Request> sent(uint8_t cmd)
    {
        std::vector<Request> out;
        for (const Request &r : recorder.requests())
            if (r.cmd == cmd)
                out.push_back(r);
        return out;
    }
    // The commands sent since the last clear, polls left out.
    std::vector<uint8_t> commandsBesidesPolls()
    {
        std::vector<uint8_t> out;
        for (const Request &r : recorder.requests())
            if (r.cmd != kPoll)
                out.push_back(r.cmd);
        return out;
    }

    // An enrolment message with an index record for the slot and the press count; all options stay
    // zero.
    static _COSAPI_EnrollFPMessage enrolMessage(uint64_t slot, uint64_t presses)
    {
        _COSAPI_EnrollFPMessage m{};
        m.record = indexRecord(slot);
        m.presses = presses;
        return m;
    }

    // Enrols `finger` into `slot` with `presses` presses through `fp`; the
    // states of the polls are appended to `states`; the last is returned.
    CosRet enrol(FPAPI &fp, uint64_t slot, uint32_t finger, unsigned presses, _COSAPI_FPRecord *record,
                 std::vector<CosRet> *states = nullptr)
    {
        // The start must succeed before any event is queued, otherwise the error is returned with
        // nothing pushed to the simulator.
        const _COSAPI_EnrollFPMessage m = enrolMessage(slot, presses);
        CosRet ret = fp.enrollFP(handle, &context, &m);
        if (ret != OK)
            return ret;
        for (unsigned i = 0; i < presses; ++i) {
            // A lift goes before every press but the first, so three presses queue good, lift,
            // good, lift, good.
            if (i > 0)
                sim.pushEvent(fpsim::UserEvent::lift());
            sim.pushEvent(fpsim::UserEvent::good(finger));
        }
        // Polls are capped at four per press. Any state other than waiting or good finger ends the
        // loop and is returned; running out of polls gives DEV_TIMEOUT.
        for (unsigned polls = 0; polls < 4 * presses; ++polls) {
            ret = fp.getEnrollFPState(handle, &context, nullptr, record);
            if (states != nullptr)
                states->push_back(ret);
            if (ret != CosRet::DEV_WAITING && ret != CosRet::DEV_FP_GOOD_FINGER)
                return ret;
        }
        return CosRet::DEV_TIMEOUT;
    }

    // Starts a verification and polls it once with `finger` on the sensor.
    CosRet verifyOnce(FPAPI &fp, const _COSAPI_VerifyFPMessage &m, uint32_t finger,
                      _COSAPI_VerifyFPResult *results, uint64_t *count)
    {
        // The finger is queued only after the start succeeds, so the single poll that follows
        // finds it on the sensor.
        const CosRet ret = fp.verifyFP(handle, &context, &m);
        if (ret != OK)
            return ret;
        sim.pushEvent(fpsim::UserEvent::good(finger));
        return fp.getVerifyFPState(handle, &context, nullptr, results, count);
    }

    CosRet startVerify(FPAPI &fp, const _COSAPI_VerifyFPMessage &m)
    {
        return fp.verifyFP(handle, &context, &m);
    }

    // A range verification: the first slot as an index record and the number of slots from there.
    static _COSAPI_VerifyFPMessage rangeMessage(uint64_t first, uint64_t count)
    {
        _COSAPI_VerifyFPMessage m{};
        m.kind = COSAPI_VERIFY_RANGE;
        m.body.range.record = indexRecord(first);
        m.body.range.count = count;
        return m;
    }
    // Stores the caller's array pointer, not a copy, so the array must still be alive when
    // verifyFP reads it.
    static _COSAPI_VerifyFPMessage listMessage(_COSAPI_FPRecord *records, uint64_t count)
    {
        _COSAPI_VerifyFPMessage m{};
        m.kind = COSAPI_VERIFY_LIST;
        m.body.list.records = records;
        m.body.list.count = count;
        return m;
    }

    // Declaration order matters: the recorder refers to the simulator and the device to the
    // recorder. Members are built in declaration order and destroyed in reverse, so each outlives
    // whatever refers to it.
    fpsim::SimModule sim;
    RecordingModule recorder{sim};
    fpsim::deviceio::InProcessDevice device{recorder};
    // Both FP objects share this transport, and through it the feature settings the tests change.
    BaseAPIEx_WBFKey transport;
    COSFeature_FPModule feature;
    FPAPI_WBFMOCFPModule moc{&transport};
    FPAPI_WBFMOCDataFPModule data{&transport};
    _cosDeviceContext context{};
    void *handle = nullptr;
};

// ------------------------------------------------------------ enrolment

TEST_F(MOCWithSimulator, EnrolmentWritesTheNewSlotsIdentifierIntoTheTable)
{
    OwnedRecord record(COSAPI_FPDATA_DATA);
    std::vector<CosRet> states;
    // Three presses of finger 7 into slot 5 through the table-keeping module.
    ASSERT_EQ(enrol(data, 5, 7, 3, &record.r, &states), OK);
    // One poll after each queued event: good finger after each of the first two presses, waiting
    // after each lift, OK after the last press.
    EXPECT_EQ(states, (std::vector<CosRet>{CosRet::DEV_FP_GOOD_FINGER, CosRet::DEV_WAITING,
                                           CosRet::DEV_FP_GOOD_FINGER, CosRet::DEV_WAITING, OK}));
    EXPECT_EQ(sim.slotFinger(5), 7u);

    const std::vector<Request> all = sent();
    // One enrolment start, one request per poll, then the table read and the table write: 1 + 5 +
    // 2 = 8.
    ASSERT_EQ(all.size(), 1u + states.size() + 2u);
    EXPECT_EQ(all.front().cmd, 0x31);
    // Enrolment data: slot 00 05 high byte first, 3 presses, a zero byte, and an option byte of 00
    // since no option is set.
    EXPECT_EQ(all.front().data, hex("0005030000"));
    const Request &read = all[all.size() - 2];
    const Request &write = all.back();
    EXPECT_EQ(read.cmd, 0xA6);
    // The table read of slot 5: offset 5 * 64 = 320 = 0x0140 and length 64 = 0x0040, each sent
    // high byte first.
    EXPECT_EQ(read.data, hex("01400040"));
    EXPECT_EQ(write.cmd, 0xA5);
    // The write repeats the read's offset and length, followed by exactly one 64-byte table
    // record.
    ASSERT_EQ(write.data.size(), 4u + 64u);
    EXPECT_EQ(envtest::slice(write.data, 0, 4), hex("01400040"));
    // Record header: a zero byte, slot 05 00 low byte first, and identifier length 0x20 = 32.
    EXPECT_EQ(envtest::slice(write.data, 4, 4), hex("00050020"));
    const Bytes identifier = envtest::slice(write.data, 8, 32);
    // 32 identifier bytes from offset 8 leave 28 zero bytes up to offset 68.
    EXPECT_EQ(envtest::slice(write.data, 40, 28), Bytes(28, 0));
    const std::array<uint8_t, 64> stored = sim.tableRecord(5);
    // The simulator now holds exactly the record that was written.
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), envtest::slice(write.data, 4, 64));

    // The caller's data record: slot and the identifier written.
    EXPECT_EQ(record.r.length, 34u);
    EXPECT_EQ(recordBytes(record.r), concat({hex("0005"), identifier}));

    // A second enrolment of the slot gets a fresh identifier.
    OwnedRecord again(COSAPI_FPDATA_DATA);
    ASSERT_EQ(enrol(data, 5, 7, 1, &again.r), OK);
    EXPECT_NE(recordBytes(again.r), recordBytes(record.r));
}

// Each option sets one bit of the enrolment's last byte when it is nonzero: option1 0x04, option2
// 0x02, option3 0x01. The values 7 and 0xFF show that any nonzero value sets only its own bit.
TEST_F(MOCWithSimulator, EnrolmentOptionsTravelAsBitsOfTheLastByte)
{
    struct Case {
        uint8_t o1, o2, o3, byte;
    };
    for (const Case &c :
         {Case{1, 0, 0, 0x04}, Case{0, 7, 0, 0x02}, Case{0, 0, 0xFF, 0x01}, Case{1, 1, 1, 0x07}}) {
        recorder.clear();
        // Slot 0x46 with 6 presses gives the fixed part 00 46 06 00 in every case.
        _COSAPI_EnrollFPMessage m = enrolMessage(0x46, 6);
        m.option1 = c.o1;
        m.option2 = c.o2;
        m.option3 = c.o3;
        ASSERT_EQ(moc.enrollFP(handle, &context, &m), OK);
        // Only the start is sent, since no poll runs.
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent().front().data, (Bytes{0x00, 0x46, 0x06, 0x00, c.byte}));
    }
}

TEST_F(MOCWithSimulator, PlainModuleEnrolmentReportsTheIndexAndTouchesNoTable)
{
    // The record starts empty; completion turns it into an index record of the enrolled slot.
    _COSAPI_FPRecord record{COSAPI_FPDATA_EMPTY, 0, 0};
    ASSERT_EQ(enrol(moc, 9, 4, 2, &record), OK);
    EXPECT_EQ(record.type, COSAPI_FPDATA_INDEX);
    EXPECT_EQ(record.value, 9u);
    EXPECT_TRUE(sent(0xA6).empty());
    EXPECT_TRUE(sent(0xA5).empty());
    // A NULL record is allowed on completion.
    ASSERT_EQ(enrol(moc, 10, 4, 1, nullptr), OK);
}

// Without a table the completion still sends one table read (0xA6) but never the write (0xA5), and
// the record carries the default identifier of 32 bytes of 0x33 after the slot.
TEST_F(MOCWithSimulator, ModuleWithoutTableGivesTheDefaultIdentifier)
{
    fpsim::ModuleConfig c = sim.config();
    c.hasTable = false;
    sim.setConfig(c);
    OwnedRecord record(COSAPI_FPDATA_DATA);
    ASSERT_EQ(enrol(data, 5, 7, 2, &record.r), OK);
    EXPECT_EQ(recordBytes(record.r), concat({hex("0005"), Bytes(32, 0x33)}));
    EXPECT_EQ(sent(0xA6).size(), 1u);
    EXPECT_TRUE(sent(0xA5).empty());

    // Listing and comparing read the same default, so the reference matches.
    const _COSAPI_FPRecord slot5 = indexRecord(5);
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &record.r, &slot5), OK);
}

TEST_F(MOCWithSimulator, FailedTableWriteDeletesTheNewTemplate)
{
    // Slot 5 held an earlier enrolment with its own identifier.
    sim.enrolSlot(5, 3);
    const std::array<uint8_t, 64> old = tableRecord(5, identifierOf(0x40));
    sim.setTableRecord(5, old);
    // The fault makes the module answer the table write (0xA5) as busy, so the completion cannot
    // store the new identifier.
    sim.addFault(fpsim::Fault::onCommand(0xA5, fpsim::FaultKind::Busy, 0xE9));

    OwnedRecord record(COSAPI_FPDATA_DATA);
    EXPECT_EQ(enrol(data, 5, 7, 1, &record.r), CosRet::DEV_STORAGE_ERROR);
    EXPECT_EQ(record.r.length, 0u) << "the caller's record is not filled";
    EXPECT_FALSE(sim.slotFinger(5).has_value()) << "the new template is taken out again";
    EXPECT_EQ(sim.tableRecord(5), old);
    const std::vector<uint8_t> cmds = commandsBesidesPolls();
    // After the failed write the completion sends one delete, 0x0C, for slot 5 with count 1 (00 05
    // 00 01): the slot is emptied while the table keeps the old record.
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0x31, 0xA6, 0xA5, 0x0C}));
    EXPECT_EQ(sent(0x0C).back().data, hex("00050001"));

    // The old reference of slot 5 matches nothing now.
    _COSAPI_FPRecord list[] = {indexRecord(5)};
    uint64_t count = 1;
    _COSAPI_VerifyFPResult result{};
    // A list verification of slot 5 with finger 7 fails since the slot no longer holds any
    // template.
    EXPECT_EQ(verifyOnce(data, listMessage(list, 1), 7, &result, &count), CosRet::DEV_FP_COMMON_ERROR);
}

// The enrolment state belongs to each object: one that never started an enrolment is refused with
// DEV_STATE_INVALID, even though the module has one in progress, and writes no table record.
TEST_F(MOCWithSimulator, CompletionWithoutAStartedEnrolmentIsRefused)
{
    // Another object on the connection starts the enrolment; this one never did.
    FPAPI_WBFMOCDataFPModule other(&transport);
    const _COSAPI_EnrollFPMessage m = enrolMessage(6, 1);
    ASSERT_EQ(other.enrollFP(handle, &context, &m), OK);
    sim.pushEvent(fpsim::UserEvent::good(2));
    // Cleared after the other object's start, so only the refused completion's requests are
    // checked.
    recorder.clear();
    OwnedRecord record(COSAPI_FPDATA_DATA);
    EXPECT_EQ(data.getEnrollFPState(handle, &context, nullptr, &record.r), CosRet::DEV_STATE_INVALID);
    EXPECT_EQ(commandsBesidesPolls(), std::vector<uint8_t>{}) << "no table record is written";
    EXPECT_EQ(record.r.length, 0u);

    // The plain module keeps the same rule and leaves the caller's index record untouched.
    FPAPI_WBFMOCFPModule plain(&transport);
    ASSERT_EQ(other.enrollFP(handle, &context, &m), OK);
    sim.pushEvent(fpsim::UserEvent::good(2));
    _COSAPI_FPRecord index{COSAPI_FPDATA_EMPTY, 0, 0};
    EXPECT_EQ(plain.getEnrollFPState(handle, &context, nullptr, &index), CosRet::DEV_STATE_INVALID);
    EXPECT_EQ(index.type, COSAPI_FPDATA_EMPTY);
}

TEST_F(MOCWithSimulator, PollsRunWithTheirOwnTimeoutAndLeaveTheCallersContext)
{
    const _COSAPI_EnrollFPMessage m = enrolMessage(3, 1);
    ASSERT_EQ(moc.enrollFP(handle, &context, &m), OK);
    context.timeout = 100;
    // Each poll is delayed 300 against the caller's timeout of 100. The poll still reports
    // DEV_WAITING, and the context's timeout fields are as the test set them afterwards.
    sim.addFault(fpsim::Fault::onCommand(kPoll, fpsim::FaultKind::Delay, 300));
    EXPECT_EQ(moc.getEnrollFPState(handle, &context, nullptr, nullptr), CosRet::DEV_WAITING);
    EXPECT_EQ(context.timeout, 100u);
    EXPECT_EQ(context.timeoutGiven, 1);
}

// --------------------------------------------------------- verification

TEST_F(MOCWithSimulator, VerifyOverARangeMatchesTheEnrolledFingerOnly)
{
    // Slot 2 holds finger 7; both objects must find it in a range from slot 0 through 9.
    sim.enrolSlot(2, 7);
    for (FPAPI *fp : {static_cast<FPAPI *>(&moc), static_cast<FPAPI *>(&data)}) {
        recorder.clear();
        _COSAPI_VerifyFPResult result{};
        uint64_t count = 5;
        ASSERT_EQ(verifyOnce(*fp, rangeMessage(0, 10), 7, &result, &count), OK);
        // Range data: first slot 0x0000 and count 0x000a = 10, each two bytes high first.
        EXPECT_EQ(sent(0x32).front().data, hex("0000000a"));
        // There is room for 5 results; one is written, naming slot 2 as an index with a score of
        // 100.
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(result.record.type, COSAPI_FPDATA_INDEX);
        EXPECT_EQ(result.record.value, 2u);
        EXPECT_EQ(result.value, 100u);

        count = 5;
        // A different finger fails, and the count keeps the caller's 5.
        EXPECT_EQ(verifyOnce(*fp, rangeMessage(0, 10), 8, &result, &count), CosRet::DEV_FP_COMMON_ERROR);
        EXPECT_EQ(count, 5u);
    }
}

TEST_F(MOCWithSimulator, VerifyAgainstAListWithoutTheMatchingSlotFails)
{
    sim.enrolSlot(1, 4);
    sim.enrolSlot(2, 7);
    sim.enrolSlot(3, 5);
    // The list leaves out slot 2, the only slot holding finger 7.
    _COSAPI_FPRecord without[] = {indexRecord(1), indexRecord(3)};
    _COSAPI_VerifyFPResult result{};
    uint64_t count = 1;
    EXPECT_EQ(verifyOnce(moc, listMessage(without, 2), 7, &result, &count), CosRet::DEV_FP_COMMON_ERROR);
    // A list is sent one byte per slot in the caller's order: 01 03.
    EXPECT_EQ(sent(0x33).back().data, hex("0103"));

    // The data module takes data records too; the slot comes from their first bytes.
    OwnedRecord slot2(dataRecordOf(2, identifierOf(1)));
    // A data record for slot 2; the data module takes the slot from its first two bytes and sends
    // 03 02 in list order.
    _COSAPI_FPRecord with[] = {indexRecord(3), slot2.r};
    ASSERT_EQ(verifyOnce(data, listMessage(with, 2), 7, &result, &count), OK);
    EXPECT_EQ(sent(0x33).back().data, hex("0302"));
    EXPECT_EQ(result.record.value, 2u);

    // The plain module refuses the data record, with nothing sent.
    recorder.clear();
    // The plain module accepts only index records and refuses the list before sending anything.
    EXPECT_EQ(startVerify(moc, listMessage(with, 2)), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MOCWithSimulator, ListVerifyNeedsTheFeatureAndSendsEmptyListsBare)
{
    _COSAPI_FPRecord none[1] = {indexRecord(0)};
    // A non-null array with count 0 is sent as a list command with empty data; a null array with
    // count 0 is refused.
    ASSERT_EQ(startVerify(moc, listMessage(none, 0)), OK);
    ASSERT_EQ(sent(0x33).size(), 1u);
    EXPECT_TRUE(sent(0x33).front().data.empty());
    EXPECT_EQ(startVerify(moc, listMessage(nullptr, 0)), CosRet::ARGUMENTBAD);

    // With the feature flag cleared, and then with no feature at all, both objects answer
    // NOT_SUPPORTED before sending.
    feature.m_listVerify = 0;
    recorder.clear();
    EXPECT_EQ(startVerify(moc, listMessage(none, 1)), CosRet::NOT_SUPPORTED);
    transport.m_feature = nullptr;
    EXPECT_EQ(startVerify(data, listMessage(none, 1)), CosRet::NOT_SUPPORTED);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MOCWithSimulator, VerifyResultOfTypeTwoIsFilledFromTheTable)
{
    sim.enrolSlot(4, 7);
    sim.setTableRecord(4, tableRecord(4, identifierOf(0x90)));
    _COSAPI_VerifyFPResult result{};
    // Asking for a data-type result makes the data module read slot 4's table record and return
    // slot 00 04 followed by its identifier.
    result.record.type = COSAPI_FPDATA_DATA;
    uint64_t count = 1;
    ASSERT_EQ(verifyOnce(data, rangeMessage(0, 20), 7, &result, &count), OK);
    EXPECT_EQ(recordBytes(result.record), dataRecordOf(4, identifierOf(0x90)));
    EXPECT_EQ(result.value, 100u);
    EXPECT_EQ(count, 1u);
    // Slot 4's table read: offset 4 * 64 = 256 = 0x0100, length 0x0040.
    EXPECT_EQ(sent(0xA6).back().data, hex("01000040"));
    // The filled record owns library memory, so the result is freed.
    COSAPI_FreeVerifyFPResult(&result);

    // Without a result array the count is set and the table not read.
    recorder.clear();
    // With a null result array only the count is written, and the table is never read.
    count = 0;
    ASSERT_EQ(verifyOnce(data, rangeMessage(0, 20), 7, nullptr, &count), OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(sent(0xA6).empty());
}

TEST_F(MOCWithSimulator, VerifyPollRefusesANullCountAndAResultArrayWithoutRoom)
{
    for (FPAPI *fp : {static_cast<FPAPI *>(&moc), static_cast<FPAPI *>(&data)}) {
        recorder.clear();
        _COSAPI_VerifyFPResult result{};
        // The arguments are checked before any poll: a null count is refused, and count 0 with a
        // result array gives BUFFER_TOO_SMALL and sets the count to 1, the room one result needs.
        EXPECT_EQ(fp->getVerifyFPState(handle, &context, nullptr, &result, nullptr), CosRet::ARGUMENTBAD);
        uint64_t count = 0;
        EXPECT_EQ(fp->getVerifyFPState(handle, &context, nullptr, &result, &count), CosRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(sent().empty()) << "no poll result is consumed";
    }
}

TEST_F(MOCWithSimulator, AbortDuringAPollCancelsTheOperation)
{
    const _COSAPI_EnrollFPMessage m = enrolMessage(8, 3);
    ASSERT_EQ(data.enrollFP(handle, &context, &m), OK);
    // One poll while the sensor is empty, so the enrolment is still waiting.
    EXPECT_EQ(data.getEnrollFPState(handle, &context, nullptr, nullptr), CosRet::DEV_WAITING);
    EXPECT_EQ(data.abortFP(handle, &context), OK);
    // After the abort the next poll reports DEV_OP_CANCEL; the simulator is idle and slot 8 stays
    // empty, with only the start and 0xF2 sent besides polls.
    EXPECT_EQ(data.getEnrollFPState(handle, &context, nullptr, nullptr), CosRet::DEV_OP_CANCEL);
    EXPECT_EQ(sim.operation(), fpsim::SimModule::Operation::None);
    EXPECT_EQ(commandsBesidesPolls(), (std::vector<uint8_t>{0x31, 0xF2}));
    EXPECT_FALSE(sim.slotFinger(8).has_value());
}

// ------------------------------------------------------- slots and lists

TEST_F(MOCWithSimulator, BitmapsListSlotsInAscendingOrder)
{
    // Read low bit first, the BIOS bitmap 05 80 sets bits 0 and 2 of byte 0 and bit 7 of byte 1,
    // that is slots 0, 2 and 15. The module's own slots are enrolled to the same set, so both
    // listings must give 0, 2, 15.
    sim.setBiosBitmap(hex("0580"));
    for (uint64_t s : {0u, 2u, 15u})
        sim.enrolSlot(static_cast<unsigned>(s), 1);
    for (FPAPI *fp : {static_cast<FPAPI *>(&moc), static_cast<FPAPI *>(&data)}) {
        for (bool bios : {false, true}) {
            // Picks the BIOS listing or the module listing, so the same checks run on both.
            auto list = [&](_COSAPI_FPRecord *r, uint64_t *c) {
                return bios ? fp->getFPListBios(handle, &context, r, c)
                            : fp->getFPList(handle, &context, r, c);
            };
            std::vector<_COSAPI_FPRecord> records(5, _COSAPI_FPRecord{0, 0, 0});
            uint64_t count = records.size();
            ASSERT_EQ(list(records.data(), &count), OK);
            ASSERT_EQ(count, 3u);
            EXPECT_EQ(records[0].value, 0u);
            EXPECT_EQ(records[1].value, 2u);
            EXPECT_EQ(records[2].value, 15u);
            EXPECT_EQ(records[2].type, COSAPI_FPDATA_INDEX);
            EXPECT_EQ(records[3].type, COSAPI_FPDATA_EMPTY) << "records past the count are not touched";

            count = 0;
            // A null array with a count asks only for the number of used slots.
            ASSERT_EQ(list(nullptr, &count), OK);
            EXPECT_EQ(count, 3u);
            // Room for 2 of 3 slots: BUFFER_TOO_SMALL, the count set to the 3 needed, and no
            // record written.
            count = 2;
            records.assign(5, _COSAPI_FPRecord{0, 0, 0});
            EXPECT_EQ(list(records.data(), &count), CosRet::BUFFER_TOO_SMALL);
            EXPECT_EQ(count, 3u);
            EXPECT_EQ(records[0].type, COSAPI_FPDATA_EMPTY);
            // A null count is refused.
            EXPECT_EQ(list(records.data(), nullptr), CosRet::ARGUMENTBAD);
        }
    }
    // Six BIOS bitmap requests, three per object: the full listing, the count query and the
    // too-small call. The null-count call sends none.
    EXPECT_EQ(sent(0x1E).size(), 6u);
    EXPECT_TRUE(sent(0x1E).front().data.empty());
}

TEST_F(MOCWithSimulator, TypeTwoListingReadsOneTableRange)
{
    for (unsigned s : {1u, 2u, 9u}) {
        sim.enrolSlot(s, s);
        sim.setTableRecord(s,
                           tableRecord(static_cast<uint16_t>(s), identifierOf(static_cast<uint8_t>(s * 16))));
    }
    std::vector<_COSAPI_FPRecord> records(10, _COSAPI_FPRecord{0, 0, 0});
    // A data type on the first record selects the data listing for the whole array.
    records[0].type = COSAPI_FPDATA_DATA;
    uint64_t count = records.size();
    ASSERT_EQ(data.getFPList(handle, &context, records.data(), &count), OK);
    ASSERT_EQ(count, 3u);
    // One range read covers slots 1 to 9, unused slots 3 to 8 included: offset 64 = 0x0040, length
    // 9 * 64 = 576 = 0x0240.
    ASSERT_EQ(sent(0xA6).size(), 1u);
    EXPECT_EQ(sent(0xA6).front().data, hex("00400240"));
    EXPECT_EQ(recordBytes(records[0]), dataRecordOf(1, identifierOf(16)));
    EXPECT_EQ(recordBytes(records[1]), dataRecordOf(2, identifierOf(32)));
    EXPECT_EQ(recordBytes(records[2]), dataRecordOf(9, identifierOf(144)));
    for (auto &r : records)
        COSAPI_FreeFPRecord(&r);
}

// Well-formed frames whose data are shorter than the command's reply: a
// verify result of 3 bytes, a table range one byte short. Each is refused with
// its named code and nothing is handed to the caller.
TEST_F(MOCWithSimulator, RepliesShorterThanTheirRecordsAreRefused)
{
    using fpsim::Fault;
    using fpsim::FaultKind;
    struct Case {
        const char *what;
        FPAPI *fp;
        Fault fault;
        std::function<CosRet(FPAPI &, _COSAPI_VerifyFPResult &, uint64_t &)> call;
        CosRet code;
    };
    // A plain range poll: finger 7 matches slot 2, so a full reply would fill the result.
    const auto verifyPoll = [this](FPAPI &fp, _COSAPI_VerifyFPResult &result, uint64_t &count) {
        return verifyOnce(fp, rangeMessage(0, 10), 7, &result, &count);
    };
    const auto typeTwoVerifyPoll = [this](FPAPI &fp, _COSAPI_VerifyFPResult &result, uint64_t &count) {
        // Asking for a data-type result makes the poll go on to the table read, where the case's
        // fault is armed.
        result.record.type = COSAPI_FPDATA_DATA;
        return verifyOnce(fp, rangeMessage(0, 10), 7, &result, &count);
    };
    const Case cases[] = {
        {"3-byte verify result, plain module", &moc, Fault::onCommand(kPoll, FaultKind::ShortData, 3), verifyPoll,
         CosRet::RECEIVE_DATA_INVALID},
        {"3-byte verify result, table module", &data, Fault::onCommand(kPoll, FaultKind::ShortData, 3), verifyPoll,
         CosRet::RECEIVE_DATA_INVALID},
        {"empty verify result", &moc, Fault::onCommand(kPoll, FaultKind::ShortData, 0), verifyPoll,
         CosRet::RECEIVE_DATA_INVALID},
        {"table record one byte short for a type-2 result", &data, Fault::onCommand(0xA6, FaultKind::ShortData, 63),
         typeTwoVerifyPoll, CosRet::IN_DATA_INVALID},
        {"no table data for a type-2 result", &data, Fault::onCommand(0xA6, FaultKind::ShortData, 0),
         typeTwoVerifyPoll, CosRet::IN_DATA_INVALID},
    };
    // Slot 2 holds finger 7 so every case gets as far as its faulty reply.
    sim.enrolSlot(2, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Faults are cleared per case so only this case's fault is armed.
        sim.clearFaults();
        sim.addFault(c.fault);
        _COSAPI_VerifyFPResult result{};
        // A sentinel that would change if the value were written.
        result.value = 0xABCD;
        uint64_t count = 5;
        EXPECT_EQ(c.call(*c.fp, result, count), c.code);
        EXPECT_EQ(count, 5u) << "the count is not written";
        EXPECT_EQ(result.value, 0xABCDu) << "the value is not written";
        EXPECT_EQ(result.record.value, 0u) << "no record handed out";
        EXPECT_EQ(sim.activeFaults(), 0u) << "the fault was met";
        COSAPI_FreeVerifyFPResult(&result);
    }
}

TEST_F(MOCWithSimulator, ShortTableDataFailsTheListingAndTheEnrolment)
{
    for (unsigned s : {1u, 2u, 9u}) {
        sim.enrolSlot(s, s);
        sim.setTableRecord(s, tableRecord(static_cast<uint16_t>(s), identifierOf(static_cast<uint8_t>(s))));
    }
    // Slots 1 to 9: 9 records, 576 bytes asked for.
    for (const uint32_t keep : {575u, 64u, 0u}) {
        SCOPED_TRACE(keep);
        sim.addFault(fpsim::Fault::onCommand(0xA6, fpsim::FaultKind::ShortData, keep));
        std::vector<_COSAPI_FPRecord> records(10, _COSAPI_FPRecord{0, 0, 0});
        records[0].type = COSAPI_FPDATA_DATA;
        uint64_t count = records.size();
        EXPECT_EQ(data.getFPList(handle, &context, records.data(), &count), CosRet::IN_DATA_INVALID);
        // The count still reports the 3 used slots from the bitmap while all 10 records stay
        // empty.
        EXPECT_EQ(count, 3u) << "the number of used slots";
        for (const auto &r : records) {
            EXPECT_EQ(r.type, COSAPI_FPDATA_EMPTY);
            EXPECT_EQ(r.length, 0u);
        }
        EXPECT_EQ(sim.activeFaults(), 0u);
    }

    // The completion's read before the table write: nothing written, the new
    // template taken out again.
    recorder.clear();
    // The completion's table read cut to 63 bytes: the write is never sent and slot 5's new
    // template is deleted.
    sim.addFault(fpsim::Fault::onCommand(0xA6, fpsim::FaultKind::ShortData, 63));
    OwnedRecord record(COSAPI_FPDATA_DATA);
    EXPECT_EQ(enrol(data, 5, 7, 1, &record.r), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(record.r.length, 0u);
    EXPECT_TRUE(sent(0xA5).empty());
    EXPECT_FALSE(sim.slotFinger(5).has_value());
}

// A slot bitmap carries a bit for each slot the module reported (the
// published features' slot capacity; at least one byte when none is known):
// a shorter one is refused with nothing written, so a cut reply never reads
// as free slots. The simulated module has 100 slots, a 13-byte bitmap.
TEST_F(MOCWithSimulator, SlotBitmapsShorterThanTheModuleAreRefused)
{
    using fpsim::Fault;
    using fpsim::FaultKind;
    struct Case {
        const char *what;
        uint64_t capacity;  // the published slot capacity
        uint8_t command;    // 0x1F, or 0x1E with the BIOS bitmap 05 80
        int keep;           // reply data cut to this many bytes; -1: whole
        CosRet code;
        uint64_t listed;    // slots listed on success
    };
    const Case cases[] = {
        {"the whole bitmap of 100 slots", 100, 0x1F, -1, OK, 2},
        {"one byte short of 100 slots", 100, 0x1F, 12, CosRet::RECEIVE_DATA_INVALID, 0},
        {"no bitmap at all", 100, 0x1F, 0, CosRet::RECEIVE_DATA_INVALID, 0},
        {"no bitmap, no capacity known", 0, 0x1F, 0, CosRet::RECEIVE_DATA_INVALID, 0},
        {"one byte, no capacity known", 0, 0x1F, 1, OK, 1},
        {"a BIOS bitmap of 2 bytes for 100 slots", 100, 0x1E, -1, CosRet::RECEIVE_DATA_INVALID, 0},
        {"a BIOS bitmap of 2 bytes for 16 slots", 16, 0x1E, -1, OK, 3},
    };
    sim.enrolSlot(3, 7);
    sim.enrolSlot(12, 8);
    sim.setBiosBitmap(hex("0580"));
    for (FPAPI *fp : {static_cast<FPAPI *>(&moc), static_cast<FPAPI *>(&data)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // The capacity the objects read from the feature decides how long the bitmap must be;
            // 100 slots need ceil(100 / 8) = 13 bytes.
            feature.m_slotCapacity = c.capacity;
            sim.clearFaults();
            // A keep of -1 arms no fault, so the whole reply goes out.
            if (c.keep >= 0)
                sim.addFault(Fault::onCommand(c.command, FaultKind::ShortData, static_cast<uint32_t>(c.keep)));
            // Records start as index records of slot 0, so any write shows up.
            std::vector<_COSAPI_FPRecord> records(4, _COSAPI_FPRecord{COSAPI_FPDATA_INDEX, 0, 0});
            uint64_t count = records.size();
            EXPECT_EQ(c.command == 0x1E ? fp->getFPListBios(handle, &context, records.data(), &count)
                                        : fp->getFPList(handle, &context, records.data(), &count),
                      c.code);
            // On failure the count keeps the caller's room of 4. With no capacity known a single
            // byte covers slots 0 to 7, so slot 3 is listed and slot 12 is not.
            EXPECT_EQ(count, c.code == OK ? c.listed : records.size());
            if (c.code != OK) {
                EXPECT_EQ(records[0].value, 0u) << "nothing written";
            }
            EXPECT_EQ(sim.activeFaults(), 0u);
        }
    }
}

TEST_F(MOCWithSimulator, TableRecordsThatNameAnotherSlotAreRepairedInTheCopy)
{
    sim.enrolSlot(7, 1);
    sim.enrolSlot(8, 2);
    std::array<uint8_t, 64> wrong = tableRecord(0, identifierOf(0x11)); // stored slot 0x0000
    sim.setTableRecord(7, wrong);
    // Slot 8 was never written: erased flash (64 x FF).
    std::vector<_COSAPI_FPRecord> records(2, _COSAPI_FPRecord{COSAPI_FPDATA_DATA, 0, 0});
    uint64_t count = records.size();
    // Slot 7's record names slot 0 and slot 8's is erased, so both come back as the asked slot
    // followed by the default 32 bytes of 0x33.
    ASSERT_EQ(data.getFPList(handle, &context, records.data(), &count), OK);
    EXPECT_EQ(recordBytes(records[0]), concat({hex("0007"), Bytes(32, 0x33)}));
    EXPECT_EQ(recordBytes(records[1]), concat({hex("0008"), Bytes(32, 0x33)}));
    EXPECT_EQ(sim.tableRecord(7), wrong) << "the module's table is not corrected";
    for (auto &r : records)
        COSAPI_FreeFPRecord(&r);
}

TEST_F(MOCWithSimulator, TableRecordWithALengthBeyondItsRoomIsRefused)
{
    sim.enrolSlot(6, 1);
    std::array<uint8_t, 64> bad = tableRecord(6, identifierOf(0));
    // An identifier length of 61 exceeds the 60 bytes left after the 4-byte header.
    bad[3] = 61;
    sim.setTableRecord(6, bad);
    _COSAPI_FPRecord record{COSAPI_FPDATA_DATA, 0, 0};
    uint64_t count = 1;
    // The listing is refused, the record reset to the empty type, and the count unchanged.
    EXPECT_EQ(data.getFPList(handle, &context, &record, &count), CosRet::ARGUMENTBAD);
    EXPECT_EQ(record.type, COSAPI_FPDATA_EMPTY);
    EXPECT_EQ(count, 1u);
    // A length of 0 is refused too.
    bad[3] = 0;
    sim.setTableRecord(6, bad);
    record.type = COSAPI_FPDATA_DATA;
    EXPECT_EQ(data.getFPList(handle, &context, &record, &count), CosRet::ARGUMENTBAD);
}

TEST_F(MOCWithSimulator, DeleteStopsAtTheFirstBadRecord)
{
    for (unsigned s : {3u, 5u, 12u})
        sim.enrolSlot(s, s);
    OwnedRecord data12(dataRecordOf(12, identifierOf(0)));
    _COSAPI_FPRecord mixed[] = {indexRecord(3), data12.r, indexRecord(5)};
    // The plain module deletes slot 3, then stops at the data record: slot 5 after it is kept, and
    // only one delete, 00 03 00 01, is sent.
    EXPECT_EQ(moc.deleteFP(handle, &context, mixed, 3), CosRet::ARGUMENTBAD);
    EXPECT_FALSE(sim.slotFinger(3).has_value());
    EXPECT_TRUE(sim.slotFinger(5).has_value());
    EXPECT_TRUE(sim.slotFinger(12).has_value());
    EXPECT_EQ(sent(0x0C).size(), 1u);
    EXPECT_EQ(sent(0x0C).front().data, hex("00030001"));

    // The data module takes the data record's slot and leaves the table alone.
    const std::array<uint8_t, 64> before = sim.tableRecord(12);
    recorder.clear();
    ASSERT_EQ(data.deleteFP(handle, &context, &data12.r, 1), OK);
    EXPECT_FALSE(sim.slotFinger(12).has_value());
    EXPECT_EQ(sim.tableRecord(12), before);
    EXPECT_EQ(commandsBesidesPolls(), std::vector<uint8_t>{0x0C});
    // Slot 12 goes out as 00 0c with count 00 01.
    EXPECT_EQ(sent(0x0C).front().data, hex("000c0001"));

    // Count 0 sends nothing; NULL records delete every slot.
    recorder.clear();
    EXPECT_EQ(data.deleteFP(handle, &context, mixed, 0), OK);
    EXPECT_TRUE(sent().empty());
    // A null array with count 99 sends a single 0x0D and empties every slot, with no per-slot
    // 0x0C.
    EXPECT_EQ(moc.deleteFP(handle, &context, nullptr, 99), OK);
    EXPECT_TRUE(sim.usedSlots().empty());
    EXPECT_EQ(commandsBesidesPolls(), std::vector<uint8_t>{0x0D});
}

// ------------------------------------------------------------ comparing

TEST_F(MOCWithSimulator, DataRecordsAreEqualWhileTheSlotHoldsTheSameEnrolment)
{
    OwnedRecord reference(COSAPI_FPDATA_DATA);
    ASSERT_EQ(enrol(data, 4, 7, 1, &reference.r), OK);
    const _COSAPI_FPRecord slot4 = indexRecord(4);
    // An index record and a data record of the same slot compare equal in either order, decided
    // from the table without a compare command.
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &slot4, &reference.r), OK);
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &reference.r, &slot4), OK);
    EXPECT_TRUE(sent(0xA3).empty()) << "decided on the host";

    OwnedRecord renewed(COSAPI_FPDATA_DATA);
    ASSERT_EQ(enrol(data, 4, 7, 1, &renewed.r), OK);
    // Re-enrolment writes a fresh identifier, so the older reference no longer matches its slot.
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &slot4, &reference.r), CosRet::IN_DATA_INVALID);
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &slot4, &renewed.r), OK);

    const _COSAPI_FPRecord empty{COSAPI_FPDATA_EMPTY, 0, 0};
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &slot4, &empty), CosRet::ARGUMENTBAD);
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &slot4, nullptr), CosRet::ARGUMENTBAD);
    // Slot 1024 is refused here, as it is for enrolment through the table module.
    const _COSAPI_FPRecord far = indexRecord(1024);
    EXPECT_EQ(data.isFPRecordsEqual(handle, &context, &far, &slot4), CosRet::ARGUMENTBAD);
}

TEST_F(MOCWithSimulator, PlainModuleComparesSlotsOnTheModule)
{
    sim.enrolSlot(1, 7);
    sim.enrolSlot(2, 7);
    sim.enrolSlot(3, 8);
    const _COSAPI_FPRecord s1 = indexRecord(1), s2 = indexRecord(2), s3 = indexRecord(3);
    EXPECT_EQ(moc.isFPRecordsEqual(handle, &context, &s1, &s2), OK);
    // The compare command carries two one-byte slots: 01 02. Same finger gives OK, different
    // fingers give DEV_FP_COMMON_ERROR.
    EXPECT_EQ(sent(0xA3).back().data, hex("0102"));
    EXPECT_EQ(moc.isFPRecordsEqual(handle, &context, &s1, &s3), CosRet::DEV_FP_COMMON_ERROR);
    recorder.clear();
    // A slot compared with itself is decided without any request.
    EXPECT_EQ(moc.isFPRecordsEqual(handle, &context, &s3, &s3), OK);
    EXPECT_TRUE(sent().empty());
}

// A one-byte slot field never carries a slot it cannot hold: slot 257 would
// otherwise travel as 0x01 and match another user's finger.
TEST_F(MOCWithSimulator, SlotsBeyondAOneByteFieldAreRefused)
{
    sim.enrolSlot(1, 7);
    // 256, 257 and 0x10001 all exceed 255; each is refused by both verify objects and by the
    // compare in either order, with nothing sent.
    for (uint64_t slot : {256u, 257u, 0x10001u}) {
        recorder.clear();
        _COSAPI_FPRecord list[] = {indexRecord(0), indexRecord(slot)};
        EXPECT_EQ(startVerify(moc, listMessage(list, 2)), CosRet::ARGUMENTBAD);
        EXPECT_EQ(startVerify(data, listMessage(list, 2)), CosRet::ARGUMENTBAD);
        const _COSAPI_FPRecord a = indexRecord(1), b = indexRecord(slot);
        EXPECT_EQ(moc.isFPRecordsEqual(handle, &context, &a, &b), CosRet::ARGUMENTBAD);
        EXPECT_EQ(moc.isFPRecordsEqual(handle, &context, &b, &a), CosRet::ARGUMENTBAD);
        EXPECT_TRUE(sent().empty());
    }
    _COSAPI_FPRecord edge[] = {indexRecord(255)};
    // 255 is the largest slot that fits and goes out as ff.
    EXPECT_EQ(startVerify(moc, listMessage(edge, 1)), OK);
    EXPECT_EQ(sent(0x33).back().data, hex("ff"));
}

TEST_F(MOCWithSimulator, FieldsBeyondSixteenBitsAreRefused)
{
    struct Case {
        const char *what;
        std::function<CosRet()> call;
    };
    // Slot 0x10000 needs 17 bits; 256 presses do not fit the one-byte press field.
    const _COSAPI_EnrollFPMessage bigSlot = enrolMessage(0x10000, 3);
    const _COSAPI_EnrollFPMessage tableSlot = enrolMessage(1024, 3);
    const _COSAPI_EnrollFPMessage manyPresses = enrolMessage(1, 256);
    const _COSAPI_VerifyFPMessage bigFirst = rangeMessage(0x10000, 1);
    const _COSAPI_VerifyFPMessage bigCount = rangeMessage(0, 0x10000);
    const Case cases[] = {
        {"enrol slot", [&] { return moc.enrollFP(handle, &context, &bigSlot); }},
        {"enrol slot past the table", [&] { return data.enrollFP(handle, &context, &tableSlot); }},
        {"presses", [&] { return moc.enrollFP(handle, &context, &manyPresses); }},
        {"verify first", [&] { return moc.verifyFP(handle, &context, &bigFirst); }},
        {"verify count", [&] { return data.verifyFP(handle, &context, &bigCount); }},
        {"delete first", [&] { return moc.deleteCharacter(handle, &context, 0x10000, 1); }},
        {"delete count", [&] { return data.deleteCharacter(handle, &context, 0, 0x10000); }},
        {"delete record",
         [&] {
             const _COSAPI_FPRecord r = indexRecord(0x10000);
             return moc.deleteFP(handle, &context, &r, 1);
         }},
        {"table read past the offset field",
         [&] {
             // Slot 1024 sits at offset 1024 * 64 = 65536, past a 16-bit offset.
             std::vector<uint64_t> slots{1024};
             std::vector<_UUIDRecord> out;
             return data.readUUIDRecords(handle, &context, slots, out);
         }},
        {"table range past the length field",
         [&] {
             // Slots 0 to 1023 span 1024 * 64 = 65536 bytes, past a 16-bit length.
             std::vector<uint64_t> slots{0, 1023};
             std::vector<_UUIDRecord> out;
             return data.readUUIDRecords(handle, &context, slots, out);
         }},
        {"record length past its room",
         [&] {
             // A length of 61 exceeds the 60 bytes left after the record header.
             std::vector<_UUIDRecord> records{moc::defaultRecord(3)};
             records[0].length = 61;
             return data.writeUUIDRecords(handle, &context, records);
         }},
    };
    for (const Case &c : cases) {
        recorder.clear();
        // Each case is refused with ARGUMENTBAD and nothing sent.
        EXPECT_EQ(c.call(), CosRet::ARGUMENTBAD) << c.what;
        EXPECT_TRUE(sent().empty()) << c.what;
    }
    // The largest values that fit go out as they are.
    const _COSAPI_EnrollFPMessage edge = enrolMessage(0xFFFF, 255);
    recorder.clear();
    EXPECT_EQ(moc.enrollFP(handle, &context, &edge), CosRet::DEV_STORAGE_ERROR); // the module has 100 slots
    // Slot ff ff and 255 presses go out unchanged: ff ff ff 00 00.
    EXPECT_EQ(sent(0x31).front().data, hex("ffffff0000"));
}

TEST_F(MOCWithSimulator, TableWriteMergesIntoTheRangeRead)
{
    const std::array<uint8_t, 64> keep = tableRecord(11, identifierOf(0x70));
    sim.setTableRecord(11, keep);
    std::vector<_UUIDRecord> records(3);
    // Records are filled byte for byte from 64-byte table records for slots 12, 10 and 12.
    std::memcpy(&records[0], tableRecord(12, identifierOf(0x20)).data(), 64);
    std::memcpy(&records[1], tableRecord(10, identifierOf(0x10)).data(), 64);
    std::memcpy(&records[2], tableRecord(12, identifierOf(0x30)).data(), 64); // later one wins
    ASSERT_EQ(data.writeUUIDRecords(handle, &context, records), OK);
    // The write reorders the caller's vector: the lowest slot, 10, now comes first.
    EXPECT_EQ(records[0].slotIndex(), 10u);
    // One range read for slots 10 to 12: offset 10 * 64 = 640 = 0x0280 and length 3 * 64 = 192 =
    // 0x00c0. The write uses the same header, so slot 11 goes back with the bytes just read.
    EXPECT_EQ(sent(0xA6).back().data, hex("028000c0"));
    ASSERT_EQ(sent(0xA5).size(), 1u);
    EXPECT_EQ(envtest::slice(sent(0xA5).back().data, 0, 4), hex("028000c0"));
    EXPECT_EQ(sim.tableRecord(10), tableRecord(10, identifierOf(0x10)));
    EXPECT_EQ(sim.tableRecord(11), keep);
    EXPECT_EQ(sim.tableRecord(12), tableRecord(12, identifierOf(0x30)));

    std::vector<_UUIDRecord> none;
    // An empty set of records is refused.
    EXPECT_EQ(data.writeUUIDRecords(handle, &context, none), CosRet::ARGUMENTBAD);
}

// ---------------------------------------------- calibration, images, info

TEST_F(MOCWithSimulator, CalibrationAndSystemParameters)
{
    ASSERT_EQ(moc.calibrateFP(handle, &context), OK);
    ASSERT_EQ(data.calibrateFP(handle, &context), OK);
    // Each object's calibration reaches the module, two in all.
    EXPECT_EQ(sim.calibrations(), 2u);
    _AutoModuleSysParam p{};
    ASSERT_EQ(data.readSysPara(handle, &context, &p), OK);
    const fpsim::ModuleConfig c = sim.config();
    EXPECT_EQ(p.capacity, c.capacity);
    // The parameters carry the module's capacity and its 32 serial bytes.
    EXPECT_EQ(0, std::memcmp(p.serial, c.serial.data(), 32));
    EXPECT_EQ(moc.readSysPara(handle, &context, nullptr), CosRet::ARGUMENTBAD);
}

TEST_F(MOCWithSimulator, SensorImagesOfEachKind)
{
    // Sizes from a single byte to 65000 bytes, one per image kind.
    const size_t sizes[] = {5000, 1, 65000};
    for (uint8_t kind = 0; kind < 3; ++kind)
        sim.setSensorImageSize(kind, sizes[kind]);
    for (uint8_t kind = 0; kind < 3; ++kind) {
        uint64_t length = 0;
        // A null buffer asks only for the length.
        ASSERT_EQ(moc.getSensorImage(handle, &context, kind, nullptr, &length), OK);
        ASSERT_EQ(length, sizes[kind]);
        Bytes image(length);
        ASSERT_EQ(data.getSensorImage(handle, &context, kind, image.data(), &length), OK);
        EXPECT_EQ(image, fpsim::SimModule::sensorImage(kind, sizes[kind]));
        // Image kinds 0 to 2 are fetched with commands 0x43, 0x44 and 0x45.
        EXPECT_EQ(sent().back().cmd, 0x43 + kind);

        // A buffer one byte short is refused and, unlike the listings, the length keeps the
        // caller's value.
        uint64_t shortLength = sizes[kind] - 1;
        EXPECT_EQ(moc.getSensorImage(handle, &context, kind, image.data(), &shortLength),
                  CosRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(shortLength, sizes[kind] - 1);
    }
    uint64_t length = 10;
    recorder.clear();
    // Kind 3 is not supported, a null length is refused, and neither sends anything.
    EXPECT_EQ(moc.getSensorImage(handle, &context, 3, nullptr, &length), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(moc.getSensorImage(handle, &context, 0, nullptr, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());
}

TEST(MOCObjects, MissingTransportComesFirst)
{
    FPAPI_WBFMOCFPModule moc(nullptr);
    FPAPI_WBFMOCDataFPModule data(nullptr);
    uint64_t count = 0;
    // A null transport is reported as BASEAPI_INVALID before any argument is looked at.
    EXPECT_EQ(moc.abortFP(nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(data.enrollFP(nullptr, nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(data.isFPRecordsEqual(nullptr, nullptr, nullptr, nullptr), CosRet::BASEAPI_INVALID);
    // The listing checks its count before the transport, so a null count gives ARGUMENTBAD; with a
    // count present it gives BASEAPI_INVALID.
    EXPECT_EQ(moc.getFPList(nullptr, nullptr, nullptr, nullptr), CosRet::ARGUMENTBAD)
        << "count before transport";
    EXPECT_EQ(data.getFPList(nullptr, nullptr, nullptr, &count), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(data.getFPListBios(nullptr, nullptr, nullptr, nullptr), CosRet::ARGUMENTBAD);
}

// The whole road for this build's module family (COS type 202): the function
// interface, the family core's objects, the transport and the registry row.
TEST(MOCThroughTheFunctionInterface, EnrolListAndCompareByDataRecords)
{
    fpsim::SimModule sim;
    fpsim::deviceio::InProcessDevice device(sim);
    // Registered as device type 117 but connected through the library's function interface with
    // COS type 202 and the device's path; no recorder sits in between.
    ASSERT_EQ(device.registerAs(117), 0u);
    _COSAPI_ENUM_ELEMENT e{};
    e.cosType = 202;
    std::strcpy(e.path, device.path().c_str());
    _COSAPIContext *context = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &context), 0u);

    _COSAPI_EnrollFPMessage m{};
    m.record = indexRecord(5);
    m.presses = 2;
    ASSERT_EQ(COSAPI_EnrollFP(context, nullptr, &m), 0u);
    // Two presses of finger 3, separated by a lift, queued at once.
    sim.pushEvents({fpsim::UserEvent::good(3), fpsim::UserEvent::lift(), fpsim::UserEvent::good(3)});
    OwnedRecord enrolled(COSAPI_FPDATA_DATA);
    uint32_t state = 0;
    // A state of 0 ends the enrolment; five polls are enough for two presses.
    for (int polls = 0; polls < 5; ++polls) {
        state = COSAPI_GetEnrollFPState(context, nullptr, &enrolled.r);
        if (state == 0)
            break;
    }
    ASSERT_EQ(state, 0u);
    const std::array<uint8_t, 64> stored = sim.tableRecord(5);
    // The data record is slot 00 05 followed by bytes 4 to 35 of the stored table record, its
    // identifier.
    EXPECT_EQ(recordBytes(enrolled.r), concat({hex("0005"), Bytes(stored.begin() + 4, stored.begin() + 36)}));

    _COSAPI_FPRecord *list = nullptr;
    // Four records from the library; the first is set to the data type so the listing returns data
    // records.
    ASSERT_EQ(COSAPI_NewFPRecord(4, &list), 0u);
    list[0].type = COSAPI_FPDATA_DATA;
    uint64_t count = 4;
    ASSERT_EQ(COSAPI_GetFPList(context, nullptr, list, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(recordBytes(list[0]), recordBytes(enrolled.r));
    // The listed record and the enrolled one compare equal, giving 0.
    EXPECT_EQ(COSAPI_IsFPRecordsEqual(context, nullptr, &list[0], &enrolled.r), 0u);
    // The library-allocated array is freed with its count of 4.
    COSAPI_DeleteFPRecord(list, 4);
    EXPECT_EQ(COSAPI_DisConnect(context, nullptr), 0u);
}

} // namespace

// The capture-only fingerprint objects, one table over the seven classes,
// through the library's function interface: the vendor-class ones connected
// with COSAPI_Connect to the module simulator on the COS type's device type,
// the serial ones through a registry row carrying the simulator behind the
// serial framing (the connection's instance built on the row's handle).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "COSKeySettings.h"
#include "DeviceIo.h"
#include "FPAPI_CaptureOnly.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/deviceio/InProcessDevice.h"
#include "fpsim/modfam/ModuleFamilySim.h"

namespace
{

using fpsim::Bytes;
using fpsim::Fault;
using fpsim::FaultKind;

// The serial row registers under this device type instead of a type derived from the COS type.
constexpr uint32_t kFreeType = 113; // a registry slot the serial row can take
// The image size the simulator reports for sensor kinds 0 and 3, and so the length the image tests
// expect back.
constexpr size_t kImage = 300;

// One connection to a capture-only module; the module's history shows every
// command that reached it, deciphered.
class CaptureRig
{
public:
    virtual ~CaptureRig() = default;
    virtual _COSAPIContext *context() = 0;
    FPAPI &fp() { return *context()->instance->m_fpAPI; }
    fpsim::SimModule &sim() { return m_sim; }
    // Returns only the command byte of each exchange in the simulator's history since it was last
    // cleared. Tests compare these lists to show which commands went out, or that none did.
    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> out;
        for (const auto &r : m_sim.history())
            out.push_back(r.command);
        return out;
    }

protected:
    fpsim::SimModule m_sim;
};

class WbfRig : public CaptureRig
{
public:
    // Registers the in-process device under the device type mapped from cosType, then connects
    // with COSAPI_Connect so that the library builds the objects itself. Image sizes are set and
    // the history is cleared only after connecting, so each test starts with no commands recorded.
    explicit WbfRig(uint32_t cosType)
    {
        _DEV_DEVTYPE type = 0;
        EXPECT_EQ(COSAPI_DevTypeFromCOSType(cosType, &type), 0u);
        EXPECT_EQ(m_device.registerAs(type), 0u);
        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = cosType;
        std::strncpy(element.path, m_device.path().c_str(), sizeof element.path - 1);
        EXPECT_EQ(COSAPI_Connect(&element, nullptr, &m_context), 0u);
        m_sim.setSensorImageSize(0, kImage);
        m_sim.setSensorImageSize(3, kImage);
        m_sim.clearHistory();
    }
    // Disconnects only when the connect produced a context.
    ~WbfRig() override
    {
        if (m_context != nullptr) {
            EXPECT_EQ(COSAPI_DisConnect(m_context, nullptr), 0u);
        }
    }
    _COSAPIContext *context() override { return m_context; }

private:
    // m_sim belongs to the base class, which is built first, so the device is made on a simulator
    // that is already constructed.
    fpsim::deviceio::InProcessDevice m_device{m_sim};
    _COSAPIContext *m_context = nullptr;
};

class SerialRig : public CaptureRig
{
public:
    // Takes the free registry slot for the serial row and opens it at the device layer. It then
    // builds the COS instance for cosType directly on that handle, filling the context by hand
    // instead of calling COSAPI_Connect.
    explicit SerialRig(uint32_t cosType)
    {
        EXPECT_EQ(m_row.registerAs(kFreeType), 0u);
        const _deviceEnumElement e = m_row.element();
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_context.handle), 0u);
        EXPECT_EQ(COSFactory::getCOSInstance(m_context.handle, cosType, &m_context.instance), CosRet::OK);
        m_context.cosType = cosType;
        m_sim.setSensorImageSize(0, kImage);
        m_sim.setSensorImageSize(3, kImage);
    }
    // The instance is released before the handle it was built on is closed, in the reverse order
    // of the constructor.
    ~SerialRig() override
    {
        COSFactory::releaseCOSInstance(m_context.instance);
        EXPECT_EQ(DeviceIo_DisConnect_Ex(m_context.handle, nullptr), 0u);
    }
    _COSAPIContext *context() override { return &m_context; }
    fpsim::modfam::ModuleFamilySim &family() { return m_family; }
    fpsim::deviceio::DeviceRow &row() { return m_row; }

private:
    // Declared before m_row, which is built on it; members are constructed in declaration order.
    fpsim::modfam::ModuleFamilySim m_family{m_sim, fpsim::modfam::ModuleLink::Serial};
    fpsim::deviceio::DeviceRow m_row{m_family, {"sim-capture-0"}};
    // Starts empty; the constructor fills in the handle, the instance and cosType.
    _COSAPIContext m_context{nullptr, nullptr, 0};
};

// One row of the parameter table: which rig to build, which capture-only row the object must
// carry, and which optional operations the class has.
struct CaptureClass {
    const char *name;
    uint32_t cosType;
    bool serial;
    const CaptureOnlyRow *row;
    bool frames;          // image kind 4 and captureFrame
    bool params;          // sensor parameters
    bool callerCalibrate; // calibrateFP passes the caller's context
};

// The three serial classes come first because the serial-only suite instantiates only kClasses to
// kClasses + 3. Reordering these rows would change which classes that suite runs.
const CaptureClass kClasses[] = {
    {"serial_bios", 102, true, &kCaptureOnly_BIOS, false, false, true},
    {"serial_moh", 52, true, &kCaptureOnly_MOH, true, true, false},
    {"serial_mos", 91, true, &kCaptureOnly_MOS, false, false, false},
    {"wbf_moh160", 201, false, &kCaptureOnly_MOH, true, true, false},
    {"wbf_moh96", 106, false, &kCaptureOnly_MOH, true, true, false},
    {"wbf_moh", 166, false, &kCaptureOnly_MOH, true, true, false},
    {"wbf_mos", 63, false, &kCaptureOnly_MOS, false, false, false},
};

class CaptureOnly : public ::testing::TestWithParam<CaptureClass>
{
protected:
    // Both key settings take the simulator's 64-byte test public key. They are set before the rig
    // exists, because the rig connects in its own constructor.
    void SetUp() override
    {
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModuleCheckKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
        ASSERT_EQ(COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64),
                  CosRet::OK);
        if (GetParam().serial)
            m_rig = std::make_unique<SerialRig>(GetParam().cosType);
        else
            m_rig = std::make_unique<WbfRig>(GetParam().cosType);
        ASSERT_NE(m_rig->context(), nullptr);
        ASSERT_NE(m_rig->context()->instance->m_fpAPI, nullptr);
    }
    void TearDown() override
    {
        // The rig is destroyed, and so disconnected, before the key settings are reset; this
        // reverses the order of SetUp.
        m_rig.reset();
        COSKeySettings_Reset(COSKeyId::ModuleCheckKey);
        COSKeySettings_Reset(COSKeyId::ModulePublicKey);
    }
    _COSAPIContext *ctx() { return m_rig->context(); }

    std::unique_ptr<CaptureRig> m_rig;
};

TEST_P(CaptureOnly, IsTheClassOfItsRow)
{
    const CaptureClass &c = GetParam();
    const CaptureOnlyRow *row = nullptr;
    // The object is one of two template instantiations, depending on its transport. Whichever cast
    // succeeds supplies the row, and if neither does, the null row fails the comparison.
    if (auto *wbf = dynamic_cast<CaptureOnlyFPAPI<BaseAPIEx_WBFKey> *>(&m_rig->fp()))
        row = &wbf->row();
    if (auto *serial = dynamic_cast<CaptureOnlyFPAPI<BaseAPIEx_SerialFPModule> *>(&m_rig->fp()))
        row = &serial->row();
    EXPECT_EQ(row, c.row);
}

TEST_P(CaptureOnly, ImageKindsLengthsAndBuffers)
{
    const CaptureClass &c = GetParam();
    uint64_t length = 4;
    uint8_t small[4];
    // Kind 3 is refused here with a 4-byte buffer, yet with no length pointer the missing length
    // is reported instead. So the length is checked before the kind, and none of these three calls
    // reaches the module.
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 3, small, &length), 0x8000000Cu);
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 3, small, nullptr), 0x80000002u) << "length before kind";
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 0, nullptr, nullptr), 0x80000002u);
    EXPECT_TRUE(m_rig->commands().empty());

    // Kind 4: 0x22 00 on the classes that take frames.
    length = 0;
    // Classes that take frames send 0x22 with data 00 and hand back the sensor 3 image. The other
    // classes refuse kind 4 without sending anything.
    if (c.frames) {
        ASSERT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 4, nullptr, &length), 0u);
        EXPECT_EQ(length, kImage);
        const auto h = m_rig->sim().history();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].command, 0x22);
        EXPECT_EQ(h[0].data, Bytes{0x00});
        Bytes frame(kImage);
        ASSERT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 4, frame.data(), &length), 0u);
        EXPECT_EQ(frame, fpsim::SimModule::sensorImage(3, kImage));
    } else {
        EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 4, nullptr, &length), 0x8000000Cu);
        EXPECT_TRUE(m_rig->commands().empty());
    }
    m_rig->sim().clearHistory();

    // A NULL buffer asks for the size after a whole exchange.
    length = 0;
    // Even with a null buffer, the whole image is fetched with one 0x43, and only its length of
    // 300 is handed back.
    ASSERT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 0, nullptr, &length), 0u);
    EXPECT_EQ(length, kImage);
    EXPECT_EQ(m_rig->commands(), (std::vector<uint8_t>{0x43}));
    // One byte short: nothing copied, the length as it was.
    Bytes image(kImage, 0xEE);
    length = kImage - 1;
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 0, image.data(), &length), 0x80000008u);
    EXPECT_EQ(length, kImage - 1);
    EXPECT_EQ(image, Bytes(kImage, 0xEE));
    // A buffer larger than needed is accepted, and length is cut down to the 300 bytes actually
    // copied.
    length = kImage + 10;
    ASSERT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 0, image.data(), &length), 0u);
    EXPECT_EQ(length, kImage);
    EXPECT_EQ(image, fpsim::SimModule::sensorImage(0, kImage));
    // Kinds 1 and 2 are their own commands.
    m_rig->sim().clearHistory();
    for (uint32_t kind : {1u, 2u}) {
        length = 0;
        // No size was set for kinds 1 and 2, and each reports 4096 bytes.
        ASSERT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, kind, nullptr, &length), 0u);
        EXPECT_EQ(length, 4096u);
    }
    EXPECT_EQ(m_rig->commands(), (std::vector<uint8_t>{0x44, 0x45}));
    // The module's failure status is the result.
    m_rig->sim().addFault(Fault::onCommand(0x43, FaultKind::Busy, 0xE0));
    // The fault's status byte 0xE0 comes back as 0x8000001B, not as a generic failure.
    EXPECT_EQ(COSAPI_GetSensorImage(ctx(), nullptr, 0, nullptr, &length), 0x8000001Bu);
}

TEST_P(CaptureOnly, SensorParametersGoOutWholeOrNotAtAll)
{
    const CaptureClass &c = GetParam();
    // Three values that each fit in one byte.
    _COSAPI_FPSensorParam param{2, 3, 4};
    if (!c.params) {
        EXPECT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, &param), 0x8000000Cu);
        EXPECT_EQ(COSAPI_GetFPSensorParam(ctx(), nullptr, &param), 0x8000000Cu);
        EXPECT_TRUE(m_rig->commands().empty());
        return;
    }
    // 0x47 carries the three values in its first three bytes, padded with zeros to 16 bytes; the
    // simulator keeps only the three.
    ASSERT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, &param), 0u);
    auto h = m_rig->sim().history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].command, 0x47);
    Bytes data{0x02, 0x03, 0x04};
    data.resize(16, 0x00);
    EXPECT_EQ(h[0].data, data);
    EXPECT_EQ(m_rig->sim().sensorParams(), (Bytes{0x02, 0x03, 0x04}));

    // A value the module's byte cannot hold is refused with nothing sent.
    m_rig->sim().clearHistory();
    // Each field is checked on its own. 0x1FF, 0x100 and 0xFFFFFFFF each exceed 0xFF in a
    // different field, each is refused, and the stored parameters stay 02 03 04.
    for (const _COSAPI_FPSensorParam &wide :
         {_COSAPI_FPSensorParam{0x1FF, 2, 3}, _COSAPI_FPSensorParam{1, 0x100, 3},
          _COSAPI_FPSensorParam{1, 2, 0xFFFFFFFF}}) {
        EXPECT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, &wide), 0x80000002u);
    }
    EXPECT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, nullptr), 0x80000002u);
    EXPECT_EQ(COSAPI_GetFPSensorParam(ctx(), nullptr, nullptr), 0x80000002u);
    EXPECT_TRUE(m_rig->commands().empty());
    EXPECT_EQ(m_rig->sim().sensorParams(), (Bytes{0x02, 0x03, 0x04}));

    // Reading back: at least three bytes, the first three used.
    _COSAPI_FPSensorParam read{0xEE, 0xEE, 0xEE};
    ASSERT_EQ(COSAPI_GetFPSensorParam(ctx(), nullptr, &read), 0u);
    EXPECT_EQ(read.param1, 2u);
    EXPECT_EQ(read.param2, 3u);
    EXPECT_EQ(read.param3, 4u);
    // A two-byte parameter reply is too short and leaves read untouched. A five-byte reply, set
    // further down, is accepted and only its first three bytes are used.
    fpsim::ModuleConfig cfg = m_rig->sim().config();
    cfg.sensorParamReplyLength = 2;
    m_rig->sim().setConfig(cfg);
    read = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(COSAPI_GetFPSensorParam(ctx(), nullptr, &read), 0x8000000Fu);
    EXPECT_EQ(read.param1, 0xEEu);
    EXPECT_EQ(read.param2, 0xEEu);
    EXPECT_EQ(read.param3, 0xEEu);
    cfg.sensorParamReplyLength = 5;
    m_rig->sim().setConfig(cfg);
    // 0xFF and 0x80 have the high bit set, so reading them back as 0xFF and 0x80 shows the bytes
    // are taken unsigned.
    param = {0xFF, 0x80, 0x01};
    ASSERT_EQ(COSAPI_SetFPSensorParam(ctx(), nullptr, &param), 0u);
    ASSERT_EQ(COSAPI_GetFPSensorParam(ctx(), nullptr, &read), 0u);
    EXPECT_EQ(read.param1, 0xFFu);
    EXPECT_EQ(read.param2, 0x80u);
    EXPECT_EQ(read.param3, 0x01u);
}

TEST_P(CaptureOnly, CalibrateAbortAndTheOperationsItLacks)
{
    // Calibrate sends 0x40 and abort sends 0xF2; the simulator counts one calibration from the two
    // calls.
    EXPECT_EQ(COSAPI_CalibrateFP(ctx(), nullptr), 0u);
    EXPECT_EQ(COSAPI_AbortFP(ctx(), nullptr), 0u);
    EXPECT_EQ(m_rig->commands(), (std::vector<uint8_t>{0x40, 0xF2}));
    EXPECT_EQ(m_rig->sim().calibrations(), 1u);
    // A Busy fault with status 0xE2 on 0x40 makes calibrate return 0x8000001E, so the module's
    // status decides the result.
    m_rig->sim().addFault(Fault::onCommand(0x40, FaultKind::Busy, 0xE2));
    EXPECT_EQ(COSAPI_CalibrateFP(ctx(), nullptr), 0x8000001Eu);

    m_rig->sim().clearHistory();
    // The member functions are called directly on the FPAPI object. All four refuse with
    // NOT_SUPPORTED, and nothing reaches the module.
    FPAPI &fp = m_rig->fp();
    void *h = ctx()->handle;
    _COSAPI_EnrollFPMessage enrol{};
    _COSAPI_VerifyFPMessage verify{};
    _COSAPI_FPRecord records[4]{};
    uint64_t count = 4;
    EXPECT_EQ(fp.enrollFP(h, nullptr, &enrol), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(fp.verifyFP(h, nullptr, &verify), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(fp.getFPList(h, nullptr, records, &count), CosRet::NOT_SUPPORTED);
    EXPECT_EQ(fp.deleteFP(h, nullptr, records, 1), CosRet::NOT_SUPPORTED);
    EXPECT_TRUE(m_rig->commands().empty());
}

// Which context each exchange runs under, seen at the serial row: the
// caller's for abort and the parameters (and for the BIOS class's calibrate),
// else a copy with the operation's own timeout; the caller's stays as it was.
// The serial classes only: the timeouts are read at the serial row (the
// vendor-class classes run the same engine).
class CaptureOnlySerial : public CaptureOnly
{
};

TEST_P(CaptureOnlySerial, ContextsOfTheExchanges)
{
    const CaptureClass &c = GetParam();
    auto *serial = dynamic_cast<SerialRig *>(m_rig.get());
    ASSERT_NE(serial, nullptr);
    _cosDeviceContext caller{};
    // With a caller timeout of 1234 and timeoutGiven set, the SendCmd timeouts show whether an
    // operation used this context or its own.
    caller.timeoutGiven = 1;
    caller.timeout = 1234;
    // Clears the row's record, runs one call that must return 0, and collects the timeout of every
    // SendCmd it made. An empty list fails, so every operation checked must reach the row.
    auto timeoutsOf = [&](auto run) {
        serial->row().clearCalls();
        EXPECT_EQ(run(), 0u);
        std::vector<uint64_t> out;
        for (const auto &call : serial->row().exchanges())
            if (call.entry == fpsim::deviceio::RowCall::Entry::SendCmd)
                out.push_back(call.call.timeoutMs);
        EXPECT_FALSE(out.empty());
        return out;
    };
    // Only the BIOS class calibrates under the caller's 1234; the other serial classes use 5000
    // ms.
    const uint64_t calibrate = c.callerCalibrate ? 1234 : 5000;
    for (uint64_t t : timeoutsOf([&] { return COSAPI_CalibrateFP(ctx(), &caller); }))
        EXPECT_EQ(t, calibrate);
    for (uint64_t t : timeoutsOf([&] { return COSAPI_AbortFP(ctx(), &caller); }))
        EXPECT_EQ(t, 1234u);
    uint64_t length = 0;
    // Image reads use 60000 ms even though the caller gave 1234.
    for (uint64_t t : timeoutsOf([&] { return COSAPI_GetSensorImage(ctx(), &caller, 0, nullptr, &length); }))
        EXPECT_EQ(t, 60000u);
    if (c.params) {
        _COSAPI_FPSensorParam p{1, 2, 3};
        for (uint64_t t : timeoutsOf([&] { return COSAPI_GetFPSensorParam(ctx(), &caller, &p); }))
            EXPECT_EQ(t, 1234u);
        auto &moh = dynamic_cast<FPAPI_SerialMOHFPModule &>(m_rig->fp());
        // captureFrame runs with 4000 ms, and its argument 7 becomes the single data byte of the
        // command.
        for (uint64_t t : timeoutsOf([&] {
                 return static_cast<uint32_t>(moh.captureFrame(ctx()->handle, &caller, 7, nullptr, &length));
             }))
            EXPECT_EQ(t, 4000u);
        EXPECT_EQ(m_rig->sim().history().back().data, Bytes{0x07});
    }
    EXPECT_EQ(caller.timeout, 1234u);
    // One exchange, not the retrying form: a module's checksum status is the result.
    serial->family().scriptStatus(0x40, 0xFF);
    // The family's seen commands are cleared first, so commands() holds only this call. Status
    // 0xFF on 0x40 comes back as 0x8000005D after a single 0x40.
    serial->family().clearSeen();
    EXPECT_EQ(COSAPI_CalibrateFP(ctx(), nullptr), 0x8000005Du);
    EXPECT_EQ(serial->family().commands(), (std::vector<uint8_t>{0x40}));
}

// Every class runs the shared tests, and the test names come from the table's names.
INSTANTIATE_TEST_SUITE_P(Classes, CaptureOnly, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<CaptureClass> &p) {
                             return std::string(p.param.name);
                         });
// Only the first three table rows, the serial classes.
INSTANTIATE_TEST_SUITE_P(SerialClasses, CaptureOnlySerial, ::testing::ValuesIn(kClasses, kClasses + 3),
                         [](const ::testing::TestParamInfo<CaptureClass> &p) {
                             return std::string(p.param.name);
                         });

// The readers of the module's parameter bytes and the builder of 0x47.
TEST(CaptureOnlyParams, ReadAndBuild)
{
    // p starts at 9 in each field, so a failing parse can be seen to leave it alone.
    _COSAPI_FPSensorParam p{9, 9, 9};
    const uint8_t two[] = {1, 2};
    // Fewer than three bytes is invalid, whether two bytes or none.
    EXPECT_EQ(CaptureOnly_ParseSensorParam(two, 2, &p), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(CaptureOnly_ParseSensorParam(nullptr, 0, &p), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(p.param1, 9u);
    const uint8_t three[] = {0xFF, 0, 0x7F};
    // A null output gives ARGUMENTBAD, a different code from a short reply.
    EXPECT_EQ(CaptureOnly_ParseSensorParam(three, 3, nullptr), CosRet::ARGUMENTBAD);
    ASSERT_EQ(CaptureOnly_ParseSensorParam(three, 3, &p), CosRet::OK);
    EXPECT_EQ(p.param1, 0xFFu);
    EXPECT_EQ(p.param2, 0u);
    EXPECT_EQ(p.param3, 0x7Fu);
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    // golden is zero after the three values, so all 16 bytes of the 0xEE fill must be overwritten,
    // with the padding written as zeros.
    ASSERT_EQ(CaptureOnly_BuildSensorParam({0xFF, 0, 0x7F}, out), CosRet::OK);
    const uint8_t golden[16] = {0xFF, 0x00, 0x7F};
    EXPECT_EQ(std::memcmp(out, golden, 16), 0);
    std::memset(out, 0xEE, sizeof out);
    // 0x100 does not fit a byte and is refused before out is touched.
    EXPECT_EQ(CaptureOnly_BuildSensorParam({0x100, 0, 0}, out), CosRet::ARGUMENTBAD);
    EXPECT_EQ(out[0], 0xEE) << "nothing written";
}

TEST(CaptureOnlyParams, HandBack)
{
    const uint8_t data[] = {1, 2, 3, 4};
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    uint64_t length = 3;
    // With length 3 for 4 bytes of data, the call fails, length keeps the caller's 3 and nothing
    // is copied. A null buffer, by contrast, reports the needed 4.
    EXPECT_EQ(CaptureOnly_HandBack(data, 4, out, &length), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(CaptureOnly_HandBack(data, 4, nullptr, &length), CosRet::OK);
    EXPECT_EQ(length, 4u);
    length = 8;
    // Four bytes are copied into the 8-byte buffer, out[4] keeps its fill, and length becomes 4.
    ASSERT_EQ(CaptureOnly_HandBack(data, 4, out, &length), CosRet::OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(out, data, 4), 0);
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(CaptureOnly_HandBack(data, 4, out, nullptr), CosRet::ARGUMENTBAD);
    length = 8;
    // No data is not an error: the call succeeds and reports length 0.
    EXPECT_EQ(CaptureOnly_HandBack(nullptr, 0, out, &length), CosRet::OK);
    EXPECT_EQ(length, 0u);
}

TEST(CaptureOnlyChecks, TransportFirstThenArguments)
{
    // Built without a transport, each operation returns BASEAPI_INVALID before its arguments are
    // looked at, even with the null length that would otherwise be refused.
    FPAPI_WBFMOH160FPModule noTransport(nullptr);
    uint64_t length = 0;
    EXPECT_EQ(noTransport.getSensorImage(nullptr, nullptr, 3, nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(noTransport.calibrateFP(nullptr, nullptr), CosRet::BASEAPI_INVALID);
    EXPECT_EQ(noTransport.captureFrame(nullptr, nullptr, 0, nullptr, &length), CosRet::BASEAPI_INVALID);
    FPAPI_SerialBIOSFPModule bios(nullptr);
    EXPECT_EQ(bios.abortFP(nullptr, nullptr), CosRet::BASEAPI_INVALID);
    _COSAPI_FPSensorParam p{};
    // The BIOS class has no sensor parameters in its table row, and that refusal is given even
    // without a transport.
    EXPECT_EQ(bios.getFPSensorParam(nullptr, nullptr, &p), CosRet::NOT_SUPPORTED);
}

} // namespace

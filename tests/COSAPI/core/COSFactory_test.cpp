// The factory: device type -> COS types -> device type for every number in
// and around the tables, the cores it builds with their arguments, and the
// instances it assembles (and tears down on a failure, in order).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "COSFactory.h"
#include "CoreTestUtil.h"

namespace
{


// Returns the COS types that `dev` offers. It first asks for the count with a null list, then
// fills a buffer of the maximum size that is pre-filled with 0xDEAD. It checks that the second
// call reports the same count and leaves every slot past the count untouched, so the factory
// writes exactly `count` entries.
std::vector<uint32_t> listOf(_DEV_DEVTYPE dev)
{
    uint64_t count = 0;
    EXPECT_EQ(COSFactory::cosTypesFromDevType(dev, nullptr, &count), CosRet::OK) << dev;
    // The buffer is sized to the maximum, so a write past the real list lands inside the vector
    // where the check below can see it.
    std::vector<uint32_t> list(COSFactory::kMaxCOSTypesPerDevType, 0xDEAD);
    uint64_t again = 0;
    EXPECT_EQ(COSFactory::cosTypesFromDevType(dev, list.data(), &again), CosRet::OK);
    EXPECT_EQ(again, count);
    // For example, device type 35 has three COS types, so slots 3 onward must still hold the fill
    // value.
    for (uint64_t i = count; i < list.size(); ++i)
        EXPECT_EQ(list[i], 0xDEADu) << "written past the list of " << dev;
    // The result is trimmed to the reported count before it is compared against a golden list.
    list.resize(count);
    return list;
}

// Each device type's COS types are compared as ordered vectors, so the order matters as well as
// the contents. For example, device type 6 must give 1 then 31, and device type 35 must give 36,
// 45, 37.
TEST(COSFactory, DeviceTypeListsInOfferOrder)
{
    const std::map<_DEV_DEVTYPE, std::vector<uint32_t>> golden = {
        {5, {0}},
        {6, {1, 31}},
        {11, {7, 40, 41}},
        {20, {20, 18, 32, 34, 47, 52, 91, 102, 142, 144, 156, 157, 159, 195}},
        {35, {36, 45, 37}},
        {54, {63, 62}},
        {64, {74, 123, 137}},
        {66, {77, 84, 161}},
        {98, {149, 148}},
        {106, {172, 173, 174, 185, 194}},
        {116, {198, 197, 199, 200}},
        {117, {202, 201, 203, 204}},
    };
    for (const auto &[dev, cos] : golden)
        EXPECT_EQ(listOf(dev), cos) << "device type " << dev;
}

TEST(COSFactory, EveryListedCOSTypeMapsBackToItsDeviceType)
{
    std::set<uint32_t> listed;
    size_t devTypes = 0;
    // The scan runs past the tables. Numbers above 117 must fail in the same way as the holes
    // inside the range.
    for (_DEV_DEVTYPE dev = 0; dev <= 130; ++dev) {
        // The count is preset to a known value so the check can show that a failing call leaves it
        // unwritten.
        uint64_t count = 77;
        const CosRet ret = COSFactory::cosTypesFromDevType(dev, nullptr, &count);
        if (ret != CosRet::OK) {
            EXPECT_EQ(toU32(ret), toU32(CosRet::DEV_TYPE_UNSUPPORT)) << dev;
            EXPECT_EQ(count, 77u) << "count written for device type " << dev;
            continue;
        }
        ++devTypes;
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, COSFactory::kMaxCOSTypesPerDevType);
        for (uint32_t cos : listOf(dev)) {
            // The insert's second member is false for a value already in the set, so a COS type
            // offered by two device types is reported.
            EXPECT_TRUE(listed.insert(cos).second) << "COS type " << cos << " in two lists";
            _DEV_DEVTYPE back = 0;
            // ASSERT stops this test before `back` is compared while it still holds 0 from a
            // failed lookup.
            ASSERT_EQ(COSFactory::devTypeFromCOSType(cos, &back), CosRet::OK) << cos;
            EXPECT_EQ(back, dev) << "COS type " << cos;
        }
    }
    // The range 5 to 117 holds 113 numbers; taking away the three holes leaves 110.
    EXPECT_EQ(devTypes, 110u); // 5 to 117 without 25, 51 and 102

    // Every other COS type has no device type, except the two plain variants
    // that no list offers.
    const std::map<uint32_t, _DEV_DEVTYPE> unlisted = {{76, 65}, {78, 66}};
    // COS types that some list offers were checked above, so only the rest are looked at here, up
    // to 300, well past the highest listed type.
    for (uint32_t cos = 0; cos <= 300; ++cos) {
        if (listed.count(cos))
            continue;
        // The value 999 cannot come from a real mapping, so it shows whether a failing lookup
        // wrote to the output.
        _DEV_DEVTYPE dev = 999;
        const CosRet ret = COSFactory::devTypeFromCOSType(cos, &dev);
        auto it = unlisted.find(cos);
        if (it != unlisted.end()) {
            EXPECT_EQ(ret, CosRet::OK);
            EXPECT_EQ(dev, it->second);
        } else {
            EXPECT_EQ(toU32(ret), toU32(CosRet::DEV_TYPE_UNSUPPORT)) << cos;
            EXPECT_EQ(dev, 999u) << "written for COS type " << cos;
        }
    }
}

TEST(COSFactory, UnknownNumbersAndMissingOutputs)
{
    // The cases are below the first entry, the three holes, one past the last entry, and the
    // largest 32-bit value.
    for (_DEV_DEVTYPE dev : {0u, 4u, 25u, 51u, 102u, 118u, 0xFFFFFFFFu}) {
        uint64_t count = 5;
        // The buffer is full-sized and zeroed, so a rejection can only come from the device type
        // itself.
        _COSAPI_COSTYPE list[COSFactory::kMaxCOSTypesPerDevType] = {};
        EXPECT_EQ(toU32(COSFactory::cosTypesFromDevType(dev, list, &count)),
                  toU32(CosRet::DEV_TYPE_UNSUPPORT)) << dev;
        EXPECT_EQ(count, 5u);
    }
    // 2 is a hole, 205 is one past the highest listed type 204, and all-ones is the 32-bit
    // maximum.
    for (uint32_t cos : {2u, 205u, 0xFFFFFFFFu}) {
        _DEV_DEVTYPE dev = 3;
        EXPECT_EQ(toU32(COSFactory::devTypeFromCOSType(cos, &dev)), toU32(CosRet::DEV_TYPE_UNSUPPORT)) << cos;
        EXPECT_EQ(dev, 3u);
    }
    // COS type 3 opens through 7 although no core serves it.
    _DEV_DEVTYPE dev = 0;
    // COS type 3 appears in the next test's list of types that have no core. The two lookups are
    // separate tables, so a type can map to a device type and still have no core.
    EXPECT_EQ(COSFactory::devTypeFromCOSType(3, &dev), CosRet::OK);
    EXPECT_EQ(dev, 7u);

    // A null output pointer is rejected with ARGUMENTBAD before any lookup. Releasing a null
    // instance is a no-op that returns OK.
    EXPECT_EQ(COSFactory::cosTypesFromDevType(117, nullptr, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(COSFactory::devTypeFromCOSType(202, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(COSFactory::getCommonCore(202, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(COSFactory::getCOSInstance(nullptr, 202, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(COSFactory::releaseCOSInstance(nullptr), CosRet::OK);
}

TEST(COSFactory, COSTypesWithoutACoreAreNotSupported)
{
    for (uint32_t cos : {2u, 3u, 4u, 5u, 6u, 8u, 10u, 11u, 12u, 18u, 28u, 57u, 73u, 205u, 0xFFFFFFFFu}) {
        // The pointer 0x1 marks an untouched output; getCommonCore must not write it on
        // NOT_SUPPORTED.
        CommonCore *core = reinterpret_cast<CommonCore *>(0x1);
        EXPECT_EQ(COSFactory::getCommonCore(cos, &core), CosRet::NOT_SUPPORTED) << cos;
        EXPECT_EQ(core, reinterpret_cast<CommonCore *>(0x1)) << "written for COS type " << cos;
        COSInstance *inst = reinterpret_cast<COSInstance *>(0x1);
        EXPECT_EQ(COSFactory::getCOSInstance(nullptr, cos, &inst), CosRet::NOT_SUPPORTED) << cos;
        // Unlike getCommonCore, getCOSInstance clears its output to null when it fails.
        EXPECT_EQ(inst, nullptr);
    }
}

// Builds the core for `cos` and returns it as `Core`, or null if the factory built some other
// class. The raw core is owned by a unique_ptr<CommonCore> first, so a failed cast still deletes
// it.
template <class Core> std::unique_ptr<Core> coreFor(uint32_t cos)
{
    CommonCore *raw = nullptr;
    EXPECT_EQ(COSFactory::getCommonCore(cos, &raw), CosRet::OK) << cos;
    std::unique_ptr<CommonCore> owned(raw);
    auto *typed = dynamic_cast<Core *>(raw);
    // The message names the class the factory actually built, to show which table row is wrong.
    EXPECT_NE(typed, nullptr) << "COS type " << cos << " built as " << (raw ? typeid(*raw).name() : "null");
    if (typed == nullptr)
        return nullptr;
    EXPECT_EQ(typed->cosType(), cos);
    // Ownership is released before the core is wrapped again as `Core`, so exactly one unique_ptr
    // deletes it.
    owned.release();
    return std::unique_ptr<Core>(typed);
}

// The fields of the core the factory builds for `cos`, when it is a `Core`.
template <class Core> auto fieldsOf(uint32_t cos) -> std::optional<std::decay_t<decltype(Core(0).fields())>>
{
    // The core lives only inside this call; the fields are returned as a copy, so they stay valid
    // after the core is deleted.
    auto core = coreFor<Core>(cos);
    if (!core)
        return std::nullopt;
    return core->fields();
}

TEST(COSFactory, CoresCarryTheirRowsArguments)
{
    // The same class carries different row arguments for different COS types. For example,
    // WBFMOCFPModuleCore gives 10 ms for 172 but 0 for 56, and WBFMOH96FPModuleCore gives 32 for
    // 186 but 0 for 106.
    EXPECT_EQ(fieldsOf<WBFMOCDataFPModuleCore>(202).value().sleepMs, 10u);
    EXPECT_EQ(fieldsOf<WBFMOCDataFPModuleCore>(194).value().sleepMs, 10u);
    EXPECT_EQ(fieldsOf<WBFMOCFPModuleCore>(172).value().sleepMs, 10u);
    EXPECT_EQ(fieldsOf<WBFMOCFPModuleCore>(56).value().sleepMs, 0u);
    EXPECT_EQ(fieldsOf<WBFMOCFPModulePureCore>(128).value().sleepMs, 0u);
    EXPECT_EQ(fieldsOf<WBFFPLoader2Core>(204).value().sleepMs, 1u);
    EXPECT_EQ(fieldsOf<WBFMOH96FPModuleCore>(186).value().sleepMs, 32u);
    EXPECT_EQ(fieldsOf<WBFMOH96FPModuleCore>(106).value().sleepMs, 0u);
    EXPECT_EQ(fieldsOf<WBFMOH96FPModulePureCore>(199).value().sleepMs, 10u);
    EXPECT_EQ(fieldsOf<WBFMOH96FPModulePureCore>(187).value().sleepMs, 32u);
    EXPECT_TRUE(fieldsOf<FPDiskType1Core>(22).value().channelCipher);
    EXPECT_TRUE(fieldsOf<FPDiskType3Core>(30).value().channelCipher);
    EXPECT_FALSE(fieldsOf<FPDiskSulkaCore>(177).value().channelCipher);
    EXPECT_EQ(fieldsOf<SKFCore>(9).value().readTrailing, 0u);
    EXPECT_EQ(fieldsOf<HIDMOCFPModuleCore>(24).value().hasReportByte, 0u);
    // These cores are only checked for their class and COS type; coreFor returns null on a
    // mismatch, which fails EXPECT_TRUE.
    EXPECT_TRUE(coreFor<WBFMOH160FPModuleCore>(201));
    EXPECT_TRUE(coreFor<WBFMOH160FPModulePureCore>(203));
    EXPECT_TRUE(coreFor<CCIDCommonCore>(27));
    EXPECT_TRUE(coreFor<BluetoothPrinterCore>(69));
    EXPECT_TRUE(coreFor<HIDEWalletCore>(0));
}

TEST(COSFactory, G3CoresGetTheirSensorRows)
{
    struct Row {
        uint32_t cos;
        const char *name;
        uint64_t enrol, rawW, rawH, cropW, cropH, outW, outH;
        uint8_t rotate, rescale, crop;
        uint64_t sleepMs;
    };
    // The RI528 row is last, at index 4, so the serial cores below can reuse it.
    const Row usb[] = {
        {146, "VO520", 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
        {167, "VO520", 6, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
        {173, "VO520", 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 15},
        {181, "VO520", 12, 96, 112, 86, 107, 57, 46, 1, 1, 1, 0},
        {158, "RI528", 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
    };
    // The sensor id is derived from the name: 29 for RI528 and 19 for the VO520 rows.
    auto check = [](const G3SensorParams &s, const Row &r) {
        EXPECT_EQ(s.name, r.name) << r.cos;
        EXPECT_EQ(s.sensorId, std::string(r.name) == "RI528" ? 29u : 19u) << r.cos;
        EXPECT_EQ(s.enrolTimes, r.enrol) << r.cos;
        EXPECT_EQ(s.rawWidth, r.rawW);
        EXPECT_EQ(s.rawHeight, r.rawH);
        EXPECT_EQ(s.cropWidth, r.cropW);
        EXPECT_EQ(s.cropHeight, r.cropH);
        EXPECT_EQ(s.outputWidth, r.outW);
        EXPECT_EQ(s.outputHeight, r.outH);
        EXPECT_EQ(s.rotate, r.rotate);
        EXPECT_EQ(s.rescale, r.rescale);
        EXPECT_EQ(s.crop, r.crop) << r.cos;
    };
    for (const Row &r : usb) {
        auto fields = fieldsOf<WBFMOHG3FPModuleCore>(r.cos);
        // ASSERT is used because `fields->` would dereference an empty optional.
        ASSERT_TRUE(fields) << r.cos;
        check(fields->sensor, r);
        EXPECT_EQ(fields->sleepMs, r.sleepMs) << r.cos;
    }
    EXPECT_EQ(fieldsOf<WBFMOHG3FPModulePureCore>(174).value().sleepMs, 15u);
    EXPECT_EQ(fieldsOf<WBFMOHG3FPModulePureCore>(143).value().sensor.name, "RI528");
    // The serial cores are checked against the RI528 row's sensor only; their sleep time is not
    // compared.
    check(fieldsOf<SerialMOHG3FPModuleCore>(157).value().sensor, usb[4]);
    check(fieldsOf<SerialMOHG3FPModulePureCore>(156).value().sensor, usb[4]);
}

TEST(COSFactory, EveryCoreAssemblesAnInstanceWithADeviceObject)
{
    size_t built = 0;
    // getCommonCore serves only as a probe for which COS types have a core; its result is deleted
    // at once, and the instance is built separately.
    for (uint32_t cos = 0; cos <= COSFactory::kMaxCOSType; ++cos) {
        CommonCore *core = nullptr;
        if (COSFactory::getCommonCore(cos, &core) != CosRet::OK)
            continue;
        delete core;
        COSInstance *inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, cos, &inst), CosRet::OK) << cos;
        ASSERT_NE(inst, nullptr);
        EXPECT_NE(inst->m_baseAPI, nullptr) << cos;
        EXPECT_NE(inst->m_devAPI, nullptr) << cos;
        EXPECT_EQ(inst->m_ewalletAPI, nullptr) << cos;
        // The instance's transport is the same object the device API holds, not a second copy.
        EXPECT_EQ(coretest::heldTransport(*inst, coretest::Slot::Dev), inst->m_baseAPI) << cos;
        EXPECT_EQ(COSFactory::releaseCOSInstance(inst), CosRet::OK);
        ++built;
    }
    // 191 is the number of COS types, from 0 to kMaxCOSType, for which getCommonCore succeeds.
    EXPECT_EQ(built, 191u);
}

TEST(COSFactory, ModuleRowsOfDeviceType117)
{
    struct Case {
        uint32_t cos;
        bool fp;
        std::optional<uint32_t> devCos;
    };
    // For each row the test checks whether there is a fingerprint API, which COS type the device
    // API reports (none for the plain rows 203 and 204), and whether there is a test API, which
    // only 204 lacks.
    for (const Case &c : {Case{202, true, 202}, Case{201, true, 201}, Case{203, false, std::nullopt},
                          Case{204, false, std::nullopt}}) {
        COSInstance *inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, c.cos, &inst), CosRet::OK);
        // The unique_ptr deletes the instance even when a later expectation in this iteration
        // fails.
        std::unique_ptr<COSInstance> owned(inst);
        EXPECT_EQ(inst->m_fpAPI != nullptr, c.fp) << c.cos;
        EXPECT_EQ(coretest::devCosType(inst->m_devAPI), c.devCos) << c.cos;
        EXPECT_EQ(inst->m_testAPI != nullptr, c.cos != 204) << c.cos;
    }
    COSInstance *inst = nullptr;
    ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 202, &inst), CosRet::OK);
    std::unique_ptr<COSInstance> owned(inst);
    EXPECT_NE(dynamic_cast<FPAPI_WBFMOCDataFPModule *>(inst->m_fpAPI), nullptr);
    EXPECT_NE(dynamic_cast<DevAPI_WBFMOCFPModule *>(inst->m_devAPI), nullptr);
    auto *transport = dynamic_cast<BaseAPIEx_WBFKey *>(inst->m_baseAPI);
    ASSERT_NE(transport, nullptr);
}

// A failing getter: what was built is deleted, API objects in the order
// device, e-wallet, fingerprint, PIN, ..., SPI, the transport last.
std::vector<std::string> g_deleted;

// A transport that records its deletion, so the tear-down order can be checked.
struct LoggedTransport : BaseAPIEx_WBFKey {
    ~LoggedTransport() override { g_deleted.push_back("transport"); }
};
// Wraps any API base through DefaultAnswers<Base> and records its name when deleted.
template <class Base> struct Logged : DefaultAnswers<Base> {
    explicit Logged(const char *name) : name_(name) {}
    ~Logged() override { g_deleted.push_back(name_); }
    std::string name_;
};

// A core whose getters hand out logged objects, except the test getter, which fails with
// DEV_AUTH_FAIL and writes nothing.
class FailingTestGetterCore final : public CommonCore
{
public:
    FailingTestGetterCore() : CommonCore(999) {}
    CosRet getUserBaseAPI(BaseAPIEx **out) override
    {
        *out = new LoggedTransport();
        return CosRet::OK;
    }
    CosRet getFPAPI(FPAPI **out) override { return give(out, "fp"); }
    CosRet getAuthAPI(AuthAPI **out) override { return give(out, "auth"); }
    CosRet getDevAPI(DevAPI **out) override { return give(out, "dev"); }
    CosRet getDiskAPI(DiskAPI **out) override { return give(out, "disk"); }
    CosRet getTestAPI(TestAPI **) override { return CosRet::DEV_AUTH_FAIL; }
    CosRet getSPIAPI(SPIAPI **out) override { return give(out, "spi"); }

private:
    template <class Base> CosRet give(Base **out, const char *name)
    {
        *out = new Logged<Base>(name);
        return CosRet::OK;
    }
};

// The getters that succeed before the failing one have their objects deleted: the API objects in
// the factory's order, then the transport.
TEST(COSFactory, AFailingGetterStopsTheSequenceAndDeletesWhatWasBuilt)
{
    g_deleted.clear();
    FailingTestGetterCore core;
    // Starting from 0x1 shows that assembleInstance clears the output on failure rather than
    // leaving it alone.
    COSInstance *inst = reinterpret_cast<COSInstance *>(0x1);
    EXPECT_EQ(COSFactory::assembleInstance(core, &inst), CosRet::DEV_AUTH_FAIL);
    EXPECT_EQ(inst, nullptr);
    // The SPI getter after the failing one never ran.
    EXPECT_EQ(g_deleted, (std::vector<std::string>{"dev", "fp", "auth", "disk", "transport"}));
}

} // namespace

// What every core does whatever its family: the transport built once and
// shared, the getters' NULL and failure paths, the G3 sensor rows handed to
// the API objects, loader instances, the instance's destruction order, and
// the answers of the API objects the cores build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <typeindex>
#include <memory>
#include <string>
#include <vector>

#include "CoreTestUtil.h"

namespace
{

using coretest::assemble;

// ---------------------------------------------------------------- getters

TEST(CommonCore, TransportIsBuiltOnceAndSharedByEveryAPIObject)
{
    // Core for COS type 202 with a 10 ms sleep after each command.
    WBFMOCDataFPModuleCore core(202, uint64_t{10});
    BaseAPIEx *first = nullptr;
    BaseAPIEx *second = nullptr;
    ASSERT_EQ(core.getBaseAPI(&first), CosRet::OK);
    ASSERT_EQ(core.getBaseAPI(&second), CosRet::OK);
    ASSERT_NE(first, nullptr);
    // The second call returns the cached transport instead of building another.
    EXPECT_EQ(first, second);

    DevAPI *dev = nullptr;
    FPAPI *fp = nullptr;
    TestAPI *test = nullptr;
    ASSERT_EQ(core.getDevAPI(&dev), CosRet::OK);
    ASSERT_EQ(core.getFPAPI(&fp), CosRet::OK);
    ASSERT_EQ(core.getTestAPI(&test), CosRet::OK);
    // Each API object holds the core's single transport, so it can be deleted only after all of
    // them.
    EXPECT_EQ(coretest::transportOf(dev), first);
    EXPECT_EQ(coretest::transportOf(fp), first);
    EXPECT_EQ(coretest::transportOf(test), first);
    // The core owns none of them.
    delete dev;
    delete fp;
    delete test;
    delete first;
}

TEST(CommonCore, NullOutputIsArgumentBadForEveryOperation)
{
    // Every getter, whether or not this core has that kind of API, rejects a null output before
    // building anything.
    WBFMOCDataFPModuleCore core(202); // has device, fingerprint and test APIs
    EXPECT_EQ(core.getBaseAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getUserBaseAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getNullAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getEWalletAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getFPAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getAuthAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getDevAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getSKFAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getDiskAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getTestAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getReaderAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getNFRVAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getTaxAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getPrinterAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getHSWQAPI(nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(core.getSPIAPI(nullptr), CosRet::ARGUMENTBAD);
    // Nothing was built by the NULL calls, so nothing leaks.
}

TEST(CommonCore, KindWithoutObjectGivesNullAndOk)
{
    WBFFPLoader2Core core(204, uint64_t{1});
    // The address of `marker` gives a non-null value, so the test can see it replaced by null.
    int marker = 0;
    void *raw = &marker;
    // For a kind the core does not build, the getter writes null and still returns OK.
    EXPECT_EQ(core.getNullAPI(&raw), CosRet::OK);
    EXPECT_EQ(raw, nullptr);

    // Each absent kind overwrites whatever the caller's pointer held.
    auto *junk = reinterpret_cast<FPAPI *>(&marker);
    FPAPI *fp = junk;
    EXPECT_EQ(core.getFPAPI(&fp), CosRet::OK);
    EXPECT_EQ(fp, nullptr);
    SKFAPI *skf = reinterpret_cast<SKFAPI *>(&marker);
    EXPECT_EQ(core.getSKFAPI(&skf), CosRet::OK);
    EXPECT_EQ(skf, nullptr);
    EWalletAPI *ewallet = reinterpret_cast<EWalletAPI *>(&marker);
    EXPECT_EQ(core.getEWalletAPI(&ewallet), CosRet::OK);
    EXPECT_EQ(ewallet, nullptr);
    // No transport was needed for any of them.
    BaseAPIEx *base = nullptr;
    // The transport could still be built afterwards. The caller owns it, so it is deleted here.
    EXPECT_EQ(core.getBaseAPI(&base), CosRet::OK);
    delete base;
}

// A family whose transport cannot be built.
struct NoTransport {
    using type = BaseAPIEx_WBFKey;
    // Building this family's transport always yields null, standing in for an allocation failure.
    template <class F> static type *make(const F &) { return nullptr; }
};
// A core with no fields, the failing transport, and only a device API; every getter that needs the
// transport fails.
class BrokenCore final
    : public core::FamilyCore<core::NoFields, NoTransport, core::Api<DevAPI, DevAPI_WBFFPLoader2>>
{
public:
    using FamilyCore::FamilyCore;
};

TEST(CommonCore, GetterWithoutTransportDeletesAndClearsTheCallersObject)
{
    BrokenCore core(204);
    // The core's own address is used as a recognisable non-null value.
    BaseAPIEx *base = reinterpret_cast<BaseAPIEx *>(&core);
    // getBaseAPI returns HOST_MEMORY and leaves the caller's pointer as it was.
    EXPECT_EQ(core.getBaseAPI(&base), CosRet::HOST_MEMORY);
    EXPECT_EQ(base, reinterpret_cast<BaseAPIEx *>(&core)); // left alone

    // The caller's earlier object is deleted (LeakSanitizer checks it).
    BaseAPIEx_WBFKey other;
    // The earlier device API is on the heap so the failing getter can delete it. It points at a
    // separate stack transport, `other`.
    DevAPI *dev = new DevAPI_WBFFPLoader2(&other);
    EXPECT_EQ(core.getDevAPI(&dev), CosRet::HOST_MEMORY);
    EXPECT_EQ(dev, nullptr);
    // A second failure with a pointer that is already null gives the same result, with nothing
    // left to delete.
    EXPECT_EQ(core.getDevAPI(&dev), CosRet::HOST_MEMORY);
    EXPECT_EQ(dev, nullptr);

    std::unique_ptr<COSInstance> inst;
    // Instance assembly passes the transport failure through and yields no instance.
    EXPECT_EQ(assemble(core, inst), CosRet::HOST_MEMORY);
    EXPECT_EQ(inst, nullptr);
}

TEST(CommonCore, SuccessfulGetterOverwritesWithoutDeleting)
{
    WBFFPLoader2Core core(204);
    BaseAPIEx_WBFKey other;
    // `earlier` is a stack object, so a getter that deleted the caller's pointer on success would
    // break this test.
    DevAPI_WBFFPLoader2 earlier(&other);
    DevAPI *dev = &earlier;
    ASSERT_EQ(core.getDevAPI(&dev), CosRet::OK);
    ASSERT_NE(dev, &earlier);
    BaseAPIEx *base = nullptr;
    ASSERT_EQ(core.getBaseAPI(&base), CosRet::OK);
    // The new device API uses the core's transport, not `other`, which `earlier` holds.
    EXPECT_EQ(coretest::transportOf(dev), base);
    delete dev;
    delete base;
}

// ---------------------------------------------------------------- transports

TEST(CommonCore, CascadeOnlyForTheUartKey)
{
    SKFUartUKeyCore uart(193);
    SKFUKeyCore plain(169);
    BaseAPIEx *a = nullptr;
    BaseAPIEx *b = nullptr;
    ASSERT_EQ(uart.getUserBaseAPI(&a), CosRet::OK);
    ASSERT_EQ(plain.getUserBaseAPI(&b), CosRet::OK);
    // The reference cast throws if the transport is not a WBF key, which fails the test. Only the
    // UART key core (193) turns cascade on.
    EXPECT_TRUE(dynamic_cast<BaseAPIEx_WBFKey &>(*a).isCascade());
    EXPECT_FALSE(dynamic_cast<BaseAPIEx_WBFKey &>(*b).isCascade());
    delete a;
    delete b;
}

TEST(CommonCore, HidModuleCoresForceTheReportByteOnlyWhenGiven)
{
    struct Case {
        std::unique_ptr<CommonCore> core;
        bool forced;
    };
    // The module cores force the report byte only when the extra argument is given, and a given 0
    // still counts: 45 with 0 is forced. SKFCore with 0 and the keyboard core are forced; Zorvik
    // is not.
    Case cases[] = {
        {std::make_unique<HIDMOCFPModuleCore>(24), false},
        {std::make_unique<HIDMOCFPModuleCore>(24, uint8_t{1}), true},
        {std::make_unique<HIDFPModulePureCore>(45), false},
        {std::make_unique<HIDFPModulePureCore>(45, uint8_t{0}), true},
        {std::make_unique<SKFCore>(9, uint8_t{0}), true},
        {std::make_unique<HIDKeyboardCore>(41), true},
        {std::make_unique<ZorvikCore>(7), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(coretest::dynamicType(c.core).name());
        BaseAPIEx *base = nullptr;
        ASSERT_EQ(c.core->getBaseAPI(&base), CosRet::OK);
        EXPECT_EQ(dynamic_cast<BaseAPIEx_HIDKey &>(*base).hasTrailingOverride(), c.forced);
        delete base;
    }
}

// ---------------------------------------------------------------- G3 sensor rows

struct G3Expect {
    uint32_t cosType;
    bool full; // full core (device API with the COS type) or plain core
    // True selects the serial core classes, which take no sleep time.
    bool serial;
    const char *name;
    uint32_t id;
    uint64_t enrol, rawW, rawH, cropW, cropH, outW, outH;
    uint8_t rotate, rescale, crop;
    uint64_t sleepMs;
};

// The five sensor rows, one COS type of each core that uses them.
const G3Expect kG3Rows[] = {
    {146, true, false, "VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {147, false, false, "VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {167, true, false, "VO520", 19, 6, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {168, false, false, "VO520", 19, 6, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {173, true, false, "VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 15},
    {174, false, false, "VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 15},
    {181, true, false, "VO520", 19, 12, 96, 112, 86, 107, 57, 46, 1, 1, 1, 0},
    {158, true, false, "RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
    {143, false, false, "RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
    {157, true, true, "RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
    {156, false, true, "RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
};

// Picks one of four G3 classes from the `serial` and `full` flags. The name is passed apart from
// the row, so the caller can hand in a buffer it later overwrites.
std::unique_ptr<CommonCore> g3Core(const G3Expect &e, const char *name)
{
    if (e.serial && e.full)
        return std::make_unique<SerialMOHG3FPModuleCore>(e.cosType, name, e.id, e.enrol, e.rawW, e.rawH,
                                                         e.cropW, e.cropH, e.outW, e.outH, e.rotate,
                                                         e.rescale, e.crop);
    if (e.serial)
        return std::make_unique<SerialMOHG3FPModulePureCore>(e.cosType, name, e.id, e.enrol, e.rawW, e.rawH,
                                                             e.cropW, e.cropH, e.outW, e.outH, e.rotate,
                                                             e.rescale, e.crop);
    if (e.full)
        return std::make_unique<WBFMOHG3FPModuleCore>(e.cosType, name, e.id, e.enrol, e.rawW, e.rawH, e.cropW,
                                                      e.cropH, e.outW, e.outH, e.rotate, e.rescale, e.crop,
                                                      e.sleepMs);
    return std::make_unique<WBFMOHG3FPModulePureCore>(e.cosType, name, e.id, e.enrol, e.rawW, e.rawH, e.cropW,
                                                      e.cropH, e.outW, e.outH, e.rotate, e.rescale, e.crop,
                                                      e.sleepMs);
}

// Returns the sensor row held by either G3 fingerprint API class, or null for any other class.
const G3SensorParams *sensorOf(FPAPI *fp)
{
    if (auto *w = dynamic_cast<FPAPI_WBFMOHG3FPModule *>(fp))
        return &w->sensor();
    if (auto *s = dynamic_cast<FPAPI_SerialMOHG3FPModule *>(fp))
        return &s->sensor();
    return nullptr;
}

// Yields null unless the device API is a DevAPI_WBFMOHG3FPModulePure. The check below expects a
// match for the full WBF cores as well as the plain ones.
const DevAPI_WBFMOHG3FPModulePure *wbfPresses(DevAPI *d)
{
    return dynamic_cast<DevAPI_WBFMOHG3FPModulePure *>(d);
}
const DevAPI_SerialMOHG3FPModulePure *serialPresses(DevAPI *d)
{
    return dynamic_cast<DevAPI_SerialMOHG3FPModulePure *>(d);
}

TEST(CommonCore, G3SensorRowsReachTheFingerprintAndDeviceAPIs)
{
    for (const G3Expect &e : kG3Rows) {
        SCOPED_TRACE("COS type " + std::to_string(e.cosType));
        // The caller's name buffer is overwritten after construction and the
        // core is gone before the objects are read: both copies must hold.
        char name[16];
        std::strcpy(name, e.name);
        std::unique_ptr<CommonCore> core = g3Core(e, name);
        // All but the last byte are overwritten, so the buffer stays terminated but no longer
        // holds the name.
        std::memset(name, 'X', sizeof(name) - 1);
        std::unique_ptr<COSInstance> inst;
        ASSERT_EQ(assemble(*core, inst), CosRet::OK);
        // The core is deleted before anything is read, so the values must have been copied into
        // the API objects.
        core.reset();

        const G3SensorParams *s = sensorOf(inst->m_fpAPI);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name, e.name);
        EXPECT_EQ(s->sensorId, e.id);
        EXPECT_EQ(s->enrolTimes, e.enrol);
        EXPECT_EQ(s->rawWidth, e.rawW);
        EXPECT_EQ(s->rawHeight, e.rawH);
        EXPECT_EQ(s->cropWidth, e.cropW);
        EXPECT_EQ(s->cropHeight, e.cropH);
        EXPECT_EQ(s->outputWidth, e.outW);
        EXPECT_EQ(s->outputHeight, e.outH);
        EXPECT_EQ(s->rotate, e.rotate);
        EXPECT_EQ(s->rescale, e.rescale);
        EXPECT_EQ(s->crop, e.crop);

        // Enrol times twice as the device API's press counts.
        uint64_t first = 0;
        uint64_t per = 0;
        // The sleep check is skipped for serial rows; only the WBF transport is cast to read it.
        if (e.serial) {
            auto *d = serialPresses(inst->m_devAPI);
            ASSERT_NE(d, nullptr);
            first = d->firstPhasePresses();
            per = d->pressesPerEnrol();
        } else {
            auto *d = wbfPresses(inst->m_devAPI);
            ASSERT_NE(d, nullptr);
            first = d->firstPhasePresses();
            per = d->pressesPerEnrol();
            // For example, rows 173 and 174 carry 15 ms, and the others carry 0.
            EXPECT_EQ(dynamic_cast<BaseAPIEx_WBFKey &>(*inst->m_baseAPI).postCommandSleep(), e.sleepMs);
        }
        // Both press counts equal the enrol times; for example, 167 and 168 give 6 for each.
        EXPECT_EQ(first, e.enrol);
        EXPECT_EQ(per, e.enrol);
        const std::optional<uint32_t> cos = coretest::devCosType(inst->m_devAPI);
        // Only the full cores give their device API a COS type.
        EXPECT_EQ(cos.has_value(), e.full);
        if (cos) {
            EXPECT_EQ(*cos, e.cosType);
        }
    }
}

TEST(CommonCore, G3SensorRowFourOfCosType181)
{
    // This is the only row with cropping: 96×112 raw, cropped to 86×107, output 57×46.
    WBFMOHG3FPModuleCore core(181, "VO520", 19, 12, 96, 112, 86, 107, 57, 46, 1, 1, 1, 0);
    DevAPI *dev = nullptr;
    FPAPI *fp = nullptr;
    ASSERT_EQ(core.getDevAPI(&dev), CosRet::OK);
    ASSERT_EQ(core.getFPAPI(&fp), CosRet::OK);
    const G3SensorParams &s = dynamic_cast<FPAPI_WBFMOHG3FPModule &>(*fp).sensor();
    const uint64_t sizes[] = {s.rawWidth,   s.rawHeight,   s.cropWidth,
                              s.cropHeight, s.outputWidth, s.outputHeight};
    const uint64_t want[] = {96, 112, 86, 107, 57, 46};
    // The six sizes are compared in order: raw width and height, crop width and height, then
    // output width and height.
    EXPECT_TRUE(std::equal(std::begin(sizes), std::end(sizes), std::begin(want)));
    EXPECT_EQ(s.rotate, 1);
    EXPECT_EQ(s.rescale, 1);
    EXPECT_EQ(s.crop, 1);
    auto &d = dynamic_cast<DevAPI_WBFMOHG3FPModule &>(*dev);
    EXPECT_EQ(d.cosType(), 181u);
    EXPECT_EQ(d.firstPhasePresses(), 12u);
    EXPECT_EQ(d.pressesPerEnrol(), 12u);
    BaseAPIEx *base = nullptr;
    ASSERT_EQ(core.getBaseAPI(&base), CosRet::OK);
    delete dev;
    delete fp;
    delete base;
}

TEST(CommonCore, G3NullSensorNameBecomesEmpty)
{
    // A null sensor name is stored as an empty string rather than kept as a null pointer.
    SerialMOHG3FPModuleCore core(157, nullptr, 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0);
    EXPECT_EQ(core.fields().sensor.name, "");
}

// ---------------------------------------------------------------- instances

TEST(COSInstance, LoaderHoldsOnlyTransportAndDeviceAPI)
{
    std::unique_ptr<CommonCore> loaders[] = {
        std::make_unique<WBFFPLoader2Core>(204, uint64_t{1}),
        std::make_unique<WBFFPLoaderCore>(103),
        std::make_unique<USBZuroBootLoaderCore>(160),
        std::make_unique<SerialFPLoaderCore>(32),
        std::make_unique<SerialN715LoaderCore>(34),
        std::make_unique<FPDiskLoaderCore>(23),
        std::make_unique<HIDLockFPLoaderCore>(184),
        std::make_unique<EWalletLoaderCore>(31),
        std::make_unique<CCIDFPLoaderCore>(60),
    };
    for (auto &core : loaders) {
        SCOPED_TRACE(coretest::dynamicType(core).name());
        std::unique_ptr<COSInstance> inst;
        ASSERT_EQ(assemble(*core, inst), CosRet::OK);
        EXPECT_NE(inst->m_baseAPI, nullptr);
        EXPECT_NE(inst->m_devAPI, nullptr);
        // Every slot other than the transport and the device API stays null.
        for (coretest::Slot slot : coretest::kSlots) {
            if (slot != coretest::Slot::Dev) {
                EXPECT_EQ(coretest::member(*inst, slot), nullptr) << coretest::slotName(slot);
            }
        }
    }
}

TEST(COSInstance, DeviceAPIReceivesTheConnectionsCosType)
{
    // Three COS types on the same class: the device API reports whichever COS type the core was
    // built with.
    for (uint32_t cos : {202u, 198u, 194u}) {
        WBFMOCDataFPModuleCore core(cos, uint64_t{10});
        std::unique_ptr<COSInstance> inst;
        ASSERT_EQ(assemble(core, inst), CosRet::OK);
        EXPECT_EQ(dynamic_cast<DevAPI_WBFMOCFPModule &>(*inst->m_devAPI).cosType(), cos);
    }
}

TEST(COSInstance, PlainCoresWithoutCosTypeBuildTheirObjects)
{
    struct Case {
        std::unique_ptr<CommonCore> core;
        std::type_index transport, dev, test, hswq;
    };
    // typeid(void) marks a slot that must be null.
    const std::type_index none = std::type_index(typeid(void));
    Case cases[] = {
        {std::make_unique<WBFMOCDataFPModulePureCore>(202, uint64_t{10}), typeid(BaseAPIEx_WBFKey),
         typeid(DevAPI_WBFMOCFPModulePure), typeid(TestAPI_WBFFPModule), none},
        {std::make_unique<WBFHSWQMOCFPModulePureCore>(132), typeid(BaseAPIEx_WBFKey),
         typeid(DevAPI_WBFMOCFPModulePure), typeid(TestAPI_WBFFPModule), typeid(HSWQAPI_WBFMOH160FPModule)},
        {std::make_unique<HIDHSWQMOCFPModulePureCore>(136), typeid(BaseAPIEx_HIDKey),
         typeid(DevAPI_HIDMOCFPModulePure), typeid(TestAPI_HIDFPModule), none},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(coretest::dynamicType(c.core).name());
        std::unique_ptr<COSInstance> inst;
        ASSERT_EQ(assemble(*c.core, inst), CosRet::OK);
        EXPECT_EQ(coretest::dynamicType(inst->m_baseAPI), c.transport);
        EXPECT_EQ(coretest::dynamicType(inst->m_devAPI), c.dev);
        EXPECT_EQ(coretest::dynamicType(inst->m_testAPI), c.test);
        EXPECT_EQ(inst->m_fpAPI, nullptr);
        // Of these three, only the WBF HSWQ core (132) has an HSWQ API.
        if (c.hswq == none) {
            EXPECT_EQ(inst->m_hswqAPI, nullptr);
        } else {
            ASSERT_NE(inst->m_hswqAPI, nullptr);
            EXPECT_EQ(coretest::dynamicType(inst->m_hswqAPI), c.hswq);
        }
    }
    // A plain core still passes its sleep time to the transport.
    WBFMOCDataFPModulePureCore slept(202, uint64_t{10});
    BaseAPIEx *base = nullptr;
    ASSERT_EQ(slept.getBaseAPI(&base), CosRet::OK);
    EXPECT_EQ(dynamic_cast<BaseAPIEx_WBFKey &>(*base).postCommandSleep(), 10u);
    delete base;
}

// Objects that log their destruction.
std::vector<std::string> g_destroyed;

template <class Base> class Logged : public DefaultAnswers<Base>
{
public:
    explicit Logged(const char *name) : m_name(name) {}
    ~Logged() override { g_destroyed.push_back(m_name); }

private:
    // The names are string literals, so storing the pointer is enough for as long as the test
    // reads them.
    const char *m_name;
};

class LoggedTransport : public BaseAPIEx
{
public:
    ~LoggedTransport() override { g_destroyed.push_back("transport"); }
};

TEST(COSInstance, DestroysTheTransportFirstThenTheAPIsInOrder)
{
    g_destroyed.clear();
    {
        // The instance takes the transport, then 13 API objects, and deletes all of them when it
        // goes out of scope.
        COSInstance inst(new LoggedTransport, new Logged<DevAPI>("dev"), new Logged<EWalletAPI>("ewallet"),
                         new Logged<FPAPI>("fp"), new Logged<AuthAPI>("auth"), new Logged<SKFAPI>("skf"),
                         new Logged<DiskAPI>("disk"), new Logged<TestAPI>("test"),
                         new Logged<ReaderAPI>("reader"), new Logged<NFRVAPI>("nfrv"),
                         new Logged<TaxAPI>("tax"), new Logged<PrinterAPI>("printer"),
                         new Logged<HSWQAPI>("hswq"), new Logged<SPIAPI>("spi"));
        // The constructor's order (device second) lands in the member order.
        EXPECT_NE(dynamic_cast<Logged<DevAPI> *>(inst.m_devAPI), nullptr);
        EXPECT_NE(dynamic_cast<Logged<EWalletAPI> *>(inst.m_ewalletAPI), nullptr);
        EXPECT_NE(dynamic_cast<Logged<SPIAPI> *>(inst.m_spiAPI), nullptr);
        // Nothing is destroyed while the instance is alive.
        EXPECT_TRUE(g_destroyed.empty());
    }
    // The instance deletes the transport first, the reverse of the factory's failure path, which
    // deletes the transport last.
    const std::vector<std::string> order = {"transport", "dev",     "ewallet", "fp",     "auth",
                                            "skf",       "disk",    "test",    "reader", "nfrv",
                                            "tax",       "printer", "hswq",    "spi"};
    EXPECT_EQ(g_destroyed, order);

    // Only the members present are deleted.
    g_destroyed.clear();
    {
        // Null members are skipped, so only the two objects given are logged.
        COSInstance inst(new LoggedTransport, new Logged<DevAPI>("dev"), nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"transport", "dev"}));
}

// ---------------------------------------------------------------- API objects

TEST(CoreAPIObjects, AnswerWithTheirBaseDefaults)
{
    BaseAPIEx_HIDKey hid;
    BaseAPIEx_MevuVQ vq;
    const CosRet NS = CosRet::NOT_SUPPORTED;

    // A key-store member runs its check operations on the host.
    SKFAPI_SKFKey skf(&hid);
    // checkSignType(0) is rejected on the host with ARGUMENTBAD, without any exchange.
    EXPECT_EQ(skf.checkSignType(0), CosRet::ARGUMENTBAD);
    ReaderAPI_HIDMultiCard reader(&hid);
    EXPECT_EQ(reader.warmReset(nullptr, nullptr, 0, nullptr, nullptr), NS);
    // A built disk member answers its checks without an exchange.
    DiskAPI_FPDiskType1 disk(&vq, true);
    uint64_t sector = 7;
    // The sector size is set to 512 without an exchange, replacing the preset 7.
    EXPECT_EQ(disk.getSectorSize(nullptr, nullptr, &sector), CosRet::OK);
    EXPECT_EQ(sector, 512u);
    EXPECT_EQ(disk.getLockStatus(nullptr, nullptr, 0, nullptr), CosRet::ARGUMENTBAD);
    // Operations the disk member does not override answer NOT_SUPPORTED.
    EXPECT_EQ(disk.readBlockData(nullptr, nullptr, 0, nullptr, 0), NS);
    TaxAPI_TaxDisk tax(&vq);
    EXPECT_EQ(tax.importManagePubKey(nullptr, nullptr, nullptr, 0), NS);
}

} // namespace

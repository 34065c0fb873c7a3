/*
 * Builds the objects of a connection for a COS type and translates between device types and COS
 * types, all from constant tables. kFactoryRows pairs a core maker with the COS types it serves.
 * buildMakers turns that table into a dense array indexed by COS type at compile time, and
 * buildDevTypeIndex and buildReverse do the same for the device-type lists. getCOSInstance asks
 * getCommonCore for a core, lets assembleInstance gather the core's API objects into a
 * COSInstance, and then deletes the core. cosTypesFromDevType and devTypeFromCOSType only read the
 * dense views.
 */
#include "COSFactory.h"

#include <array>
#include <initializer_list>
#include <new>

#include "COSInstance.h"
#include "FamilyCores.h"

namespace
{

// ------------------------------------------------------------ core makers
// Each builds a new core for the COS type with the row's arguments; NULL when
// memory runs out.
using CoreMaker = CommonCore *(*)(_COSAPI_COSTYPE);

// Each maker template fixes its extra constructor argument as a template parameter, so every row
// still fits the single CoreMaker pointer type. new (std::nothrow) yields NULL instead of
// throwing, and getCommonCore reports that NULL as HOST_MEMORY.
template <class Core> CommonCore *plainCore(_COSAPI_COSTYPE t)
{
    return new (std::nothrow) Core(t);
}

// Post-command sleep of the USB transport in ms.
template <class Core, uint64_t SleepMs> CommonCore *sleepCore(_COSAPI_COSTYPE t)
{
    return new (std::nothrow) Core(t, SleepMs);
}

template <class Core, bool ChannelCipher> CommonCore *cipherCore(_COSAPI_COSTYPE t)
{
    return new (std::nothrow) Core(t, ChannelCipher);
}

template <class Core, uint8_t ReadTrailing> CommonCore *trailingCore(_COSAPI_COSTYPE t)
{
    return new (std::nothrow) Core(t, ReadTrailing);
}

// The G3 sensor rows the factory passes (numbered 1 to 5).
struct SensorRow {
    const char *name;
    uint32_t sensorId;
    uint64_t enrolTimes;
    uint64_t rawWidth, rawHeight;
    uint64_t cropWidth, cropHeight;
    uint64_t outputWidth, outputHeight;
    uint8_t rotate, rescale, crop;
    uint64_t sleepMs; // USB cores only
};

// Rows 1 to 3 share their geometry and differ only in enrolTimes or sleepMs. Only row 3 has a
// nonzero sleep, and only g3UsbCore passes that sleep on.
constexpr SensorRow kSensorRows[] = {
    {"VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {"VO520", 19, 6, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {"VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 15},
    {"VO520", 19, 12, 96, 112, 86, 107, 57, 46, 1, 1, 1, 0},
    {"RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
};

// USB G3 cores take the sensor row and its sleep.
template <class Core, int Row> CommonCore *g3UsbCore(_COSAPI_COSTYPE t)
{
    // Row is 1-based and must lie in 1..5. Example: g3UsbCore<WBFMOHG3FPModuleCore, 5> for COS
    // type 158 reads kSensorRows[4] and passes its sleep of 0.
    const SensorRow &s = kSensorRows[Row - 1];
    return new (std::nothrow)
        Core(t, s.name, s.sensorId, s.enrolTimes, s.rawWidth, s.rawHeight, s.cropWidth, s.cropHeight,
             s.outputWidth, s.outputHeight, s.rotate, s.rescale, s.crop, s.sleepMs);
}

// Serial G3 cores take the sensor row only.
template <class Core, int Row> CommonCore *g3SerialCore(_COSAPI_COSTYPE t)
{
    // Same indexing as g3UsbCore, but the row's sleepMs is not passed.
    const SensorRow &s = kSensorRows[Row - 1];
    return new (std::nothrow) Core(t, s.name, s.sensorId, s.enrolTimes, s.rawWidth, s.rawHeight, s.cropWidth,
                                   s.cropHeight, s.outputWidth, s.outputHeight, s.rotate, s.rescale, s.crop);
}

// ------------------------------------------------------------ factory table

struct FactoryRow {
    CoreMaker make;
    // The COS types this maker serves; a COS type may appear in at most one row of the table.
    std::initializer_list<uint8_t> cosTypes;
};

// Row order does not matter, because lookups go through kMakers. A COS type found in no row, such
// as 2 or 3, has no core, and getCommonCore gives NOT_SUPPORTED for it.
constexpr FactoryRow kFactoryRows[] = {
    {plainCore<HIDEWalletCore>, {0, 1}},
    {plainCore<ZorvikCore>, {7}},
    {trailingCore<SKFCore, 0>, {9}},
    {plainCore<MevuDiskCore>, {13, 14, 15}},
    {plainCore<FPModuleCore>, {16}},
    {plainCore<FPDiskKEZUCore>, {17}},
    {plainCore<SafeDiskCore>, {19, 50}},
    {plainCore<SerialMOCFPModuleCore>, {20}},
    {plainCore<HIDMultiCardCore>, {21}},
    {cipherCore<FPDiskType1Core, true>, {22}},
    {plainCore<FPDiskLoaderCore>, {23}},
    {plainCore<HIDMOCFPModuleCore>, {24, 36, 48, 51, 53, 58, 61, 66, 71, 111, 112}},
    {plainCore<WBFMOHFPModuleCore>, {25, 37, 54, 55, 64, 67, 83, 90, 105, 129, 138, 166}},
    {plainCore<FPDiskTestCOSCore>, {26}},
    {plainCore<CCIDCommonCore>, {27}},
    {cipherCore<FPDiskType2Core, true>, {29}},
    {cipherCore<FPDiskType3Core, true>, {30}},
    {plainCore<EWalletLoaderCore>, {31, 35, 38, 65, 68, 72, 116, 135, 145, 163}},
    {plainCore<SerialFPLoaderCore>, {32}},
    {plainCore<MassFelvoN546Core>, {33}},
    {plainCore<SerialN715LoaderCore>, {34}},
    {plainCore<ProskTFCore>, {39, 43}},
    {plainCore<ZorvikUKeyCore>, {40}},
    {plainCore<HIDKeyboardCore>, {41}},
    {plainCore<BluetoothKeyboardCore>, {42}},
    {plainCore<ProskBlockDiskCore>, {44}},
    {plainCore<HIDFPModulePureCore>, {45, 131}},
    {plainCore<MassFelvoN546PureCore>, {46}},
    {plainCore<SerialFPModulePureCore>, {47}},
    {plainCore<SerialMOHFPModuleCore>, {52}},
    {sleepCore<WBFMOCFPModuleCore, 0>,
     {56, 79, 80, 82, 84, 85, 87, 89, 92, 104, 113, 117, 120, 124, 127, 149, 150, 176, 178, 190}},
    {sleepCore<WBFMOCFPModuleCore, 10>, {172}},
    {plainCore<TaxDiskCore>, {59}},
    {plainCore<CCIDFPLoaderCore>, {60}},
    {plainCore<WBFMOSFPModulePureCore>, {62, 76, 78, 98, 100}},
    {plainCore<WBFMOSFPModuleCore>, {63, 74, 75, 77, 97, 99, 101, 162}},
    {plainCore<BluetoothPrinterCore>, {69}},
    {plainCore<HIDLegacyKeyCore>, {70}},
    {plainCore<WBFMOH160FPModuleCore>, {81, 86, 88, 93, 95, 118, 121, 123, 125, 161, 171, 191, 201}},
    {plainCore<SerialMOSFPModuleCore>, {91}},
    {plainCore<WBFMOH160FPModulePureCore>, {94, 96, 107, 119, 122, 126, 137, 170, 192, 203}},
    {plainCore<SerialBIOSFPModuleCore>, {102}},
    {plainCore<WBFFPLoaderCore>, {103}},
    {sleepCore<WBFMOH96FPModuleCore, 0>, {106, 109, 114}},
    {sleepCore<WBFMOH96FPModuleCore, 32>, {186}},
    {sleepCore<WBFMOH96FPModuleCore, 10>, {197}},
    {plainCore<WBFMOHFPModulePureCore>, {108, 130, 139, 164}},
    {sleepCore<WBFMOH96FPModulePureCore, 0>, {110, 115, 182}},
    {sleepCore<WBFMOH96FPModulePureCore, 32>, {187}},
    {sleepCore<WBFMOH96FPModulePureCore, 10>, {199}},
    {sleepCore<WBFMOCFPModulePureCore, 0>, {128, 148, 151}},
    {plainCore<WBFHSWQMOCFPModuleCore>, {132, 165}},
    {plainCore<WBFHSWQMOH160FPModuleCore>, {133}},
    {plainCore<WBFHSWQMOH160FPModulePureCore>, {134}},
    {plainCore<HIDHSWQMOCFPModuleCore>, {136}},
    {plainCore<SKFMOSKeyCore>, {140}},
    {plainCore<USBMockSPICore>, {141}},
    {plainCore<SerialSimpleFPModuleCore>, {142}},
    {plainCore<SerialMOH80FPModuleCore>, {144}},
    {g3UsbCore<WBFMOHG3FPModuleCore, 1>, {146, 152, 154, 179}},
    {g3UsbCore<WBFMOHG3FPModulePureCore, 1>, {147, 153, 155, 180}},
    {g3UsbCore<WBFMOHG3FPModuleCore, 2>, {167}},
    {g3UsbCore<WBFMOHG3FPModulePureCore, 2>, {168}},
    {g3UsbCore<WBFMOHG3FPModuleCore, 3>, {173}},
    {g3UsbCore<WBFMOHG3FPModulePureCore, 3>, {174}},
    {g3UsbCore<WBFMOHG3FPModuleCore, 4>, {181}},
    {g3UsbCore<WBFMOHG3FPModuleCore, 5>, {158}},
    {g3UsbCore<WBFMOHG3FPModulePureCore, 5>, {143}},
    {g3SerialCore<SerialMOHG3FPModulePureCore, 5>, {156}},
    {g3SerialCore<SerialMOHG3FPModuleCore, 5>, {157}},
    {plainCore<SerialLockFPModuleCore>, {159}},
    {plainCore<USBZuroBootLoaderCore>, {160}},
    {plainCore<SKFUKeyCore>, {169, 196}},
    {plainCore<Safe2DiskCore>, {175}},
    {cipherCore<FPDiskSulkaCore, false>, {177}},
    {plainCore<HIDLockFPModuleCore>, {183}},
    {plainCore<HIDLockFPLoaderCore>, {184}},
    {sleepCore<WBFFPLoader2Core, 1>, {185, 189, 200, 204}},
    {plainCore<Tavrel7315Core>, {188}},
    {plainCore<SKFUartUKeyCore>, {193}},
    {sleepCore<WBFMOCDataFPModuleCore, 10>, {194, 198, 202}},
    {plainCore<SKFSerialCore>, {195}},
};

// Dense view: the maker of every COS type 0 to 204 (NULL: no core). A COS
// type in two rows stops the build.
constexpr std::array<CoreMaker, COSFactory::kMaxCOSType + 1> buildMakers()
{
    // Value-initialised, so every COS type starts with a NULL maker.
    std::array<CoreMaker, COSFactory::kMaxCOSType + 1> makers{};
    for (const FactoryRow &row : kFactoryRows)
        for (uint8_t cos : row.cosTypes) {
            // A throw during constant evaluation makes the initialiser of kMakers non-constant, so
            // a bad row fails compilation instead of failing at run time.
            if (cos > COSFactory::kMaxCOSType || makers[cos] != nullptr)
                throw "COS type out of range or served twice";
            makers[cos] = row.make;
        }
    return makers;
}
constexpr auto kMakers = buildMakers();

// ------------------------------------------------------------ device types

struct DevTypeRow {
    _DEV_DEVTYPE devType;
    std::initializer_list<uint8_t> cosTypes; // in offer order
};

// A device type absent from this table, such as 25, 51 or 102, has no list and gives
// DEV_TYPE_UNSUPPORT. Some listed COS types, 3 to 6 among them, have no maker, so they map back to
// a device type but getCommonCore refuses them.
constexpr DevTypeRow kDevTypeRows[] = {
    {5, {0}},
    {6, {1, 31}},
    {7, {3}},
    {8, {4}},
    {9, {5}},
    {10, {6}},
    {11, {7, 40, 41}},
    {12, {8}},
    {13, {27}},
    {14, {10}},
    {15, {11}},
    {16, {12}},
    {17, {13}},
    {18, {14}},
    {19, {15}},
    {20, {20, 18, 32, 34, 47, 52, 91, 102, 142, 144, 156, 157, 159, 195}},
    {21, {9, 140}},
    {22, {16}},
    {23, {17}},
    {24, {19}},
    {26, {21}},
    {27, {22}},
    {28, {23}},
    {29, {24}},
    {30, {25}},
    {31, {26}},
    {32, {29}},
    {33, {30}},
    {34, {33, 46}},
    {35, {36, 45, 37}},
    {36, {35}},
    {37, {38}},
    {38, {39}},
    {39, {42}},
    {40, {43}},
    {41, {44}},
    {42, {48}},
    {43, {50}},
    {44, {51}},
    {45, {70}},
    {46, {53}},
    {47, {54}},
    {48, {55, 56}},
    {49, {57, 58}},
    {50, {59}},
    {52, {60}},
    {53, {61}},
    {54, {63, 62}},
    {55, {64}},
    {56, {65}},
    {57, {66}},
    {58, {67}},
    {59, {68}},
    {60, {69}},
    {61, {71}},
    {62, {72}},
    {63, {73}},
    {64, {74, 123, 137}},
    {65, {75}},
    {66, {77, 84, 161}},
    {67, {79, 95, 96}},
    {68, {80, 81}},
    {69, {82, 83}},
    {70, {85, 86, 107}},
    {71, {87, 88, 97}},
    {72, {89, 90}},
    {73, {92, 93, 94}},
    {74, {99, 98}},
    {75, {101, 100}},
    {76, {103}},
    {77, {104, 105, 108}},
    {78, {106}},
    {79, {109, 110}},
    {80, {111}},
    {81, {112, 131}},
    {82, {113, 114, 115}},
    {83, {116}},
    {84, {117, 118, 119}},
    {85, {120, 121, 122}},
    {86, {124, 125, 126}},
    {87, {127, 128, 162}},
    {88, {129, 130}},
    {89, {132, 133, 134}},
    {90, {135}},
    {91, {136}},
    {92, {138, 139}},
    {93, {141}},
    {94, {143, 158}},
    {95, {160}},
    {96, {145}},
    {97, {146, 147}},
    {98, {149, 148}},
    {99, {150, 151}},
    {100, {152, 153}},
    {101, {154, 155, 167, 168}},
    {103, {163}},
    {104, {164, 165, 166}},
    {105, {169, 170, 171, 176}},
    {106, {172, 173, 174, 185, 194}},
    {107, {175}},
    {108, {177}},
    {109, {178, 179, 180}},
    {110, {181, 182}},
    {111, {183}},
    {112, {184}},
    {113, {186, 187, 189, 196}},
    {114, {188}},
    {115, {190, 191, 192, 193}},
    {116, {198, 197, 199, 200}},
    {117, {202, 201, 203, 204}},
};

// Plain variants that no list offers but that open through a device type.
struct ExtraReverse {
    uint8_t cosType;
    _DEV_DEVTYPE devType;
};
// COS types 76 and 78 have makers but appear in no list. These rows let devTypeFromCOSType answer
// 65 and 66 for them.
constexpr ExtraReverse kExtraReverse[] = {{76, 65}, {78, 66}};

// Negative, so it cannot clash with row index 0.
constexpr int kNoRow = -1;

// Dense view: the row index of every device type 0 to 117 (kNoRow: no list).
constexpr std::array<int, COSFactory::kMaxDevType + 1> buildDevTypeIndex()
{
    std::array<int, COSFactory::kMaxDevType + 1> index{};
    // A std::array of int is zero-filled, and 0 is a real row index, so each slot is set to kNoRow
    // first.
    for (int &i : index)
        i = kNoRow;
    int n = 0;
    for (const DevTypeRow &row : kDevTypeRows) {
        // Besides rejecting duplicates, this checks that each list has 1 to kMaxCOSTypesPerDevType
        // entries, which bounds the buffer cosTypesFromDevType can fill.
        if (row.devType > COSFactory::kMaxDevType || index[row.devType] != kNoRow ||
            row.cosTypes.size() == 0 || row.cosTypes.size() > COSFactory::kMaxCOSTypesPerDevType)
            throw "device type out of range, listed twice, or with a bad list";
        // n counts rows in table order, so the stored value indexes kDevTypeRows directly.
        index[row.devType] = n++;
    }
    return index;
}
constexpr auto kDevTypeIndex = buildDevTypeIndex();

// Dense reverse view: the device type of every COS type 0 to 204 (0: none;
// no list belongs to device type 0). A COS type in two lists stops the build.
constexpr std::array<_DEV_DEVTYPE, COSFactory::kMaxCOSType + 1> buildReverse()
{
    std::array<_DEV_DEVTYPE, COSFactory::kMaxCOSType + 1> reverse{};
    auto put = [&reverse](uint8_t cos, _DEV_DEVTYPE dev) {
        // 0 means "none". That is why device type 0 may not own a list, and why a nonzero slot
        // shows that the COS type is already taken.
        if (cos > COSFactory::kMaxCOSType || reverse[cos] != 0 || dev == 0)
            throw "COS type out of range or in two lists";
        reverse[cos] = dev;
    };
    for (const DevTypeRow &row : kDevTypeRows)
        for (uint8_t cos : row.cosTypes)
            put(cos, row.devType);
    // Extras are added after the lists, so an extra that names a listed COS type also fails
    // compilation.
    for (const ExtraReverse &extra : kExtraReverse)
        put(extra.cosType, extra.devType);
    return reverse;
}
constexpr auto kReverse = buildReverse();

// Deleting a NULL pointer has no effect, so a slot that a getter never filled passes through
// unchanged.
template <class T> void deleteAndClear(T *&p)
{
    delete p;
    p = nullptr;
}

} // namespace

// On success the caller owns *out and must delete it; *out is left untouched on every failure.
// Example: 172 selects sleepCore<WBFMOCFPModuleCore, 10>, which builds WBFMOCFPModuleCore(172,
// 10). Both 205 and 2 give NOT_SUPPORTED.
CosRet COSFactory::getCommonCore(_COSAPI_COSTYPE costype, CommonCore **out)
{
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    // costype is a full 32-bit value, so its range is checked before it indexes kMakers.
    if (costype > kMaxCOSType || kMakers[costype] == nullptr)
        return CosRet::NOT_SUPPORTED;
    CommonCore *core = kMakers[costype](costype);
    if (core == nullptr)
        return CosRet::HOST_MEMORY;
    *out = core;
    return CosRet::OK;
}

// *out is cleared first, so every failure leaves it NULL.
CosRet COSFactory::assembleInstance(CommonCore &core, COSInstance **out)
{
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    *out = nullptr;
    BaseAPIEx *base = nullptr;
    EWalletAPI *ewallet = nullptr;
    FPAPI *fp = nullptr;
    AuthAPI *auth = nullptr;
    DevAPI *dev = nullptr;
    SKFAPI *skf = nullptr;
    DiskAPI *disk = nullptr;
    TestAPI *test = nullptr;
    ReaderAPI *reader = nullptr;
    NFRVAPI *nfrv = nullptr;
    TaxAPI *tax = nullptr;
    PrinterAPI *printer = nullptr;
    HSWQAPI *hswq = nullptr;
    SPIAPI *spi = nullptr;

    // getBaseAPI always runs. Once ret holds a failure, step skips each later getter, and that
    // getter's pointer stays NULL.
    CosRet ret = core.getBaseAPI(&base);
    // The getters in slot order; the first failure stops the sequence.
    auto step = [&ret](auto getter) {
        if (ret == CosRet::OK)
            ret = getter();
    };
    step([&] { return core.getEWalletAPI(&ewallet); });
    step([&] { return core.getFPAPI(&fp); });
    step([&] { return core.getAuthAPI(&auth); });
    step([&] { return core.getDevAPI(&dev); });
    step([&] { return core.getSKFAPI(&skf); });
    step([&] { return core.getDiskAPI(&disk); });
    step([&] { return core.getTestAPI(&test); });
    step([&] { return core.getReaderAPI(&reader); });
    step([&] { return core.getNFRVAPI(&nfrv); });
    step([&] { return core.getTaxAPI(&tax); });
    step([&] { return core.getPrinterAPI(&printer); });
    step([&] { return core.getHSWQAPI(&hswq); });
    step([&] { return core.getSPIAPI(&spi); });

    if (ret == CosRet::OK) {
        COSInstance *instance = new (std::nothrow)
            COSInstance(base, dev, ewallet, fp, auth, skf, disk, test, reader, nfrv, tax, printer, hswq, spi);
        if (instance != nullptr) {
            *out = instance;
            return CosRet::OK;
        }
        // A failed instance allocation goes through the same cleanup as a failed getter.
        ret = CosRet::HOST_MEMORY;
    }
    // Reached only on failure. Each object fetched so far is deleted, and the ones never fetched
    // are still NULL; base is deleted last.
    deleteAndClear(dev);
    deleteAndClear(ewallet);
    deleteAndClear(fp);
    deleteAndClear(auth);
    deleteAndClear(skf);
    deleteAndClear(disk);
    deleteAndClear(test);
    deleteAndClear(reader);
    deleteAndClear(nfrv);
    deleteAndClear(tax);
    deleteAndClear(printer);
    deleteAndClear(hswq);
    deleteAndClear(spi);
    deleteAndClear(base);
    return ret;
}

// The handle parameter is not read. The core is needed only during assembly and is deleted whether
// assembly worked or not, so a failed call leaves the caller a NULL *out and nothing to release.
CosRet COSFactory::getCOSInstance(void *, _COSAPI_COSTYPE costype, COSInstance **out)
{
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    CommonCore *core = nullptr;
    CosRet ret = getCommonCore(costype, &core);
    if (ret != CosRet::OK) {
        *out = nullptr;
        return ret;
    }
    ret = assembleInstance(*core, out);
    // The transport and the API objects belong to the instance (or are gone).
    delete core;
    return ret;
}

// Always gives OK; a NULL instance is accepted because deleting a null pointer does nothing.
CosRet COSFactory::releaseCOSInstance(COSInstance *instance)
{
    delete instance;
    return CosRet::OK;
}

// Two-call pattern: with list NULL only *count is set. With a buffer, the buffer must hold *count
// entries and is filled in offer order. Example: device type 20 gives 14 COS types, starting 20,
// 18, 32.
CosRet COSFactory::cosTypesFromDevType(_DEV_DEVTYPE devtype, _COSAPI_COSTYPE *list, uint64_t *count)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // A devtype above kMaxDevType or without a row, such as 25, is refused before any table is
    // read.
    if (devtype > kMaxDevType || kDevTypeIndex[devtype] == kNoRow)
        return CosRet::DEV_TYPE_UNSUPPORT;
    const DevTypeRow &row = kDevTypeRows[kDevTypeIndex[devtype]];
    *count = row.cosTypes.size();
    if (list != nullptr) {
        size_t i = 0;
        for (uint8_t cos : row.cosTypes)
            list[i++] = cos;
    }
    return CosRet::OK;
}

// Reverse lookup through kReverse. Example: COS type 76 gives 65 through kExtraReverse, and 0
// gives 5. COS type 2, which no list names, gives DEV_TYPE_UNSUPPORT and leaves *out unchanged.
CosRet COSFactory::devTypeFromCOSType(_COSAPI_COSTYPE costype, _DEV_DEVTYPE *out)
{
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    if (costype > kMaxCOSType || kReverse[costype] == 0)
        return CosRet::DEV_TYPE_UNSUPPORT;
    *out = kReverse[costype];
    return CosRet::OK;
}

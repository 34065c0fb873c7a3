// Every device-family core for every COS type it serves, built with the
// arguments each COS type is connected with: the core's class, its transport
// object and its configuration, and per API kind the class built (or none),
// the transport it was handed and the COS type or flag it received. The
// expected rows restate the family table independently of FamilyCores.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "CoreTestUtil.h"

namespace
{

using coretest::Slot;

// Expected outcome for one core: `core` is the dynamic type of the core object that the maker
// returns. `transport` is the dynamic type of the instance's m_baseAPI. `apis` lists the only
// slots that must be non-null, each with its dynamic type; every slot not listed must be null.
// `devTakesCosType` says whether devCosType finds a COS type on the device API.
struct CoreExpect {
    std::type_index core;
    std::type_index transport;
    std::vector<std::pair<Slot, std::type_index>> apis;
    // When true, the device API must report exactly the COS type that the core was built with.
    // When false, devCosType must find none at all, so a device class that gains a COS type fails
    // the row.
    bool devTakesCosType;
};

// Type index of the static type T, so the expectations name classes directly instead of taking
// them from objects.
template <class T> std::type_index ti()
{
    return std::type_index(typeid(T));
}

// Transport settings a row fixes; -1: not checked for this transport.
struct TransportSetting {
    int64_t sleepMs = -1;   // BaseAPIEx_WBFKey post-command sleep
    int cascade = -1;       // BaseAPIEx_WBFKey cascade mode
    int hidOverride = -1;   // BaseAPIEx_HIDKey forced trailing-report flag
    int channelCipher = -1; // flag handed to the four fingerprint-disk APIs
};

using Maker = std::function<std::unique_ptr<CommonCore>(uint32_t)>;

// Captures the extra constructor arguments by value and puts the COS type first on every call. For
// example, make<WBFMOCFPModuleCore>(u64{10}) called with 172 builds new WBFMOCFPModuleCore(172,
// 10). Because A... is deduced from the arguments, the rows pass u8{...} or u64{...} so the core
// receives those exact integer types and not int.
template <class Core, class... A> Maker make(A... args)
{
    return [=](uint32_t cosType) { return std::unique_ptr<CommonCore>(new Core(cosType, args...)); };
}

// One family row: every COS type in cosTypes is built and checked separately with the same maker,
// expectation and transport setting.
struct Row {
    // Prefixed to the COS type in the SCOPED_TRACE of checkInstance, so a failure names both the
    // row and the COS type.
    std::string label;
    std::vector<uint32_t> cosTypes;
    Maker maker;
    CoreExpect expect;
    // A default-constructed setting has every field at -1, and checkInstance then skips all
    // transport checks for the row.
    TransportSetting setting;
};

// A WBF transport with the given post-command sleep and no cascade. For example, sleepOf(10) gives
// sleepMs 10 and cascade 0, so checkInstance expects postCommandSleep() == 10 and isCascade()
// false.
TransportSetting sleepOf(int64_t ms)
{
    TransportSetting s;
    s.sleepMs = ms;
    s.cascade = 0;
    return s;
}
// A HID transport check only. hid(1) expects hasTrailingOverride() true, and hid(0) expects false.
TransportSetting hid(int overrideSet)
{
    TransportSetting s;
    s.hidOverride = overrideSet;
    return s;
}
// Stored as 1 or 0 because -1 is kept for "not checked". Each of the four fingerprint-disk APIs
// must then hold a CipherFlagAPI whose flag equals `on`; a missing flag (nullopt) fails even when
// `on` is false.
TransportSetting cipher(bool on)
{
    TransportSetting s;
    s.channelCipher = on ? 1 : 0;
    return s;
}
// The one WBF setting with cascade on: the sleep must be 0 and isCascade() must be true.
TransportSetting cascade()
{
    TransportSetting s;
    s.sleepMs = 0;
    s.cascade = 1;
    return s;
}

// Sensor rows 1 to 5, as the connection passes them.
struct G3Row {
    const char *name;
    uint32_t id;
    uint64_t enrol, rawW, rawH, cropW, cropH, outW, outH;
    uint8_t rotate, rescale, crop;
    // Passed only by makeG3Wbf. The serial G3 cores receive the other twelve fields and nothing
    // more.
    uint64_t sleepMs;
};
// Entry 0 is empty so that makeG3Wbf(n) and makeG3Serial(n) read sensor row n directly for n from
// 1 to 5. Row 3 differs from row 1 only by a sleep of 15, which the rows that use it check through
// sleepOf(15). Row 4 is the only one with crop set, taking 96x112 down to 86x107.
const G3Row kG3[6] = {
    {},
    {"VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {"VO520", 19, 6, 64, 80, 0, 0, 57, 46, 1, 1, 0, 0},
    {"VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0, 15},
    {"VO520", 19, 12, 96, 112, 86, 107, 57, 46, 1, 1, 1, 0},
    {"RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0, 0},
};

// Copies the row and forwards all thirteen sensor fields, sleep included, through make, so each
// call of the Maker builds a new core with the COS type first.
template <class Core> Maker makeG3Wbf(int row)
{
    const G3Row r = kG3[row];
    return make<Core>(r.name, r.id, r.enrol, r.rawW, r.rawH, r.cropW, r.cropH, r.outW, r.outH, r.rotate,
                      r.rescale, r.crop, r.sleepMs);
}
// Same as makeG3Wbf but without the trailing sleep argument.
template <class Core> Maker makeG3Serial(int row)
{
    const G3Row r = kG3[row];
    return make<Core>(r.name, r.id, r.enrol, r.rawW, r.rawH, r.cropW, r.cropH, r.outW, r.outH, r.rotate,
                      r.rescale, r.crop);
}

// ---------------------------------------------------------------- expected cores

using S = Slot;
// Shorthands for the transport classes shared by many families. They are compared with the dynamic
// type of m_baseAPI.
const auto WBF = ti<BaseAPIEx_WBFKey>();
const auto HID = ti<BaseAPIEx_HIDKey>();
const auto SER = ti<BaseAPIEx_SerialFPModule>();
const auto VQ = ti<BaseAPIEx_MevuVQ>();

// Full module family: device, fingerprint and test APIs on one transport, with `cos` saying
// whether the device API takes the COS type.
CoreExpect moduleCore(std::type_index core, std::type_index transport, std::type_index dev, bool cos,
                      std::type_index fp, std::type_index test)
{
    return {core, transport, {{S::Dev, dev}, {S::FP, fp}, {S::Test, test}}, cos};
}
// Like moduleCore but with no fingerprint API, so a built FP member fails the row.
CoreExpect pureCore(std::type_index core, std::type_index transport, std::type_index dev, bool cos,
                    std::type_index test)
{
    return {core, transport, {{S::Dev, dev}, {S::Test, test}}, cos};
}
// Only the device API may be non-null, and its COS type is expected absent unless a caller passes
// true.
CoreExpect devOnly(std::type_index core, std::type_index transport, std::type_index dev, bool cos = false)
{
    return {core, transport, {{S::Dev, dev}}, cos};
}
// Fingerprint-disk family: four APIs over the MevuVQ transport, and a device API that takes no COS
// type.
template <class Dev, class FP, class Auth, class Disk> CoreExpect fpDisk(std::type_index core)
{
    return {core,
            VQ,
            {{S::Dev, ti<Dev>()}, {S::FP, ti<FP>()}, {S::Auth, ti<Auth>()}, {S::Disk, ti<Disk>()}},
            false};
}

// Test API classes, one per module transport. The test API follows the transport, not the module
// model.
const auto kTestWBF = ti<TestAPI_WBFFPModule>();
const auto kTestSer = ti<TestAPI_SerialFPModule>();
const auto kTestHID = ti<TestAPI_HIDFPModule>();

const CoreExpect kWBFMOCData = moduleCore(ti<WBFMOCDataFPModuleCore>(), WBF, ti<DevAPI_WBFMOCFPModule>(),
                                          true, ti<FPAPI_WBFMOCDataFPModule>(), kTestWBF);
const CoreExpect kWBFMOC = moduleCore(ti<WBFMOCFPModuleCore>(), WBF, ti<DevAPI_WBFMOCFPModule>(), true,
                                      ti<FPAPI_WBFMOCFPModule>(), kTestWBF);
const CoreExpect kWBFMOCPure =
    pureCore(ti<WBFMOCFPModulePureCore>(), WBF, ti<DevAPI_WBFMOCFPModulePure>(), false, kTestWBF);
const CoreExpect kWBFMOH160 = moduleCore(ti<WBFMOH160FPModuleCore>(), WBF, ti<DevAPI_WBFMOH160FPModule>(),
                                         true, ti<FPAPI_WBFMOH160FPModule>(), kTestWBF);
const CoreExpect kWBFMOH160Pure =
    pureCore(ti<WBFMOH160FPModulePureCore>(), WBF, ti<DevAPI_WBFMOH160FPModulePure>(), false, kTestWBF);
const CoreExpect kWBFMOH96 = moduleCore(ti<WBFMOH96FPModuleCore>(), WBF, ti<DevAPI_WBFMOH96FPModule>(), true,
                                        ti<FPAPI_WBFMOH96FPModule>(), kTestWBF);
const CoreExpect kWBFMOH96Pure =
    pureCore(ti<WBFMOH96FPModulePureCore>(), WBF, ti<DevAPI_WBFMOH96FPModulePure>(), false, kTestWBF);
const CoreExpect kWBFMOH = moduleCore(ti<WBFMOHFPModuleCore>(), WBF, ti<DevAPI_WBFMOHFPModule>(), true,
                                      ti<FPAPI_WBFMOHFPModule>(), kTestWBF);
const CoreExpect kWBFMOHPure =
    pureCore(ti<WBFMOHFPModulePureCore>(), WBF, ti<DevAPI_WBFMOHFPModulePure>(), false, kTestWBF);
const CoreExpect kWBFMOHG3 = moduleCore(ti<WBFMOHG3FPModuleCore>(), WBF, ti<DevAPI_WBFMOHG3FPModule>(), true,
                                        ti<FPAPI_WBFMOHG3FPModule>(), kTestWBF);
// Unlike the other Pure cores, which pureCore describes without an FP API, the G3 Pure core is
// expected to build the same fingerprint API as the full G3 core, while its device API takes no
// COS type.
const CoreExpect kWBFMOHG3Pure =
    moduleCore(ti<WBFMOHG3FPModulePureCore>(), WBF, ti<DevAPI_WBFMOHG3FPModulePure>(), false,
               ti<FPAPI_WBFMOHG3FPModule>(), kTestWBF);
const CoreExpect kWBFMOS = moduleCore(ti<WBFMOSFPModuleCore>(), WBF, ti<DevAPI_WBFMOSFPModule>(), true,
                                      ti<FPAPI_WBFMOSFPModule>(), kTestWBF);
// The plain MOS core's device API does take the COS type.
const CoreExpect kWBFMOSPure =
    pureCore(ti<WBFMOSFPModulePureCore>(), WBF, ti<DevAPI_WBFMOSFPModulePure>(), true, kTestWBF);
// The HSWQ slot expects the MOH160 HSWQ class here even though the device and fingerprint APIs are
// the MOC ones.
const CoreExpect kWBFHSWQMOC = {ti<WBFHSWQMOCFPModuleCore>(),
                                WBF,
                                {{S::Dev, ti<DevAPI_WBFMOCFPModule>()},
                                 {S::FP, ti<FPAPI_WBFMOCFPModule>()},
                                 {S::Test, kTestWBF},
                                 {S::HSWQ, ti<HSWQAPI_WBFMOH160FPModule>()}},
                                true};
const CoreExpect kWBFHSWQMOH160 = {ti<WBFHSWQMOH160FPModuleCore>(),
                                   WBF,
                                   {{S::Dev, ti<DevAPI_WBFMOH160FPModule>()},
                                    {S::FP, ti<FPAPI_WBFMOH160FPModule>()},
                                    {S::Test, kTestWBF},
                                    {S::HSWQ, ti<HSWQAPI_WBFMOH160FPModule>()}},
                                   true};
const CoreExpect kWBFHSWQMOH160Pure = {ti<WBFHSWQMOH160FPModulePureCore>(),
                                       WBF,
                                       {{S::Dev, ti<DevAPI_WBFMOH160FPModulePure>()},
                                        {S::Test, kTestWBF},
                                        {S::HSWQ, ti<HSWQAPI_WBFMOH160FPModule>()}},
                                       false};
const CoreExpect kWBFLoader2 = devOnly(ti<WBFFPLoader2Core>(), WBF, ti<DevAPI_WBFFPLoader2>());
const CoreExpect kWBFLoader = devOnly(ti<WBFFPLoaderCore>(), WBF, ti<DevAPI_WBFFPLoader>());
const CoreExpect kZuroLoader = devOnly(ti<USBZuroBootLoaderCore>(), WBF, ti<DevAPI_USBZuroBootLoader>());
const CoreExpect kSKFUKey = {
    ti<SKFUKeyCore>(),
    WBF,
    {{S::Dev, ti<DevAPI_SKFUKey>()}, {S::FP, ti<FPAPI_SKFUKey>()}, {S::SKF, ti<SKFAPI_SKFUKey>()}},
    false};
const CoreExpect kSKFUartUKey = {ti<SKFUartUKeyCore>(),
                                 WBF,
                                 {{S::Dev, ti<DevAPI_SKFUartUKey>()},
                                  {S::FP, ti<FPAPI_SKFUartUKey>()},
                                  {S::SKF, ti<SKFAPI_SKFUartUKey>()}},
                                 false};

const CoreExpect kEWalletLoader = devOnly(ti<EWalletLoaderCore>(), HID, ti<DevAPI_EWalletLoader>());
const CoreExpect kFPModule = {
    ti<FPModuleCore>(), HID, {{S::Dev, ti<DevAPI_ModuleKey>()}, {S::FP, ti<FPAPI_ModuleKey>()}}, false};
// Zorvik and ZorvikUKey expect identical API classes and differ only in the core class that builds
// them.
const CoreExpect kZorvik = {
    ti<ZorvikCore>(), HID, {{S::Dev, ti<DevAPI_HIDKey>()}, {S::FP, ti<FPAPI_Key>()}}, false};
const CoreExpect kZorvikUKey = {
    ti<ZorvikUKeyCore>(), HID, {{S::Dev, ti<DevAPI_HIDKey>()}, {S::FP, ti<FPAPI_Key>()}}, false};
const CoreExpect kHIDEWallet =
    devOnly(ti<HIDEWalletCore>(), ti<BaseAPIEx_HIDEWallet>(), ti<DevAPI_HIDEWallet>());
const CoreExpect kHIDFPModulePure = devOnly(ti<HIDFPModulePureCore>(), HID, ti<DevAPI_HIDMOCFPModulePure>());
const CoreExpect kHIDMOC = moduleCore(ti<HIDMOCFPModuleCore>(), HID, ti<DevAPI_HIDMOCFPModule>(), true,
                                      ti<FPAPI_HIDMOCFPModule>(), kTestHID);
const CoreExpect kHIDHSWQMOC = {ti<HIDHSWQMOCFPModuleCore>(),
                                HID,
                                {{S::Dev, ti<DevAPI_HIDMOCFPModule>()},
                                 {S::FP, ti<FPAPI_HIDMOCFPModule>()},
                                 {S::Test, kTestHID},
                                 {S::HSWQ, ti<HSWQAPI_HIDMOCFPModule>()}},
                                true};
const CoreExpect kHIDKeyboard = devOnly(ti<HIDKeyboardCore>(), HID, ti<DevAPI_HIDKey>());
const CoreExpect kHIDLegacyKey = devOnly(ti<HIDLegacyKeyCore>(), HID, ti<DevAPI_HIDLegacyKey>());
const CoreExpect kHIDLockLoader = devOnly(ti<HIDLockFPLoaderCore>(), HID, ti<DevAPI_HIDLockFPLoader>());
const CoreExpect kHIDLockModule = devOnly(ti<HIDLockFPModuleCore>(), HID, ti<DevAPI_HIDLockFPModule>());
const CoreExpect kHIDMultiCard = {
    ti<HIDMultiCardCore>(),
    HID,
    {{S::Dev, ti<DevAPI_HIDMultiCard>()}, {S::Reader, ti<ReaderAPI_HIDMultiCard>()}},
    false};
const CoreExpect kSKF = {
    ti<SKFCore>(),
    HID,
    {{S::Dev, ti<DevAPI_SKFKey>()}, {S::FP, ti<FPAPI_SKFKey>()}, {S::SKF, ti<SKFAPI_SKFKey>()}},
    false};
// Same device and SKF classes as kSKF, but a different fingerprint class.
const CoreExpect kSKFMOSKey = {
    ti<SKFMOSKeyCore>(),
    HID,
    {{S::Dev, ti<DevAPI_SKFKey>()}, {S::FP, ti<FPAPI_HIDMOSSKFModule>()}, {S::SKF, ti<SKFAPI_SKFKey>()}},
    false};

// SerialBIOS, and SerialMOS below, expect the SerialMOH device class with their own fingerprint
// class.
const CoreExpect kSerialBIOS = moduleCore(ti<SerialBIOSFPModuleCore>(), SER, ti<DevAPI_SerialMOHFPModule>(),
                                          true, ti<FPAPI_SerialBIOSFPModule>(), kTestSer);
const CoreExpect kSerialLoader = devOnly(ti<SerialFPLoaderCore>(), SER, ti<DevAPI_SerialFPLoader>());
const CoreExpect kSerialPure = devOnly(ti<SerialFPModulePureCore>(), SER, ti<DevAPI_SerialMOCFPModulePure>());
const CoreExpect kSerialMOC = moduleCore(ti<SerialMOCFPModuleCore>(), SER, ti<DevAPI_SerialMOCFPModule>(),
                                         true, ti<FPAPI_SerialMOCFPModule>(), kTestSer);
const CoreExpect kSerialMOH80 =
    moduleCore(ti<SerialMOH80FPModuleCore>(), SER, ti<DevAPI_SerialMOH80FPModule>(), true,
               ti<FPAPI_SerialMOH80FPModule>(), kTestSer);
const CoreExpect kSerialMOH = moduleCore(ti<SerialMOHFPModuleCore>(), SER, ti<DevAPI_SerialMOHFPModule>(),
                                         true, ti<FPAPI_SerialMOHFPModule>(), kTestSer);
const CoreExpect kSerialMOHG3 =
    moduleCore(ti<SerialMOHG3FPModuleCore>(), SER, ti<DevAPI_SerialMOHG3FPModule>(), true,
               ti<FPAPI_SerialMOHG3FPModule>(), kTestSer);
// Like the WBF G3 Pure core, this one keeps the full G3 fingerprint API and its device API takes
// no COS type.
const CoreExpect kSerialMOHG3Pure =
    moduleCore(ti<SerialMOHG3FPModulePureCore>(), SER, ti<DevAPI_SerialMOHG3FPModulePure>(), false,
               ti<FPAPI_SerialMOHG3FPModule>(), kTestSer);
const CoreExpect kSerialMOS = moduleCore(ti<SerialMOSFPModuleCore>(), SER, ti<DevAPI_SerialMOHFPModule>(),
                                         true, ti<FPAPI_SerialMOSFPModule>(), kTestSer);
const CoreExpect kSKFSerial = {
    ti<SKFSerialCore>(),
    SER,
    {{S::Dev, ti<DevAPI_SKFSerial>()}, {S::FP, ti<FPAPI_SKFSerial>()}, {S::SKF, ti<SKFAPI_SKFSerial>()}},
    false};
const CoreExpect kSerialLock = devOnly(ti<SerialLockFPModuleCore>(), ti<BaseAPIEx_SerialLockFPModule>(),
                                       ti<DevAPI_SerialLockFPModule>());
const CoreExpect kSerialN715 =
    devOnly(ti<SerialN715LoaderCore>(), ti<BaseAPIEx_SerialJRX>(), ti<DevAPI_SerialN715Loader>());
const CoreExpect kSerialSimple =
    devOnly(ti<SerialSimpleFPModuleCore>(), ti<BaseAPIEx_SerialSimple>(), ti<DevAPI_SerialSimple>());

const CoreExpect kFelvo =
    moduleCore(ti<MassFelvoN546Core>(), ti<BaseAPIEx_FelvoModule>(), ti<DevAPI_FelvoModule>(), true,
               ti<FPAPI_FelvoModule>(), ti<TestAPI_FelvoModule>());
const CoreExpect kFelvoPure =
    devOnly(ti<MassFelvoN546PureCore>(), ti<BaseAPIEx_FelvoModule>(), ti<DevAPI_FelvoModulePure>());
const CoreExpect kSulka = fpDisk<DevAPI_FPDiskBase, FPAPI_FPDiskBase, AuthAPI_FPDiskBase, DiskAPI_FPDiskBase>(
    ti<FPDiskSulkaCore>());
const CoreExpect kType1 =
    fpDisk<DevAPI_FPDiskType1, FPAPI_FPDiskType1, AuthAPI_FPDiskType1, DiskAPI_FPDiskType1>(
        ti<FPDiskType1Core>());
const CoreExpect kType2 =
    fpDisk<DevAPI_FPDiskType2, FPAPI_FPDiskType2, AuthAPI_FPDiskType2, DiskAPI_FPDiskType2>(
        ti<FPDiskType2Core>());
const CoreExpect kType3 =
    fpDisk<DevAPI_FPDiskType3, FPAPI_FPDiskType3, AuthAPI_FPDiskType3, DiskAPI_FPDiskType3>(
        ti<FPDiskType3Core>());
const CoreExpect kKEZU =
    fpDisk<DevAPI_FPDiskKEZU, FPAPI_FPDiskKEZU, AuthAPI_FPDiskKEZU, DiskAPI_FPDiskKEZU>(ti<FPDiskKEZUCore>());
// Reuses the four KEZU fingerprint-disk classes and adds the tax API, so it is written out in full
// rather than through fpDisk.
const CoreExpect kTaxDisk = {ti<TaxDiskCore>(),
                             VQ,
                             {{S::Dev, ti<DevAPI_FPDiskKEZU>()},
                              {S::FP, ti<FPAPI_FPDiskKEZU>()},
                              {S::Auth, ti<AuthAPI_FPDiskKEZU>()},
                              {S::Disk, ti<DiskAPI_FPDiskKEZU>()},
                              {S::Tax, ti<TaxAPI_TaxDisk>()}},
                             false};
const CoreExpect kFPDiskTestCOS = devOnly(ti<FPDiskTestCOSCore>(), VQ, ti<DevAPI_FPDiskTestCOS>());
const CoreExpect kFPDiskLoader =
    devOnly(ti<FPDiskLoaderCore>(), ti<BaseAPIEx_SimpleDisk>(), ti<DevAPI_FPDiskLoader>());
const CoreExpect kMevuDisk = {ti<MevuDiskCore>(),
                              ti<BaseAPIEx_Mevu>(),
                              {{S::Dev, ti<DevAPI_MevuDisk>()},
                               {S::FP, ti<FPAPI_MevuDisk>()},
                               {S::Auth, ti<AuthAPI_MevuDisk>()},
                               {S::Disk, ti<DiskAPI_MevuDisk>()}},
                              false};
const CoreExpect kSafe2Disk = {
    ti<Safe2DiskCore>(),
    ti<BaseAPIEx_SafeDisk>(),
    {{S::Dev, ti<DevAPI_SafeDisk>()}, {S::Auth, ti<AuthAPI_Safe2Disk>()}, {S::Disk, ti<DiskAPI_Safe2Disk>()}},
    false};
const CoreExpect kSafeDisk = {ti<SafeDiskCore>(),
                              ti<BaseAPIEx_SafeDisk>(),
                              {{S::Dev, ti<DevAPI_SafeDisk>()}, {S::Disk, ti<DiskAPI_SafeDisk>()}},
                              false};

const CoreExpect kTavrel = {ti<Tavrel7315Core>(),
                            ti<BaseAPIEx_7315Tavrel>(),
                            {{S::Dev, ti<DevAPI_7315Tavrel>()},
                             {S::SKF, ti<SKFAPI_7315Tavrel>()},
                             {S::Test, ti<TestAPI_7315Tavrel>()}},
                            false};
// The SPI slot is used only by this core, and its API class is the WBF fingerprint-module one.
const CoreExpect kMockSPI = {ti<USBMockSPICore>(),
                             ti<BaseAPIEx_USBMockSPI>(),
                             {{S::Dev, ti<DevAPI_USBMockSPI>()}, {S::SPI, ti<SPIAPI_WBFFPModule>()}},
                             false};
const CoreExpect kCCIDCommon = {ti<CCIDCommonCore>(),
                                ti<BaseAPIEx_CCIDKey>(),
                                {{S::Dev, ti<DevAPI_CCIDCommon>()}, {S::Reader, ti<ReaderAPI_CCIDCommon>()}},
                                false};
const CoreExpect kCCIDLoader =
    devOnly(ti<CCIDFPLoaderCore>(), ti<BaseAPIEx_CCIDKey>(), ti<DevAPI_CCIDFPLoader>());
const CoreExpect kProskTF = {
    ti<ProskTFCore>(),
    ti<BaseAPIEx_Prosk>(),
    {{S::Dev, ti<DevAPI_ProskTF>()}, {S::Auth, ti<AuthAPI_ProskTF>()}, {S::NFRV, ti<NFRVAPI_ProskTF>()}},
    false};
const CoreExpect kProskBlock = {
    ti<ProskBlockDiskCore>(),
    ti<BaseAPIEx_ProskCryptStore>(),
    {{S::Dev, ti<DevAPI_ProskBlockDisk>()}, {S::Disk, ti<DiskAPI_ProskBlockDisk>()}},
    false};
const CoreExpect kBtKeyboard =
    devOnly(ti<BluetoothKeyboardCore>(), ti<BaseAPIEx_Bluetooth>(), ti<DevAPI_BluetoothKeyboard>());
const CoreExpect kBtPrinter = {
    ti<BluetoothPrinterCore>(),
    ti<BaseAPIEx_Bluetooth>(),
    {{S::Dev, ti<DevAPI_BluetoothPrinter>()}, {S::Printer, ti<PrinterAPI_BluetoothPrinter>()}},
    false};

// ---------------------------------------------------------------- COS types

using u8 = uint8_t;
using u64 = uint64_t;

// Builds the table afresh on each call, and both tests call it. Each row lists the COS types that
// one maker serves. Where the same core class needs different constructor arguments (sleep values,
// G3 sensor rows), it gets separate rows.
std::vector<Row> rows()
{
    // All fields -1: rows with this setting check no transport option.
    const TransportSetting none;
    return {
        {"HIDEWallet", {0, 1}, make<HIDEWalletCore>(), kHIDEWallet, none},
        {"Zorvik", {7}, make<ZorvikCore>(), kZorvik, hid(0)},
        {"SKF", {9}, make<SKFCore>(u8{0}), kSKF, hid(1)},
        {"MevuDisk", {13, 14, 15}, make<MevuDiskCore>(), kMevuDisk, none},
        {"FPModule", {16}, make<FPModuleCore>(), kFPModule, hid(0)},
        {"FPDiskKEZU", {17}, make<FPDiskKEZUCore>(), kKEZU, none},
        {"SafeDisk", {19, 50}, make<SafeDiskCore>(), kSafeDisk, none},
        {"SerialMOC", {20}, make<SerialMOCFPModuleCore>(), kSerialMOC, none},
        {"HIDMultiCard", {21}, make<HIDMultiCardCore>(), kHIDMultiCard, hid(0)},
        {"FPDiskType1", {22}, make<FPDiskType1Core>(true), kType1, cipher(true)},
        {"FPDiskLoader", {23}, make<FPDiskLoaderCore>(), kFPDiskLoader, none},
        {"HIDMOC",
         {24, 36, 48, 51, 53, 58, 61, 66, 71, 111, 112},
         make<HIDMOCFPModuleCore>(),
         kHIDMOC,
         hid(0)},
        {"WBFMOH",
         {25, 37, 54, 55, 64, 67, 83, 90, 105, 129, 138, 166},
         make<WBFMOHFPModuleCore>(),
         kWBFMOH,
         sleepOf(0)},
        {"FPDiskTestCOS", {26}, make<FPDiskTestCOSCore>(), kFPDiskTestCOS, none},
        {"CCIDCommon", {27}, make<CCIDCommonCore>(), kCCIDCommon, none},
        {"FPDiskType2", {29}, make<FPDiskType2Core>(true), kType2, cipher(true)},
        {"FPDiskType3", {30}, make<FPDiskType3Core>(true), kType3, cipher(true)},
        {"EWalletLoader",
         {31, 35, 38, 65, 68, 72, 116, 135, 145, 163},
         make<EWalletLoaderCore>(),
         kEWalletLoader,
         hid(0)},
        {"SerialFPLoader", {32}, make<SerialFPLoaderCore>(), kSerialLoader, none},
        {"MassFelvoN546", {33}, make<MassFelvoN546Core>(), kFelvo, none},
        {"SerialN715Loader", {34}, make<SerialN715LoaderCore>(), kSerialN715, none},
        {"ProskTF", {39, 43}, make<ProskTFCore>(), kProskTF, none},
        {"ZorvikUKey", {40}, make<ZorvikUKeyCore>(), kZorvikUKey, hid(0)},
        {"HIDKeyboard", {41}, make<HIDKeyboardCore>(), kHIDKeyboard, hid(1)},
        {"BluetoothKeyboard", {42}, make<BluetoothKeyboardCore>(), kBtKeyboard, none},
        {"ProskBlockDisk", {44}, make<ProskBlockDiskCore>(), kProskBlock, none},
        {"HIDFPModulePure", {45, 131}, make<HIDFPModulePureCore>(), kHIDFPModulePure, hid(0)},
        {"MassFelvoN546Pure", {46}, make<MassFelvoN546PureCore>(), kFelvoPure, none},
        {"SerialFPModulePure", {47}, make<SerialFPModulePureCore>(), kSerialPure, none},
        {"SerialMOH", {52}, make<SerialMOHFPModuleCore>(), kSerialMOH, none},
        {"WBFMOC sleep 0",
         {56, 79, 80, 82, 84, 85, 87, 89, 92, 104, 113, 117, 120, 124, 127, 149, 150, 176, 178, 190},
         make<WBFMOCFPModuleCore>(u64{0}),
         kWBFMOC,
         sleepOf(0)},
        {"WBFMOC sleep 10", {172}, make<WBFMOCFPModuleCore>(u64{10}), kWBFMOC, sleepOf(10)},
        {"TaxDisk", {59}, make<TaxDiskCore>(), kTaxDisk, none},
        {"CCIDFPLoader", {60}, make<CCIDFPLoaderCore>(), kCCIDLoader, none},
        {"WBFMOSPure", {62, 76, 78, 98, 100}, make<WBFMOSFPModulePureCore>(), kWBFMOSPure, sleepOf(0)},
        {"WBFMOS", {63, 74, 75, 77, 97, 99, 101, 162}, make<WBFMOSFPModuleCore>(), kWBFMOS, sleepOf(0)},
        {"BluetoothPrinter", {69}, make<BluetoothPrinterCore>(), kBtPrinter, none},
        {"HIDLegacyKey", {70}, make<HIDLegacyKeyCore>(), kHIDLegacyKey, hid(0)},
        {"WBFMOH160",
         {81, 86, 88, 93, 95, 118, 121, 123, 125, 161, 171, 191, 201},
         make<WBFMOH160FPModuleCore>(),
         kWBFMOH160,
         sleepOf(0)},
        {"SerialMOS", {91}, make<SerialMOSFPModuleCore>(), kSerialMOS, none},
        {"WBFMOH160Pure",
         {94, 96, 107, 119, 122, 126, 137, 170, 192, 203},
         make<WBFMOH160FPModulePureCore>(),
         kWBFMOH160Pure,
         sleepOf(0)},
        {"SerialBIOS", {102}, make<SerialBIOSFPModuleCore>(), kSerialBIOS, none},
        {"WBFFPLoader", {103}, make<WBFFPLoaderCore>(), kWBFLoader, sleepOf(0)},
        {"WBFMOH96 sleep 0", {106, 109, 114}, make<WBFMOH96FPModuleCore>(u64{0}), kWBFMOH96, sleepOf(0)},
        {"WBFMOH96 sleep 32", {186}, make<WBFMOH96FPModuleCore>(u64{32}), kWBFMOH96, sleepOf(32)},
        {"WBFMOH96 sleep 10", {197}, make<WBFMOH96FPModuleCore>(u64{10}), kWBFMOH96, sleepOf(10)},
        {"WBFMOHPure", {108, 130, 139, 164}, make<WBFMOHFPModulePureCore>(), kWBFMOHPure, sleepOf(0)},
        {"WBFMOH96Pure sleep 0",
         {110, 115, 182},
         make<WBFMOH96FPModulePureCore>(u64{0}),
         kWBFMOH96Pure,
         sleepOf(0)},
        {"WBFMOH96Pure sleep 32", {187}, make<WBFMOH96FPModulePureCore>(u64{32}), kWBFMOH96Pure, sleepOf(32)},
        {"WBFMOH96Pure sleep 10", {199}, make<WBFMOH96FPModulePureCore>(u64{10}), kWBFMOH96Pure, sleepOf(10)},
        {"WBFMOCPure", {128, 148, 151}, make<WBFMOCFPModulePureCore>(u64{0}), kWBFMOCPure, sleepOf(0)},
        {"WBFHSWQMOC", {132, 165}, make<WBFHSWQMOCFPModuleCore>(), kWBFHSWQMOC, sleepOf(0)},
        {"WBFHSWQMOH160", {133}, make<WBFHSWQMOH160FPModuleCore>(), kWBFHSWQMOH160, sleepOf(0)},
        {"WBFHSWQMOH160Pure", {134}, make<WBFHSWQMOH160FPModulePureCore>(), kWBFHSWQMOH160Pure, sleepOf(0)},
        {"HIDHSWQMOC", {136}, make<HIDHSWQMOCFPModuleCore>(), kHIDHSWQMOC, hid(0)},
        {"SKFMOSKey", {140}, make<SKFMOSKeyCore>(), kSKFMOSKey, hid(0)},
        {"USBMockSPI", {141}, make<USBMockSPICore>(), kMockSPI, none},
        {"SerialSimple", {142}, make<SerialSimpleFPModuleCore>(), kSerialSimple, none},
        {"SerialMOH80", {144}, make<SerialMOH80FPModuleCore>(), kSerialMOH80, none},
        {"WBFMOHG3 row 1", {146, 152, 154, 179}, makeG3Wbf<WBFMOHG3FPModuleCore>(1), kWBFMOHG3, sleepOf(0)},
        {"WBFMOHG3Pure row 1",
         {147, 153, 155, 180},
         makeG3Wbf<WBFMOHG3FPModulePureCore>(1),
         kWBFMOHG3Pure,
         sleepOf(0)},
        {"WBFMOHG3 row 2", {167}, makeG3Wbf<WBFMOHG3FPModuleCore>(2), kWBFMOHG3, sleepOf(0)},
        {"WBFMOHG3Pure row 2", {168}, makeG3Wbf<WBFMOHG3FPModulePureCore>(2), kWBFMOHG3Pure, sleepOf(0)},
        {"WBFMOHG3 row 3", {173}, makeG3Wbf<WBFMOHG3FPModuleCore>(3), kWBFMOHG3, sleepOf(15)},
        {"WBFMOHG3Pure row 3", {174}, makeG3Wbf<WBFMOHG3FPModulePureCore>(3), kWBFMOHG3Pure, sleepOf(15)},
        {"WBFMOHG3 row 4", {181}, makeG3Wbf<WBFMOHG3FPModuleCore>(4), kWBFMOHG3, sleepOf(0)},
        {"WBFMOHG3 row 5", {158}, makeG3Wbf<WBFMOHG3FPModuleCore>(5), kWBFMOHG3, sleepOf(0)},
        {"WBFMOHG3Pure row 5", {143}, makeG3Wbf<WBFMOHG3FPModulePureCore>(5), kWBFMOHG3Pure, sleepOf(0)},
        {"SerialMOHG3Pure row 5",
         {156},
         makeG3Serial<SerialMOHG3FPModulePureCore>(5),
         kSerialMOHG3Pure,
         none},
        {"SerialMOHG3 row 5", {157}, makeG3Serial<SerialMOHG3FPModuleCore>(5), kSerialMOHG3, none},
        {"SerialLockFPModule", {159}, make<SerialLockFPModuleCore>(), kSerialLock, none},
        {"USBZuroBootLoader", {160}, make<USBZuroBootLoaderCore>(), kZuroLoader, sleepOf(0)},
        {"SKFUKey", {169, 196}, make<SKFUKeyCore>(), kSKFUKey, sleepOf(0)},
        {"Safe2Disk", {175}, make<Safe2DiskCore>(), kSafe2Disk, none},
        {"FPDiskSulka", {177}, make<FPDiskSulkaCore>(false), kSulka, cipher(false)},
        {"HIDLockFPModule", {183}, make<HIDLockFPModuleCore>(), kHIDLockModule, hid(0)},
        {"HIDLockFPLoader", {184}, make<HIDLockFPLoaderCore>(), kHIDLockLoader, hid(0)},
        {"WBFFPLoader2", {185, 189, 200, 204}, make<WBFFPLoader2Core>(u64{1}), kWBFLoader2, sleepOf(1)},
        {"Tavrel7315", {188}, make<Tavrel7315Core>(), kTavrel, none},
        {"SKFUartUKey", {193}, make<SKFUartUKeyCore>(), kSKFUartUKey, cascade()},
        {"WBFMOCData", {194, 198, 202}, make<WBFMOCDataFPModuleCore>(u64{10}), kWBFMOCData, sleepOf(10)},
        {"SKFSerial", {195}, make<SKFSerialCore>(), kSKFSerial, none},
    };
}

// Builds a core for one COS type, assembles an instance from it and compares the result with the
// row. An ASSERT failure returns only from this function, so the test's loops go on to the next
// COS type.
void checkInstance(const Row &row, uint32_t cosType)
{
    SCOPED_TRACE(row.label + ", COS type " + std::to_string(cosType));
    // The maker passes cosType as the first constructor argument, and the check two lines down
    // expects the core to report it back unchanged.
    std::unique_ptr<CommonCore> core = row.maker(cosType);
    ASSERT_TRUE(core);
    EXPECT_EQ(coretest::dynamicType(core), row.expect.core);
    EXPECT_EQ(core->cosType(), cosType);

    std::unique_ptr<COSInstance> inst;
    // assemble hands back the instance even when assembly fails, and the unique_ptr then owns it.
    // An ASSERT here stops before any member is dereferenced.
    ASSERT_EQ(coretest::assemble(*core, inst), CosRet::OK);
    core.reset(); // the instance outlives the core that built it
    // Every row names a transport, so each core must hand the instance a non-null m_baseAPI.
    ASSERT_NE(inst->m_baseAPI, nullptr);
    EXPECT_EQ(coretest::dynamicType(inst->m_baseAPI), row.expect.transport);
    // No row lists the EWallet slot, and the slot loop below checks this too. heldTransport also
    // has no answer for EWalletAPI, since it always returns null for that type.
    EXPECT_EQ(inst->m_ewalletAPI, nullptr);

    // Walks all thirteen slots in kSlots order. A slot missing from row.expect.apis must stay
    // null, so a core that builds an extra API fails the row.
    for (Slot slot : coretest::kSlots) {
        SCOPED_TRACE(coretest::slotName(slot));
        const void *member = coretest::member(*inst, slot);
        // Linear search for the slot among the row's expected APIs. Each row lists a slot at most
        // once.
        auto want = std::find_if(row.expect.apis.begin(), row.expect.apis.end(),
                                 [slot](const auto &e) { return e.first == slot; });
        if (want == row.expect.apis.end()) {
            EXPECT_EQ(member, nullptr);
            continue;
        }
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(coretest::dynamicType(*inst, slot), want->second);
        // Pointer identity, not just type: every API the core built must hold the very transport
        // object stored in m_baseAPI. If no known TransportAPI wrapper matches, heldTransport
        // gives null and the check fails.
        EXPECT_EQ(coretest::heldTransport(*inst, slot), inst->m_baseAPI);
    }

    // Every row expects a device API, so the slot loop has already asserted that m_devAPI is
    // non-null by the time this runs.
    const std::optional<uint32_t> devCos = coretest::devCosType(inst->m_devAPI);
    EXPECT_EQ(devCos.has_value(), row.expect.devTakesCosType);
    // For example, "WBFMOC sleep 10" with COS type 172 builds WBFMOCFPModuleCore(172, 10).
    // devCosType finds DevAPI_WBFMOCFPModule, reads its COS type and must get 172.
    if (devCos) {
        EXPECT_EQ(*devCos, cosType);
    }

    const TransportSetting &s = row.setting;
    // A non-negative sleep means the row expects a WBF transport. The cast must succeed before the
    // sleep and cascade values are read.
    if (s.sleepMs >= 0) {
        auto *wbf = dynamic_cast<BaseAPIEx_WBFKey *>(inst->m_baseAPI);
        ASSERT_NE(wbf, nullptr);
        // sleepMs is non-negative here, so converting it to uint64_t keeps its value.
        EXPECT_EQ(wbf->postCommandSleep(), static_cast<uint64_t>(s.sleepMs));
        EXPECT_EQ(wbf->isCascade(), s.cascade == 1);
    }
    // Only rows built with hid() reach this check, and they require a HIDKey transport.
    if (s.hidOverride >= 0) {
        auto *h = dynamic_cast<BaseAPIEx_HIDKey *>(inst->m_baseAPI);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->hasTrailingOverride(), s.hidOverride == 1);
    }
    // The flag is checked on the device, fingerprint, auth and disk members alike. Each must be
    // the MevuVQ CipherFlagAPI, since channelCipher only recognises that combination.
    if (s.channelCipher >= 0) {
        const bool on = s.channelCipher == 1;
        EXPECT_EQ(coretest::channelCipher(inst->m_devAPI), on);
        EXPECT_EQ(coretest::channelCipher(inst->m_fpAPI), on);
        EXPECT_EQ(coretest::channelCipher(inst->m_authAPI), on);
        EXPECT_EQ(coretest::channelCipher(inst->m_diskAPI), on);
    }
}

// Runs checkInstance for each COS type of each row, then checks the set of COS types as a whole.
TEST(FamilyCores, EveryCosTypeBuildsItsFamilysObjects)
{
    // Collects each COS type checked, so that duplicates across rows and the total count can be
    // tested once the loops end.
    std::vector<uint32_t> seen;
    for (const Row &row : rows()) {
        for (uint32_t cos : row.cosTypes) {
            checkInstance(row, cos);
            seen.push_back(cos);
        }
    }
    // Every COS type with a family, each once.
    std::sort(seen.begin(), seen.end());
    // After sorting, two equal neighbours mean that two rows, or one row twice, claim the same COS
    // type. adjacent_find returns end() only when none do.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // The total number of COS types the table covers. A row that gains or loses a COS type changes
    // this count.
    EXPECT_EQ(seen.size(), 191u);
}

// Counts the distinct core classes across all rows, so a core added or removed from the table
// changes the total.
TEST(FamilyCores, EveryCoreHasARow)
{
    // Rows that share a core class, such as the sleep and sensor-row variants, are counted once
    // through the linear search before push_back.
    std::vector<std::type_index> cores;
    for (const Row &row : rows())
        if (std::find(cores.begin(), cores.end(), row.expect.core) == cores.end())
            cores.push_back(row.expect.core);
    EXPECT_EQ(cores.size(), 70u); // three plain cores serve no COS type
}

} // namespace

// Every device-family core, one row each: the extra fields that follow the
// COS type in its constructors, the transport object it builds and the API
// objects it builds on that transport (FamilyCore.h). The extra fields:
//
//   NoFields                  Core(cosType)
//   PostCommandSleep          Core(cosType) or Core(cosType, sleepMs)
//   RequiredPostCommandSleep  Core(cosType, sleepMs)
//   ChannelCipherFlag         Core(cosType, bool channelCipher)
//   ReadTrailingByte          Core(cosType, uint8_t readTrailing)
//   OptionalReportByte        Core(cosType) or Core(cosType, uint8_t reportByte)
//   G3Sensor                  Core(cosType, the twelve sensor parameters)
//   G3SensorWithSleep         Core(cosType, the twelve sensor parameters, sleepMs)
//
// The G3 sensor parameters in order: name, sensor id, enrol times, raw width,
// raw height, crop width, crop height, output width, output height, rotate,
// rescale, crop (G3SensorParams.h).
#pragma once

#include "DevAPI_WBFFPLoader2.h"
#include "DiskKeyCardAPIs.h"
#include "FamilyCore.h"
#include "FingerprintAPIs.h"
#include "KeyStoreAPIs.h"
#include "ModuleAPIs.h"

// Fingerprint modules behind the USB vendor-class transport.

class WBFMOCDataFPModuleCore final
    : public core::FamilyCore<core::PostCommandSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOCFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOCDataFPModule>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// getDevAPI and getTestAPI first reject a null out with ARGUMENTBAD, then take the transport from
// getBaseAPI, cast it to BaseAPIEx_WBFKey and build the object from that pointer alone. If
// getBaseAPI fails or the nothrow new yields null, the old *out is deleted and set to null before
// the error, HOST_MEMORY for the allocation, is returned. With no FPAPI entry, getFPAPI and every
// other getter go to nullAPI.
class WBFMOCDataFPModulePureCore final
    : public core::FamilyCore<core::PostCommandSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOCFPModulePure>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Core(cosType) leaves sleepMs at 0, so getUserBaseAPI builds BaseAPIEx_WBFKey(0), while
// Core(cosType, 50) gives BaseAPIEx_WBFKey(50). DevAPI is built with (transport, cosType); FPAPI
// and TestAPI get only the transport.
class WBFMOCFPModuleCore final
    : public core::FamilyCore<core::PostCommandSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOCFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOCFPModule>, core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// This row matches WBFMOCDataFPModulePureCore entry for entry, and only the type name tells the
// two apart, so editing one row does not change the other.
class WBFMOCFPModulePureCore final : public core::FamilyCore<core::PostCommandSleep, core::WBFKeyWithSleep,
                                                             core::Api<DevAPI, DevAPI_WBFMOCFPModulePure>,
                                                             core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// With NoFields, only Core(cosType) compiles. Plain ignores the fields, so each getUserBaseAPI
// call makes a fresh default-built BaseAPIEx_WBFKey, or returns HOST_MEMORY when the nothrow new
// yields null.
class WBFMOH160FPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOH160FPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOH160FPModule>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The Pure DevAPI is built from the transport alone and TestAPI is kept; getFPAPI, getHSWQAPI and
// the other kinds go to nullAPI.
class WBFMOH160FPModulePureCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOH160FPModulePure>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// RequiredPostCommandSleep has no default constructor, so Core(cosType) does not compile.
// Core(cosType, 200) stores 200, and each getUserBaseAPI then builds BaseAPIEx_WBFKey(200).
class WBFMOH96FPModuleCore final
    : public core::FamilyCore<core::RequiredPostCommandSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOH96FPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOH96FPModule>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// It needs the sleep just as WBFMOH96FPModuleCore does. getDevAPI builds
// DevAPI_WBFMOH96FPModulePure from the transport only, and there is no FPAPI entry.
class WBFMOH96FPModulePureCore final
    : public core::FamilyCore<core::RequiredPostCommandSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOH96FPModulePure>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Same shape as WBFMOH160FPModuleCore with the MOH classes: DevAPI gets (transport, cosType),
// while FPAPI and TestAPI get the transport.
class WBFMOHFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOHFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOHFPModule>, core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Only DevAPI and TestAPI, both built from the transport, and the constructor takes cosType alone.
class WBFMOHFPModulePureCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                                                             core::Api<DevAPI, DevAPI_WBFMOHFPModulePure>,
                                                             core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Takes thirteen arguments after cosType. Core(cosType, name, id, 6, rawW, rawH, cropW, cropH,
// outW, outH, rotate, rescale, crop, 30) gives BaseAPIEx_WBFKey(30) from getUserBaseAPI and
// DevAPI_WBFMOHG3FPModule(transport, cosType, 6, 6) from getDevAPI. getFPAPI passes all twelve
// values, the name as a pointer into the string held in the core's fields.
class WBFMOHG3FPModuleCore final
    : public core::FamilyCore<core::G3SensorWithSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOHG3FPModule, core::With::CosTypePresses>,
                              core::Api<FPAPI, FPAPI_WBFMOHG3FPModule, core::With::Sensor>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// It differs from WBFMOHG3FPModuleCore only in the DevAPI. The Pure class gets the enrol times
// twice without the COS type, for example (transport, 6, 6). FPAPI still exists here and gets the
// sensor parameters.
class WBFMOHG3FPModulePureCore final
    : public core::FamilyCore<core::G3SensorWithSleep, core::WBFKeyWithSleep,
                              core::Api<DevAPI, DevAPI_WBFMOHG3FPModulePure, core::With::Presses>,
                              core::Api<FPAPI, FPAPI_WBFMOHG3FPModule, core::With::Sensor>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// A default-built WBFKey transport with no sleep field; DevAPI is built with (transport, cosType),
// and FPAPI and TestAPI from the transport.
class WBFMOSFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOSFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOSFPModule>, core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Unlike the other WBFKey Pure rows, its Pure DevAPI is built with (transport, cosType). There is
// no FPAPI entry.
class WBFMOSFPModulePureCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOSFPModulePure, core::With::CosType>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The MOC classes plus an HSWQAPI entry built as HSWQAPI_WBFMOH160FPModule from the transport.
// This row has no sleep field, unlike WBFMOCFPModuleCore, so the transport is default-built.
class WBFHSWQMOCFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOCFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOCFPModule>, core::Api<TestAPI, TestAPI_WBFFPModule>,
                              core::Api<HSWQAPI, HSWQAPI_WBFMOH160FPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Keeps HSWQAPI_WBFMOH160FPModule next to the Pure DevAPI and TestAPI, while getFPAPI goes to
// nullAPI.
class WBFHSWQMOCFPModulePureCore final
    : public core::FamilyCore<
          core::NoFields, core::Plain<BaseAPIEx_WBFKey>, core::Api<DevAPI, DevAPI_WBFMOCFPModulePure>,
          core::Api<TestAPI, TestAPI_WBFFPModule>, core::Api<HSWQAPI, HSWQAPI_WBFMOH160FPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The WBFMOH160FPModuleCore entries plus HSWQAPI_WBFMOH160FPModule, so getHSWQAPI builds an object
// instead of going to nullAPI.
class WBFHSWQMOH160FPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_WBFMOH160FPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_WBFMOH160FPModule>,
                              core::Api<TestAPI, TestAPI_WBFFPModule>,
                              core::Api<HSWQAPI, HSWQAPI_WBFMOH160FPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The Pure DevAPI, TestAPI and HSWQAPI are each built from the transport alone.
class WBFHSWQMOH160FPModulePureCore final
    : public core::FamilyCore<
          core::NoFields, core::Plain<BaseAPIEx_WBFKey>, core::Api<DevAPI, DevAPI_WBFMOH160FPModulePure>,
          core::Api<TestAPI, TestAPI_WBFFPModule>, core::Api<HSWQAPI, HSWQAPI_WBFMOH160FPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Only a DevAPI. The optional sleep reaches the transport, so Core(cosType, 10) gives
// BaseAPIEx_WBFKey(10), and every other getter goes to nullAPI.
class WBFFPLoader2Core final : public core::FamilyCore<core::PostCommandSleep, core::WBFKeyWithSleep,
                                                       core::Api<DevAPI, DevAPI_WBFFPLoader2>>
{
public:
    using FamilyCore::FamilyCore;
};

// A loader with the default-built WBFKey transport and only a DevAPI.
class WBFFPLoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                                                      core::Api<DevAPI, DevAPI_WBFFPLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// Same shape as WBFFPLoaderCore, with DevAPI_USBZuroBootLoader as the only entry.
class USBZuroBootLoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                                                            core::Api<DevAPI, DevAPI_USBZuroBootLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// Keys behind the USB vendor-class transport.

class SKFUKeyCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_WBFKey>,
                              core::Api<DevAPI, DevAPI_SKFUKey>, core::Api<FPAPI, FPAPI_SKFUKey>,
                              core::Api<SKFAPI, SKFAPI_SKFUKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// WBFKeyCascade calls set_cascade_communicate(true) on each new BaseAPIEx_WBFKey from
// getUserBaseAPI, and only when the nothrow new succeeded; a null result returns HOST_MEMORY
// without the call. get itself does not call set_cascade_communicate on the object getBaseAPI
// returns.
class SKFUartUKeyCore final
    : public core::FamilyCore<core::NoFields, core::WBFKeyCascade, core::Api<DevAPI, DevAPI_SKFUartUKey>,
                              core::Api<FPAPI, FPAPI_SKFUartUKey>, core::Api<SKFAPI, SKFAPI_SKFUartUKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// HID modules, keys, loaders and the card reader.

class EWalletLoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                                                        core::Api<DevAPI, DevAPI_EWalletLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// A default-built HID transport; DevAPI_ModuleKey and FPAPI_ModuleKey each get only the transport
// pointer cast from getBaseAPI.
class FPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                              core::Api<DevAPI, DevAPI_ModuleKey>, core::Api<FPAPI, FPAPI_ModuleKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// DevAPI_HIDKey and FPAPI_Key, on a default-built BaseAPIEx_HIDKey.
class ZorvikCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>, core::Api<DevAPI, DevAPI_HIDKey>,
                              core::Api<FPAPI, FPAPI_Key>>
{
public:
    using FamilyCore::FamilyCore;
};

// Its row matches ZorvikCore entry for entry; only the type name differs.
class ZorvikUKeyCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>, core::Api<DevAPI, DevAPI_HIDKey>,
                              core::Api<FPAPI, FPAPI_Key>>
{
public:
    using FamilyCore::FamilyCore;
};

// Core(cosType) leaves hasReportByte at 0, so getUserBaseAPI uses BaseAPIEx_HIDKey().
// Core(cosType, 2) sets hasReportByte to 1 and builds BaseAPIEx_HIDKey(2). Passing 0 still counts
// as given and yields BaseAPIEx_HIDKey(0), not the default-built one.
class HIDFPModulePureCore final : public core::FamilyCore<core::OptionalReportByte, core::HIDKeyReportByte,
                                                          core::Api<DevAPI, DevAPI_HIDMOCFPModulePure>>
{
public:
    using FamilyCore::FamilyCore;
};

// Handles the report byte as HIDFPModulePureCore does. DevAPI is built with (transport, cosType),
// and FPAPI and TestAPI from the transport.
class HIDMOCFPModuleCore final
    : public core::FamilyCore<core::OptionalReportByte, core::HIDKeyReportByte,
                              core::Api<DevAPI, DevAPI_HIDMOCFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_HIDMOCFPModule>, core::Api<TestAPI, TestAPI_HIDFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// NoFields, so no report byte can be given. It adds HSWQAPI_HIDMOCFPModule to the
// HIDMOCFPModuleCore entries.
class HIDHSWQMOCFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                              core::Api<DevAPI, DevAPI_HIDMOCFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_HIDMOCFPModule>, core::Api<TestAPI, TestAPI_HIDFPModule>,
                              core::Api<HSWQAPI, HSWQAPI_HIDMOCFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// There is no HSWQAPI entry here, so getHSWQAPI goes to nullAPI, as do getFPAPI and the rest.
// DevAPI and TestAPI come from the transport.
class HIDHSWQMOCFPModulePureCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                              core::Api<DevAPI, DevAPI_HIDMOCFPModulePure>,
                              core::Api<TestAPI, TestAPI_HIDFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// HIDKeyNoTrailing builds BaseAPIEx_HIDKey(0) through its uint8_t constructor, not the default
// constructor that Plain<BaseAPIEx_HIDKey> uses.
class HIDKeyboardCore final
    : public core::FamilyCore<core::NoFields, core::HIDKeyNoTrailing, core::Api<DevAPI, DevAPI_HIDKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// Only DevAPI_HIDLegacyKey, on a default-built HID transport.
class HIDLegacyKeyCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                                                       core::Api<DevAPI, DevAPI_HIDLegacyKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// A loader row: HID transport with a DevAPI only.
class HIDLockFPLoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                                                          core::Api<DevAPI, DevAPI_HIDLockFPLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// Only DevAPI_HIDLockFPModule, with no FPAPI entry.
class HIDLockFPModuleCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                                                          core::Api<DevAPI, DevAPI_HIDLockFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// getReaderAPI is the only getter besides getDevAPI that builds an object here, and both get the
// HID transport.
class HIDMultiCardCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>,
                                                       core::Api<DevAPI, DevAPI_HIDMultiCard>,
                                                       core::Api<ReaderAPI, ReaderAPI_HIDMultiCard>>
{
public:
    using FamilyCore::FamilyCore;
};

// ReadTrailingByte must be given, so Core(cosType) does not compile. Core(cosType, 1) stores 1,
// and each getUserBaseAPI builds BaseAPIEx_HIDKey(1).
class SKFCore final
    : public core::FamilyCore<core::ReadTrailingByte, core::HIDKeyCoreTrailing,
                              core::Api<DevAPI, DevAPI_SKFKey>, core::Api<FPAPI, FPAPI_SKFKey>,
                              core::Api<SKFAPI, SKFAPI_SKFKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// The same DevAPI and SKFAPI classes as SKFCore, but FPAPI_HIDMOSSKFModule and a default-built
// transport, so no trailing byte is taken.
class SKFMOSKeyCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDKey>, core::Api<DevAPI, DevAPI_SKFKey>,
                              core::Api<FPAPI, FPAPI_HIDMOSSKFModule>, core::Api<SKFAPI, SKFAPI_SKFKey>>
{
public:
    using FamilyCore::FamilyCore;
};

// The transport is BaseAPIEx_HIDEWallet, so the getBaseAPI result is cast to that type before
// DevAPI_HIDEWallet gets it.
class HIDEWalletCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_HIDEWallet>,
                                                     core::Api<DevAPI, DevAPI_HIDEWallet>>
{
public:
    using FamilyCore::FamilyCore;
};

// Serial modules, loaders and keys.

class SerialBIOSFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOHFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_SerialBIOSFPModule>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// A serial FP module transport with the loader DevAPI only.
class SerialFPLoaderCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialFPLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// DevAPI_SerialMOCFPModulePure is built from the transport, with no COS type passed.
class SerialFPModulePureCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOCFPModulePure>>
{
public:
    using FamilyCore::FamilyCore;
};

// Serial MOC module: DevAPI gets (transport, cosType), while FPAPI and TestAPI_SerialFPModule get
// the transport.
class SerialMOCFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOCFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_SerialMOCFPModule>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Same shape as SerialMOCFPModuleCore, with the MOH80 DevAPI and FPAPI classes.
class SerialMOH80FPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOH80FPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_SerialMOH80FPModule>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// Same shape with the MOH classes; SerialBIOSFPModuleCore and SerialMOSFPModuleCore use this
// DevAPI class too.
class SerialMOHFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOHFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_SerialMOHFPModule>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// G3Sensor takes exactly the twelve sensor values and no sleep. Plain ignores them for the
// transport, while DevAPI gets (transport, cosType, enrol, enrol) and FPAPI gets all twelve.
class SerialMOHG3FPModuleCore final
    : public core::FamilyCore<core::G3Sensor, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOHG3FPModule, core::With::CosTypePresses>,
                              core::Api<FPAPI, FPAPI_SerialMOHG3FPModule, core::With::Sensor>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// As SerialMOHG3FPModuleCore, but the Pure DevAPI gets (transport, enrol, enrol); enrol times of 4
// give (transport, 4, 4).
class SerialMOHG3FPModulePureCore final
    : public core::FamilyCore<core::G3Sensor, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOHG3FPModulePure, core::With::Presses>,
                              core::Api<FPAPI, FPAPI_SerialMOHG3FPModule, core::With::Sensor>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// DevAPI is DevAPI_SerialMOHFPModule built with (transport, cosType); only the FPAPI class is
// MOS-specific.
class SerialMOSFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SerialMOHFPModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_SerialMOSFPModule>,
                              core::Api<TestAPI, TestAPI_SerialFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The SKFSerial DevAPI, FPAPI and SKFAPI classes, each built from the serial FP module transport
// alone.
class SKFSerialCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialFPModule>,
                              core::Api<DevAPI, DevAPI_SKFSerial>, core::Api<FPAPI, FPAPI_SKFSerial>,
                              core::Api<SKFAPI, SKFAPI_SKFSerial>>
{
public:
    using FamilyCore::FamilyCore;
};

// Has its own transport type, BaseAPIEx_SerialLockFPModule, and a DevAPI only.
class SerialLockFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialLockFPModule>,
                              core::Api<DevAPI, DevAPI_SerialLockFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The transport is BaseAPIEx_SerialJRX, and the loader's DevAPI receives it cast to that type.
class SerialN715LoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialJRX>,
                                                           core::Api<DevAPI, DevAPI_SerialN715Loader>>
{
public:
    using FamilyCore::FamilyCore;
};

// BaseAPIEx_SerialSimple transport with DevAPI_SerialSimple as the only entry.
class SerialSimpleFPModuleCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SerialSimple>,
                              core::Api<DevAPI, DevAPI_SerialSimple>>
{
public:
    using FamilyCore::FamilyCore;
};

// Mass-storage bridge modules, disks and the disk loader.

class MassFelvoN546Core final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_FelvoModule>,
                              core::Api<DevAPI, DevAPI_FelvoModule, core::With::CosType>,
                              core::Api<FPAPI, FPAPI_FelvoModule>, core::Api<TestAPI, TestAPI_FelvoModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// The Pure DevAPI is built from the transport only. Unlike MassFelvoN546Core, getFPAPI and
// getTestAPI go to nullAPI.
class MassFelvoN546PureCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_FelvoModule>,
                              core::Api<DevAPI, DevAPI_FelvoModulePure>>
{
public:
    using FamilyCore::FamilyCore;
};

// ChannelCipherFlag must be given. Core(cosType, true) stores true, and each DevAPI, FPAPI,
// AuthAPI and DiskAPI object is built as Impl(transport, true). The flag never reaches the
// transport, which Plain builds by default.
class FPDiskSulkaCore final
    : public core::FamilyCore<core::ChannelCipherFlag, core::Plain<BaseAPIEx_MevuVQ>,
                              core::Api<DevAPI, DevAPI_FPDiskBase, core::With::CipherFlag>,
                              core::Api<FPAPI, FPAPI_FPDiskBase, core::With::CipherFlag>,
                              core::Api<AuthAPI, AuthAPI_FPDiskBase, core::With::CipherFlag>,
                              core::Api<DiskAPI, DiskAPI_FPDiskBase, core::With::CipherFlag>>
{
public:
    using FamilyCore::FamilyCore;
};

// Same as FPDiskSulkaCore with the Type1 classes; the flag goes to all four API objects.
class FPDiskType1Core final
    : public core::FamilyCore<core::ChannelCipherFlag, core::Plain<BaseAPIEx_MevuVQ>,
                              core::Api<DevAPI, DevAPI_FPDiskType1, core::With::CipherFlag>,
                              core::Api<FPAPI, FPAPI_FPDiskType1, core::With::CipherFlag>,
                              core::Api<AuthAPI, AuthAPI_FPDiskType1, core::With::CipherFlag>,
                              core::Api<DiskAPI, DiskAPI_FPDiskType1, core::With::CipherFlag>>
{
public:
    using FamilyCore::FamilyCore;
};

// The Type2 classes, each built as Impl(transport, channelCipher).
class FPDiskType2Core final
    : public core::FamilyCore<core::ChannelCipherFlag, core::Plain<BaseAPIEx_MevuVQ>,
                              core::Api<DevAPI, DevAPI_FPDiskType2, core::With::CipherFlag>,
                              core::Api<FPAPI, FPAPI_FPDiskType2, core::With::CipherFlag>,
                              core::Api<AuthAPI, AuthAPI_FPDiskType2, core::With::CipherFlag>,
                              core::Api<DiskAPI, DiskAPI_FPDiskType2, core::With::CipherFlag>>
{
public:
    using FamilyCore::FamilyCore;
};

// The Type3 classes, with the same flag passing.
class FPDiskType3Core final
    : public core::FamilyCore<core::ChannelCipherFlag, core::Plain<BaseAPIEx_MevuVQ>,
                              core::Api<DevAPI, DevAPI_FPDiskType3, core::With::CipherFlag>,
                              core::Api<FPAPI, FPAPI_FPDiskType3, core::With::CipherFlag>,
                              core::Api<AuthAPI, AuthAPI_FPDiskType3, core::With::CipherFlag>,
                              core::Api<DiskAPI, DiskAPI_FPDiskType3, core::With::CipherFlag>>
{
public:
    using FamilyCore::FamilyCore;
};

// The same four kinds on BaseAPIEx_MevuVQ, but NoFields, so no cipher flag is taken and each
// object gets only the transport.
class FPDiskKEZUCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_MevuVQ>,
                              core::Api<DevAPI, DevAPI_FPDiskKEZU>, core::Api<FPAPI, FPAPI_FPDiskKEZU>,
                              core::Api<AuthAPI, AuthAPI_FPDiskKEZU>, core::Api<DiskAPI, DiskAPI_FPDiskKEZU>>
{
public:
    using FamilyCore::FamilyCore;
};

// The FPDiskKEZUCore entries plus TaxAPI_TaxDisk, so getTaxAPI builds an object here.
class TaxDiskCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_MevuVQ>,
                              core::Api<DevAPI, DevAPI_FPDiskKEZU>, core::Api<FPAPI, FPAPI_FPDiskKEZU>,
                              core::Api<AuthAPI, AuthAPI_FPDiskKEZU>, core::Api<DiskAPI, DiskAPI_FPDiskKEZU>,
                              core::Api<TaxAPI, TaxAPI_TaxDisk>>
{
public:
    using FamilyCore::FamilyCore;
};

// The MevuVQ transport with only DevAPI_FPDiskTestCOS.
class FPDiskTestCOSCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_MevuVQ>,
                                                        core::Api<DevAPI, DevAPI_FPDiskTestCOS>>
{
public:
    using FamilyCore::FamilyCore;
};

// BaseAPIEx_SimpleDisk transport with the loader DevAPI.
class FPDiskLoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SimpleDisk>,
                                                       core::Api<DevAPI, DevAPI_FPDiskLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// BaseAPIEx_Mevu transport; DevAPI, FPAPI, AuthAPI and DiskAPI are each built from the transport
// alone.
class MevuDiskCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_Mevu>, core::Api<DevAPI, DevAPI_MevuDisk>,
                              core::Api<FPAPI, FPAPI_MevuDisk>, core::Api<AuthAPI, AuthAPI_MevuDisk>,
                              core::Api<DiskAPI, DiskAPI_MevuDisk>>
{
public:
    using FamilyCore::FamilyCore;
};

// DevAPI_SafeDisk is shared with SafeDiskCore, plus the Safe2Disk AuthAPI and DiskAPI. There is no
// FPAPI entry.
class Safe2DiskCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SafeDisk>,
                              core::Api<DevAPI, DevAPI_SafeDisk>, core::Api<AuthAPI, AuthAPI_Safe2Disk>,
                              core::Api<DiskAPI, DiskAPI_Safe2Disk>>
{
public:
    using FamilyCore::FamilyCore;
};

// There is no AuthAPI entry, so getAuthAPI goes to nullAPI, unlike Safe2DiskCore.
class SafeDiskCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_SafeDisk>,
                              core::Api<DevAPI, DevAPI_SafeDisk>, core::Api<DiskAPI, DiskAPI_SafeDisk>>
{
public:
    using FamilyCore::FamilyCore;
};

// Other transports: radio-terminal key, SPI bridge, CCID, TF card, block disk, Bluetooth.

class Tavrel7315Core final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_7315Tavrel>,
                              core::Api<DevAPI, DevAPI_7315Tavrel>, core::Api<SKFAPI, SKFAPI_7315Tavrel>,
                              core::Api<TestAPI, TestAPI_7315Tavrel>>
{
public:
    using FamilyCore::FamilyCore;
};

// SPIAPI is built as SPIAPI_WBFFPModule on the BaseAPIEx_USBMockSPI transport.
class USBMockSPICore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_USBMockSPI>,
                              core::Api<DevAPI, DevAPI_USBMockSPI>, core::Api<SPIAPI, SPIAPI_WBFFPModule>>
{
public:
    using FamilyCore::FamilyCore;
};

// DevAPI and ReaderAPI, both on BaseAPIEx_CCIDKey.
class CCIDCommonCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_CCIDKey>,
                                                     core::Api<DevAPI, DevAPI_CCIDCommon>,
                                                     core::Api<ReaderAPI, ReaderAPI_CCIDCommon>>
{
public:
    using FamilyCore::FamilyCore;
};

// A CCID loader with a DevAPI only.
class CCIDFPLoaderCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_CCIDKey>,
                                                       core::Api<DevAPI, DevAPI_CCIDFPLoader>>
{
public:
    using FamilyCore::FamilyCore;
};

// DevAPI, AuthAPI and NFRVAPI on BaseAPIEx_Prosk; getNFRVAPI builds an object only in this row.
class ProskTFCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_Prosk>, core::Api<DevAPI, DevAPI_ProskTF>,
                              core::Api<AuthAPI, AuthAPI_ProskTF>, core::Api<NFRVAPI, NFRVAPI_ProskTF>>
{
public:
    using FamilyCore::FamilyCore;
};

// BaseAPIEx_ProskCryptStore transport with DevAPI and DiskAPI.
class ProskBlockDiskCore final
    : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_ProskCryptStore>,
                              core::Api<DevAPI, DevAPI_ProskBlockDisk>,
                              core::Api<DiskAPI, DiskAPI_ProskBlockDisk>>
{
public:
    using FamilyCore::FamilyCore;
};

// Bluetooth transport with a DevAPI only.
class BluetoothKeyboardCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_Bluetooth>,
                                                            core::Api<DevAPI, DevAPI_BluetoothKeyboard>>
{
public:
    using FamilyCore::FamilyCore;
};

// getPrinterAPI builds an object only in this row: PrinterAPI_BluetoothPrinter, on
// BaseAPIEx_Bluetooth.
class BluetoothPrinterCore final : public core::FamilyCore<core::NoFields, core::Plain<BaseAPIEx_Bluetooth>,
                                                           core::Api<DevAPI, DevAPI_BluetoothPrinter>,
                                                           core::Api<PrinterAPI, PrinterAPI_BluetoothPrinter>>
{
public:
    using FamilyCore::FamilyCore;
};

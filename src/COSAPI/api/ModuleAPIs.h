// Device, test, extension and raw-sensor API objects of the fingerprint
// modules, the lock modules and their boot loaders. Each is constructed with
// the connection's transport object (kept, not owned) and the arguments shown,
// sends nothing and answers every operation with its base class's default
// (NOT_SUPPORTED where the base operation is pure).
#pragma once

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_Direct.h"
#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
// The match-on-chip modules' device objects do work of their own.
#include "DevAPI_WBFMOCFPModule.h"
// So do those of the HID, mass-storage and serial module families.
#include "DevAPI_ModuleFamilies.h"
// So do the other boot loaders, the lock modules and the raw SPI object.
#include "DevAPI_BootLoaders.h"
#include "DevAPI_LockModules.h"
#include "SPIAPI_WBFFPModule.h"

// HID modules: (BaseAPIEx_HIDKey *).
class TestAPI_HIDFPModule : public TransportAPI<TestAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class HSWQAPI_HIDMOCFPModule : public TransportAPI<HSWQAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};

// USB vendor-class modules: (BaseAPIEx_WBFKey *).
class DevAPI_WBFMOH160FPModulePure : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_WBFMOH96FPModulePure : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_WBFMOHFPModulePure : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class TestAPI_WBFFPModule : public TransportAPI<TestAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class HSWQAPI_WBFMOH160FPModule : public TransportAPI<HSWQAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
// (BaseAPIEx_WBFKey *, COS type).
class DevAPI_WBFMOH160FPModule : public CosTypeAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using CosTypeAPI::CosTypeAPI;
};
class DevAPI_WBFMOH96FPModule : public CosTypeAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using CosTypeAPI::CosTypeAPI;
};
class DevAPI_WBFMOHFPModule : public CosTypeAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using CosTypeAPI::CosTypeAPI;
};
class DevAPI_WBFMOSFPModule : public CosTypeAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using CosTypeAPI::CosTypeAPI;
};
class DevAPI_WBFMOSFPModulePure : public CosTypeAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using CosTypeAPI::CosTypeAPI;
};
// (BaseAPIEx_WBFKey *, first-phase presses, presses per enrolment).
class DevAPI_WBFMOHG3FPModulePure : public G3DevAPI<BaseAPIEx_WBFKey>
{
public:
    using G3DevAPI::G3DevAPI;
};
// (BaseAPIEx_WBFKey *, COS type, first-phase presses, presses per enrolment).
class DevAPI_WBFMOHG3FPModule : public G3CosTypeDevAPI<BaseAPIEx_WBFKey>
{
public:
    using G3CosTypeDevAPI::G3CosTypeDevAPI;
};

// Serial modules: (BaseAPIEx_SerialFPModule *).
class TestAPI_SerialFPModule : public TransportAPI<TestAPI, BaseAPIEx_SerialFPModule>
{
public:
    using TransportAPI::TransportAPI;
};

// Mass-storage bridge modules: (BaseAPIEx_FelvoModule *).
class TestAPI_FelvoModule : public TransportAPI<TestAPI, BaseAPIEx_FelvoModule>
{
public:
    using TransportAPI::TransportAPI;
};

// Radio-terminal key self-tests (BaseAPIEx_7315Tavrel *).
class TestAPI_7315Tavrel : public TransportAPI<TestAPI, BaseAPIEx_7315Tavrel>
{
public:
    using TransportAPI::TransportAPI;
};

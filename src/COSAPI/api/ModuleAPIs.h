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
// So do those of the HID, mass-storage and serial module families and of the
// other vendor-class USB module families.
#include "DevAPI_ModuleFamilies.h"
// So do the modules' self-test and partner-extension objects.
#include "HSWQAPI_Modules.h"
#include "TestAPI_7315Tavrel.h"
#include "TestAPI_Modules.h"

// HID modules, lock modules and loaders: (BaseAPIEx_HIDKey *).
class DevAPI_EWalletLoader : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_HIDLockFPLoader : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_HIDLockFPModule : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};

// USB vendor-class modules and loaders: (BaseAPIEx_WBFKey *).
class DevAPI_USBZuroBootLoader : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_WBFFPLoader : public TransportAPI<DevAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};

// Serial modules and loaders: (BaseAPIEx_SerialFPModule *).
class DevAPI_SerialFPLoader : public TransportAPI<DevAPI, BaseAPIEx_SerialFPModule>
{
public:
    using TransportAPI::TransportAPI;
};

// Serial loader (BaseAPIEx_SerialJRX *), serial lock module
// (BaseAPIEx_SerialLockFPModule *), raw SPI bridge (BaseAPIEx_USBMockSPI *).
class DevAPI_SerialN715Loader : public TransportAPI<DevAPI, BaseAPIEx_SerialJRX>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_SerialLockFPModule : public TransportAPI<DevAPI, BaseAPIEx_SerialLockFPModule>
{
public:
    using TransportAPI::TransportAPI;
};
class SPIAPI_WBFFPModule : public TransportAPI<SPIAPI, BaseAPIEx_USBMockSPI>
{
public:
    using TransportAPI::TransportAPI;
};

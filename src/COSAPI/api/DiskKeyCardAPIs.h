// Device, PIN, disk, reader, tax, printer and key-management API objects of
// the disks, keys, e-wallets, card readers, crypto cards and Bluetooth
// devices. Each is constructed with the connection's transport object (kept,
// not owned) and the arguments shown, sends nothing and answers every
// operation with its base class's default (NOT_SUPPORTED where the base
// operation is pure).
#pragma once

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_Direct.h"
#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "DevAPI_7315Tavrel.h"
#include "DevAPI_KeyStore.h"

// The disks' PIN and device objects that talk to the disk.
#include "AuthAPI_Disk.h"
#include "DevAPI_FPDisk.h"
#include "DevAPI_MevuDisk.h"
#include "DiskAPI_FPDisk.h"

// The disk boot loader and test COS, the block-disk crypto store and the
// pass-through families (Bluetooth, serial byte streams, SPI bridge).
#include "DevAPI_FPDiskLoader.h"
#include "DevAPI_PassThrough.h"
#include "DiskAPI_ProskBlockDisk.h"

// (BaseAPIEx_HIDKey *).
class DevAPI_HIDKey : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_HIDLegacyKey : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_HIDMultiCard : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_ModuleKey : public TransportAPI<DevAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class ReaderAPI_HIDMultiCard : public TransportAPI<ReaderAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};

// (BaseAPIEx_HIDEWallet *).
class DevAPI_HIDEWallet : public TransportAPI<DevAPI, BaseAPIEx_HIDEWallet>
{
public:
    using TransportAPI::TransportAPI;
};

// Secure disks: (BaseAPIEx_SafeDisk *).
class DiskAPI_Safe2Disk : public TransportAPI<DiskAPI, BaseAPIEx_SafeDisk>
{
public:
    using TransportAPI::TransportAPI;
};
class DiskAPI_SafeDisk : public TransportAPI<DiskAPI, BaseAPIEx_SafeDisk>
{
public:
    using TransportAPI::TransportAPI;
};


// (BaseAPIEx_MevuVQ *).
class TaxAPI_TaxDisk : public TransportAPI<TaxAPI, BaseAPIEx_MevuVQ>
{
public:
    using TransportAPI::TransportAPI;
};

// CCID readers and loaders: (BaseAPIEx_CCIDKey *).
class DevAPI_CCIDCommon : public TransportAPI<DevAPI, BaseAPIEx_CCIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class ReaderAPI_CCIDCommon : public TransportAPI<ReaderAPI, BaseAPIEx_CCIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_CCIDFPLoader : public TransportAPI<DevAPI, BaseAPIEx_CCIDKey>
{
public:
    using TransportAPI::TransportAPI;
};

// TF crypto card: (BaseAPIEx_Prosk *).
class DevAPI_ProskTF : public TransportAPI<DevAPI, BaseAPIEx_Prosk>
{
public:
    using TransportAPI::TransportAPI;
};
class AuthAPI_ProskTF : public TransportAPI<AuthAPI, BaseAPIEx_Prosk>
{
public:
    using TransportAPI::TransportAPI;
};
class NFRVAPI_ProskTF : public TransportAPI<NFRVAPI, BaseAPIEx_Prosk>
{
public:
    using TransportAPI::TransportAPI;
};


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
#include "DiskAPI_SafeDisk.h"
#include "TaxAPI_TaxDisk.h"

// HID keys, the multi-card reader and the e-wallet.
#include "DevAPI_HIDEWallet.h"
#include "DevAPI_HIDKeys.h"

// The CCID cards and loader, and the TF crypto card.
#include "CCIDCardAPIs.h"
#include "ProskTFAPIs.h"

// (BaseAPIEx_SerialSimple *).
class DevAPI_SerialSimple : public TransportAPI<DevAPI, BaseAPIEx_SerialSimple>
{
public:
    using TransportAPI::TransportAPI;
};

// (BaseAPIEx_USBMockSPI *).
class DevAPI_USBMockSPI : public TransportAPI<DevAPI, BaseAPIEx_USBMockSPI>
{
public:
    using TransportAPI::TransportAPI;
};

// (BaseAPIEx_MevuVQ *).
class DevAPI_FPDiskTestCOS : public TransportAPI<DevAPI, BaseAPIEx_MevuVQ>
{
public:
    using TransportAPI::TransportAPI;
};

// Disk boot loader: (BaseAPIEx_SimpleDisk *).
class DevAPI_FPDiskLoader : public TransportAPI<DevAPI, BaseAPIEx_SimpleDisk>
{
public:
    using TransportAPI::TransportAPI;
};

// Bluetooth keyboard and printer: (BaseAPIEx_Bluetooth *).
class DevAPI_BluetoothKeyboard : public TransportAPI<DevAPI, BaseAPIEx_Bluetooth>
{
public:
    using TransportAPI::TransportAPI;
};
class DevAPI_BluetoothPrinter : public TransportAPI<DevAPI, BaseAPIEx_Bluetooth>
{
public:
    using TransportAPI::TransportAPI;
};
class PrinterAPI_BluetoothPrinter : public TransportAPI<PrinterAPI, BaseAPIEx_Bluetooth>
{
public:
    using TransportAPI::TransportAPI;
};

// Block disk: (BaseAPIEx_ProskCryptStore *).
class DevAPI_ProskBlockDisk : public TransportAPI<DevAPI, BaseAPIEx_ProskCryptStore>
{
public:
    using TransportAPI::TransportAPI;
};
class DiskAPI_ProskBlockDisk : public TransportAPI<DiskAPI, BaseAPIEx_ProskCryptStore>
{
public:
    using TransportAPI::TransportAPI;
};


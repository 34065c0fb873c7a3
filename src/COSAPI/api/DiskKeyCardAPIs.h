// Device, PIN, disk, reader, tax, printer and key-management API objects of
// the disks, keys, e-wallets, card readers, crypto cards and Bluetooth
// devices, gathered in one place for the family cores.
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

// The disk boot loader and test COS, the block-disk crypto store and the
// pass-through families (Bluetooth, serial byte streams, SPI bridge).
#include "DevAPI_FPDiskLoader.h"
#include "DevAPI_PassThrough.h"
#include "DiskAPI_ProskBlockDisk.h"

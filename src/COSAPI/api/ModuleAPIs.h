// Device, test, extension and raw-sensor API objects of the fingerprint
// modules, the lock modules and their boot loaders, gathered in one place for
// the family cores.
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
// So do the other boot loaders, the lock modules and the raw SPI object.
#include "DevAPI_BootLoaders.h"
#include "DevAPI_LockModules.h"
#include "SPIAPI_WBFFPModule.h"

// Fingerprint API objects of the device families. Each is constructed with the
// connection's transport object (kept, not owned) and the arguments shown,
// sends nothing and answers every operation with the FPAPI default. The
// objects that do speak to their devices (match-on-chip modules, the
// capture-only modules, disks, the APDU keys) have files of their own,
// included here so the family cores find every object in one place.
#pragma once

#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "FPAPI_CaptureOnly.h"
#include "FPAPI_FPDisk.h"
#include "FPAPI_Keys.h"
#include "FPAPI_MOHG3.h"
#include "FPAPI_WBFMOCDataFPModule.h"
#include "FPAPI_WBFMOCFPModule.h"

// (BaseAPIEx_HIDKey *).
class FPAPI_HIDMOCFPModule : public TransportAPI<FPAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};

// (BaseAPIEx_SerialFPModule *).
class FPAPI_SerialMOCFPModule : public TransportAPI<FPAPI, BaseAPIEx_SerialFPModule>
{
public:
    using TransportAPI::TransportAPI;
};

// (BaseAPIEx_FelvoModule *).
class FPAPI_FelvoModule : public TransportAPI<FPAPI, BaseAPIEx_FelvoModule>
{
public:
    using TransportAPI::TransportAPI;
};

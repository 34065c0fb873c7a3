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
#include "FPAPI_MOCLinks.h"
#include "FPAPI_WBFMOCDataFPModule.h"
#include "FPAPI_WBFMOCFPModule.h"

// (BaseAPIEx_SerialFPModule *).
class FPAPI_SerialMOH80FPModule : public TransportAPI<FPAPI, BaseAPIEx_SerialFPModule>
{
public:
    using TransportAPI::TransportAPI;
};

// Match-on-host G3 modules: (transport, sensor name, sensor id, enrol times,
// raw width, raw height, crop width, crop height, output width, output
// height, rotate, rescale, crop); the sensor name is copied.
class FPAPI_WBFMOHG3FPModule : public G3FPAPI<BaseAPIEx_WBFKey>
{
public:
    using G3FPAPI::G3FPAPI;
};
class FPAPI_SerialMOHG3FPModule : public G3FPAPI<BaseAPIEx_SerialFPModule>
{
public:
    using G3FPAPI::G3FPAPI;
};

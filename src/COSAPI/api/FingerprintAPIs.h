// Fingerprint API objects of the device families (match-on-chip and
// match-on-host modules, capture-only modules, disks, the APDU keys), each in
// a file of its own, gathered here so the family cores find every object in
// one place.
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
#include "FPAPI_MOHG3.h"
#include "FPAPI_WBFMOCDataFPModule.h"
#include "FPAPI_WBFMOCFPModule.h"

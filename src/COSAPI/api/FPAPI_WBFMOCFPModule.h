// Fingerprint object of the USB match-on-chip modules (vendor-class bulk
// transport): the module keeps the templates in numbered slots; the host
// starts an operation, polls it one command per call, lists, compares and
// deletes slots and reads sensor images. Slots are named by index records.
// A row of the match-on-chip engine (FPAPI_MOCLinks.h, kMOCLink_WBF): the
// polls on a 2,000 ms context, the calibration 5,000 ms, the images 60 s,
// list verification only with the module's list-verify flag, the BIOS slot
// list (0x1E) and the module's own slot comparison (0xA3).
#pragma once
#include "FPAPI_MOCLinks.h"

class FPAPI_WBFMOCFPModule : public MOCLinkFPAPI<BaseAPIEx_WBFKey>
{
public:
    explicit FPAPI_WBFMOCFPModule(BaseAPIEx_WBFKey *transport) : MOCLinkFPAPI(transport, kMOCLink_WBF) {}
};

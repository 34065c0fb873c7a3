// Status byte of a fingerprint-module reply (USB, HID, serial, mass-storage
// and Bluetooth modules and their loaders) to a library code.
#pragma once
#include <cstdint>

class RecvParser_SModule
{
public:
    // Unlisted bytes give 0x80000001 (UNKOWN).
    static uint32_t receiveData2COSRet(uint8_t status);
};

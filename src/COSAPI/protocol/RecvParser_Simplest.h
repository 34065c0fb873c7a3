// Status byte of the USB-to-SPI bridge behind the raw-sensor objects to a
// library code.
#pragma once
#include <cstdint>

class RecvParser_Simplest
{
public:
    // Unlisted bytes give 0x80000001 (UNKOWN).
    static uint32_t receiveData2COSRet(uint8_t status);
};

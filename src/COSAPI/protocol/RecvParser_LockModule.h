// Confirmation code of a serial lock-module reply package to a library code.
#pragma once
#include <cstdint>

class RecvParser_LockModule
{
public:
    // Unlisted codes give 0x80000001 (UNKOWN).
    static uint32_t receiveData2COSRet(uint8_t code);
};

// Status of a secure or fingerprint disk reply, read together with the command
// byte it answers, to a library code.
#pragma once
#include <cstdint>

class RecvParser_Merisk
{
public:
    // Unlisted statuses give 0x8000002D (DEV_RUN_COMMAND_FAIL).
    static uint32_t receiveData2COSRet(uint8_t cmd, uint8_t status);
};

// ISO 7816 status words of APDU replies (key stores, key and fingerprint
// objects, production tokens) and the fingerprint state byte of keys, to
// library codes.
#pragma once
#include <cstdint>

class RecvParser_SKF
{
public:
    // sw: SW1 in the high byte, SW2 in the low byte. Words not listed give
    // 0x80000001 (UNKOWN); SW1 0x6F carries a fingerprint state in SW2.
    static uint32_t receiveData2COSRet(uint16_t sw);
    // Fingerprint state byte of a key (SW2 of 6F xx, or the state byte of a
    // polling reply). Unlisted bytes give 0x80000001 (UNKOWN).
    static uint32_t fpState2COSRet(uint8_t state);
};

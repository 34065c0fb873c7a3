// Byte, hex-text, trim, sleep, clock and id helpers shared by every layer.
#pragma once
#include <cstdint>
#include <sys/types.h>

extern "C" {
int CommUtil_IsLittleEndian(void);
void CommUtil_ReverseData(unsigned char *data, uint64_t length);
// Little-endian 32-bit words in frames and stored records, whatever the host's order.
void CommUtil_PutLe32(unsigned char *at, uint32_t value);
uint32_t CommUtil_GetLe32(const unsigned char *at);
uint32_t CommUtil_XorData(const unsigned char *a, uint64_t aLen, const unsigned char *b, uint64_t bLen,
                          unsigned char *out, uint64_t *outLen);
// The value of one hex digit (either case), or -1 for any other character.
int CommUtil_HexNibble(char c);
// Hex text to bytes; out == nullptr asks only for the size.
uint32_t CommUtil_String2Hex(const char *hex, unsigned char *out, uint64_t *outLen);
// Bytes to NUL-terminated hex text (upper case when upper's low byte is 1).
uint32_t CommUtil_Hex2String(const unsigned char *data, uint64_t length, char *out, uint64_t *outLen,
                             int upper);
uint32_t CommUtil_TrimString(char *text);
uint32_t CommUtil_Sleep(int milliseconds);
// Divides every later CommUtil_Sleep pause (at least 1 ms remains of one that
// was not zero); 0 or 1 restores the pauses as asked. For test programs whose
// simulated devices answer at once, so the library's settling and retry pauses
// need not be waited out in full.
void CommUtil_SetSleepDivisor(unsigned divisor);
uint64_t CommUtil_GetTickCount(void);
pid_t CommUtil_GetTID(void);
pid_t CommUtil_GetPID(void);
uint32_t CommUtil_Inner_EntryStub(const void *a, const void *b, int ignored);
uint32_t CommUtil_Inner_ExitStub(const void *a, const void *b, int ignored);
}

/*
 * Small C-linkage helpers over raw bytes and time: byte order, XOR, hex text both ways, space
 * removal, scaled sleeps, a millisecond clock and process and thread ids. The XOR and hex routines
 * share one contract: *outLen carries the buffer's room in and the bytes used out, and for the hex
 * ones a null out asks only for the size. Each code-returning routine gives a UtilRet value
 * widened by toU32.
 */
#include "CommUtil_Helper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "CommUtil_Ret.h"

extern "C" int CommUtil_HexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

extern "C" int CommUtil_IsLittleEndian(void)
{
    // Stores 1 in two bytes and reads the lowest-addressed one, which holds 1 only on a
    // little-endian host; memcpy reads it without aliasing the integer.
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 1 : 0;
}

extern "C" void CommUtil_PutLe32(unsigned char *at, uint32_t value)
{
    // Least significant byte first whatever the host order: 0x11223344 is stored as 44 33 22 11.
    for (unsigned i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

extern "C" uint32_t CommUtil_GetLe32(const unsigned char *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

extern "C" void CommUtil_ReverseData(unsigned char *data, uint64_t length)
{
    if (data == nullptr)
        return;
    // Swaps from both ends toward the middle; an odd length leaves the middle byte in place, and a
    // length of 0 or 1 changes nothing.
    for (uint64_t i = 0; i < length / 2; ++i) {
        unsigned char t = data[i];
        data[i] = data[length - 1 - i];
        data[length - 1 - i] = t;
    }
}

extern "C" uint32_t CommUtil_XorData(const unsigned char *a, uint64_t aLen, const unsigned char *b,
                                     uint64_t bLen, unsigned char *out, uint64_t *outLen)
{
    // Both inputs must be the same length and *outLen must give at least that much room; on
    // success it is set to the bytes written.
    if (a == nullptr || b == nullptr || out == nullptr || outLen == nullptr || aLen != bLen || *outLen < aLen)
        return toU32(UtilRet::ARGUMENTBAD);
    for (uint64_t i = 0; i < aLen; ++i)
        out[i] = a[i] ^ b[i];
    *outLen = aLen;
    return toU32(UtilRet::OK);
}

extern "C" uint32_t CommUtil_String2Hex(const char *hex, unsigned char *out, uint64_t *outLen)
{
    if (hex == nullptr || outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    const size_t textLen = std::strlen(hex);
    // An empty or odd-length text is refused before any size is reported, so a size query also
    // checks the length.
    if (textLen == 0 || textLen % 2 != 0)
        return toU32(UtilRet::ARGUMENTBAD);
    const uint64_t bytes = textLen / 2;
    if (out == nullptr) {
        *outLen = bytes;
        return toU32(UtilRet::OK);
    }
    if (*outLen < bytes)
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    // Digits are checked as they are converted: a bad pair at byte i returns ARGUMENTBAD with the
    // bytes before i already written and *outLen unchanged. Example: "0A1f" gives 0x0A 0x1F.
    for (uint64_t i = 0; i < bytes; ++i) {
        int hi = CommUtil_HexNibble(hex[2 * i]);
        int lo = CommUtil_HexNibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return toU32(UtilRet::ARGUMENTBAD);
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    *outLen = bytes;
    return toU32(UtilRet::OK);
}

extern "C" uint32_t CommUtil_Hex2String(const unsigned char *data, uint64_t length, char *out,
                                        uint64_t *outLen, int upper)
{
    if (data == nullptr || length == 0 || outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    // Keeps 2 * length + 1 (two digits per byte plus the NUL) from wrapping around.
    if (length > (UINT64_MAX - 1) / 2)
        return toU32(UtilRet::ARGUMENTBAD);
    const uint64_t size = 2 * length + 1;
    if (out == nullptr) {
        *outLen = size;
        return toU32(UtilRet::OK);
    }
    if (*outLen < size)
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    // Only the low byte of upper counts: 1 or 0x101 picks upper case, 2 picks lower.
    const char *digits = (upper & 0xFF) == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint64_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    out[2 * length] = '\0';
    *outLen = size;
    return toU32(UtilRet::OK);
}

extern "C" uint32_t CommUtil_TrimString(char *text)
{
    if (text == nullptr || text[0] == '\0')
        return toU32(UtilRet::ARGUMENTBAD);
    // Removes every space, inner ones too, by copying the other characters forward over them: " a
    // b " becomes "ab". Tabs and other whitespace stay.
    char *w = text;
    for (const char *r = text; *r != '\0'; ++r)
        if (*r != ' ')
            *w++ = *r;
    *w = '\0';
    return toU32(UtilRet::OK);
}

namespace
{
std::atomic<unsigned> g_sleepDivisor{1};
}

extern "C" void CommUtil_SetSleepDivisor(unsigned divisor)
{
    g_sleepDivisor.store(divisor > 1 ? divisor : 1, std::memory_order_relaxed);
}

extern "C" uint32_t CommUtil_Sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return toU32(UtilRet::OK);
    const unsigned divisor = g_sleepDivisor.load(std::memory_order_relaxed);
    if (divisor > 1)
        milliseconds = std::max(1, static_cast<int>(static_cast<unsigned>(milliseconds) / divisor));
    // nanosleep rather than usleep: no 32-bit product to overflow, and an
    // interrupted sleep resumes for the time that is left.
    struct timespec req;
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // On EINTR nanosleep has written the time left into req, so the loop resumes with it; any
    // other failure ends the sleep, still reporting OK.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    return toU32(UtilRet::OK);
}

extern "C" uint64_t CommUtil_GetTickCount(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Milliseconds since the epoch from the wall clock, so the value moves with any change of the
    // system time.
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

extern "C" pid_t CommUtil_GetTID(void)
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

extern "C" pid_t CommUtil_GetPID(void)
{
    return getpid();
}

extern "C" uint32_t CommUtil_Inner_EntryStub(const void *a, const void *b, int)
{
    // The int is ignored; only both pointers being non-null is checked.
    return a && b ? toU32(UtilRet::OK) : toU32(UtilRet::ARGUMENTBAD);
}

extern "C" uint32_t CommUtil_Inner_ExitStub(const void *a, const void *b, int)
{
    return a && b ? toU32(UtilRet::OK) : toU32(UtilRet::ARGUMENTBAD);
}

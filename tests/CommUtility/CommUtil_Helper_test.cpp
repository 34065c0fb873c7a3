/*
 * Checks the helper routines against fixed inputs: hex text to bytes and back, XOR of two buffers,
 * space trimming, byte reversal, little-endian 32-bit words, process and thread ids, and the sleep
 * and tick clock. The hex and XOR routines share a calling convention that these tests pin down.
 * The caller passes the room it has in *len and gets back the length written or needed, and a null
 * output asks for the size only. Too little room yields kSmall with *len left as it was, and a
 * refused argument yields kBad. The sleep-divisor test changes process-wide state and ends with
 * the divisor at 0, which that test shows means no division.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "CommUtil_Helper.h"

namespace
{

// Return codes as these tests expect them: success, a refused argument, and an output buffer too
// small.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kSmall = 0x8000000B;

TEST(Hex, ParsesMixedCase)
{
    unsigned char out[4] = {};
    uint64_t len = sizeof(out);
    EXPECT_EQ(CommUtil_String2Hex("0aFf", out, &len), kOk);
    // Two hex digits make one byte, so four characters give a len of 2, and the upper-case 'F'
    // parses like lower case.
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
}

TEST(Hex, ParseRefusals)
{
    // Each row gives an input text, the output room passed in len and the expected code; the last
    // row needs 3 bytes but offers 2, so it fails on size rather than on content.
    const struct {
        const char *text;
        uint64_t room;
        uint32_t code;
    } rows[] = {
        {"abc", 8, kBad}, // odd length
        {"", 8, kBad},    // empty
        {"zz", 8, kBad},  // not hex
        {"0g", 8, kBad},  // second nibble not hex
        {"0a0b0c", 2, kSmall},
    };
    for (const auto &r : rows) {
        unsigned char out[8];
        uint64_t len = r.room;
        EXPECT_EQ(CommUtil_String2Hex(r.text, out, &len), r.code) << '"' << r.text << '"';
    }
    // Null text, and a null len even with valid text, are refused.
    uint64_t len = 0;
    EXPECT_EQ(CommUtil_String2Hex(nullptr, nullptr, &len), kBad);
    EXPECT_EQ(CommUtil_String2Hex("00", nullptr, nullptr), kBad);
}

TEST(Hex, SizeQueryWithoutOutput)
{
    // With a null output only the needed size comes back: 8 hex digits need 4 bytes, and 3 bytes
    // print as 6 digits plus the terminating NUL, which is 7.
    uint64_t len = 0;
    EXPECT_EQ(CommUtil_String2Hex("00112233", nullptr, &len), kOk);
    EXPECT_EQ(len, 4u);
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(CommUtil_Hex2String(bytes, 3, nullptr, &len, 0), kOk);
    EXPECT_EQ(len, 7u);
}

TEST(Hex, PrintsBothCasesAndRefusesShortBuffer)
{
    const unsigned char bytes[] = {0x0A, 0xFF};
    char text[8];
    uint64_t len = sizeof(text);
    EXPECT_EQ(CommUtil_Hex2String(bytes, 2, text, &len, 0), kOk);
    EXPECT_STREQ(text, "0aff");
    // The returned len counts the NUL: 2 bytes print as 4 digits, so 5.
    EXPECT_EQ(len, 5u);
    len = sizeof(text);
    EXPECT_EQ(CommUtil_Hex2String(bytes, 2, text, &len, 1), kOk);
    EXPECT_STREQ(text, "0AFF");
    EXPECT_EQ(len, 5u);
    len = sizeof(text);
    EXPECT_EQ(CommUtil_Hex2String(bytes, 2, text, &len, 0x101), kOk) << "only the flag's low byte counts";
    EXPECT_STREQ(text, "0AFF");
    // Room for 4 characters is one short of the 5 needed, so the call fails with kSmall and leaves
    // len at 4.
    len = 4;
    EXPECT_EQ(CommUtil_Hex2String(bytes, 2, text, &len, 0), kSmall);
    EXPECT_EQ(len, 4u);
    // A byte count of zero is refused just as a null input is.
    EXPECT_EQ(CommUtil_Hex2String(bytes, 0, text, &len, 0), kBad);
    EXPECT_EQ(CommUtil_Hex2String(nullptr, 2, text, &len, 0), kBad);
}

TEST(Hex, RoundTripOfEveryByte)
{
    unsigned char bytes[256];
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    // Every byte value from 0 to 255 is printed in each case and parsed back; the 513-byte buffer
    // holds the 512 digits and the NUL.
    for (int upper = 0; upper <= 1; ++upper) {
        char text[513];
        uint64_t len = sizeof(text);
        ASSERT_EQ(CommUtil_Hex2String(bytes, 256, text, &len, upper), kOk);
        unsigned char back[256];
        uint64_t backLen = sizeof(back);
        ASSERT_EQ(CommUtil_String2Hex(text, back, &backLen), kOk);
        ASSERT_EQ(backLen, 256u);
        EXPECT_EQ(std::memcmp(bytes, back, 256), 0);
    }
}

TEST(Xor, EqualLengthsInPlaceAndRefusals)
{
    unsigned char a[] = {0xF0, 0x0F, 0xAA, 0x55};
    const unsigned char b[] = {0xFF, 0xFF, 0x00, 0x55};
    uint64_t len = 4;
    // The output may be the first input itself; each byte becomes a[i]^b[i], e.g. 0xF0^0xFF =
    // 0x0F.
    EXPECT_EQ(CommUtil_XorData(a, 4, b, 4, a, &len), kOk);
    const unsigned char expected[] = {0x0F, 0xF0, 0xAA, 0x00};
    EXPECT_EQ(std::memcmp(a, expected, 4), 0);
    EXPECT_EQ(len, 4u);

    unsigned char out[8];
    const unsigned char five[5] = {};
    len = sizeof(out);
    // Inputs of different lengths are refused.
    EXPECT_EQ(CommUtil_XorData(a, 4, five, 5, out, &len), kBad);
    len = 3;
    // Room of 3 is smaller than the 4 bytes the result needs, and this case gives kBad, not
    // kSmall.
    EXPECT_EQ(CommUtil_XorData(a, 4, b, 4, out, &len), kBad);
    len = 8;
    // Two empty inputs are accepted and report a length of 0.
    EXPECT_EQ(CommUtil_XorData(a, 0, b, 0, out, &len), kOk);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(CommUtil_XorData(a, 4, b, 4, out, nullptr), kBad);
}

TEST(Text, TrimRemovesOnlySpaces)
{
    // Every space is removed, inner ones included, while tabs and newlines stay; a string of only
    // spaces becomes empty, but an empty string is refused.
    char t1[] = " a b ";
    EXPECT_EQ(CommUtil_TrimString(t1), kOk);
    EXPECT_STREQ(t1, "ab");
    char t2[] = "   ";
    EXPECT_EQ(CommUtil_TrimString(t2), kOk);
    EXPECT_STREQ(t2, "");
    char t3[] = "a\tb\n";
    EXPECT_EQ(CommUtil_TrimString(t3), kOk);
    EXPECT_STREQ(t3, "a\tb\n");
    char t4[] = "";
    EXPECT_EQ(CommUtil_TrimString(t4), kBad);
    EXPECT_EQ(CommUtil_TrimString(nullptr), kBad);
}

TEST(Bytes, ReverseOddEvenAndNull)
{
    unsigned char odd[] = {1, 2, 3};
    // Reversal swaps around the middle, so the centre byte of an odd length stays put; a null
    // buffer must be survived, since the function returns no code.
    CommUtil_ReverseData(odd, 3);
    EXPECT_EQ(odd[0], 3);
    EXPECT_EQ(odd[1], 2);
    EXPECT_EQ(odd[2], 1);
    unsigned char even[] = {1, 2, 3, 4};
    CommUtil_ReverseData(even, 4);
    EXPECT_EQ(even[0], 4);
    EXPECT_EQ(even[3], 1);
    CommUtil_ReverseData(nullptr, 4);
    EXPECT_EQ(CommUtil_IsLittleEndian(), 1);
}

TEST(Bytes, LittleEndianWordsLowByteFirst)
{
    // The 0xEE guard bytes around the word show that exactly four bytes are written.
    unsigned char word[6] = {0xEE, 0, 0, 0, 0, 0xEE};
    CommUtil_PutLe32(word + 1, 0x11223344u);
    const unsigned char expected[6] = {0xEE, 0x44, 0x33, 0x22, 0x11, 0xEE}; // neighbours untouched
    EXPECT_EQ(0, std::memcmp(word, expected, sizeof word));
    EXPECT_EQ(CommUtil_GetLe32(word + 1), 0x11223344u);
    const unsigned char high[4] = {0x01, 0x00, 0x00, 0x80};
    EXPECT_EQ(CommUtil_GetLe32(high), 0x80000001u); // the top byte's high bit stays unsigned
}

TEST(Ids, ProcessAndThreadIds)
{
    EXPECT_EQ(CommUtil_GetPID(), getpid());
    EXPECT_EQ(CommUtil_GetTID(), getpid()) << "the main thread's id is the process id";
    // On Linux the main thread's id equals the process id, while a second thread gets its own
    // positive id.
    pid_t other = 0;
    std::thread([&] { other = CommUtil_GetTID(); }).join();
    EXPECT_NE(other, getpid());
    EXPECT_GT(other, 0);
}

TEST(Time, SleepZeroAndTickClock)
{
    // A zero or a negative pause is accepted.
    EXPECT_EQ(CommUtil_Sleep(0), kOk);
    EXPECT_EQ(CommUtil_Sleep(-5), kOk);
    const uint64_t before = CommUtil_GetTickCount();
    EXPECT_EQ(CommUtil_Sleep(2), kOk);
    // The tick count is read in milliseconds: after a 2 ms pause it must have advanced by at least
    // 2.
    EXPECT_GE(CommUtil_GetTickCount(), before + 2);
    // The entry stub accepts two pointers and a zero; the exit stub refuses a null second pointer.
    EXPECT_EQ(CommUtil_Inner_EntryStub(&before, &before, 0), kOk);
    EXPECT_EQ(CommUtil_Inner_ExitStub(&before, nullptr, 0), kBad);
}

// Test programs on the simulated bus divide the library's pauses; 1 restores them.
TEST(Time, SleepDivisorShortensPausesAndOneRestoresThem)
{
    // The divisor is process-wide: with 1000, a 2000 ms pause lasts about 2 ms, checked against a
    // loose bound of 1000 ms.
    CommUtil_SetSleepDivisor(1000);
    uint64_t before = CommUtil_GetTickCount();
    EXPECT_EQ(CommUtil_Sleep(2000), kOk);
    EXPECT_LT(CommUtil_GetTickCount(), before + 1000) << "2 ms instead of 2 s";
    CommUtil_SetSleepDivisor(1);
    before = CommUtil_GetTickCount();
    EXPECT_EQ(CommUtil_Sleep(30), kOk);
    EXPECT_GE(CommUtil_GetTickCount(), before + 30);
    // Setting 0 leaves pauses undivided rather than dividing by zero.
    CommUtil_SetSleepDivisor(0);
    before = CommUtil_GetTickCount();
    EXPECT_EQ(CommUtil_Sleep(30), kOk);
    EXPECT_GE(CommUtil_GetTickCount(), before + 30) << "0 means no division";
}

} // namespace

/*
 * Checks, for each receive-parser family, the whole mapping from device status to library return
 * code. Expected tables are maps of raw numbers, and every input outside a map must give the
 * family's fallback code. The disk parser takes a command and a status, and the key parser takes a
 * 16-bit status word, so these two get hand-written expectation functions that are checked over
 * their full input range. A list of chosen cases follows, and a size check shows that the parser
 * classes hold no data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "RecvParser_LockModule.h"
#include "RecvParser_Merisk.h"
#include "RecvParser_SKF.h"
#include "RecvParser_SModule.h"
#include "RecvParser_Simplest.h"

namespace
{

// Expected answers are written as raw numbers, apart from the library's enum,
// so a wrong enumerator value is caught too.
using Listed = std::map<uint8_t, uint32_t>;

// Every byte 0x00..0xFF: listed bytes give their code, all others `otherwise`.
template <typename F> void expectEveryByte(const Listed &listed, uint32_t otherwise, F parse)
{
    // The counter is unsigned so that it can reach 0x100 and end the loop; a uint8_t counter would
    // wrap to 0 and never stop.
    for (unsigned b = 0; b <= 0xFF; ++b) {
        const auto it = listed.find(static_cast<uint8_t>(b));
        // A byte missing from the map must give `otherwise`, so a parser entry with no row here
        // fails the test.
        const uint32_t expected = it == listed.end() ? otherwise : it->second;
        // EXPECT rather than ASSERT, so that all mismatching bytes are reported, each printed in
        // hex.
        EXPECT_EQ(parse(static_cast<uint8_t>(b)), expected) << "byte 0x" << std::hex << b;
    }
}

// Several bytes share a code across the D, E and F groups; for example D0, E0 and F0 all give
// 0x8000001B.
const Listed kModuleStatus = {
    {0x00, 0x00000000}, {0xD1, 0x00000000}, {0xE1, 0x00000000}, {0xF1, 0x00000000}, {0xD0, 0x8000001B},
    {0xE0, 0x8000001B}, {0xF0, 0x8000001B}, {0xD2, 0x8000001E}, {0xE2, 0x8000001E}, {0xF2, 0x8000001E},
    {0xD3, 0x80000029}, {0xE3, 0x80000029}, {0xF3, 0x80000029}, {0xE4, 0x80000024}, {0xE5, 0x80000023},
    {0xE6, 0x80000022}, {0xD4, 0x8000001F}, {0xE7, 0x8000001F}, {0xF4, 0x8000001F}, {0xD5, 0x80000020},
    {0xE8, 0x80000020}, {0xF5, 0x80000020}, {0xE9, 0x80000027}, {0xF6, 0x80000027}, {0xEA, 0x8000001A},
    {0xF7, 0x8000001A}, {0xD6, 0x80000055}, {0xEB, 0x80000055}, {0xEC, 0x80000060}, {0xFA, 0x8000002C},
    {0xFB, 0x8000002C}, {0xFC, 0x8000000D}, {0xFF, 0x8000005D},
};

// This table overlaps the module table but differs from it: 00 gives 0x8000001C here instead of 0,
// and D2 gives 0x80000022 instead of 0x8000001E.
const Listed kKeyFpState = {
    {0xD1, 0x00000000}, {0xE1, 0x00000000}, {0xF1, 0x00000000}, {0x00, 0x8000001C}, {0x03, 0x8000002C},
    {0x05, 0x80000034}, {0x08, 0x80000027}, {0xE9, 0x80000027}, {0xF6, 0x80000027}, {0x09, 0x8000001E},
    {0xE2, 0x8000001E}, {0xF2, 0x8000001E}, {0xD0, 0x8000001B}, {0xE0, 0x8000001B}, {0xF0, 0x8000001B},
    {0xD2, 0x80000022}, {0xE6, 0x80000022}, {0xD6, 0x80000055}, {0xE3, 0x80000029}, {0xF3, 0x80000029},
    {0xE4, 0x80000024}, {0xE5, 0x80000023}, {0xE7, 0x8000001F}, {0xF4, 0x8000001F}, {0xE8, 0x80000020},
    {0xF5, 0x80000020}, {0xEA, 0x8000001A}, {0xF7, 0x8000001A}, {0xF8, 0x80000061},
};

// Status 0F is left out, because expectedDisk decides it by command; unlisted statuses fall back
// to 0x8000002D, not 0x80000001.
const Listed kDiskStatus = {
    {0x00, 0x00000000}, {0x01, 0x8000001E}, {0x02, 0x80000029}, {0x03, 0x8000001F}, {0x27, 0x8000001F},
    {0x05, 0x80000020}, {0x28, 0x80000020}, {0x06, 0x80000021}, {0x20, 0x80000021}, {0x07, 0x80000022},
    {0x08, 0x80000025}, {0x0A, 0x80000026}, {0x0B, 0x8000000E}, {0x0C, 0x80000027}, {0x0D, 0x80000028},
    {0x0E, 0x8000000D}, {0x19, 0x80000023}, {0x21, 0x80000024}, {0x25, 0x8000001B},
};

// Several confirmation codes share one result; 04, 05 and 06 all give 0x80000022.
const Listed kLockCode = {
    {0x00, 0x00000000}, {0x01, 0x80000003}, {0x04, 0x80000022}, {0x05, 0x80000022},
    {0x06, 0x80000022}, {0x07, 0x80000021}, {0x10, 0x80000027}, {0x11, 0x80000027},
    {0x18, 0x80000027}, {0x26, 0x8000001A}, {0x33, 0x80000020},
};

const Listed kBridgeStatus = {{0x00, 0x00000000}, {0x01, 0x8000002D}, {0x02, 0x8000001A}};

TEST(RecvParserSModule, EveryStatusByte)
{
    // The parser is passed as a plain callable, so the same loop serves every family; four
    // families share the fallback 0x80000001.
    expectEveryByte(kModuleStatus, 0x80000001, RecvParser_SModule::receiveData2COSRet);
}

TEST(RecvParserSKF, EveryFingerprintStateByte)
{
    expectEveryByte(kKeyFpState, 0x80000001, RecvParser_SKF::fpState2COSRet);
}

TEST(RecvParserLockModule, EveryConfirmationCode)
{
    expectEveryByte(kLockCode, 0x80000001, RecvParser_LockModule::receiveData2COSRet);
}

TEST(RecvParserSimplest, EveryBridgeStatus)
{
    expectEveryByte(kBridgeStatus, 0x80000001, RecvParser_Simplest::receiveData2COSRet);
}

// Status 0F is answered by the refused command; all other statuses ignore it.
uint32_t expectedDisk(uint8_t cmd, uint8_t status)
{
    // For status 0F the command decides: after 0x83 it gives 0x8000002A, after 0xD4 it gives
    // 0x8000002B, and after any other command, such as 0x82, it gives 0x8000002C.
    if (status == 0x0F) {
        switch (cmd) {
        case 0x81:
        case 0x83:
        case 0xD0:
            return 0x8000002A;
        case 0xD3:
        case 0xD4:
            return 0x8000002B;
        default:
            return 0x8000002C;
        }
    }
    // Every other status ignores the command; an unlisted one, such as 09 after 0x83, gives
    // 0x8000002D.
    const auto it = kDiskStatus.find(status);
    return it == kDiskStatus.end() ? 0x8000002D : it->second;
}

TEST(RecvParserMerisk, EveryCommandAndStatus)
{
    // 65536 pairs are checked; ASSERT stops at the first mismatch so that one wrong row does not
    // flood the log.
    for (unsigned cmd = 0; cmd <= 0xFF; ++cmd)
        for (unsigned status = 0; status <= 0xFF; ++status)
            ASSERT_EQ(RecvParser_Merisk::receiveData2COSRet(static_cast<uint8_t>(cmd),
                                                            static_cast<uint8_t>(status)),
                      expectedDisk(static_cast<uint8_t>(cmd), static_cast<uint8_t>(status)))
                << std::hex << "cmd 0x" << cmd << " status 0x" << status;
}

// The status-word table, written as the switch a reader would check row by row.
uint32_t expectedSw(uint8_t sw1, uint8_t sw2)
{
    // sw1 picks the group; only 69, 6A, 6B, 6E and 6F look at sw2, and 90 succeeds only with sw2
    // 00, so 9001 gives 0x80000001.
    switch (sw1) {
    case 0x90:
        return sw2 == 0x00 ? 0x00000000 : 0x80000001;
    case 0x63:
        return 0x80000028;
    case 0x64:
    case 0x65:
        return 0x80000027;
    case 0x67:
        return 0x80000035;
    case 0x68:
    case 0x6D:
        return 0x8000000D;
    case 0x69:
        // Any sw2 not listed under 69, such as 00 or 86, falls to 0x8000000D.
        switch (sw2) {
        case 0x81:
            return 0x80000039;
        case 0x82:
            return 0x8000002A;
        case 0x83:
            return 0x8000002B;
        case 0x84:
            return 0x80000034;
        case 0x85:
            return 0x8000002C;
        case 0x88:
            return 0x8000003C;
        case 0x8A:
            return 0x8000003D;
        default:
            return 0x8000000D;
        }
    case 0x6A:
        // Any sw2 not listed under 6A, such as 80 or 8D, gives 0x8000000E.
        switch (sw2) {
        case 0x81:
            return 0x8000000C;
        case 0x82:
        case 0x93:
            return 0x80000005;
        case 0x83:
        case 0x88:
            return 0x80000034;
        case 0x84:
            return 0x80000025;
        case 0x85:
        case 0x87:
            return 0x80000035;
        case 0x86:
            return 0x8000003A;
        case 0x89:
            return 0x8000003E;
        case 0x8A:
            return 0x8000003F;
        case 0x8B:
            return 0x80000040;
        case 0x8C:
            return 0x80000041;
        case 0x90:
            return 0x80000042;
        case 0x91:
        case 0x94:
            return 0x80000043;
        case 0x92:
            return 0x80000044;
        case 0x95:
            return 0x80000045;
        case 0x96:
            return 0x80000046;
        case 0x97:
            return 0x80000047;
        case 0x98:
            return 0x80000048;
        case 0x99:
            return 0x80000049;
        case 0x9A:
            return 0x8000004A;
        case 0x9B:
            return 0x8000004B;
        case 0x9C:
            return 0x8000004C;
        case 0x9D:
            return 0x8000004D;
        case 0x9E:
            return 0x8000004E;
        case 0x9F:
            return 0x8000004F;
        default:
            return 0x8000000E;
        }
    case 0x6B:
        // Only 6B00 and 6B01 have their own codes; every other 6Bxx gives 0x8000003A.
        if (sw2 == 0x00)
            return 0x80000050;
        if (sw2 == 0x01)
            return 0x80000051;
        return 0x8000003A;
    case 0x6C:
        return 0x8000003B;
    case 0x6E:
        // Under 6E only 01 and 02 are special, so 6E00 gives 0x8000000D.
        if (sw2 == 0x01)
            return 0x80000054;
        if (sw2 == 0x02)
            return 0x80000053;
        return 0x8000000D;
    case 0x6F: {
        // Under 6F, sw2 is read as a fingerprint state, so 6FE1 gives 0 like state E1, and 6F00
        // gives 0x8000001C.
        const auto it = kKeyFpState.find(sw2);
        return it == kKeyFpState.end() ? 0x80000001 : it->second;
    }
    default:
        return 0x80000001;
    }
}

TEST(RecvParserSKF, EveryStatusWord)
{
    // The word is split with its high byte as sw1 and its low byte as sw2; the unsigned counter
    // lets the loop reach 0x10000 and end.
    for (unsigned sw = 0; sw <= 0xFFFF; ++sw)
        ASSERT_EQ(RecvParser_SKF::receiveData2COSRet(static_cast<uint16_t>(sw)),
                  expectedSw(static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)))
            << "SW 0x" << std::hex << sw;
}

// The cases a reader of the tables is most likely to get wrong.
TEST(RecvParser, TheCasesThatDiffer)
{
    struct Case {
        const char *what;
        uint32_t got, expected;
    };
    // Each entry repeats a cell of the full tables above under a label, so that a failure in a
    // tricky cell is named directly.
    const Case cases[] = {
        {"module 00", RecvParser_SModule::receiveData2COSRet(0x00), 0},
        {"module E1", RecvParser_SModule::receiveData2COSRet(0xE1), 0},
        {"module E0 keeps a poll going", RecvParser_SModule::receiveData2COSRet(0xE0), 0x8000001B},
        {"module FF asks for a resend", RecvParser_SModule::receiveData2COSRet(0xFF), 0x8000005D},
        {"module F6 is not a whole-finger-off D6", RecvParser_SModule::receiveData2COSRet(0xF6), 0x80000027},
        {"module D2", RecvParser_SModule::receiveData2COSRet(0xD2), 0x8000001E},
        {"key state 00 is busy", RecvParser_SKF::fpState2COSRet(0x00), 0x8000001C},
        {"key state D2 is a bad image", RecvParser_SKF::fpState2COSRet(0xD2), 0x80000022},
        {"key state D3 has no meaning", RecvParser_SKF::fpState2COSRet(0xD3), 0x80000001},
        {"SW 9001", RecvParser_SKF::receiveData2COSRet(0x9001), 0x80000001},
        {"SW 6A80", RecvParser_SKF::receiveData2COSRet(0x6A80), 0x8000000E},
        {"SW 6B00", RecvParser_SKF::receiveData2COSRet(0x6B00), 0x80000050},
        {"SW 6E00", RecvParser_SKF::receiveData2COSRet(0x6E00), 0x8000000D},
        {"SW 6FE1", RecvParser_SKF::receiveData2COSRet(0x6FE1), 0},
        {"SW 6900", RecvParser_SKF::receiveData2COSRet(0x6900), 0x8000000D},
        {"SW 6986", RecvParser_SKF::receiveData2COSRet(0x6986), 0x8000000D},
        {"SW 6A8D", RecvParser_SKF::receiveData2COSRet(0x6A8D), 0x8000000E},
        {"disk 0F after 83", RecvParser_Merisk::receiveData2COSRet(0x83, 0x0F), 0x8000002A},
        {"disk 0F after D4", RecvParser_Merisk::receiveData2COSRet(0xD4, 0x0F), 0x8000002B},
        {"disk 0F after 82", RecvParser_Merisk::receiveData2COSRet(0x82, 0x0F), 0x8000002C},
        {"disk 09", RecvParser_Merisk::receiveData2COSRet(0x83, 0x09), 0x8000002D},
        {"lock 33", RecvParser_LockModule::receiveData2COSRet(0x33), 0x80000020},
        {"lock 02", RecvParser_LockModule::receiveData2COSRet(0x02), 0x80000001},
    };
    // Each parser call already ran when the array was built; this loop only compares the results.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

// API objects hold an instance of their family's parser as a sign that they
// are initialised; the classes carry no state.
TEST(RecvParser, InstancesAreEmpty)
{
    // The mapping functions are static members, since they are passed above as plain callables,
    // yet they can still be called through an instance.
    RecvParser_SModule module;
    RecvParser_SKF skf;
    EXPECT_EQ(module.receiveData2COSRet(0xF1), 0u);
    EXPECT_EQ(skf.receiveData2COSRet(0x9000), 0u);
    // Size 1 is the smallest size C++ gives an empty class, so adding any data member to these
    // parsers breaks the build here.
    static_assert(sizeof(RecvParser_SModule) == 1 && sizeof(RecvParser_SKF) == 1 &&
                  sizeof(RecvParser_Merisk) == 1 && sizeof(RecvParser_LockModule) == 1 &&
                  sizeof(RecvParser_Simplest) == 1);
}

} // namespace

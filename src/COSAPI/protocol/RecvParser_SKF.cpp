/*
 * Decodes an ISO 7816 status word by SW1 first. SW1 0x6F sends SW2 to the fingerprint state table.
 * SW1 90, 69, 6A, 6B and 6E each pick a table indexed by SW2. Any other SW1 is looked up alone,
 * and SW2 is ignored. All tables are built at compile time. A compile-time check keeps the
 * whole-word SW1 values apart from the 6F state SW1 and from the SW2-indexed ones.
 */
#include "RecvParser_SKF.h"

#include "RecvParser_Table.h"

namespace
{

using recvparser_detail::ByteMap;
using recvparser_detail::ByteRow;
using recvparser_detail::makeByteMap;
using recvparser_detail::rowsAreDistinct;

// A key's fingerprint states share some bytes with the module statuses but
// not their meaning (00 is "busy" here, D2 a bad image).
constexpr ByteRow kFpStateRows[] = {
    {0xD1, CosRet::OK},
    {0xE1, CosRet::OK},
    {0xF1, CosRet::OK},
    {0x00, CosRet::DEV_BUSY},
    {0x03, CosRet::DEV_STATE_INVALID},
    {0x05, CosRet::DEV_DATA_NOT_FOUND},
    {0x08, CosRet::DEV_STORAGE_ERROR},
    {0xE9, CosRet::DEV_STORAGE_ERROR},
    {0xF6, CosRet::DEV_STORAGE_ERROR},
    {0x09, CosRet::DEV_FP_COMMON_ERROR},
    {0xE2, CosRet::DEV_FP_COMMON_ERROR},
    {0xF2, CosRet::DEV_FP_COMMON_ERROR},
    {0xD0, CosRet::DEV_WAITING},
    {0xE0, CosRet::DEV_WAITING},
    {0xF0, CosRet::DEV_WAITING},
    {0xD2, CosRet::DEV_FP_BAD_IMAGE},
    {0xE6, CosRet::DEV_FP_BAD_IMAGE},
    {0xD6, CosRet::DEV_FP_WAIT_FINGEROFF},
    {0xE3, CosRet::DEV_OP_CANCEL},
    {0xF3, CosRet::DEV_OP_CANCEL},
    {0xE4, CosRet::DEV_FP_GOOD_FINGER},
    {0xE5, CosRet::DEV_FP_REDUNDANT},
    {0xE7, CosRet::DEV_FP_NO_FINGER},
    {0xF4, CosRet::DEV_FP_NO_FINGER},
    {0xE8, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0xF5, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0xEA, CosRet::DEV_TIMEOUT},
    {0xF7, CosRet::DEV_TIMEOUT},
    {0xF8, CosRet::DEV_FP_VERIFY_OK_WITHOUT_AUTH},
};
static_assert(rowsAreDistinct(kFpStateRows));
// The same map serves SW2 of a 6F word and a bare polling state byte, so both give one answer. For
// example, 0xE4 gives DEV_FP_GOOD_FINGER.
constexpr ByteMap kFpStateMap = makeByteMap(kFpStateRows, CosRet::UNKOWN);

// SW1 that carries a fingerprint state in SW2.
constexpr uint8_t kFpStateSw1 = 0x6F;

// SW1 values whose meaning does not depend on SW2.
constexpr ByteRow kWholeSw1Rows[] = {
    {0x63, CosRet::DEV_PIN_VERIFY_FAIL}, {0x64, CosRet::DEV_STORAGE_ERROR}, {0x65, CosRet::DEV_STORAGE_ERROR},
    {0x67, CosRet::DATA_LEN_ERROR},      {0x68, CosRet::COMMAND_INVALID},   {0x6D, CosRet::COMMAND_INVALID},
    {0x6C, CosRet::DEV_LE_INVALID},
};
static_assert(rowsAreDistinct(kWholeSw1Rows));
// Reached only after the 6F test and the kBySw2 scan find nothing. For example, 63 C2 gives
// DEV_PIN_VERIFY_FAIL whatever SW2 is, and an unlisted SW1 such as 0x61 gives UNKOWN.
constexpr ByteMap kWholeSw1Map = makeByteMap(kWholeSw1Rows, CosRet::UNKOWN);

// SW1 values read together with SW2: each map's catch-all answers the SW2
// values its rows do not list.
constexpr ByteRow k90Rows[] = {
    {0x00, CosRet::OK},
};
constexpr ByteRow k69Rows[] = {
    {0x81, CosRet::DEV_STRUCT_INVALID}, {0x82, CosRet::DEV_NEED_PIN},      {0x83, CosRet::DEV_PIN_LOCKED},
    {0x84, CosRet::DEV_DATA_NOT_FOUND}, {0x85, CosRet::DEV_STATE_INVALID}, {0x88, CosRet::SM_OBJ_ERROR},
    {0x8A, CosRet::APP_NOT_OPEN},
};
constexpr ByteRow k6ARows[] = {
    {0x81, CosRet::NOT_SUPPORTED},      {0x82, CosRet::FILE_NOT_FOUND},
    {0x93, CosRet::FILE_NOT_FOUND},     {0x83, CosRet::DEV_DATA_NOT_FOUND},
    {0x88, CosRet::DEV_DATA_NOT_FOUND}, {0x84, CosRet::DEV_STORAGE_FULL},
    {0x85, CosRet::DATA_LEN_ERROR},     {0x87, CosRet::DATA_LEN_ERROR},
    {0x86, CosRet::DEV_P1P2_INVALID},   {0x89, CosRet::APP_EXISTS},
    {0x8A, CosRet::APP_REOPEN},         {0x8B, CosRet::APP_NOT_FOUND},
    {0x8C, CosRet::SYM_KEY_NOT_FOUND},  {0x90, CosRet::APP_MUTLIOPEN_ERROR},
    {0x91, CosRet::CONT_NOT_FOUND},     {0x94, CosRet::CONT_NOT_FOUND},
    {0x92, CosRet::FILE_EXISTS},        {0x95, CosRet::CONT_KEYPAIR_NOT_FOUND},
    {0x96, CosRet::CERT_NOT_FOUND},     {0x97, CosRet::DATA_WRITE_ERROR},
    {0x98, CosRet::ASYM_VERIFY_ERROR},  {0x99, CosRet::SESSKEY_ALG_INVALID},
    {0x9A, CosRet::ASYM_ENC_ERROR},     {0x9B, CosRet::ASYM_DEC_ERROR},
    {0x9C, CosRet::ASYM_SIG_ERROR},     {0x9D, CosRet::HASH_ALG_INVALID},
    {0x9E, CosRet::NEED_MORE_DATA},     {0x9F, CosRet::KEY_NOT_FOUND},
};
constexpr ByteRow k6BRows[] = {
    {0x00, CosRet::FILE_OFFSET_OVERFLOW},
    {0x01, CosRet::KEYAGREE_DATA_GEN_ERROR},
};
constexpr ByteRow k6ERows[] = {
    {0x01, CosRet::FILE_SIZE_OVERFLOW},
    {0x02, CosRet::CON_EXISTS},
};
static_assert(rowsAreDistinct(k90Rows) && rowsAreDistinct(k69Rows) && rowsAreDistinct(k6ARows) &&
              rowsAreDistinct(k6BRows) && rowsAreDistinct(k6ERows));

// Each SW1 has its own catch-all. 90 00 is OK, but any other 90 xx is UNKOWN. 69 86 gives
// COMMAND_INVALID, 6A 80 gives IN_DATA_INVALID, 6B 05 gives DEV_P1P2_INVALID, and 6E 00 gives
// COMMAND_INVALID.
constexpr ByteMap k90Map = makeByteMap(k90Rows, CosRet::UNKOWN);
constexpr ByteMap k69Map = makeByteMap(k69Rows, CosRet::COMMAND_INVALID);
constexpr ByteMap k6AMap = makeByteMap(k6ARows, CosRet::IN_DATA_INVALID);
constexpr ByteMap k6BMap = makeByteMap(k6BRows, CosRet::DEV_P1P2_INVALID);
constexpr ByteMap k6EMap = makeByteMap(k6ERows, CosRet::COMMAND_INVALID);

// Pairs an SW1 value with the map its SW2 is read through. The pointer names a namespace-scope
// constant, so it stays valid for the whole program.
struct Sw2Table {
    uint8_t sw1;
    const ByteMap *bySw2;
};
// The scan takes the first entry whose SW1 matches. An SW1 added here must not appear in
// kWholeSw1Rows or equal 0x6F, or sw1ClassesDisjoint fails the build.
constexpr Sw2Table kBySw2[] = {
    {0x90, &k90Map}, {0x69, &k69Map}, {0x6A, &k6AMap}, {0x6B, &k6BMap}, {0x6E, &k6EMap},
};

// No SW1 may be both whole-word and SW2-dependent, nor shadow the state SW1.
constexpr bool sw1ClassesDisjoint()
{
    // Rejects any kBySw2 entry whose SW1 is the state SW1 or also appears as a whole-word row.
    for (const Sw2Table &t : kBySw2) {
        if (t.sw1 == kFpStateSw1)
            return false;
        for (const ByteRow &row : kWholeSw1Rows)
            if (row.status == t.sw1)
                return false;
    }
    // Also rejects a whole-word row for 0x6F, which the early state test would hide.
    for (const ByteRow &row : kWholeSw1Rows)
        if (row.status == kFpStateSw1)
            return false;
    return true;
}
// With this check, neither the 6F test nor the kBySw2 scan can hide a kWholeSw1Rows entry.
static_assert(sw1ClassesDisjoint());

} // namespace

uint32_t RecvParser_SKF::fpState2COSRet(uint8_t state)
{
    return recvparser_detail::lookup(kFpStateMap, state);
}

uint32_t RecvParser_SKF::receiveData2COSRet(uint16_t sw)
{
    // For example, sw 0x6A82 splits into sw1 0x6A and sw2 0x82; the kBySw2 scan sends it to
    // k6AMap, which gives FILE_NOT_FOUND.
    const auto sw1 = static_cast<uint8_t>(sw >> 8);
    const auto sw2 = static_cast<uint8_t>(sw & 0xFF);
    // State bytes keep their own meaning here: 6F 00 gives DEV_BUSY, not OK, and 6F D2 gives
    // DEV_FP_BAD_IMAGE.
    if (sw1 == kFpStateSw1)
        return fpState2COSRet(sw2);
    for (const Sw2Table &t : kBySw2)
        if (t.sw1 == sw1)
            return recvparser_detail::lookup(*t.bySw2, sw2);
    return recvparser_detail::lookup(kWholeSw1Map, sw1);
}

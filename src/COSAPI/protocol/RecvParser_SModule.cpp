/*
 * Maps a fingerprint-module status byte through one compile-time 256-entry table. Each byte is its
 * own row, so the D-, E- and F-range forms of a state are separate rows with the same code. Any
 * byte not listed, such as 0xD7 or 0x01, gives UNKOWN.
 */
#include "RecvParser_SModule.h"

#include "RecvParser_Table.h"

namespace
{

using recvparser_detail::ByteRow;

// The D-, E- and F-ranges are the same states reported by different module
// generations; each byte is compared whole.
constexpr ByteRow kRows[] = {
    {0x00, CosRet::OK},
    {0xD1, CosRet::OK},
    {0xE1, CosRet::OK},
    {0xF1, CosRet::OK},
    {0xD0, CosRet::DEV_WAITING},
    {0xE0, CosRet::DEV_WAITING},
    {0xF0, CosRet::DEV_WAITING},
    {0xD2, CosRet::DEV_FP_COMMON_ERROR},
    {0xE2, CosRet::DEV_FP_COMMON_ERROR},
    {0xF2, CosRet::DEV_FP_COMMON_ERROR},
    {0xD3, CosRet::DEV_OP_CANCEL},
    {0xE3, CosRet::DEV_OP_CANCEL},
    {0xF3, CosRet::DEV_OP_CANCEL},
    {0xE4, CosRet::DEV_FP_GOOD_FINGER},
    {0xE5, CosRet::DEV_FP_REDUNDANT},
    {0xE6, CosRet::DEV_FP_BAD_IMAGE},
    {0xD4, CosRet::DEV_FP_NO_FINGER},
    {0xE7, CosRet::DEV_FP_NO_FINGER},
    {0xF4, CosRet::DEV_FP_NO_FINGER},
    {0xD5, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0xE8, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0xF5, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0xE9, CosRet::DEV_STORAGE_ERROR},
    {0xF6, CosRet::DEV_STORAGE_ERROR},
    {0xEA, CosRet::DEV_TIMEOUT},
    {0xF7, CosRet::DEV_TIMEOUT},
    {0xD6, CosRet::DEV_FP_WAIT_FINGEROFF},
    {0xEB, CosRet::DEV_FP_WAIT_FINGEROFF},
    {0xEC, CosRet::DEV_FP_MULTI_FINGER},
    {0xFA, CosRet::DEV_STATE_INVALID},
    {0xFB, CosRet::DEV_STATE_INVALID},
    {0xFC, CosRet::COMMAND_INVALID},
    {0xFF, CosRet::COMMAND_CRC_ERROR},
};
// With three rows per state, a byte copied into the wrong range would duplicate an existing row;
// this check fails the build instead of letting the later row win.
static_assert(recvparser_detail::rowsAreDistinct(kRows));

// Some states exist in only one range. Good finger, redundant, bad image and multi-finger are
// listed only in the E range, so 0xD7 or 0xF8 fall to UNKOWN.
constexpr auto kMap = recvparser_detail::makeByteMap(kRows, CosRet::UNKOWN);

} // namespace

uint32_t RecvParser_SModule::receiveData2COSRet(uint8_t status)
{
    // The byte indexes the 256-entry table directly, so every uint8_t value is in range.
    return recvparser_detail::lookup(kMap, status);
}

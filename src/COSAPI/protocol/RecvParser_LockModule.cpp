/*
 * Maps a lock-module confirmation code through a 256-entry table built at compile time; any code
 * not listed gives UNKOWN.
 */
#include "RecvParser_LockModule.h"

#include "RecvParser_Table.h"

namespace
{

using recvparser_detail::ByteRow;

constexpr ByteRow kRows[] = {
    {0x00, CosRet::OK},
    {0x01, CosRet::COMMUNICATE_FAIL},
    {0x04, CosRet::DEV_FP_BAD_IMAGE},
    {0x05, CosRet::DEV_FP_BAD_IMAGE},
    {0x06, CosRet::DEV_FP_BAD_IMAGE},
    {0x07, CosRet::DEV_FP_NO_FINGER_FEATURE},
    {0x10, CosRet::DEV_STORAGE_ERROR},
    {0x11, CosRet::DEV_STORAGE_ERROR},
    {0x18, CosRet::DEV_STORAGE_ERROR},
    {0x26, CosRet::DEV_TIMEOUT},
    {0x33, CosRet::DEV_FP_NOT_FULL_FINGER},
};
// makeByteMap writes rows in order, so a repeated code would let the later row win unnoticed; this
// check stops the build instead.
static_assert(recvparser_detail::rowsAreDistinct(kRows));

constexpr auto kMap = recvparser_detail::makeByteMap(kRows, CosRet::UNKOWN);

} // namespace

uint32_t RecvParser_LockModule::receiveData2COSRet(uint8_t code)
{
    return recvparser_detail::lookup(kMap, code);
}

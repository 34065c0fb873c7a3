/*
 * Converts a disk reply status to a library code in two steps. Status 0x0F is resolved by the
 * command byte that was refused. Any other status is resolved by the status table alone, and the
 * command byte is ignored.
 */
#include "RecvParser_Merisk.h"

#include "RecvParser_Table.h"

namespace
{

using recvparser_detail::ByteRow;

// Status 0x0F says "not allowed in this state"; which state is told by the
// command that was refused (see kRefusedByCommand).
constexpr uint8_t kStateRefused = 0x0F;

constexpr ByteRow kRows[] = {
    {0x00, CosRet::OK},
    {0x01, CosRet::DEV_FP_COMMON_ERROR},
    {0x02, CosRet::DEV_OP_CANCEL},
    {0x03, CosRet::DEV_FP_NO_FINGER},
    {0x27, CosRet::DEV_FP_NO_FINGER},
    {0x05, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0x28, CosRet::DEV_FP_NOT_FULL_FINGER},
    {0x06, CosRet::DEV_FP_NO_FINGER_FEATURE},
    {0x20, CosRet::DEV_FP_NO_FINGER_FEATURE},
    {0x07, CosRet::DEV_FP_BAD_IMAGE},
    {0x08, CosRet::DEV_STORAGE_FULL},
    {0x0A, CosRet::DEV_SENSOR_ERROR},
    {0x0B, CosRet::IN_DATA_INVALID},
    {0x0C, CosRet::DEV_STORAGE_ERROR},
    {0x0D, CosRet::DEV_PIN_VERIFY_FAIL},
    {0x0E, CosRet::COMMAND_INVALID},
    {0x19, CosRet::DEV_FP_REDUNDANT},
    {0x21, CosRet::DEV_FP_GOOD_FINGER},
    {0x25, CosRet::DEV_WAITING},
};
static_assert(recvparser_detail::rowsAreDistinct(kRows));

// Used only for status 0x0F. For example, refused command 0x83 gives DEV_NEED_PIN, 0xD4 gives
// DEV_PIN_LOCKED, and an unlisted command such as 0x10 gives DEV_STATE_INVALID.
constexpr ByteRow kRefusedByCommand[] = {
    {0x81, CosRet::DEV_NEED_PIN},   {0x83, CosRet::DEV_NEED_PIN},   {0xD0, CosRet::DEV_NEED_PIN},
    {0xD3, CosRet::DEV_PIN_LOCKED}, {0xD4, CosRet::DEV_PIN_LOCKED},
};
static_assert(recvparser_detail::rowsAreDistinct(kRefusedByCommand));

// Unlisted statuses give DEV_RUN_COMMAND_FAIL, where the other families give UNKOWN.
constexpr auto kStatusMap = recvparser_detail::makeByteMap(kRows, CosRet::DEV_RUN_COMMAND_FAIL);
constexpr auto kRefusedMap = recvparser_detail::makeByteMap(kRefusedByCommand, CosRet::DEV_STATE_INVALID);

} // namespace

uint32_t RecvParser_Merisk::receiveData2COSRet(uint8_t cmd, uint8_t status)
{
    // This test must come first because 0x0F has no row in kRows; without it, 0x0F would give
    // DEV_RUN_COMMAND_FAIL.
    if (status == kStateRefused)
        return recvparser_detail::lookup(kRefusedMap, cmd);
    return recvparser_detail::lookup(kStatusMap, status);
}

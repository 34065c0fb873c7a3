/*
 * Three listed bridge statuses map through a compile-time 256-entry table; any other byte, such as
 * 0x03, gives UNKOWN.
 */
#include "RecvParser_Simplest.h"

#include "RecvParser_Table.h"

namespace
{

using recvparser_detail::ByteRow;

constexpr ByteRow kRows[] = {
    {0x00, CosRet::OK},
    {0x01, CosRet::DEV_RUN_COMMAND_FAIL},
    {0x02, CosRet::DEV_TIMEOUT},
};
static_assert(recvparser_detail::rowsAreDistinct(kRows));

constexpr auto kMap = recvparser_detail::makeByteMap(kRows, CosRet::UNKOWN);

} // namespace

uint32_t RecvParser_Simplest::receiveData2COSRet(uint8_t status)
{
    return recvparser_detail::lookup(kMap, status);
}

/*
 * Bounds-checked readers of device replies; each validates the length before copying and writes
 * its output only on success.
 */
#include "SafeDiskReplies.h"

#include <cstring>

CosRet SafeDiskReply_Blocks(const uint8_t *reply, uint64_t length, uint64_t expected, uint8_t *out)
{
    // Zero expected with zero received is accepted even with a null reply; a null out only
    // validates.
    if (length != expected || (length != 0 && reply == nullptr))
        return CosRet::RECEIVE_DATA_INVALID;
    if (out != nullptr && length != 0)
        std::memcpy(out, reply, length);
    return CosRet::OK;
}

CosRet TaxReply_Take(const uint8_t *response, uint64_t length, uint64_t need, uint8_t *out)
{
    // A need of 0 returns before any check, so even a null response passes.
    if (need == 0)
        return CosRet::OK;
    if (response == nullptr || length < need)
        return CosRet::RECEIVE_DATA_INVALID;
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    std::memcpy(out, response, need);
    return CosRet::OK;
}

CosRet TaxReply_Byte(const uint8_t *response, uint64_t length, uint64_t index, uint8_t *out)
{
    if (response == nullptr || length <= index)
        return CosRet::RECEIVE_DATA_INVALID;
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    *out = response[index];
    return CosRet::OK;
}

/*
 * Defaults shared by every command protocol: sync-byte queries that answer NOT_SUPPORTED unless
 * overridden, name-based dispatch of a command set, and the size-query copy-out that each wrap
 * ends with.
 */
#include "CmdProtocal.h"

#include <cstring>

CmdProtocal::~CmdProtocal() = default;

CosRet CmdProtocal::getSyncByteLen(uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet CmdProtocal::checkSyncBytes(const uint8_t *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet CmdProtocal::checkSyncByte(uint8_t, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet CmdProtocal::dispatchSet(const CmdSet *set, const CmdSetId *accepted, uint64_t count, CmdSetId *found)
{
    if (set == nullptr || found == nullptr)
        return CosRet::ARGUMENTBAD;
    for (uint64_t i = 0; i < count; ++i) {
        // The first entry of `accepted` whose name equals the set's wins, so the table order
        // decides the id; a zero count always ends in CMDSET_NOT_SUPPORT.
        if (set->getName() == CmdSet_Name(accepted[i])) {
            *found = accepted[i];
            return CosRet::OK;
        }
    }
    return CosRet::CMDSET_NOT_SUPPORT;
}

CosRet CmdProtocal::deliver(const std::vector<uint8_t> &bytes, uint8_t *out, uint64_t *outLen)
{
    if (outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    if (out == nullptr) {
        *outLen = bytes.size();
        return CosRet::OK;
    }
    if (*outLen < bytes.size())
        return CosRet::BUFFER_TOO_SMALL;
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    *outLen = bytes.size();
    return CosRet::OK;
}

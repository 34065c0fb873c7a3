#include "ModuleReplies.h"

#include <algorithm>

#include "MOCCommands.h"

namespace modreply
{

CosRet slotList32(const uint8_t *bitmap, uint64_t length, _COSAPI_FPRecord *records, uint64_t *count)
{
    return moc::listRecords(bitmap, std::min(length, kBitmapLength), kBitmapLength, records, count);
}

CosRet chunkCount(const uint8_t *data, uint64_t length, unsigned &count)
{
    if (data == nullptr || length == 0)
        return CosRet::IN_DATA_INVALID;
    count = data[0];
    return CosRet::OK;
}

CosRet appendChunk(std::vector<uint8_t> &image, const uint8_t *data, uint64_t length)
{
    if (length > kMaxChunk)
        return CosRet::IN_DATA_INVALID;
    if (length != 0)
        image.insert(image.end(), data, data + length);
    return CosRet::OK;
}

std::vector<uint8_t> fingerName(const uint8_t *data, uint64_t length)
{
    std::vector<uint8_t> name;
    if (data != nullptr)
        name.assign(data, std::find(data, data + length, uint8_t{0}));
    name.push_back(0); // the terminator is counted
    return name;
}

CosRet quantumKeyUsage(const uint8_t *data, uint64_t length, uint32_t *usage)
{
    if (data == nullptr || length < kUsageReplyMin)
        return CosRet::RECEIVE_DATA_INVALID;
    // The top eight bits come from byte 7, not byte 0, as the key answers;
    // bytes 0, 4, 5 and 6 are not part of the counter.
    *usage = (uint32_t{data[7]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    return CosRet::OK;
}

} // namespace modreply

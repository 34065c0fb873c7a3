// Building blocks of the reply parsers: a status byte becomes a library code
// only through a 256-entry table built at compile time from the listed rows,
// so every byte has exactly one answer and unlisted bytes get the family's
// catch-all.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "COSCommon.h"

namespace recvparser_detail
{

struct ByteRow {
    uint8_t status;
    CosRet code;
};

using ByteMap = std::array<CosRet, 256>;

template <std::size_t N> constexpr ByteMap makeByteMap(const ByteRow (&rows)[N], CosRet otherwise)
{
    ByteMap map{};
    for (auto &entry : map)
        entry = otherwise;
    for (const ByteRow &row : rows)
        map[row.status] = row.code;
    return map;
}

// True when no status byte is listed twice (a byte belongs to one row only).
template <std::size_t N> constexpr bool rowsAreDistinct(const ByteRow (&rows)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (rows[i].status == rows[j].status)
                return false;
    return true;
}

constexpr uint32_t lookup(const ByteMap &map, uint8_t status)
{
    return toU32(map[status]);
}

} // namespace recvparser_detail

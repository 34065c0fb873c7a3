#include "MassStorageLibusb_Wrapper.h"

#include <cstring>

namespace
{

constexpr uint8_t kCbwSignature[4] = {'U', 'S', 'B', 'C'};
constexpr uint8_t kCswSignature[4] = {'U', 'S', 'B', 'S'};
constexpr uint8_t kStatusPassed = 0;
constexpr uint8_t kStatusFailed = 1;

void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t readLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

DevRet MassStorage_Inner_BuildCbw_Libusb(uint32_t tag, uint32_t dataLength, uint8_t flags, uint8_t lun,
                                         const uint8_t *cb, uint8_t cbLength, uint8_t *out)
{
    if (cb == nullptr || out == nullptr || cbLength == 0 || cbLength > kMassStorageMaxCbLength)
        return DevRet::ARGUMENTBAD;
    std::memset(out, 0, kMassStorageCbwLength);
    std::memcpy(out, kCbwSignature, sizeof kCbwSignature);
    putLe32(out + 4, tag);
    putLe32(out + 8, dataLength);
    out[12] = flags;
    out[13] = lun;
    out[14] = cbLength;
    std::memcpy(out + 15, cb, cbLength);
    return DevRet::OK;
}

DevRet MassStorage_Inner_ParseCsw_Libusb(const uint8_t *csw, uint64_t length, uint32_t tag, uint32_t *residue)
{
    if (csw == nullptr || length != kMassStorageCswLength ||
        std::memcmp(csw, kCswSignature, sizeof kCswSignature) != 0 || readLe32(csw + 4) != tag)
        return DevRet::RECEIVE_DATA_INVALID;
    if (residue != nullptr)
        *residue = readLe32(csw + 8);
    switch (csw[12]) {
    case kStatusPassed:
        return DevRet::OK;
    case kStatusFailed:
        return DevRet::COMMAND_INVALID;
    default:
        return DevRet::COMMUNICATE_FAIL; // phase error
    }
}

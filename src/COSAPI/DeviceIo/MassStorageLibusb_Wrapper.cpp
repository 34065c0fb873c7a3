/*
 * Encodes and checks the bulk-only transport wrappers laid out in the header. The build function
 * writes a command wrapper around a command block of 1 to 16 bytes. The parse function accepts a
 * status wrapper only when it has the right size and signature and echoes the same tag, then maps
 * its status byte to a DevRet. Both touch only the caller's buffers.
 */
#include "MassStorageLibusb_Wrapper.h"

#include <cstring>

#include "CommUtil_Helper.h"

namespace
{

constexpr uint8_t kCbwSignature[4] = {'U', 'S', 'B', 'C'};
constexpr uint8_t kCswSignature[4] = {'U', 'S', 'B', 'S'};
constexpr uint8_t kStatusPassed = 0;
constexpr uint8_t kStatusFailed = 1;



} // namespace

DevRet MassStorage_Inner_BuildCbw_Libusb(uint32_t tag, uint32_t dataLength, uint8_t flags, uint8_t lun,
                                         const uint8_t *cb, uint8_t cbLength, uint8_t *out)
{
    // The 16-byte cap keeps the block copy inside the wrapper: offset 15 plus 16 bytes ends
    // exactly at byte 31.
    if (cb == nullptr || out == nullptr || cbLength == 0 || cbLength > kMassStorageMaxCbLength)
        return DevRet::ARGUMENTBAD;
    // Zeroing first leaves the unused tail of the command-block field zero. For example, a 6-byte
    // block fills bytes 15 to 20, and bytes 21 to 30 stay zero.
    std::memset(out, 0, kMassStorageCbwLength);
    std::memcpy(out, kCbwSignature, sizeof kCbwSignature);
    CommUtil_PutLe32(out + 4, tag);
    CommUtil_PutLe32(out + 8, dataLength);
    out[12] = flags;
    out[13] = lun;
    out[14] = cbLength;
    std::memcpy(out + 15, cb, cbLength);
    return DevRet::OK;
}

DevRet MassStorage_Inner_ParseCsw_Libusb(const uint8_t *csw, uint64_t length, uint32_t tag, uint32_t *residue)
{
    // Size, signature and tag are all checked before the status byte is read. A reply to an
    // earlier command, or bytes that are not a status wrapper, therefore never report a command
    // result.
    if (csw == nullptr || length != kMassStorageCswLength ||
        std::memcmp(csw, kCswSignature, sizeof kCswSignature) != 0 || CommUtil_GetLe32(csw + 4) != tag)
        return DevRet::RECEIVE_DATA_INVALID;
    // The residue is written before the status is examined, so a failed or phase-error wrapper
    // still reports how many data bytes went unmoved.
    if (residue != nullptr)
        *residue = CommUtil_GetLe32(csw + 8);
    switch (csw[12]) {
    case kStatusPassed:
        return DevRet::OK;
    case kStatusFailed:
        return DevRet::COMMAND_INVALID;
    default:
        return DevRet::COMMUNICATE_FAIL; // phase error
    }
}

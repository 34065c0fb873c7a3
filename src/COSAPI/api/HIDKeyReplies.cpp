/*
 * Copies fields of HID key device-information replies into _COSAPI_DevInfo. Each reader checks its
 * arguments, then the reply length, before writing any byte.
 */
#include "HIDKeyReplies.h"

#include <algorithm>
#include <cstring>

#include "CommUtil_Helper.h"
#include "CommUtil_Ret.h"

namespace hidkey
{
namespace
{

// 17 is the serial offset 9 plus its 8 bytes, so bytes 9..16 are always present once this minimum
// holds.
constexpr uint64_t kKeyInfoMinimum = 17; // reply bytes 9..16 carry the serial number
constexpr uint64_t kSerialAt = 9;
constexpr uint64_t kSerialBytes = 8;

} // namespace

CosRet readKeySerial(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info)
{
    if (info == nullptr || (data == nullptr && n != 0))
        return CosRet::ARGUMENTBAD;
    if (n < kKeyInfoMinimum)
        return CosRet::RECEIVE_DATA_INVALID;
    // Zeroing first leaves every byte of the field past the eighth as zero.
    std::memset(info->pbSerialNumber, 0, sizeof info->pbSerialNumber);
    std::memcpy(info->pbSerialNumber, data + kSerialAt, kSerialBytes);
    return CosRet::OK;
}

CosRet readLegacySerial(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info)
{
    if (info == nullptr || (data == nullptr && n != 0))
        return CosRet::ARGUMENTBAD;
    // The legacy path reports a short reply as UNKOWN, not RECEIVE_DATA_INVALID.
    if (n < kKeyInfoMinimum)
        return CosRet::UNKOWN;
    // The converter gets the field size as its room; a nonzero result from it is mapped through
    // COSCommon_ConvertRet.
    uint64_t capacity = sizeof info->pbSerialNumber;
    const uint32_t rc = CommUtil_Hex2String(data + kSerialAt, kSerialBytes,
                                            reinterpret_cast<char *>(info->pbSerialNumber), &capacity, 1);
    return rc == 0 ? CosRet::OK : COSCommon_ConvertRet(static_cast<UtilRet>(rc));
}

CosRet readModuleVersion(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info)
{
    if (info == nullptr || (data == nullptr && n != 0))
        return CosRet::ARGUMENTBAD;
    // Bytes past the version word are ignored.
    if (n < sizeof info->version)
        return CosRet::RECEIVE_DATA_INVALID;
    std::memcpy(&info->version, data, sizeof info->version);
    return CosRet::OK;
}

CosRet readModuleSerial(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info)
{
    if (info == nullptr || (data == nullptr && n != 0))
        return CosRet::ARGUMENTBAD;
    if (n > sizeof info->pbSerialNumber)
        return CosRet::RECEIVE_DATA_INVALID;
    // Only the bytes that came: a short reply leaves the rest of the field.
    const uint64_t copied = std::min<uint64_t>(n, kSerialBytes);
    // Skipping a zero-length copy keeps a NULL data pointer, which is allowed when n is 0, away
    // from memcpy.
    if (copied != 0)
        std::memcpy(info->pbSerialNumber, data, copied);
    return CosRet::OK;
}

CosRet readModuleText(const uint8_t *data, uint64_t n, _COSAPI_DevInfo *info)
{
    if (info == nullptr || (data == nullptr && n != 0))
        return CosRet::ARGUMENTBAD;
    // n must be smaller than the field so that firmwareVersion[n] still lies inside it for the
    // terminator; an empty reply yields an empty string.
    if (n >= sizeof info->firmwareVersion)
        return CosRet::RECEIVE_DATA_INVALID;
    if (n != 0)
        std::memcpy(info->firmwareVersion, data, n);
    info->firmwareVersion[n] = '\0';
    return CosRet::OK;
}

} // namespace hidkey

/*
 * Checks a module reply against a per-command table of length bounds and writes its fields into
 * the caller's device-info record. WBFModuleInfo_ParseReply finds the rule for the command,
 * rejects a length outside the rule's inclusive bounds as RECEIVE_DATA_INVALID and an unknown
 * command as ARGUMENTBAD, then calls the rule's writer. Each writer sets only its own fields, and
 * the device-info writer only those its flags select.
 */
#include "WBFModuleInfo.h"

#include <cstring>
#include <limits>

namespace
{

// Marks a rule with no upper bound on the reply length.
constexpr uint64_t kAnyLength = std::numeric_limits<uint64_t>::max();

// Layout of the 0xA1 reply.
constexpr uint64_t kVersionAt = 0, kCapacityAt = 4, kFirstIndexAt = 5, kSerialAt = 6;
constexpr uint64_t kSerialLength = sizeof(_COSAPI_DevInfo::pbSerialNumber);
constexpr uint64_t kDeviceInfoLength = kSerialAt + kSerialLength;
// Version 4 bytes, capacity 1, first index 1, then the 32-byte serial: 38 bytes at least.
static_assert(kDeviceInfoLength == 38, "0xA1 reply layout");

constexpr uint64_t kProductIdLength = 64;
// One less than the array, so the terminator written at index n still fits when n is at the
// maximum.
constexpr uint64_t kVersionTextMax = sizeof(_COSAPI_DevInfo::firmwareVersion) - 1;
constexpr uint64_t kModuleIdLength = sizeof(_COSAPI_DevInfo::moduleId);

void writeDeviceInfo(const uint8_t *d, uint64_t, uint32_t flags, _COSAPI_DevInfo *info)
{
    if (flags & COSAPI_DEVINFO_VERSION) {
        // The version word in the module's byte order; byte 0 moves up by one
        // (the product line the feature rules expect), without a carry.
        uint8_t word[4];
        std::memcpy(word, d + kVersionAt, sizeof word);
        // Byte 0 wraps on its own: 0x12 becomes 0x13 and 0xFF becomes 0x00, with bytes 1 to 3
        // unchanged.
        word[0] = static_cast<uint8_t>(word[0] + 1);
        std::memcpy(&info->version, word, sizeof word);
    }
    if (flags & COSAPI_DEVINFO_CAPACITY)
        info->capacity = d[kCapacityAt];
    if (flags & COSAPI_DEVINFO_FIRSTINDEX)
        info->firstEnrollIndex = d[kFirstIndexAt];
    if (flags & COSAPI_DEVINFO_SERIALNUMBER)
        std::memcpy(info->pbSerialNumber, d + kSerialAt, kSerialLength);
}

void writePresses(const uint8_t *d, uint64_t, uint32_t, _COSAPI_DevInfo *info)
{
    // One reply byte sets both counts.
    info->enrollPresses = d[0];
    info->firstPhasePresses = d[0];
}

void writeProductId(const uint8_t *d, uint64_t, uint32_t, _COSAPI_DevInfo *info)
{
    // Big-endian from the first two of the 64 bytes: 0x01 0x02 gives 0x0102.
    info->productId = static_cast<uint32_t>(d[0]) << 8 | d[1];
}

void writeVersionText(const uint8_t *d, uint64_t n, uint32_t, _COSAPI_DevInfo *info)
{
    if (n != 0)
        std::memcpy(info->firmwareVersion, d, n);
    // An empty reply gives an empty string.
    info->firmwareVersion[n] = '\0';
}

void writeModuleId(const uint8_t *d, uint64_t n, uint32_t, _COSAPI_DevInfo *info)
{
    if (n != 0)
        std::memcpy(info->moduleId, d, n);
    // The unused tail is filled with 0xFF: a full-length reply fills nothing, an empty one fills
    // the whole array.
    std::memset(info->moduleId + n, 0xFF, kModuleIdLength - n);
}

struct ReplyRule {
    uint8_t command;
    uint64_t minLength;
    uint64_t maxLength;
    void (*write)(const uint8_t *data, uint64_t length, uint32_t flags, _COSAPI_DevInfo *info);
};

constexpr ReplyRule kRules[] = {
    {WBFMODULE_CMD_DEVICEINFO, kDeviceInfoLength, kAnyLength, writeDeviceInfo},
    {WBFMODULE_CMD_PRESSES, 1, kAnyLength, writePresses},
    {WBFMODULE_CMD_PRODUCTID, kProductIdLength, kAnyLength, writeProductId},
    {WBFMODULE_CMD_VERSIONTEXT, 0, kVersionTextMax, writeVersionText},
    {WBFMODULE_CMD_MODULEID, 0, kModuleIdLength, writeModuleId},
};

} // namespace

CosRet WBFModuleInfo_ParseReply(uint8_t command, const uint8_t *data, uint64_t length, uint32_t flags,
                                _COSAPI_DevInfo *info)
{
    // NULL data is accepted only with length 0, which only the two rules with minimum 0 then
    // allow.
    if (info == nullptr || (data == nullptr && length != 0))
        return CosRet::ARGUMENTBAD;
    // The first rule whose command matches decides the outcome.
    for (const ReplyRule &rule : kRules) {
        if (rule.command != command)
            continue;
        if (length < rule.minLength || length > rule.maxLength)
            return CosRet::RECEIVE_DATA_INVALID;
        rule.write(data, length, flags, info);
        return CosRet::OK;
    }
    return CosRet::ARGUMENTBAD;
}

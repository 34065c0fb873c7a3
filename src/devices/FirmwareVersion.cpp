/*
 * Parses version texts into four numeric fields and compares a device's version with a target's.
 * Parsing reads each field up to its own separator, checking digits and length, and writes the
 * caller's array only after all four fields succeed. The comparison parses both texts, then orders
 * them field by field over the first three fields.
 */
#include "FirmwareVersion.h"

#include <cstring>

bool Ruvex_ParseFirmwareVersion(const char *text, uint64_t (&fields)[kFirmwareVersionFields])
{
    if (text == nullptr || text[0] == '\0')
        return false;
    static const char kEnds[kFirmwareVersionFields] = {'.', '.', '_', '|'};
    uint64_t parsed[kFirmwareVersionFields];
    // The first character is skipped without being examined, as for the "V" of "V1.0.3_01|".
    const char *p = text + 1;
    for (size_t i = 0; i < kFirmwareVersionFields; ++i) {
        const char *end = std::strchr(p, kEnds[i]);
        if (end == nullptr)
            return false;
        const size_t length = static_cast<size_t>(end - p);
        if (length == 0 || length > kFirmwareVersionFieldMax)
            return false;
        uint64_t value = 0; // at most 15 digits: no overflow
        for (const char *c = p; c != end; ++c) {
            if (*c < '0' || *c > '9')
                return false;
            value = value * 10 + static_cast<uint64_t>(*c - '0');
        }
        parsed[i] = value;
        p = end + 1;
    }
    // Reached only when all four fields parsed, so a failure leaves the caller's fields as they
    // were.
    std::memcpy(fields, parsed, sizeof(parsed));
    return true;
}

bool Ruvex_FirmwareIsOlder(const char *target, const char *device)
{
    uint64_t t[kFirmwareVersionFields];
    uint64_t d[kFirmwareVersionFields];
    if (!Ruvex_ParseFirmwareVersion(target, t) || !Ruvex_ParseFirmwareVersion(device, d))
        return false;
    // Example: target 1.2.10 and device 1.2.9 differ first in the third field, where 9 < 10, so
    // the device is older; equal first three fields give false.
    for (size_t i = 0; i < 3; ++i)
        if (d[i] != t[i])
            return d[i] < t[i];
    return false;
}

/*
 * Reads one unit at a time out of a loader image held whole in memory, and turns a byte count into
 * a download percentage. Each reader checks its arguments, clears the unit, and then finds where
 * the unit lies. It reports that place as begin and size, with next as the position the caller
 * passes back for the following unit, or it sets end. No reader copies bytes.
 */
#include "LoaderImages.h"

#include <cstring>

namespace
{

constexpr unsigned long kFullProgress = 100;
constexpr uint8_t kLineFeed = '\n';
constexpr uint8_t kCarriageReturn = '\r';
constexpr uint8_t kJRXLead = 'U';

// An image may be NULL only when it is empty.
bool badArguments(const uint8_t *image, uint64_t length, const LoaderImageUnit *unit)
{
    // A NULL unit is refused even for an empty image, so the readers never write through it.
    return (image == nullptr && length != 0) || unit == nullptr;
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

} // namespace

unsigned long LoaderImage_Progress(uint64_t done, uint64_t total)
{
    if (total == 0)
        return kFullProgress;
    // Dividing first keeps large counts out of overflow: done 1 of total 3 gives 33.33, which is
    // truncated to 33.
    const double share = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Caps at 100 any share at or above 100, which includes done above total.
    if (!(share < static_cast<double>(kFullProgress)))
        return kFullProgress;
    return static_cast<unsigned long>(share);
}

CosRet LoaderImage_HexLine(const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit)
{
    if (badArguments(image, length, unit))
        return CosRet::ARGUMENTBAD;
    *unit = LoaderImageUnit{};
    uint64_t lf = position;
    // A NUL byte stops the scan as well as LF, so text after a NUL is never reached.
    while (lf < length && image[lf] != kLineFeed && image[lf] != 0)
        ++lf;
    // A line without an LF, whether cut off by a NUL or by the image's end, and an LF at position
    // both end the script with OK rather than a refusal.
    if (lf >= length || image[lf] != kLineFeed || lf == position) {
        unit->end = true;
        return CosRet::OK;
    }
    // The limit counts a trailing CR; lf > position here, so lf - 1 below stays inside the line.
    if (lf - position > kLoaderHexLineMax)
        return CosRet::ARGUMENTBAD;
    uint64_t size = lf - position;
    // "AB\r\n" at 0: lf 3, size 3, less the CR gives 2, next 4.
    if (image[lf - 1] == kCarriageReturn)
        --size;
    unit->begin = position;
    unit->size = size;
    unit->next = lf + 1;
    return CosRet::OK;
}

CosRet LoaderImage_Record(const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit)
{
    if (badArguments(image, length, unit) || position >= length)
        return CosRet::ARGUMENTBAD;
    *unit = LoaderImageUnit{};
    const uint64_t left = length - position;
    // Seven bytes must remain so that the length bytes 5 and 6 are inside the image.
    if (left < kLoaderRecordHeader)
        return CosRet::IN_DATA_INVALID;
    // Bytes 5..6 = 10 00 give 16 data bytes, so a 23-byte record.
    const uint64_t size = kLoaderRecordHeader + le16(image + position + 5);
    if (size > left)
        return CosRet::IN_DATA_INVALID;
    unit->begin = position;
    unit->size = size;
    unit->next = position + size;
    return CosRet::OK;
}

CosRet LoaderImage_ModuleFrame(const uint8_t *image, uint64_t length, uint64_t position,
                               LoaderImageUnit *unit)
{
    if (badArguments(image, length, unit) || position >= length)
        return CosRet::ARGUMENTBAD;
    *unit = LoaderImageUnit{};
    const uint64_t left = length - position;
    // Eight bytes must remain so that bytes 6 and 7 can be read; L is at most 0xFFFF, so L + 10
    // cannot overflow.
    if (left < kLoaderFrameHeader)
        return CosRet::IN_DATA_INVALID;
    const uint64_t payload = be16(image + position + 6);
    if (payload == 0 || payload + kLoaderFrameOverhead > left)
        return CosRet::IN_DATA_INVALID;
    // The unit skips the header and starts at the command byte; L = 3 gives begin position + 8,
    // size 3, next position + 13.
    unit->begin = position + kLoaderFrameHeader;
    unit->size = payload;
    unit->next = position + payload + kLoaderFrameOverhead;
    return CosRet::OK;
}

CosRet LoaderImage_JRXLine(const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit)
{
    if (badArguments(image, length, unit))
        return CosRet::ARGUMENTBAD;
    *unit = LoaderImageUnit{};
    if (position >= length || image[position] != kJRXLead) {
        unit->end = true;
        return CosRet::OK;
    }
    if (position + 1 >= length)
        return CosRet::ARGUMENTBAD;
    uint64_t lf = position + 1;
    // 'U' followed at once by LF is an empty line of size 0; otherwise the scan can start past the
    // byte already checked.
    if (image[lf] != kLineFeed) {
        lf = position + 2;
        while (lf < length && image[lf] != kLineFeed)
            ++lf;
        if (lf >= length)
            return CosRet::ARGUMENTBAD;
    }
    // "UAB\n" at 0: lf 3, begin 1, size 2, next 4.
    unit->begin = position + 1;
    unit->size = lf - position - 1;
    unit->next = lf + 1;
    return CosRet::OK;
}

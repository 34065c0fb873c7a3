// Disk names: "x&first&y&second&number#third", as disks name themselves.
#include <cstring>
#include <string_view>

#include "COSAPI.h"
#include "COSCommon.h"

namespace
{

// The three texts are views into the name being split, so they stay valid only as long as that
// name does; callers copy them out before returning.
struct DiskName {
    std::string_view first, second, third;
    int64_t number = 0;
};

// Reads the decimal integer at the start of `text` (an optional sign, then at
// least one digit); false when there is none or it does not fit.
bool readNumber(std::string_view text, int64_t *out)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Index of the first digit: if the loop never moves past it, no digit was read, as in "", "-"
    // or "x5".
    const size_t digits = i;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
    // Reading stops at the first non-digit, so anything after the digits is ignored: "12ab" gives
    // 12.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // The check comes before the multiply, so value never passes limit. For
        // "9223372036854775808" the last step has value 922337203685477580 and digit 8, which is
        // above (INT64_MAX - 8) / 10, so it fails. The same digits after '-' fit under the larger
        // limit and become INT64_MIN.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (i == digits)
        return false;
    *out = negative ? (value == uint64_t{INT64_MAX} + 1 ? INT64_MIN : -static_cast<int64_t>(value))
                    : static_cast<int64_t>(value);
    return true;
}

// Example "a&b&c&d&7#e": the '&'s are at 1, 3, 5 and 7 and the '#' at 9. That gives first "b",
// second "d", number 7 and third "e". The text between the second and third '&' is not kept.
CosRet split(std::string_view name, DiskName *out)
{
    size_t amp[4];
    size_t from = 0;
    for (size_t &a : amp) {
        a = name.find('&', from);
        if (a == std::string_view::npos)
            return CosRet::DEVNAME_PARSE_FAIL;
        from = a + 1;
    }
    // The '#' is searched for only after the fourth '&', so an earlier '#' belongs to the texts;
    // third keeps everything after it, including any further '#'.
    const size_t hash = name.find('#', amp[3] + 1);
    if (hash == std::string_view::npos)
        return CosRet::DEVNAME_PARSE_FAIL;
    // An empty or non-numeric field, as in "&#", fails here before any text view is set.
    if (!readNumber(name.substr(amp[3] + 1, hash - amp[3] - 1), &out->number))
        return CosRet::ARGUMENTBAD;
    out->first = name.substr(amp[0] + 1, amp[1] - amp[0] - 1);
    out->second = name.substr(amp[2] + 1, amp[3] - amp[2] - 1);
    out->third = name.substr(hash + 1);
    return CosRet::OK;
}

// room must hold text.size() + 1 bytes; callers check this before storing.
void store(std::string_view text, char *room)
{
    std::memcpy(room, text.data(), text.size());
    room[text.size()] = '\0';
}

} // namespace

extern "C" bool COSAPI_Inner_IsDiskDevice(uint32_t devType)
{
    switch (devType) {
    case 17:
    case 18:
    case 19:
    case 23:
    case 24:
    case 27:
    case 31:
    case 32:
    case 33:
    case 43:
    case 50:
        return true;
    default:
        return false;
    }
}

extern "C" uint32_t COSAPI_Inner_GetDiskSeperateNames(const char *name, char *first, uint64_t firstRoom,
                                                      char *second, uint64_t secondRoom, char *third,
                                                      uint64_t thirdRoom, int64_t *number)
{
    if (name == nullptr || first == nullptr || second == nullptr || third == nullptr || number == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    DiskName parts;
    const CosRet ret = split(name, &parts);
    if (ret != CosRet::OK)
        return toU32(ret);
    // The comparison is >= because the NUL needs a byte: a 5-character text needs a room of 6.
    // Every check comes before the first store, so on failure all outputs stay as they were.
    if (parts.first.size() >= firstRoom || parts.second.size() >= secondRoom ||
        parts.third.size() >= thirdRoom)
        return toU32(CosRet::BUFFER_TOO_SMALL);
    store(parts.first, first);
    store(parts.second, second);
    store(parts.third, third);
    *number = parts.number;
    return toU32(CosRet::OK);
}

extern "C" uint32_t VQ_COSAPI_Inner_IsDiskNameNeedUpdate(const char *oldName, const char *newName, int *same,
                                                         int *newer)
{
    if (oldName == nullptr || newName == nullptr || same == nullptr || newer == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // 512 bytes of room for each text means at most 511 characters.
    constexpr uint64_t kRoom = 512;
    DiskName parts[2];
    const char *names[2] = {oldName, newName};
    for (int i = 0; i < 2; ++i) {
        const CosRet ret = split(names[i], &parts[i]);
        if (ret != CosRet::OK)
            return toU32(ret);
        if (parts[i].first.size() >= kRoom || parts[i].second.size() >= kRoom ||
            parts[i].third.size() >= kRoom)
            return toU32(CosRet::DEVNAME_PARSE_FAIL);
    }
    // newer can be 1 only when same is 1, and only for a strictly larger number; equal numbers
    // give 0. On a failure neither output is written.
    const bool sameDisk = parts[0].first == parts[1].first && parts[0].second == parts[1].second &&
                          parts[0].third == parts[1].third;
    *same = sameDisk ? 1 : 0;
    *newer = sameDisk && parts[0].number < parts[1].number ? 1 : 0;
    return toU32(CosRet::OK);
}

/*
 * Parses, writes and queries the slot-owner file's text. ruvex_owner_parse checks the whole text:
 * its size, the final line break, NUL bytes, the header, then each line through parseEntry, and
 * duplicate serial-and-slot pairs. It refuses the file whole, emptying the output, at the first
 * fault. ruvex_owner_format writes entries back in the same layout. find, trim and dropped work on
 * the parsed vector, where lines whose slot is kRuvexOwnerDroppedSlot are markers for a module,
 * not slots.
 */
#include "ruvex_owner_record.h"

#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "ModuleIdentity.h"

namespace
{

constexpr const char kHeader[] = "t7410-slot-owners 1";

// A decimal number without sign or leading zeros, at most max.
bool parseDecimal(const std::string &text, uint64_t max, uint64_t *value)
{
    // The ten-digit cap keeps v within uint64_t in the loop, since 9999999999 fits. Refusing
    // leading zeros gives each value one spelling: "0" passes, "07" does not.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

// One entry line; false with why set.
bool parseEntry(const std::string &line, RuvexSlotOwner *entry, std::string *why)
{
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    // Exactly two spaces are accepted. A doubled or trailing space adds a third and is refused
    // here.
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
        *why = "expected three fields: serial, slot and uid separated by one space";
        return false;
    }
    const std::string serial = line.substr(0, first);
    if (serial.size() != 2 * kRuvexOwnerSerialSize) {
        *why = "expected a serial number of 64 hexadecimal digits";
        return false;
    }
    for (size_t i = 0; i < kRuvexOwnerSerialSize; ++i) {
        const int hi = CommUtil_HexNibble(serial[2 * i]);
        const int lo = CommUtil_HexNibble(serial[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "expected a serial number of 64 hexadecimal digits";
            return false;
        }
        // Each pair of digits becomes one byte, with the first digit as the high nibble.
        entry->serial[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    uint64_t value = 0;
    if (!parseDecimal(line.substr(first + 1, second - first - 1), UINT32_MAX, &value)) {
        *why = "expected a slot index from 0 to 4294967295";
        return false;
    }
    entry->slot = static_cast<uint32_t>(value);
    if (!parseDecimal(line.substr(second + 1), INT32_MAX, &value)) {
        *why = "expected a uid from 0 to 2147483647";
        return false;
    }
    entry->uid = static_cast<int32_t>(value);
    return true;
}

} // namespace

uint32_t ruvex_owner_parse(const char *text, size_t length, std::vector<RuvexSlotOwner> *out, std::string *why)
{
    if (out == nullptr || why == nullptr || (text == nullptr && length > 0))
        return toU32(CosRet::ARGUMENTBAD);
    out->clear();
    why->clear();
    auto refuse = [&](size_t line, const std::string &what) {
        out->clear();
        *why = "line " + std::to_string(line) + ": " + what;
        return toU32(CosRet::IN_DATA_INVALID);
    };
    if (length > kRuvexOwnerMaxFileSize)
        return refuse(1, "the file is larger than " + std::to_string(kRuvexOwnerMaxFileSize) + " bytes");
    if (length == 0 || text[length - 1] != '\n')
        return refuse(1, "expected text lines, each ending with a line break");
    if (std::memchr(text, '\0', length) != nullptr)
        return refuse(1, "expected text, found a NUL byte");
    // The key is serial and slot, so a module can also have only one dropped-lines marker.
    std::set<std::pair<std::array<uint8_t, kRuvexOwnerSerialSize>, uint32_t>> seen;
    size_t start = 0;
    size_t number = 0;
    while (start < length) {
        const size_t end = static_cast<const char *>(std::memchr(text + start, '\n', length - start)) - text;
        const std::string line(text + start, end - start);
        start = end + 1;
        ++number;
        // A file holding only the header yields an empty list and 0.
        if (number == 1) {
            if (line != kHeader)
                return refuse(number, std::string("expected the header \"") + kHeader + "\"");
            continue;
        }
        RuvexSlotOwner entry{};
        std::string what;
        if (!parseEntry(line, &entry, &what))
            return refuse(number, what);
        std::array<uint8_t, kRuvexOwnerSerialSize> serial{};
        std::memcpy(serial.data(), entry.serial, serial.size());
        if (!seen.emplace(serial, entry.slot).second)
            return refuse(number, "expected one line per slot, found this slot again");
        out->push_back(entry);
    }
    return 0;
}

std::string ruvex_owner_format(const std::vector<RuvexSlotOwner> &owners)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = std::string(kHeader) + "\n";
    for (const RuvexSlotOwner &o : owners) {
        for (uint8_t b : o.serial) {
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
        }
        text += " " + std::to_string(o.slot) + " " + std::to_string(o.uid) + "\n";
    }
    return text;
}

bool ruvex_owner_find(const std::vector<RuvexSlotOwner> &owners, const uint8_t serial[kRuvexOwnerSerialSize],
                      uint32_t slot, int32_t *uid, bool *exact)
{
    const RuvexSlotOwner *readShort = nullptr;
    for (const RuvexSlotOwner &o : owners) {
        if (o.slot != slot || o.slot == kRuvexOwnerDroppedSlot)
            continue;
        // An exact serial match returns at once. A short-form match is only remembered, and a
        // later one replaces it, so the last wins.
        if (std::memcmp(o.serial, serial, kRuvexOwnerSerialSize) == 0) {
            *uid = o.uid;
            if (exact != nullptr)
                *exact = true;
            return true;
        }
        if (moduleIdCutFormOf(o.serial, serial))
            readShort = &o;
    }
    if (readShort == nullptr)
        return false;
    *uid = readShort->uid;
    if (exact != nullptr)
        *exact = false;
    return true;
}

size_t ruvex_owner_trim(std::vector<RuvexSlotOwner> *owners, const uint8_t serial[kRuvexOwnerSerialSize],
                        size_t room)
{
    if (owners->size() <= room)
        return 0;
    // The modules that have a dropped-lines line already, and those that get
    // one now (appended after the lines kept).
    std::set<std::array<uint8_t, kRuvexOwnerSerialSize>> marked;
    for (const RuvexSlotOwner &o : *owners)
        if (o.slot == kRuvexOwnerDroppedSlot) {
            std::array<uint8_t, kRuvexOwnerSerialSize> id{};
            std::memcpy(id.data(), o.serial, id.size());
            marked.insert(id);
        }
    size_t size = owners->size();
    size_t dropped = 0;
    std::vector<RuvexSlotOwner> kept;
    std::vector<RuvexSlotOwner> marks;
    kept.reserve(owners->size());
    for (const RuvexSlotOwner &o : *owners) {
        // size is the line count the result will have. Dropping a line of an unmarked module adds
        // its marker, leaving size unchanged; dropping another line of a marked module lowers size
        // by one. Example, room 3, lines A1 A2 A3 B1 S1 with S the kept serial: A1 is dropped and
        // marker A is added, so size stays 5. A2 and A3 are dropped, bringing size to 3. B1 and S1
        // are kept. The result is B1 S1 markerA.
        if (size <= room || o.slot == kRuvexOwnerDroppedSlot || moduleIdNames(o.serial, serial)) {
            kept.push_back(o);
            continue;
        }
        ++dropped;
        std::array<uint8_t, kRuvexOwnerSerialSize> id{};
        std::memcpy(id.data(), o.serial, id.size());
        if (marked.insert(id).second) {
            RuvexSlotOwner mark{};
            std::memcpy(mark.serial, o.serial, kRuvexOwnerSerialSize);
            mark.slot = kRuvexOwnerDroppedSlot;
            mark.uid = 0;
            marks.push_back(mark);
        } else {
            --size;
        }
    }
    // Markers go after every kept line. A marker's position is never among the oldest lines the
    // next trim reaches first.
    kept.insert(kept.end(), marks.begin(), marks.end());
    owners->swap(kept);
    return dropped;
}

bool ruvex_owner_dropped(const std::vector<RuvexSlotOwner> &owners,
                         const uint8_t serial[kRuvexOwnerSerialSize])
{
    // Only marker lines count, matched through moduleIdNames, so a short form of serial is also
    // found.
    for (const RuvexSlotOwner &o : owners)
        if (o.slot == kRuvexOwnerDroppedSlot && moduleIdNames(o.serial, serial))
            return true;
    return false;
}

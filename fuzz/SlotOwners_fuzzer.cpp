// The slot owner file as the synchronisation reads it: the whole file text,
// held in an exact heap copy so a read past its end is caught. An accepted
// file has at most the entry limit, no slot twice, and its written form reads
// back to the same text; a refused one leaves no entry and says why. Its
// trim to half drops only other modules' lines, each such module keeping a
// line that says so.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "ModuleIdentity.h"
#include "database/ruvex_owner_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto copy = fuzzsupport::exactCopy(data, size);
    std::vector<RuvexSlotOwner> owners;
    std::string why;
    if (ruvex_owner_parse(reinterpret_cast<const char *>(copy.get()), size, &owners, &why) != 0) {
        if (!owners.empty() || why.empty())
            std::abort();
        return 0;
    }
    // No more entries than the largest file has lines.
    if (owners.size() > kRuvexOwnerMaxFileSize / 68)
        std::abort();
    const std::string text = ruvex_owner_format(owners);
    std::vector<RuvexSlotOwner> again;
    if (ruvex_owner_parse(text.data(), text.size(), &again, &why) != 0 || again.size() != owners.size() ||
        ruvex_owner_format(again) != text)
        std::abort();
    for (const RuvexSlotOwner &o : owners) {
        int32_t uid = -1;
        if (!ruvex_owner_find(again, o.serial, o.slot, &uid) || uid != o.uid)
            std::abort();
    }
    if (owners.empty())
        return 0;
    // Trimming to half keeps every line of the first line's module (and of
    // its identifier read short) and every dropped-lines line; each other
    // module that lost a line is left one; the result is a file that reads;
    // and it is within the room unless nothing more may go.
    const RuvexSlotOwner first = owners[0];
    std::vector<RuvexSlotOwner> trimmed = owners;
    const size_t room = owners.size() / 2;
    const size_t dropped = ruvex_owner_trim(&trimmed, first.serial, room);
    const auto mark = [](const RuvexSlotOwner &o) { return o.slot == kRuvexOwnerDroppedSlot; };
    size_t others = 0;
    for (const RuvexSlotOwner &o : owners)
        others += moduleIdNames(o.serial, first.serial) || mark(o) ? 0 : 1;
    if (dropped > others || trimmed.size() + dropped < owners.size())
        std::abort();
    for (const RuvexSlotOwner &o : owners) {
        int32_t uid = -1;
        const bool kept = mark(o) ? ruvex_owner_dropped(trimmed, o.serial)
                                  : ruvex_owner_find(trimmed, o.serial, o.slot, &uid) && uid == o.uid;
        const bool mustStay = moduleIdNames(o.serial, first.serial) || mark(o);
        if (!kept && (mustStay || !ruvex_owner_dropped(trimmed, o.serial)))
            std::abort();
    }
    bool droppable = false;
    for (const RuvexSlotOwner &o : trimmed)
        droppable = droppable || !(moduleIdNames(o.serial, first.serial) || mark(o));
    if (trimmed.size() > room && droppable)
        std::abort();
    const std::string trimmedText = ruvex_owner_format(trimmed);
    if (ruvex_owner_parse(trimmedText.data(), trimmedText.size(), &again, &why) != 0)
        std::abort(); // a slot twice
    return 0;
}

// The slot owner file as the synchronisation reads it: the whole file text,
// held in an exact heap copy so a read past its end is caught. An accepted
// file has at most the entry limit, no slot twice, and its written form reads
// back to the same text; a refused one leaves no entry and says why.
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
    // The first line's module adopts the lines of its identifier read short:
    // none is left, no other module's line changes, each slot has one line.
    std::vector<RuvexSlotOwner> adopted = owners;
    const RuvexSlotOwner first = owners[0];
    (void)ruvex_owner_adopt_lines(&adopted, first.serial);
    size_t others = 0, othersAfter = 0;
    for (const RuvexSlotOwner &o : owners)
        others += moduleIdNames(o.serial, first.serial) ? 0 : 1;
    for (const RuvexSlotOwner &o : adopted) {
        if (moduleIdCutFormOf(o.serial, first.serial))
            std::abort();
        othersAfter += moduleIdNames(o.serial, first.serial) ? 0 : 1;
    }
    if (others != othersAfter || adopted.size() > owners.size())
        std::abort();
    const std::string adoptedText = ruvex_owner_format(adopted);
    if (ruvex_owner_parse(adoptedText.data(), adoptedText.size(), &again, &why) != 0)
        std::abort(); // a slot twice
    // Trimming to half keeps every line of the module.
    std::vector<RuvexSlotOwner> trimmed = owners;
    const size_t dropped = ruvex_owner_trim(&trimmed, first.serial, owners.size() / 2);
    if (trimmed.size() + dropped != owners.size() || dropped > others)
        std::abort();
    for (const RuvexSlotOwner &o : owners) {
        int32_t uid = -1;
        if (moduleIdNames(o.serial, first.serial) && !ruvex_owner_find(trimmed, o.serial, o.slot, &uid))
            std::abort();
    }
    return 0;
}

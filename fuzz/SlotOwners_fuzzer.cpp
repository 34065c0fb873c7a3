// The slot owner file as the synchronisation reads it: the whole file text,
// held in an exact heap copy so a read past its end is caught. An accepted
// file has at most the entry limit, no slot twice, and its written form reads
// back to the same text; a refused one leaves no entry and says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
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
    if (owners.size() > kRuvexOwnerMaxEntries)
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
    return 0;
}

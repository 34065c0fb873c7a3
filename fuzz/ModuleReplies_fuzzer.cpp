// Feeds arbitrary replies to the readers of the match-on-chip objects over
// HID, mass storage and serial, the partner extension and the radio-terminal
// key's self tests: the 32-byte slot list, the chunk count and chunk
// assembly, the finger name and the usage counter. No reader may read past
// its input; every result must keep its own invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "ModuleReplies.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto copy = fuzzsupport::exactCopy(data, size);
    const uint8_t *d = copy.get();

    _COSAPI_FPRecord records[256] = {}; // valid empty records, as the caller must pass
    uint64_t count = size > 0 ? d[0] : 0;
    const uint64_t room = count;
    const CosRet listed = modreply::slotList32(d, size, records, &count);
    if (size < modreply::kBitmapLength)
        check(listed == CosRet::RECEIVE_DATA_INVALID && count == room);
    else if (listed == CosRet::OK)
        for (uint64_t i = 0; i < count; ++i)
            check(records[i].type == COSAPI_FPDATA_INDEX && records[i].value < 256 &&
                  (i == 0 || records[i].value > records[i - 1].value));
    else
        check(listed == CosRet::BUFFER_TOO_SMALL && count > room);

    unsigned chunks = 0;
    check((modreply::chunkCount(d, size, chunks) == CosRet::OK) == (size > 0));

    // The input as chunks whose lengths the input's bytes choose.
    std::vector<uint8_t> image;
    size_t at = 0, total = 0;
    while (at + 2 <= size) {
        const size_t n = static_cast<size_t>((d[at] << 8) | d[at + 1]) % 4000;
        at += 2;
        const size_t take = n <= size - at ? n : size - at;
        const CosRet ret = modreply::appendChunk(image, d + at, take);
        check((ret == CosRet::OK) == (take <= modreply::kMaxChunk));
        if (ret == CosRet::OK)
            total += take;
        at += take;
    }
    check(image.size() == total);

    const std::vector<uint8_t> name = modreply::fingerName(d, size);
    check(!name.empty() && name.back() == 0 && name.size() <= size + 1);
    check(std::memchr(name.data(), 0, name.size()) == name.data() + name.size() - 1);

    uint32_t usage = 0xA5A5A5A5u;
    const CosRet used = modreply::quantumKeyUsage(d, size, &usage);
    check((used == CosRet::OK) == (size >= modreply::kUsageReplyMin));
    if (used != CosRet::OK)
        check(usage == 0xA5A5A5A5u);
    return 0;
}

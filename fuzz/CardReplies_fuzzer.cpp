// Feeds arbitrary bytes to the CCID loader's script reader, line by line as
// the download walks it, and to the TF card's reply readers. An accepted line
// holds exactly 5 + Lc bytes and moves forward; an accepted reply gives the
// size its reader promises.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CardReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read past the input trips ASan.
    const std::vector<uint8_t> bytes(data, data + size);
    const uint8_t *in = bytes.empty() ? nullptr : bytes.data();

    auto line = std::make_unique<ccidscript::Line>();
    uint64_t offset = 0;
    for (;;) {
        if (ccidscript::progress(offset, size) > 100)
            std::abort();
        if (ccidscript::readLine(in, size, offset, *line) != CosRet::OK || line->end)
            break;
        if (line->apduLength < 5 || line->apduLength != 5u + line->apdu[4] || line->next <= offset ||
            line->next > size)
            std::abort();
        offset = line->next;
    }

    std::vector<uint8_t> out;
    if (prosk::readPublicKey(in, size, out) == CosRet::OK && out.size() + 1 != size)
        std::abort();
    if (prosk::readIdentity(in, size, out) == CosRet::OK && out.size() != size)
        std::abort();
    uint32_t space = 0;
    if (prosk::readFreeSpace(in, size, &space) == CosRet::OK && space > 0xFFFFFF)
        std::abort();
    uint64_t total = 0;
    if (prosk::readCertLength(in, size, &total) == CosRet::OK && total > 0xFFFF)
        std::abort();
    return 0;
}

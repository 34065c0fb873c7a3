// The journal of a rewrite in place, as the next reader finds it beside the
// file or in the store folder: any bytes, held in an exact heap copy so a
// read past their end is caught. The file it names is taken from the bytes
// themselves (else almost every input fails that check first), and once
// more a file it does not name. An accepted journal's content lies within
// the bytes, after the header, and runs to their end; one for another file
// is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "CommUtil_File.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto copy = fuzzsupport::exactCopy(data, size);
    const unsigned char *bytes = copy.get();
    uint64_t named[2] = {0, 0};
    if (size >= 24)
        std::memcpy(named, data + 8, sizeof(named));
    const unsigned char *content = nullptr;
    size_t length = 0;
    if (CommUtil_ParseRewriteJournal(bytes, size, static_cast<dev_t>(named[0]), static_cast<ino_t>(named[1]),
                                     &content, &length)) {
        if (content == nullptr || content < bytes || content + length != bytes + size || length >= size)
            std::abort();
        const unsigned char *other = nullptr;
        size_t otherLength = 0;
        if (CommUtil_ParseRewriteJournal(bytes, size, static_cast<dev_t>(named[0]),
                                         static_cast<ino_t>(named[1] + 1), &other, &otherLength))
            std::abort();
    }
    return 0;
}

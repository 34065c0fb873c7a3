// Splits arbitrary text as a disk name into rooms sized by the mode byte, and
// compares two names. Whatever splits must fit its rooms and be found in the
// name; the comparison of a name with itself must say "same, not newer".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    const size_t room = (mode & 0x3F) + 1;
    // Exact rooms, so a write past one is caught.
    std::vector<char> first(room), second(room), third(room);
    int64_t number = 0;
    const uint32_t rc = COSAPI_Inner_GetDiskSeperateNames(text.c_str(), first.data(), room, second.data(),
                                                          room, third.data(), room, &number);
    if (rc == 0) {
        for (const std::vector<char> *part : {&first, &second, &third})
            if (std::memchr(part->data(), '\0', room) == nullptr ||
                text.find(part->data()) == std::string::npos)
                std::abort();
    }

    int same = 0, newer = 0;
    const uint32_t self = VQ_COSAPI_Inner_IsDiskNameNeedUpdate(text.c_str(), text.c_str(), &same, &newer);
    if (self == 0 && (same != 1 || newer != 0))
        std::abort();
    const size_t half = text.size() / 2;
    const std::string a = text.substr(0, half), b = text.substr(half);
    VQ_COSAPI_Inner_IsDiskNameNeedUpdate(a.c_str(), b.c_str(), &same, &newer);
    return 0;
}

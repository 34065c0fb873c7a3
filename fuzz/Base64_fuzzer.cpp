// Decodes arbitrary text with the framework's base64. Only canonical text is
// accepted, so whatever decodes must encode back to the same text, and the
// decoder must never write more than strlen(text) bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "biometric_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    // Exactly the room the contract asks for, so an overrun is caught.
    std::vector<unsigned char> out(text.empty() ? 1 : text.size());
    const int n = bio_base64_decode(text.c_str(), out.data());
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) > text.size())
        std::abort();
    std::vector<char> again(4 * ((static_cast<size_t>(n) + 2) / 3) + 1);
    const int m = bio_base64_encode(out.data(), again.data(), n);
    if (m < 0 || std::string(again.data(), static_cast<size_t>(m)) != text)
        std::abort();
    return 0;
}

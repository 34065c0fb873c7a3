/*
 * Builds and checks the simulator's firmware image. The header holds an 8-byte magic, a big-endian
 * total length and version word, a zero-padded 64-byte version text at offset 16, and a SHA-256 of
 * the body at offset 80, and the body follows the header. buildFirmwareImage fills the body from a
 * seeded xorshift32, so the same seed always gives the same bytes. parseFirmwareImage checks that
 * layout and also accepts 0xFF padding up to a whole download block.
 */
#include "fpsim/FirmwareImage.h"

#include "Crypto.h"

#include <cstring>

namespace fpsim
{

namespace
{

constexpr char kMagic[8] = {'F', 'P', 'S', 'I', 'M', 'F', 'W', '1'};
constexpr size_t kOffLength = 8;
constexpr size_t kOffVersion = 12;
constexpr size_t kOffText = 16;
constexpr size_t kTextField = 64;
constexpr size_t kOffDigest = 80;

bool printable(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    // An empty string counts as not printable, so the version text can never be empty.
    return !s.empty();
}

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace

uint16_t blockSum(const uint8_t *data, size_t len)
{
    uint16_t s = 0;
    // The sum wraps modulo 65536.
    for (size_t i = 0; i < len; ++i)
        s = static_cast<uint16_t>(s + data[i]);
    return s;
}

std::vector<uint8_t> buildFirmwareImage(const std::string &versionText, uint32_t versionWord,
                                        size_t bodyLength, uint32_t seed)
{
    if (!printable(versionText) || versionText.size() > kImageTextMax ||
        bodyLength > kImageMaxSize - kImageHeaderSize)
        return {};
    std::vector<uint8_t> img(kImageHeaderSize + bodyLength, 0);
    std::memcpy(img.data(), kMagic, sizeof kMagic);
    putBe32(&img[kOffLength], static_cast<uint32_t>(img.size()));
    putBe32(&img[kOffVersion], versionWord);
    std::memcpy(&img[kOffText], versionText.data(), versionText.size());
    // xorshift32: a reproducible body without pulling in <random>'s engines.
    uint32_t x = seed != 0 ? seed : 1;
    for (size_t i = kImageHeaderSize; i < img.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[i] = static_cast<uint8_t>(x);
    }
    // The digest covers the body only; the header, digest field included, is not hashed.
    auto digest = detail::sha256(img.data() + kImageHeaderSize, bodyLength);
    std::memcpy(&img[kOffDigest], digest.data(), digest.size());
    return img;
}

ImageError parseFirmwareImage(const uint8_t *data, size_t size, FirmwareImageInfo &out)
{
    if (data == nullptr || size < kImageHeaderSize)
        return ImageError::TooShort;
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return ImageError::BadMagic;
    size_t length = be32(data + kOffLength);
    if (length < kImageHeaderSize || length > kImageMaxSize || length > size)
        return ImageError::BadLength;
    // A download is whole blocks; anything past the image must be the last
    // block's padding and nothing more.
    if (size != length) {
        // Example with blocks of 512: a 1000-byte image must arrive as exactly 1024 bytes, with
        // the last 24 all 0xFF.
        size_t blocks = (length + kImageBlockSize - 1) / kImageBlockSize;
        if (size != blocks * kImageBlockSize)
            return ImageError::BadLength;
        for (size_t i = length; i < size; ++i)
            if (data[i] != 0xFF)
                return ImageError::BadPadding;
    }
    const char *text = reinterpret_cast<const char *>(data + kOffText);
    size_t textLen = strnlen(text, kTextField);
    // A text that fills all 64 bytes has no terminator and is rejected, so at most 63 characters
    // fit. Every byte after the text must be zero.
    if (textLen == kTextField)
        return ImageError::BadText;
    std::string s(text, textLen);
    if (!printable(s))
        return ImageError::BadText;
    for (size_t i = kOffText + textLen; i < kOffText + kTextField; ++i)
        if (data[i] != 0)
            return ImageError::BadText;
    // The digest is computed over the declared length only, so padding past that length is not
    // hashed.
    auto digest = detail::sha256(data + kImageHeaderSize, length - kImageHeaderSize);
    if (std::memcmp(digest.data(), data + kOffDigest, digest.size()) != 0)
        return ImageError::BadDigest;
    out.length = length;
    out.versionWord = be32(data + kOffVersion);
    out.versionText = std::move(s);
    return ImageError::None;
}

} // namespace fpsim

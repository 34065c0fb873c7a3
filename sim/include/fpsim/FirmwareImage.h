// The firmware image format the simulated boot loader installs.
//
// The loader itself treats the download as opaque 4096-byte blocks, each
// checked by its 16-bit additive sum (padding included). What it installs at
// the close of the update is decided by the image's own header, so that a
// test image carries the version text the module reports afterwards:
//
//   offset size  field
//   0      8     magic "FPSIMFW1"
//   8      4     image length in bytes, header included (big-endian)
//   12     4     version word, big-endian (the loader's 00 31 command reports
//                it little-endian after the update)
//   16     64    version text, NUL-terminated and NUL-padded, at most 63
//                printable characters (e.g. "V1.0.3_01|"); the 0xA9 command
//                reports it after the update
//   80     32    SHA-256 of the bytes from offset 112 to the image length
//   112    ...   body, any bytes
//
// The host sends the image in ceil(length / 4096) blocks, the last one padded
// with 0xFF. The loader accepts the download only when the blocks hold exactly
// that many bytes, the padding is all 0xFF and every header field checks out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fpsim
{

constexpr size_t kImageHeaderSize = 112;
constexpr size_t kImageBlockSize = 4096;
constexpr size_t kImageMaxSize = 1u << 20; // what the simulated flash holds
constexpr size_t kImageTextMax = 63;

struct FirmwareImageInfo {
    size_t length = 0;
    uint32_t versionWord = 0;
    std::string versionText;
};

enum class ImageError {
    None,
    TooShort, // shorter than the header
    BadMagic,
    BadLength,  // length field below the header, above the maximum, or not
                // matching the number of blocks downloaded
    BadPadding, // bytes past the length in the last block are not 0xFF
    BadText,    // version text empty, unterminated or not printable
    BadDigest,
};

// Builds an image with `bodyLength` body bytes drawn from a generator seeded
// with `seed` (the same arguments give the same image). Empty when the text
// is empty, too long or not printable, or the image would exceed the maximum.
std::vector<uint8_t> buildFirmwareImage(const std::string &versionText, uint32_t versionWord,
                                        size_t bodyLength, uint32_t seed = 1);

// Reads a downloaded image: `data` is every block as received (padding
// included). Accepts a bare image as well (size equal to its length field).
ImageError parseFirmwareImage(const uint8_t *data, size_t size, FirmwareImageInfo &out);

// The loader's block checksum: the 16-bit wrapping sum of the bytes.
uint16_t blockSum(const uint8_t *data, size_t len);

} // namespace fpsim

/*
 * Writes fingerprint image dumps as 8-bit grey BMP files and provides the image operations that
 * prepare them. A dump passes through choosePath, which finds a free time-and-counter name, then
 * buildBmp, which builds the headers with PrepareBmpHeader and pads each row to four bytes. It is
 * then optionally encrypted with SM4-CBC in memory, written with LocalStorage's replaceFile, and
 * finally removeOldFiles keeps the newest KEPT_DUMPS names by their leading age key. Each instance
 * operation first checks isValid and returns kFileNotFound on an invalid store. The crop,
 * transpose and rescale helpers are static and fill buffers the caller allocates; resaleBmp builds
 * its fixed-point weights with the helpers in the anonymous namespace.
 */
#include "LocalStorage_BMP.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "COSCommon.h"

namespace
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kFileNotFound = toU32(CosRet::FILE_NOT_FOUND);
constexpr uint32_t kBufferTooSmall = toU32(CosRet::BUFFER_TOO_SMALL);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);
constexpr uint32_t kFileExists = toU32(CosRet::FILE_EXISTS);

constexpr size_t kAgeKey = 16;             // "%010ld_%05zd": time, underscore, counter
constexpr int32_t kPixelsPerMetre = 19685; // 500 dots per inch
constexpr uint64_t kUnit = 1024;           // fixed-point units per source pixel
constexpr uint64_t kMaxStep = 3073;        // at most four source pixels per output pixel

// Bytes in one stored BMP row: the width rounded up to a multiple of four, so w = 5 gives 8 and w
// = 8 stays 8.
uint64_t rowStride(uint64_t w)
{
    return (w + 3) / 4 * 4;
}

// Some file systems report DT_UNKNOWN, so the type is then read with fstatat; AT_SYMLINK_NOFOLLOW
// makes a symlink to a regular file not count.
bool isRegular(DIR *dir, const dirent *entry)
{
    if (entry->d_type == DT_REG)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false;
    struct stat st = {};
    return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Weights of one output pixel of the rescale: source pixels first ...
// first + count - 1 with weights w[0 .. count - 1], summing to the step.
struct Span {
    uint64_t first;
    uint32_t count;
    uint32_t w[4];
};

// The spans of the output pixels 0 ... outCount - 1 for a step of
// inCount * 1024 / outCount (1 ... 3073, checked by the caller).
std::vector<Span> spans(uint64_t outCount, uint32_t step)
{
    std::vector<Span> out(outCount);
    for (uint64_t i = 0; i < outCount; ++i) {
        const uint64_t pos = i * step;
        Span &s = out[i];
        s.first = pos / kUnit;
        s.w[0] = static_cast<uint32_t>(std::min<uint64_t>(step, kUnit - pos % kUnit));
        uint32_t rest = step - s.w[0];
        s.count = 1;
        while (rest > 0 && s.count < 4) {
            const uint32_t take = std::min<uint32_t>(rest, kUnit);
            s.w[s.count++] = take;
            rest -= take;
        }
    }
    return out;
}

// Step in 1/1024 source pixels per output pixel, truncated. For example, 600 to 300 gives 2048.
// The first test keeps in * 1024 from overflowing. A step below 1 means enlarging more than 1024
// times, and above 3073 means shrinking past what four weights can cover.
bool stepOf(uint64_t in, uint64_t out, uint32_t &step)
{
    if (in == 0 || out == 0 || in > UINT64_MAX / kUnit)
        return false;
    const uint64_t s = in * kUnit / out;
    if (s < 1 || s > kMaxStep)
        return false;
    step = static_cast<uint32_t>(s);
    return true;
}

} // namespace

const char *LocalStorage_BMP::getRetString(uint32_t code)
{
    const char *name = cosret_detail::nameInTable(code, true);
    return name ? name : "UNKOWN";
}

uint32_t LocalStorage_BMP::pathOut(const std::string &path, char *out, uint64_t *len)
{
    if (len == nullptr)
        return kArgumentBad;
    if (out == nullptr) {
        *len = path.size() + 1;
        return kOk;
    }
    if (*len < path.size() + 1)
        return kBufferTooSmall;
    memcpy(out, path.c_str(), path.size() + 1);
    *len = path.size() + 1;
    return kOk;
}

// A candidate whose lstat fails counts as free. Because lstat does not follow links, a dangling
// symlink still counts as taken. snprintf cuts a code name that overflows the 128-byte buffer.
uint32_t LocalStorage_BMP::choosePath(const char *codeName, std::string &path) const
{
    if (!isValid())
        return kFileNotFound;
    for (uint64_t counter = 0; counter < COUNTER_LIMIT; ++counter) {
        // The clock is read for every candidate.
        const long now = static_cast<long>(clock_());
        char name[128];
        if (codeName != nullptr)
            snprintf(name, sizeof name, "%010ld_%05zd_%s.%s", now, static_cast<ssize_t>(counter), codeName,
                     FILE_EXT);
        else
            snprintf(name, sizeof name, "%010ld_%05zd.%s", now, static_cast<ssize_t>(counter), FILE_EXT);
        path = getDirPath() + name;
        if (path.size() > DUMP_PATH_MAX)
            return kBufferTooSmall;
        struct stat st = {};
        if (lstat(path.c_str(), &st) != 0)
            return kOk;
    }
    return kFileExists;
}

uint32_t LocalStorage_BMP::getRecordFilePath(uint32_t code, char *out, uint64_t *len) const
{
    if (!isValid())
        return kFileNotFound;
    if (len == nullptr)
        return kArgumentBad;
    std::string path;
    const uint32_t rc = choosePath(getRetString(code), path);
    return rc != kOk ? rc : pathOut(path, out, len);
}

// Same as the code overload, except the name carries no code name.
uint32_t LocalStorage_BMP::getRecordFilePath(char *out, uint64_t *len) const
{
    if (!isValid())
        return kFileNotFound;
    if (len == nullptr)
        return kArgumentBad;
    std::string path;
    const uint32_t rc = choosePath(nullptr, path);
    return rc != kOk ? rc : pathOut(path, out, len);
}

// Example: w = 256, h = 360 gives a stride of 256 and bfSize = 1078 + 92160 = 93238. biCompression
// and biSizeImage stay zero, which means uncompressed rows. The palette holds 256 grey entries,
// each with blue, green and red equal to the index and a zero fourth byte.
uint32_t LocalStorage_BMP::PrepareBmpHeader(uint64_t w, uint64_t h, tagBITMAPFILEHEADER *fileHeader,
                                            tagBITMAPINFOHEADER *infoHeader, unsigned char *palette)
{
    if (fileHeader == nullptr || infoHeader == nullptr || palette == nullptr)
        return kArgumentBad;
    // The size fields are 32 bits: a file they cannot describe is refused
    // rather than written with a wrong header.
    if (w > INT32_MAX || h > INT32_MAX || h > (UINT32_MAX - HEADER_BYTES) / (rowStride(w) ? rowStride(w) : 1))
        return kArgumentBad;
    *fileHeader = {};
    fileHeader->bfType = 0x4D42; // "BM"
    fileHeader->bfSize = static_cast<uint32_t>(HEADER_BYTES + h * rowStride(w));
    fileHeader->bfOffBits = static_cast<uint32_t>(HEADER_BYTES);
    *infoHeader = {};
    infoHeader->biSize = sizeof(tagBITMAPINFOHEADER);
    infoHeader->biWidth = static_cast<int32_t>(w);
    infoHeader->biHeight = static_cast<int32_t>(h);
    infoHeader->biPlanes = 1;
    infoHeader->biBitCount = 8;
    infoHeader->biXPelsPerMeter = kPixelsPerMetre;
    infoHeader->biYPelsPerMeter = kPixelsPerMetre;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char *entry = palette + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<unsigned char>(i);
        entry[3] = 0;
    }
    return kOk;
}

uint32_t LocalStorage_BMP::buildBmp(uint64_t w, uint64_t h, const unsigned char *image,
                                    std::vector<unsigned char> &out)
{
    if (image == nullptr)
        return kArgumentBad;
    tagBITMAPFILEHEADER fileHeader;
    tagBITMAPINFOHEADER infoHeader;
    unsigned char palette[PALETTE_BYTES];
    const uint32_t rc = PrepareBmpHeader(w, h, &fileHeader, &infoHeader, palette);
    if (rc != kOk)
        return rc;
    try {
        out.assign(fileHeader.bfSize, 0); // padding bytes stay zero
    } catch (const std::exception &) {
        return kHostMemory;
    }
    unsigned char *p = out.data();
    memcpy(p, &fileHeader, sizeof fileHeader);
    memcpy(p + sizeof fileHeader, &infoHeader, sizeof infoHeader);
    memcpy(p + sizeof fileHeader + sizeof infoHeader, palette, sizeof palette);
    // Rows in buffer order, first row first (no flipping).
    const uint64_t stride = rowStride(w);
    for (uint64_t row = 0; row < h; ++row)
        memcpy(p + HEADER_BYTES + row * stride, image + row * w, w);
    return kOk;
}

uint32_t LocalStorage_BMP::writeBmpCore(const char *path, uint64_t w, uint64_t h,
                                        const unsigned char *image) const
{
    if (!isValid())
        return kFileNotFound;
    if (path == nullptr || image == nullptr)
        return kArgumentBad;
    // The strnlen bound stops scanning at DUMP_PATH_MAX + 1 characters, so an overlong path is not
    // read to its end.
    if (strnlen(path, DUMP_PATH_MAX + 1) > DUMP_PATH_MAX)
        return kBufferTooSmall;
    std::vector<unsigned char> bmp;
    const uint32_t rc = buildBmp(w, h, image, bmp);
    if (rc != kOk)
        return rc;
    return replaceFile(path, bmp.data(), bmp.size(), kFileNotFound);
}

uint32_t LocalStorage_BMP::writeDump(const char *codeName, uint64_t w, uint64_t h, const unsigned char *image,
                                     unsigned char encrypt)
{
    if (!isValid())
        return kFileNotFound;
    if (image == nullptr)
        return kArgumentBad;
    std::string path;
    uint32_t rc = choosePath(codeName, path);
    if (rc != kOk)
        return rc;
    // The directory is made before writing because replaceFile creates its temporary file inside
    // it.
    mkdirs(getDirPath().c_str()); // a failure shows in the write
    std::vector<unsigned char> bytes;
    rc = buildBmp(w, h, image, bytes);
    if (rc != kOk)
        return rc;
    // The ciphertext is 16 * (n / 16 + 1) bytes for an n-byte BMP. It can be read back with
    // decryptFile or readEncFile.
    if (encrypt != 0) {
        // Encrypted in memory, so the clear image never reaches the disk.
        std::vector<unsigned char> cipher;
        rc = sm4Cbc(FILE_KEY_NAME, m_fileIV, true, bytes.data(), bytes.size(), cipher);
        if (rc != kOk)
            return rc;
        bytes.swap(cipher);
    }
    rc = replaceFile(path.c_str(), bytes.data(), bytes.size(), kFileNotFound);
    if (rc != kOk)
        return rc;
    // Pruning runs after the write, so the new dump counts among the kept ones.
    removeOldFiles(); // pruning never fails the dump
    return kOk;
}

uint32_t LocalStorage_BMP::writeBmpWithRetString(uint32_t code, uint64_t w, uint64_t h,
                                                 const unsigned char *image, unsigned char encrypt)
{
    return writeDump(getRetString(code), w, h, image, encrypt);
}

uint32_t LocalStorage_BMP::writeBmpEx(uint64_t w, uint64_t h, const unsigned char *image,
                                      unsigned char encrypt)
{
    return writeDump(nullptr, w, h, image, encrypt);
}

// The minimum length is the 16-character age key, the dot and the extension, for example
// "0000000000_00000.log". strchr finds the first dot, so a code name containing a dot fails. The
// digits themselves are not checked.
uint32_t LocalStorage_BMP::validateRecordFileName(const char *name)
{
    if (name == nullptr)
        return kArgumentBad;
    const size_t extLength = strlen(FILE_EXT);
    if (strlen(name) < extLength + 17)
        return kArgumentBad;
    const char *dot = strchr(name, '.');
    if (dot == nullptr || strcmp(dot + 1, FILE_EXT) != 0)
        return kArgumentBad;
    return kOk;
}

uint32_t LocalStorage_BMP::removeOldFiles() const
{
    if (!isValid())
        return kFileNotFound;
    DIR *dir = opendir(getDirPath().c_str());
    if (dir == nullptr)
        return kFileNotFound;
    std::vector<std::string> names;
    try {
        while (const dirent *entry = readdir(dir)) {
            if (validateRecordFileName(entry->d_name) == kOk && isRegular(dir, entry))
                names.emplace_back(entry->d_name);
        }
    } catch (const std::bad_alloc &) {
        closedir(dir);
        return kHostMemory;
    }
    closedir(dir);
    if (names.size() <= KEPT_DUMPS)
        return kOk;
    // Only the oldest surplus needs to be found, not a full order.
    const size_t surplus = names.size() - KEPT_DUMPS;
    const auto older = [](const std::string &a, const std::string &b) {
        return a.compare(0, kAgeKey, b, 0, kAgeKey) < 0;
    };
    // After nth_element, no element before index surplus - 1 sorts after it. For example, with
    // 1003 names the surplus is 3, so names[0 .. 2] are the three oldest. A failed removal is
    // ignored and the result is still kOk.
    std::nth_element(names.begin(), names.begin() + static_cast<ptrdiff_t>(surplus - 1), names.end(), older);
    for (size_t i = 0; i < surplus; ++i)
        removeFile((getDirPath() + names[i]).c_str());
    return kOk;
}

uint32_t LocalStorage_BMP::crop_image(const unsigned char *src, unsigned char *dst, uint64_t srcW,
                                      uint64_t srcH, uint64_t dstW, uint64_t dstH)
{
    if (src == nullptr || dst == nullptr || srcH < dstH || srcW < dstW)
        return kArgumentBad;
    // For example, srcW = 10 and dstW = 7 give left = 1, which leaves one column cut on the left
    // and two on the right.
    const uint64_t left = (srcW - dstW) / 2;
    const uint64_t top = (srcH - dstH) / 2;
    for (uint64_t row = 0; row < dstH; ++row)
        memcpy(dst + row * dstW, src + (top + row) * srcW + left, dstW);
    return kOk;
}

// Each source pixel lands in a different place, so dst must not overlap src. For example, with w =
// 3 and h = 2, src[5] (row 1, column 2) goes to dst[2 * 2 + 1].
uint32_t LocalStorage_BMP::rotateBmp(uint64_t w, uint64_t h, const unsigned char *src, unsigned char *dst)
{
    if (src == nullptr || dst == nullptr)
        return kArgumentBad;
    for (uint64_t i = 0; i < w; ++i)
        for (uint64_t c = 0; c < h; ++c)
            dst[i * h + c] = src[c * w + i];
    return kOk;
}

uint32_t LocalStorage_BMP::resaleBmp(uint64_t srcW, uint64_t srcH, const unsigned char *src, uint64_t dstW,
                                     uint64_t dstH, unsigned char *dst)
{
    if (src == nullptr || dst == nullptr)
        return kArgumentBad;
    uint32_t stepV = 0;
    uint32_t stepH = 0;
    if (!stepOf(srcH, dstH, stepV) || !stepOf(srcW, dstW, stepH))
        return kArgumentBad;
    // srcW is nonzero here because stepOf has already rejected zero sizes. This guard keeps srcW *
    // dstH from overflowing the intermediate buffer's size.
    if (dstH > SIZE_MAX / srcW)
        return kHostMemory;
    std::vector<unsigned char> mid;
    std::vector<Span> rows, cols;
    try {
        mid.resize(srcW * dstH);
        rows = spans(dstH, stepV);
        cols = spans(dstW, stepH);
    } catch (const std::exception &) {
        return kHostMemory;
    }
    // Vertical pass: srcW x srcH to srcW x dstH.
    const uint32_t halfV = stepV / 2;
    for (uint64_t r = 0; r < dstH; ++r) {
        const Span &s = rows[r];
        for (uint64_t x = 0; x < srcW; ++x) {
            uint32_t sum = halfV;
            for (uint32_t k = 0; k < s.count; ++k)
                sum += s.w[k] * src[(s.first + k) * srcW + x];
            mid[r * srcW + x] = static_cast<unsigned char>(sum / stepV);
        }
    }
    // Horizontal pass: srcW x dstH to dstW x dstH.
    const uint32_t halfH = stepH / 2;
    for (uint64_t r = 0; r < dstH; ++r) {
        const unsigned char *line = mid.data() + r * srcW;
        for (uint64_t c = 0; c < dstW; ++c) {
            const Span &s = cols[c];
            uint32_t sum = halfH;
            for (uint32_t k = 0; k < s.count; ++k)
                sum += s.w[k] * line[s.first + k];
            dst[r * dstW + c] = static_cast<unsigned char>(sum / stepH);
        }
    }
    return kOk;
}

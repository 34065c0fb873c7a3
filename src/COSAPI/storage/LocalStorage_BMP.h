// Host store of dumped fingerprint images: each image the match-on-host
// preprocessing prepares is written as an 8-bit grey BMP file named by the
// time, a counter and a result code's name, optionally encrypted under the
// file key; the directory keeps the newest 1000 dumps. The class also holds
// the preprocessing's image operations and the code names that dump names use.
//
// Images are one byte per pixel, row-major, w bytes per row, no padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "LocalStorage.h"

#pragma pack(push, 1)
struct tagBITMAPFILEHEADER {
    uint16_t bfType; // "BM"
    uint32_t bfSize; // whole file
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits; // start of the pixel rows
};
struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight; // positive: the first stored row is the bottom one
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(tagBITMAPFILEHEADER) == 14 && offsetof(tagBITMAPFILEHEADER, bfSize) == 2 &&
              offsetof(tagBITMAPFILEHEADER, bfOffBits) == 10);
static_assert(sizeof(tagBITMAPINFOHEADER) == 40 && offsetof(tagBITMAPINFOHEADER, biWidth) == 4 &&
              offsetof(tagBITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(tagBITMAPINFOHEADER, biXPelsPerMeter) == 24 &&
              offsetof(tagBITMAPINFOHEADER, biClrImportant) == 36);
// The headers are written as they lie in memory: little-endian fields.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

class LocalStorage_BMP : public LocalStorage
{
public:
    explicit LocalStorage_BMP(const char *dir) : LocalStorage(dir) {}

    // Source of the seconds that dump names carry: the system clock unless
    // another is set (nullptr restores the system clock).
    using Clock = time_t (*)();
    void setClock(Clock clock) { clock_ = clock != nullptr ? clock : systemClock; }

    static constexpr const char *FILE_EXT = "log";
    static constexpr uint64_t KEPT_DUMPS = 1000;
    static constexpr uint64_t COUNTER_LIMIT = 10000;
    static constexpr uint64_t PALETTE_BYTES = 1024;
    static constexpr uint64_t HEADER_BYTES = 14 + 40 + PALETTE_BYTES; // 1078
    static constexpr uint64_t DUMP_PATH_MAX = 2048;                   // characters

    // One dump named with the code's name ("%010ld_%05zd_%s.log"). With
    // encrypt set, the BMP is encrypted in memory and only the ciphertext is
    // written. Afterwards the directory is pruned to the newest 1000 dumps.
    uint32_t writeBmpWithRetString(uint32_t code, uint64_t w, uint64_t h, const unsigned char *image,
                                   unsigned char encrypt);
    // The same named without a code ("%010ld_%05zd.log").
    uint32_t writeBmpEx(uint64_t w, uint64_t h, const unsigned char *image, unsigned char encrypt);

    // Path of the next dump: the first counter 0 ... 9999 whose name is free
    // (0x80000044 when none is). out NULL: *len = length + 1; *len too small:
    // 0x80000008 with *len unchanged. A path longer than 2048 characters:
    // 0x80000008.
    uint32_t getRecordFilePath(uint32_t code, char *out, uint64_t *len) const;
    uint32_t getRecordFilePath(char *out, uint64_t *len) const;

    // Writes the clear BMP file of the image to path.
    uint32_t writeBmpCore(const char *path, uint64_t w, uint64_t h, const unsigned char *image) const;
    // Keeps the newest 1000 dumps (by the 16-character age key of the name);
    // other files and sub-directories are never touched.
    uint32_t removeOldFiles() const;

    // Headers and grey palette of a w x h image. 0x80000002 for a NULL
    // argument or a size whose fields or file size do not fit 32 bits.
    static uint32_t PrepareBmpHeader(uint64_t w, uint64_t h, tagBITMAPFILEHEADER *fileHeader,
                                     tagBITMAPINFOHEADER *infoHeader, unsigned char *palette);
    // The whole BMP file of an image (what writeBmpCore writes).
    static uint32_t buildBmp(uint64_t w, uint64_t h, const unsigned char *image,
                             std::vector<unsigned char> &out);
    // 0 for a dump name, 0x80000002 for NULL or any other name.
    static uint32_t validateRecordFileName(const char *name);

    // Name of a library code as dump names spell it ("UNKOWN" outside
    // 0x80000002 ... 0x80000060 and 0).
    static const char *getRetString(uint32_t code);
    // Centred dstW x dstH window of a srcW x srcH image (odd surplus: the
    // extra column right, the extra row at the bottom).
    static uint32_t crop_image(const unsigned char *src, unsigned char *dst, uint64_t srcW, uint64_t srcH,
                               uint64_t dstW, uint64_t dstH);
    // Transpose: w x h to h x w (destination row i, column c = source row c,
    // column i).
    static uint32_t rotateBmp(uint64_t w, uint64_t h, const unsigned char *src, unsigned char *dst);
    // Area-average rescale, rows then columns, in 1/1024 pixel units. A step
    // (source size * 1024 / target size) must lie in 1 ... 3073 and every size
    // be at least 1, else 0x80000002.
    static uint32_t resaleBmp(uint64_t srcW, uint64_t srcH, const unsigned char *src, uint64_t dstW,
                              uint64_t dstH, unsigned char *dst);

private:
    static time_t systemClock() { return time(nullptr); }

    Clock clock_ = systemClock;

    uint32_t choosePath(const char *codeName, std::string &path) const;
    uint32_t writeDump(const char *codeName, uint64_t w, uint64_t h, const unsigned char *image,
                       unsigned char encrypt);
    static uint32_t pathOut(const std::string &path, char *out, uint64_t *len);
};

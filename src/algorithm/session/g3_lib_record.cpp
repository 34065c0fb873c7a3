/*
 * Turns feature sets into byte records and reads them back. A G record holds one set: a header
 * with magic, flags, entry count, sides and descriptor fields, then an 8-byte fixed part plus
 * descriptor for each valid feature, then the image, bit-mask and byte-map sections its flags
 * announce. An E record is an E header followed by the G records of every set with enough valid
 * features; it can be built whole, or in chunks that leave out the sections. Packing a template
 * writes the E record, stores a hash check over its body, sets the easy-mode counter and seals the
 * result into an AES envelope under the key the selector picks. Unpacking decrypts a working copy,
 * verifies the check, reads the counter and the sets, then wipes the copy before freeing it.
 */
#include "g3_lib_record.h"

#include "AES.h"
#include "KernelSysLib.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "zuro_hash.h"

#include <limits.h>
#include <string.h>

#define G3_LOG_FILE "g3_lib_record.cpp"

namespace
{

// Every failure code is negative: some callers here tell results from errors by sign alone,
// because a decompress result is a byte count.
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kMalformed = -1001;
constexpr int32_t kNullArgument = -1002;
constexpr int32_t kEnvelopeNull = -1007;
constexpr int32_t kEnvelopeLength = -1008;
constexpr int32_t kNoWorkingMemory = -1009;
constexpr int32_t kNotAnEnvelope = -1010;
constexpr int32_t kBadCheck = -1025;
constexpr int32_t kBadProbe = -1027;
constexpr int32_t kNullRecord = -1028;

// Record magics: G opens one feature set, E an enrollment record and the plaintext inside an
// envelope, D a sealed envelope.
constexpr uint8_t kMagicG = 'G';
constexpr uint8_t kMagicE = 'E';
constexpr uint8_t kMagicD = 'D';
// Flag byte of a G header: bit 1 is always set, plus one bit for each optional section, in the
// order the sections follow the entries.
constexpr uint8_t kGFlagsBase = 0x02;
constexpr uint8_t kGFlagImage = 0x80;
constexpr uint8_t kGFlagBitMask = 0x40;
constexpr uint8_t kGFlagByteMap = 0x20;
// Version of E headers; set_easy_mode_counter compares it with bits 1-3 of the stored byte.
constexpr uint8_t kEVersion = 2;
// Bytes of an entry before its descriptor: the low bytes of x, y and angle, the packed 32-bit word
// and the counter.
constexpr size_t kEntryFixed = 8;
constexpr int32_t kMaxAngle = 359;
constexpr uint8_t kMaxDescType = 3;
constexpr uint8_t kMaxCoverage = 128;
// Mask sides are stored in one byte each.
constexpr int32_t kMaxMaskSide = 255;
// Smallest buffer the stepwise writer accepts.
constexpr int32_t kMinChunk = 128;
constexpr int32_t kMaxEnvelopeLength = 0xFFFFFF; // L is a 24-bit field
constexpr size_t kAesBlock = 16;
// AES-256 key length in bytes.
constexpr uint32_t kAesKeyLength = 32;

// Packed word of a feature record.
constexpr uint32_t kResponseMask = 0x1FFF;
// Word layout: response in bits 0-12, angle bit 8 in bit 13, y bits 8-10 in 14-16 and y's sign in
// 17, x bits 8-10 in 18-20 and x's sign in 21, the class flag in bit 22.
constexpr int kAngleHighBit = 13;
constexpr int kYHighShift = 14;
constexpr int kYSignBit = 17;
constexpr int kXHighShift = 18;
constexpr int kXSignBit = 21;
constexpr int kFlagBit = 22;

// Little-endian 16-bit store; only the low 16 bits of v are kept.
void putU16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Little-endian read matching putU16.
uint16_t getU16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Cells of a w x h grid, 0 when either side is not positive, so an empty or negative mask takes no
// bytes.
size_t cellCount(int32_t w, int32_t h)
{
    return w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
}

// A negative angle marks an entry that the writers skip.
bool entryValid(const g3_feature &f)
{
    return f.angle >= 0;
}

// A valid entry the record can hold: class bit 0 or 1, angle 0..359.
bool entryWritable(const g3_feature &f)
{
    return f.flag <= 1 && f.angle <= kMaxAngle;
}

// The reader rejects desc_type above 3 and coverage above 128, so writing larger values would make
// a record that does not read back.
bool headerWritable(const g3_features *set)
{
    return set->desc_type <= kMaxDescType && set->coverage <= kMaxCoverage;
}

// Header order: magic, flags, 16-bit entry count n, 16-bit width and height, then desc_type,
// coverage and quality in one byte each; returns the position G3_G_HEADER_SIZE bytes on.
uint8_t *writeGHeader(uint8_t *p, const g3_features *set, uint8_t flags, int32_t n)
{
    p[0] = kMagicG;
    p[1] = flags;
    putU16(p + 2, static_cast<uint32_t>(n));
    putU16(p + 4, set->width);
    putU16(p + 6, set->height);
    p[8] = set->desc_type;
    p[9] = set->coverage;
    p[10] = set->quality;
    return p + G3_G_HEADER_SIZE;
}

// x and y keep bits 0-10 and a sign; the angle bits 0-8.
uint8_t *writeEntry(uint8_t *p, const g3_feature &f, size_t d)
{
    // The unsigned casts keep the two's-complement bits: for x = -5 the low byte is 0xFB, bits
    // 8-10 are 7 and the sign bit is 1.
    const uint32_t x = static_cast<uint32_t>(f.x);
    const uint32_t y = static_cast<uint32_t>(f.y);
    const uint32_t angle = static_cast<uint32_t>(f.angle);
    const uint32_t word = (f.response & kResponseMask) | ((angle >> 8) & 1u) << kAngleHighBit |
                          ((y >> 8) & 7u) << kYHighShift | static_cast<uint32_t>(f.y < 0) << kYSignBit |
                          ((x >> 8) & 7u) << kXHighShift | static_cast<uint32_t>(f.x < 0) << kXSignBit |
                          static_cast<uint32_t>(f.flag & 1u) << kFlagBit;
    // Only low bytes go here; the high bits travel in the word, so x and y round-trip for
    // -2048..2047 and the angle for 0..511.
    p[0] = static_cast<uint8_t>(x);
    p[1] = static_cast<uint8_t>(y);
    p[2] = static_cast<uint8_t>(angle);
    p[3] = static_cast<uint8_t>(word);
    p[4] = static_cast<uint8_t>(word >> 8);
    p[5] = static_cast<uint8_t>(word >> 16);
    p[6] = static_cast<uint8_t>(word >> 24);
    // The counter is stored as its low byte and read back as int8.
    p[7] = static_cast<uint8_t>(f.counter);
    memcpy(p + kEntryFixed, f.descriptor, d);
    return p + kEntryFixed + d;
}

// Rebuilds an 11-bit value and sign-extends it: low 0xFB, high 7 and sign set give 0x7FB with
// ~0x7FF ORed in, which is -5; low 0xDC, high 5 and sign clear give 1500.
int32_t coordinate(uint32_t low, uint32_t word, int highShift, int signBit)
{
    uint32_t v = low | ((word >> highShift) & 7u) << 8;
    if ((word >> signBit) & 1u) {
        v |= ~0x7FFu;
    }
    return static_cast<int32_t>(v);
}

// false when the stored angle is 360 or more.
bool readEntry(const uint8_t *p, g3_feature *f, size_t d)
{
    // Same byte order as writeEntry uses for the word.
    const uint32_t word = static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[4]) << 8 |
                          static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 24;
    // Angle 300 is stored as low byte 44 with bit 13 set, giving 44 | 256 = 300.
    const int32_t angle = static_cast<int32_t>(p[2] | ((word >> kAngleHighBit) & 1u) << 8);
    // Nine bits can hold up to 511, so values 360-511 are refused here, before anything is written
    // to f.
    if (angle > kMaxAngle) {
        return false;
    }
    f->x = coordinate(p[0], word, kXHighShift, kXSignBit);
    f->y = coordinate(p[1], word, kYHighShift, kYSignBit);
    f->angle = static_cast<int16_t>(angle);
    f->response = word & kResponseMask;
    f->flag = static_cast<uint8_t>((word >> kFlagBit) & 1u);
    f->counter = static_cast<int8_t>(p[7]);
    memcpy(f->descriptor, p + kEntryFixed, d);
    return true;
}

// Sections need the mask sides in one byte each; a side beyond that would
// write a record that reads back with other sizes.
bool maskSidesWritable(const g3_features *set)
{
    // Without a mask section the sides are never written, so any values pass.
    if (set->bit_mask == nullptr && set->byte_map == nullptr) {
        return true;
    }
    return set->mask_width >= 0 && set->mask_width <= kMaxMaskSide && set->mask_height >= 0 &&
           set->mask_height <= kMaxMaskSide;
}

// Bytes consumed from the front of a span; never more than it holds.
class Span
{
public:
    // A take that does not fit returns nullptr and leaves the span as it was; the readers stop at
    // the first nullptr.
    Span(const uint8_t *p, size_t n) : p_(p), left_(n) {}
    const uint8_t *take(size_t n)
    {
        if (n > left_) {
            return nullptr;
        }
        const uint8_t *at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }
    size_t left() const { return left_; }

private:
    const uint8_t *p_;
    size_t left_;
};

// Reads one mask section's two side bytes and cell bytes; nullptr when the
// record is too short.
const uint8_t *takeMask(Span &in, size_t (*bytesFor)(size_t), int32_t *w, int32_t *h)
{
    // The two side bytes come first; a zero side gives 0 cells and an empty take, which returns
    // the current position rather than nullptr.
    const uint8_t *sides = in.take(2);
    if (sides == nullptr) {
        return nullptr;
    }
    *w = sides[0];
    *h = sides[1];
    // bytesFor turns the cell count into stored bytes: packedBytes for the bit mask, plainBytes
    // for the byte map.
    return in.take(bytesFor(cellCount(*w, *h)));
}

size_t packedBytes(size_t cells)
{
    // One bit per cell, rounded up to whole bytes: 100 cells need 13 bytes.
    return (cells + 7) / 8;
}

size_t plainBytes(size_t cells)
{
    return cells;
}

// The size of an E record and the number of sets it holds; -1001 for a list
// the format cannot hold.
int32_t measureEnroll(const g3_enroll_feature *list, const g3_option *opt, size_t *size, int32_t *sets)
{
    // The same count limits as the stepwise writer; a list that passes them is never indexed past
    // its slots.
    if (list->count < 1 || list->count > G3_MAX_ENROLL_SETS || list->count > list->slots) {
        return kMalformed;
    }
    size_t total = G3_E_HEADER_SIZE;
    int32_t n = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        const g3_features *set = list->sets[i];
        if (set == nullptr || set->count > G3_MAX_FEATURES) {
            return kMalformed;
        }
        // Sets with fewer valid entries than min_pairs stay out of both the size and the set
        // count; every writer uses the same filter, so the header count matches the G records that
        // follow.
        if (valid_feature_count(set) >= opt->min_pairs) {
            total += estimate_feature_length(set, opt);
            ++n;
        }
    }
    // The size plus G3_RECORD_SLACK must still fit an int32, because writers allocate that much
    // and report the size as int32.
    if (total > static_cast<size_t>(INT32_MAX - G3_RECORD_SLACK)) {
        return kMalformed;
    }
    *size = total;
    *sets = n;
    return 0;
}

void writeEHeader(uint8_t *p, int32_t sets, uint8_t flag)
{
    // Header bytes not set below start as zero.
    memset(p, 0, G3_E_HEADER_SIZE);
    p[0] = kMagicE;
    p[1] = kEVersion;
    putU16(p + 2, static_cast<uint32_t>(sets));
    p[G3_E_FLAG_OFFSET] = flag;
}

void writeCheck(uint8_t *record, size_t length)
{
    // The check is the first G3_E_CHECK_SIZE bytes of the hash state XORed with the next
    // G3_E_CHECK_SIZE, taken over every byte after the E header.
    uint8_t state[G3_HASH_STATE_SIZE];
    zuro_hash(record + G3_E_HEADER_SIZE, length - G3_E_HEADER_SIZE, state);
    for (int k = 0; k < G3_E_CHECK_SIZE; ++k) {
        record[G3_E_CHECK_OFFSET + k] = static_cast<uint8_t>(state[k] ^ state[k + G3_E_CHECK_SIZE]);
    }
}

// The keys are read at initialisation; a caller outside it loads them here.
const uint8_t *envelopeKey(int32_t selector)
{
    // g3_keys_loaded returns 0 before the keys are read; a failed load gives nullptr, which both
    // envelope functions treat as failure.
    if (g3_keys_loaded() == 0 && g3_load_keys() != 0) {
        return nullptr;
    }
    // Only the probe selector picks the probe key; any other value picks the template key.
    return selector != G3_PROBE_KEY_SELECTOR ? g3_template_key() : g3_probe_key();
}

// The working copy of a stored record.
uint8_t *copyRecord(const uint8_t *src, int32_t length)
{
    G3_LOG(3, "994001==>");
    G3_LOG(3, "994002==>%d", length);
    // Decryption works on this copy in place, so the caller's stored record is never changed;
    // callers first check that length is in 1..G3_MAX_ENVELOPE_SIZE.
    uint8_t *copy = static_cast<uint8_t *>(KSAlloc(static_cast<size_t>(length)));
    if (copy != nullptr) {
        memcpy(copy, src, static_cast<size_t>(length));
    }
    G3_LOG(3, "9940FF==>");
    return copy;
}

// Opened records are plaintext templates: wiped before they go back.
void releaseRecord(uint8_t *copy, int32_t length)
{
    if (copy != nullptr) {
        // explicit_bzero is not dropped by the optimiser as a dead store before the free.
        explicit_bzero(copy, static_cast<size_t>(length));
        KSFree(copy);
    }
}

bool envelopeLengthValid(int32_t length)
{
    // Length bounds shared by every path that opens an envelope.
    return length >= 1 && length <= G3_MAX_ENVELOPE_SIZE;
}

} // namespace

extern "C" {

int32_t g3_record_descriptor_bytes(uint8_t desc_type, const g3_option *opt)
{
    // An ml descriptor takes 16 bytes whatever desc_type says.
    if (opt != nullptr && opt->ml_descriptor != 0) {
        return 16;
    }
    // Otherwise 162 bits per desc_type step, rounded up to bytes: 0 gives 0, 1 gives 21, 2 gives
    // 41 and 3 gives 61.
    return (desc_type * 162 + 7) / 8;
}

size_t estimate_feature_length(const g3_features *set, const g3_option *opt)
{
    if (set == nullptr || opt == nullptr) {
        return 0;
    }
    const size_t d = static_cast<size_t>(g3_record_descriptor_bytes(set->desc_type, opt));
    // Counts only valid entries, as the writer skips the rest; each mask section adds its two side
    // bytes below.
    size_t total = static_cast<size_t>(valid_feature_count(set)) * (d + kEntryFixed) + G3_G_HEADER_SIZE;
    if (set->image != nullptr) {
        // The image section is one byte per pixel, width x height.
        total += static_cast<size_t>(set->width) * set->height;
    }
    const size_t cells = cellCount(set->mask_width, set->mask_height);
    if (set->bit_mask != nullptr) {
        total += packedBytes(cells) + 2;
    }
    if (set->byte_map != nullptr) {
        total += cells + 2;
    }
    return total;
}

int32_t g3_compress_feature_to_buffer(const g3_features *set, uint8_t *buffer, const g3_option *opt)
{
    // The caller sizes buffer with estimate_feature_length for the same set and opt.
    if (set == nullptr || buffer == nullptr || opt == nullptr) {
        return kNullArgument;
    }
    const int32_t valid = valid_feature_count(set);
    // These checks run before any byte is written; after them only an unwritable entry can fail,
    // and it leaves a partial record.
    if (!headerWritable(set) || valid > G3_MAX_FEATURES || !maskSidesWritable(set)) {
        return kMalformed;
    }
    const uint8_t flags = static_cast<uint8_t>(kGFlagsBase | (set->image != nullptr ? kGFlagImage : 0) |
                                               (set->bit_mask != nullptr ? kGFlagBitMask : 0) |
                                               (set->byte_map != nullptr ? kGFlagByteMap : 0));
    uint8_t *p = writeGHeader(buffer, set, flags, valid);
    const size_t d = static_cast<size_t>(g3_record_descriptor_bytes(set->desc_type, opt));
    // Walks all count slots but writes only valid entries, so the header's n equals the number of
    // entries written.
    for (int32_t i = 0; i < set->count; ++i) {
        const g3_feature &f = set->entries[i];
        if (!entryValid(f)) {
            continue;
        }
        if (!entryWritable(f)) {
            return kMalformed;
        }
        p = writeEntry(p, f, d);
    }
    if (set->image != nullptr) {
        const size_t pixels = static_cast<size_t>(set->width) * set->height;
        memcpy(p, set->image, pixels);
        p += pixels;
    }
    const size_t cells = cellCount(set->mask_width, set->mask_height);
    if (set->bit_mask != nullptr) {
        *p++ = static_cast<uint8_t>(set->mask_width);
        *p++ = static_cast<uint8_t>(set->mask_height);
        const size_t bytes = packedBytes(cells);
        memset(p, 0, bytes);
        // Masks are row-contiguous images, so bit_mask[0] reaches every cell; cell i goes to bit i
        // % 8 of byte i / 8, lowest bit first.
        const uint8_t *cell = cells > 0 ? set->bit_mask[0] : nullptr;
        for (size_t i = 0; i < cells; ++i) {
            p[i / 8] = static_cast<uint8_t>(p[i / 8] | (cell[i] != 0 ? 1u : 0u) << (i % 8));
        }
        p += bytes;
    }
    if (set->byte_map != nullptr) {
        *p++ = static_cast<uint8_t>(set->mask_width);
        *p++ = static_cast<uint8_t>(set->mask_height);
        if (cells > 0) {
            memcpy(p, set->byte_map[0], cells);
        }
        p += cells;
    }
    // Bytes written; for the same opt this equals estimate_feature_length.
    return static_cast<int32_t>(p - buffer);
}

int32_t g3_compress_feature(const g3_features *set, uint8_t **buffer, int32_t *length, const g3_option *opt)
{
    if (set == nullptr || length == nullptr || opt == nullptr) {
        return kNullArgument;
    }
    // A null buffer makes the call a size query: length is set and nothing is allocated.
    const size_t size = estimate_feature_length(set, opt);
    if (size > static_cast<size_t>(INT32_MAX - G3_RECORD_SLACK)) {
        return kMalformed;
    }
    *length = static_cast<int32_t>(size);
    if (buffer == nullptr) {
        return 0;
    }
    // The allocation reaches G3_RECORD_SLACK bytes past size; g3api_encrypt_feature later writes
    // five bytes more than the record into the same buffer.
    uint8_t *out = static_cast<uint8_t *>(KSAlloc(size + G3_RECORD_SLACK));
    if (out == nullptr) {
        return kOutOfMemory;
    }
    *buffer = out;
    // Every writer failure is reported as -1001.
    return g3_compress_feature_to_buffer(set, out, opt) < 0 ? kMalformed : 0;
}

int32_t g3_decompress_feature(g3_features **out, const uint8_t *buffer, size_t length, const g3_option *opt)
{
    if (out == nullptr || buffer == nullptr || opt == nullptr) {
        return kNullArgument;
    }
    *out = nullptr;
    // The result counts bytes in an int32: bytes beyond that are not looked at.
    const size_t usable = length < static_cast<size_t>(INT32_MAX) ? length : static_cast<size_t>(INT32_MAX);
    Span in(buffer, usable);
    const uint8_t *h = in.take(G3_G_HEADER_SIZE);
    if (h == nullptr || h[0] != kMagicG || !is_compatible_features(h[1])) {
        return kMalformed;
    }
    const uint8_t flags = h[1];
    const int32_t n = getU16(h + 2);
    const uint8_t descType = h[8];
    const uint8_t coverage = h[9];
    // The same limits the writers enforce, checked before anything is allocated.
    if (n > G3_MAX_FEATURES || descType > kMaxDescType || coverage > kMaxCoverage) {
        return kMalformed;
    }
    const size_t d = static_cast<size_t>(g3_record_descriptor_bytes(descType, opt));
    // Every entry must be present before the set is allocated, so a short record costs no
    // allocation.
    const uint8_t *entries = in.take(static_cast<size_t>(n) * (kEntryFixed + d));
    if (entries == nullptr) {
        return kMalformed;
    }
    g3_features *set = g3_alloc_features(n);
    if (set == nullptr) {
        return kOutOfMemory;
    }
    set->count = n;
    set->width = getU16(h + 4);
    set->height = getU16(h + 6);
    set->desc_type = descType;
    set->coverage = coverage;
    set->quality = h[10];
    int32_t rc = 0;
    // Stops at the first out-of-range angle; the set is then freed below.
    for (int32_t i = 0; i < n && rc == 0; ++i) {
        rc = readEntry(entries + static_cast<size_t>(i) * (kEntryFixed + d), &set->entries[i], d)
                 ? 0
                 : kMalformed;
    }
    // Besides the image bit, a low flag nibble of 3 also announces an image.
    if (rc == 0 && ((flags & kGFlagImage) != 0 || (flags & 0x0F) == 3)) {
        const size_t pixels = static_cast<size_t>(set->width) * set->height;
        const uint8_t *image = in.take(pixels);
        set->image = image != nullptr ? static_cast<uint8_t *>(KSAlloc(pixels)) : nullptr;
        rc = image == nullptr ? kMalformed : set->image == nullptr ? kOutOfMemory : 0;
        if (rc == 0) {
            memcpy(set->image, image, pixels);
        }
    }
    bool haveMask = false;
    if (rc == 0 && (flags & kGFlagBitMask) != 0) {
        const uint8_t *bits = takeMask(in, packedBytes, &set->mask_width, &set->mask_height);
        // Each stored bit becomes a byte of 0 or 1 in the mask image.
        set->bit_mask = bits != nullptr ? G3AllocByteImage(set->mask_width, set->mask_height) : nullptr;
        rc = bits == nullptr ? kMalformed : set->bit_mask == nullptr ? kOutOfMemory : 0;
        const size_t cells = cellCount(set->mask_width, set->mask_height);
        for (size_t i = 0; rc == 0 && i < cells; ++i) {
            set->bit_mask[0][i] = static_cast<uint8_t>((bits[i / 8] >> (i % 8)) & 1u);
        }
        haveMask = true;
    }
    if (rc == 0 && (flags & kGFlagByteMap) != 0) {
        const int32_t maskW = set->mask_width;
        const int32_t maskH = set->mask_height;
        const uint8_t *cells = takeMask(in, plainBytes, &set->mask_width, &set->mask_height);
        // The set has one pair of mask sides: a map of other sides than the
        // bit mask would be read past one of them later.
        const bool sameSides = !haveMask || (set->mask_width == maskW && set->mask_height == maskH);
        set->byte_map =
            cells != nullptr && sameSides ? G3AllocByteImage(set->mask_width, set->mask_height) : nullptr;
        rc = cells == nullptr || !sameSides ? kMalformed : set->byte_map == nullptr ? kOutOfMemory : 0;
        const size_t n2 = cellCount(set->mask_width, set->mask_height);
        if (rc == 0 && n2 > 0) {
            memcpy(set->byte_map[0], cells, n2);
        }
    }
    // g3_free_features releases the set together with any sections attached before the failure.
    if (rc != 0) {
        g3_free_features(set);
        return rc;
    }
    *out = set;
    // Bytes consumed, so a caller walking an E record can step on to the next G record.
    return static_cast<int32_t>(usable - in.left());
}

int32_t g3_compress_enroll_feature(const g3_enroll_feature *list, uint8_t **buffer, int32_t *length,
                                   const g3_option *opt)
{
    if (list == nullptr || length == nullptr || opt == nullptr) {
        return kNullArgument;
    }
    size_t size = 0;
    int32_t sets = 0;
    // Measures first, so no buffer is allocated for a list that cannot be written.
    const int32_t rc = measureEnroll(list, opt, &size, &sets);
    if (rc != 0) {
        return rc;
    }
    *length = static_cast<int32_t>(size);
    if (buffer == nullptr) {
        return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(KSAlloc(size + G3_RECORD_SLACK));
    if (out == nullptr) {
        return kOutOfMemory;
    }
    *buffer = out;
    writeEHeader(out, sets, list->flag);
    size_t at = G3_E_HEADER_SIZE;
    for (int32_t i = 0; i < list->count; ++i) {
        const g3_features *set = list->sets[i];
        if (valid_feature_count(set) < opt->min_pairs) {
            continue;
        }
        // Sets are written back to back at the running offset, using the same min_pairs filter as
        // measureEnroll.
        const int32_t written = g3_compress_feature_to_buffer(set, out + at, opt);
        if (written < 0) {
            // On failure the partial record is freed and *buffer cleared, so nothing half-written
            // is handed out.
            KSFree(out);
            *buffer = nullptr;
            return written;
        }
        at += static_cast<size_t>(written);
    }
    return 0;
}

// Writes an E record in chunks: each call fills buffer, up to 32767 bytes, from where the last
// call stopped, sets chunk_used to the bytes it wrote and adds them to total, and returns 1 when
// the chunk is full or 0 when the record is done. Only headers and entries are written, never
// sections. A caller starts with total at 0 and calls again with the same list and state until 0
// comes back.
int32_t g3_compress_enroll_feature_multiple_step(const g3_enroll_feature *list, uint8_t *buffer,
                                                 int32_t length, g3_compress_step_state *state,
                                                 const g3_option *opt)
{
    if (list == nullptr || buffer == nullptr || state == nullptr || opt == nullptr || length < kMinChunk) {
        return kNullArgument;
    }
    if (list->count < 1 || list->count > G3_MAX_ENROLL_SETS || list->count > list->slots) {
        return kMalformed;
    }
    // chunk_used is 16 bits wide: a longer buffer is used only that far.
    const int32_t room = length < INT16_MAX ? length : INT16_MAX;
    int32_t used = 0;
    // Every exit that ends a chunk records its bytes; an error exit leaves chunk_used at 0 and
    // total unchanged.
    auto pause = [&](int32_t result) {
        state->chunk_used = static_cast<int16_t>(used);
        state->total += used;
        return result;
    };
    state->chunk_used = 0;
    // total of 0 marks the first call: only then are the E header and the resume position set.
    if (state->total == 0) {
        size_t size = 0;
        int32_t sets = 0;
        const int32_t rc = measureEnroll(list, opt, &size, &sets);
        if (rc != 0) {
            return rc;
        }
        writeEHeader(buffer, sets, list->flag);
        used = G3_E_HEADER_SIZE;
        state->set_index = 0;
        state->in_set = 0;
        state->feature_index = 0;
    }
    // set_index, in_set and feature_index form the resume point; a set whose header is already out
    // (in_set 1) continues at feature_index.
    for (; state->set_index < list->count; ++state->set_index) {
        const g3_features *set = list->sets[state->set_index];
        if (set == nullptr || set->count > G3_MAX_FEATURES) {
            return kMalformed;
        }
        const int32_t valid = valid_feature_count(set);
        if (valid < opt->min_pairs) {
            continue;
        }
        const int32_t entryBytes =
            static_cast<int32_t>(kEntryFixed) + g3_record_descriptor_bytes(set->desc_type, opt);
        if (state->in_set == 0) {
            // A header never splits across chunks: with too little room it waits for the next
            // call.
            if (room - used < G3_G_HEADER_SIZE) {
                return pause(1);
            }
            if (!headerWritable(set)) {
                return kMalformed;
            }
            // Sections are not written, so the header does not announce them.
            writeGHeader(buffer + used, set, kGFlagsBase, valid);
            used += G3_G_HEADER_SIZE;
            state->feature_index = 0;
            state->in_set = 1;
        }
        for (int32_t i = state->feature_index; i < set->count; ++i) {
            const g3_feature &f = set->entries[i];
            if (!entryValid(f)) {
                continue;
            }
            // An entry also goes whole into one chunk; feature_index keeps where the next call
            // resumes.
            if (room - used < entryBytes) {
                state->feature_index = static_cast<int16_t>(i);
                return pause(1);
            }
            if (!entryWritable(f)) {
                return kMalformed;
            }
            writeEntry(buffer + used, f, static_cast<size_t>(entryBytes) - kEntryFixed);
            used += entryBytes;
        }
        state->in_set = 0;
    }
    return pause(0);
}

int32_t g3_decompress_enroll_feature(g3_enroll_feature *list, const uint8_t *buffer, size_t length,
                                     const g3_option *opt)
{
    if (list == nullptr || buffer == nullptr || opt == nullptr) {
        return kNullArgument;
    }
    if (length < G3_E_HEADER_SIZE || buffer[0] != kMagicE || !is_compatible_features(buffer[1])) {
        return kMalformed;
    }
    const int32_t sets = getU16(buffer + 2);
    if (!g3_is_valid_enroll_size(sets)) {
        return kMalformed;
    }
    // More sets than the list has slots is reported as an argument error, not as a malformed
    // record.
    if (sets > list->slots) {
        return kNullArgument;
    }
    list->count = sets;
    list->flag = buffer[G3_E_FLAG_OFFSET];
    size_t at = G3_E_HEADER_SIZE;
    // All slots are cleared first so that no stale pointer remains in a slot about to be read.
    for (int32_t i = 0; i < sets; ++i) {
        list->sets[i] = nullptr;
    }
    for (int32_t i = 0; i < sets; ++i) {
        // Each G record reports its own length, which moves at to the next one; length - at bounds
        // every read.
        const int32_t rc = g3_decompress_feature(&list->sets[i], buffer + at, length - at, opt);
        if (rc < 0) {
            // Only the sets read before the failing one are freed; g3_decompress_feature leaves
            // the failing slot null.
            for (int32_t k = 0; k < i; ++k) {
                g3_free_features(list->sets[k]);
                list->sets[k] = nullptr;
            }
            return rc;
        }
        at += static_cast<size_t>(rc);
    }
    return 0;
}

int32_t g3_compress_enroll_feature_with_crc(const g3_enroll_feature *list, uint8_t **buffer, int32_t *length)
{
    // Uses the global options g_opt.
    const int32_t rc = g3_compress_enroll_feature(list, buffer, length, g_opt);
    if (rc == 0 && buffer != nullptr) {
        // The check is written only when a buffer was requested and filled.
        writeCheck(*buffer, static_cast<size_t>(*length));
    }
    return rc;
}

int32_t check_g3_compressed_crc(const uint8_t *record, size_t length)
{
    if (record == nullptr || length < G3_E_HEADER_SIZE) {
        return kBadCheck;
    }
    const uint8_t *stored = record + G3_E_CHECK_OFFSET;
    uint8_t any = 0;
    for (int k = 0; k < G3_E_CHECK_SIZE; ++k) {
        any = static_cast<uint8_t>(any | stored[k]);
    }
    if (any == 0) {
        return 0;
    }
    // Recomputes the value writeCheck stores and compares it byte by byte.
    uint8_t state[G3_HASH_STATE_SIZE];
    zuro_hash(record + G3_E_HEADER_SIZE, length - G3_E_HEADER_SIZE, state);
    for (int k = 0; k < G3_E_CHECK_SIZE; ++k) {
        if (stored[k] != (state[k] ^ state[k + G3_E_CHECK_SIZE])) {
            return kBadCheck;
        }
    }
    return 0;
}

int32_t set_easy_mode_counter(uint8_t *record, uint8_t counter)
{
    G3_LOG(3, "993501==>%d", counter);
    if (record == nullptr) {
        return kNullRecord;
    }
    // Accepts only an E record with valid version bits and set count, so the counter is not
    // written into other data.
    if (record[0] != kMagicE || (record[1] & 0x0E) != kEVersion ||
        !g3_is_valid_enroll_size(getU16(record + 2))) {
        return kNotAnEnvelope;
    }
    record[G3_E_EASY_MODE_OFFSET] = counter;
    G3_LOG(3, "9935FF==>");
    return 0;
}

int32_t get_easy_mode_counter(const uint8_t *record, uint8_t *counter)
{
    G3_LOG(3, "993601==>");
    if (record == nullptr || counter == nullptr) {
        return kNullRecord;
    }
    *counter = record[G3_E_EASY_MODE_OFFSET];
    G3_LOG(3, "9936FF==>%d", *counter);
    return 0;
}

int32_t g3_pack_enroll_template(const g3_enroll_feature *list, uint8_t **buffer, int32_t *length,
                                uint8_t *easy_mode)
{
    G3_LOG(3, "994301==>");
    if (buffer == nullptr || length == nullptr) {
        G3_LOG(6, "994302==>%d, Fail", kNullArgument);
        return kNullArgument;
    }
    // Order matters: the check goes in first, then the counter, then the envelope seals the whole
    // record.
    int32_t rc = g3_compress_enroll_feature_with_crc(list, buffer, length);
    if (rc != 0) {
        G3_LOG(6, "994302==>%d, Fail", rc);
        return rc;
    }
    if (*length > G3_MAX_TEMPLATE_SIZE) {
        G3_LOG(6, "994303==>%d, Fail", *length);
        return kEnvelopeLength;
    }
    uint8_t *record = *buffer;
    // Set count and flag are read for the log before encryption replaces the plaintext.
    const int32_t sets = getU16(record + 2);
    const uint8_t flag = record[G3_E_FLAG_OFFSET];
    rc = set_easy_mode_counter(record, easy_mode != nullptr ? *easy_mode : 0);
    if (rc != 0) {
        G3_LOG(6, "994304==>%d, Fail", rc);
        return rc;
    }
    // Encrypts in place: the record grows by five bytes and length becomes the envelope size.
    rc = g3api_encrypt_feature(record, length, G3_TEMPLATE_KEY_SELECTOR);
    if (rc != 0) {
        G3_LOG(6, "994305==>%d, Fail", rc);
        return rc;
    }
    // Sizes and counts only: the envelope's bytes stay out of the log.
    G3_LOG(6, "994305a==>%d", *length);
    G3_LOG(6, "994305b==>%d", sets);
    G3_LOG(6, "994305c==>%d", easy_mode != nullptr ? *easy_mode : 0);
    G3_LOG(6, "994305d==>%d", flag);
    G3_LOG(3, "994306==>%d", hash_value(record, static_cast<size_t>(*length)));
    G3_LOG(3, "9943FF==>");
    return 0;
}

int32_t g3_unpack_enroll_template(g3_enroll_feature **list, const uint8_t *stored, int32_t length,
                                  uint8_t *easy_mode)
{
    G3_LOG(3, "994101==>");
    int32_t rc = 0;
    uint8_t *copy = nullptr;
    // opened starts as the envelope length and becomes the plaintext length after decryption.
    int32_t opened = length;
    if (list == nullptr || stored == nullptr) {
        rc = kOutOfMemory;
    } else if (!envelopeLengthValid(length)) {
        rc = kEnvelopeLength;
        G3_LOG(6, "994104==>Fail %d", rc);
    } else {
        G3_LOG(3, "994102==>%d", hash_value(stored, static_cast<size_t>(length)));
        copy = copyRecord(stored, length);
        if (copy == nullptr) {
            G3_LOG(6, "994103==>Fail %d", kNoWorkingMemory);
            // Returns directly: copy is null, so there is nothing to wipe.
            return kNoWorkingMemory;
        }
        rc = g3api_decrypt_feature(copy, &opened, G3_TEMPLATE_KEY_SELECTOR);
        if (rc != 0) {
            G3_LOG(6, "994104==>Fail %d", rc);
        }
    }
    if (rc == 0) {
        // The set count is read only when its two bytes exist.
        const int32_t sets = opened >= 4 ? getU16(copy + 2) : 0;
        if (opened < G3_E_HEADER_SIZE || !g3_is_valid_enroll_size(sets)) {
            G3_LOG(6, "994105==>Fail %d", sets);
            rc = kMalformed;
        }
    }
    if (rc == 0) {
        *list = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
        rc = *list == nullptr ? kOutOfMemory : check_g3_compressed_crc(copy, static_cast<size_t>(opened));
        if (rc != 0) {
            G3_LOG(6, "994107==>Fail %d", rc);
        }
    }
    if (rc == 0) {
        uint8_t counter = 0;
        get_easy_mode_counter(copy, &counter);
        if (easy_mode != nullptr) {
            *easy_mode = counter;
        }
        G3_LOG(3, "994108==>%d", counter);
        rc = g3_decompress_enroll_feature(*list, copy, static_cast<size_t>(opened), g_opt);
        if (rc != 0) {
            G3_LOG(6, "994110==>Fail %d", rc);
        }
    }
    // Wipes the full length bytes of the copy, not only the shorter plaintext.
    releaseRecord(copy, length);
    G3_LOG(3, "9941FF==>%d", rc);
    return rc;
}

int32_t g3api_encrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector)
{
    G3_LOG(3, "990301==>");
    if (buffer == nullptr || length == nullptr) {
        return kEnvelopeNull;
    }
    const int32_t n = *length;
    // body is n + 1 and must fit the 24-bit length field: n = 100 gives body 101 and a 105-byte
    // envelope.
    if (n < 1 || n >= kMaxEnvelopeLength) {
        return kEnvelopeLength;
    }
    const size_t body = static_cast<size_t>(n) + 1;
    const size_t total = body + 4;
    uint8_t *work = static_cast<uint8_t *>(KSAlloc(total));
    if (work == nullptr) {
        G3_LOG(6, "990302==>%d Fail", n);
        return kNoWorkingMemory;
    }
    // Layout: 'D', a 24-bit body length, then the body, which is an inner 'E' followed by the
    // record.
    work[4] = kMagicE;
    memcpy(work + 5, buffer, static_cast<size_t>(n));
    // Never hand an envelope out unsealed: no key or a cipher error fails.
    const uint8_t *key = envelopeKey(selector);
    const size_t blocks = body / kAesBlock * kAesBlock;
    if (key == nullptr || AESEncrypt(work + 4, key, static_cast<uint32_t>(blocks), kAesKeyLength, G3_IV,
                                     AES_MODE_ECB) != AES_OK) {
        // work holds plaintext, so it is wiped on failure too.
        releaseRecord(work, static_cast<int32_t>(total));
        G3_LOG(6, "990302==>%d Fail", n);
        return kNoWorkingMemory;
    }
    work[0] = kMagicD;
    // Big-endian, unlike the little-endian fields inside records: body 101 is stored as 0x00,
    // 0x00, 0x65.
    work[1] = static_cast<uint8_t>(body >> 16);
    work[2] = static_cast<uint8_t>(body >> 8);
    work[3] = static_cast<uint8_t>(body);
    *length = static_cast<int32_t>(total);
    G3_LOG(3, "990305==>%d", *length);
    // The caller's buffer receives n + 5 bytes.
    memcpy(buffer, work, total);
    releaseRecord(work, static_cast<int32_t>(total));
    G3_LOG(3, "9903FF==>");
    return 0;
}

int32_t g3api_decrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector)
{
    G3_LOG(3, "990401==>");
    if (buffer == nullptr || length == nullptr) {
        return kEnvelopeNull;
    }
    const int32_t total = *length;
    if (!envelopeLengthValid(total)) {
        return kEnvelopeLength;
    }
    // Five bytes is the least an envelope can hold: four of header and the inner 'E'.
    if ((buffer[0] != kMagicD && buffer[0] != kMagicE) || total < 5) {
        return kNotAnEnvelope;
    }
    const int32_t body = buffer[1] << 16 | buffer[2] << 8 | buffer[3];
    // The stored length must match the buffer exactly: a 105-byte envelope must carry 101.
    if (body + 4 != total) {
        return kNotAnEnvelope;
    }
    const uint8_t *key = envelopeKey(selector);
    const uint32_t blocks = static_cast<uint32_t>(body) / kAesBlock * kAesBlock;
    // A wrong key or selector shows up as an inner byte other than 'E' after decryption.
    if (key == nullptr || AESDecrypt(buffer + 4, key, blocks, kAesKeyLength, G3_IV, AES_MODE_ECB) != AES_OK ||
        buffer[4] != kMagicE) {
        return kNotAnEnvelope;
    }
    // Drops the four header bytes and the inner 'E', moving body - 1 plaintext bytes to the start;
    // the bytes after them are left as they were.
    memmove(buffer, buffer + 5, static_cast<size_t>(body) - 1);
    *length = body - 1;
    G3_LOG(3, "9904FF==>");
    return 0;
}

// Opens a probe envelope with the probe key on a working copy, reads its single G record into a
// new set through *out, and wipes the copy before freeing it; any G-record error becomes -1027.
int32_t g3_unpack_verify_template(g3_features **out, const uint8_t *envelope, int32_t length)
{
    G3_LOG(3, "994201==>");
    if (out == nullptr || envelope == nullptr) {
        G3_LOG(6, "994204==>Fail %d", kEnvelopeNull);
        return kEnvelopeNull;
    }
    if (!envelopeLengthValid(length)) {
        G3_LOG(6, "994204==>Fail %d", kEnvelopeLength);
        return kEnvelopeLength;
    }
    G3_LOG(3, "994202==>%d", hash_value(envelope, static_cast<size_t>(length)));
    uint8_t *copy = copyRecord(envelope, length);
    if (copy == nullptr) {
        G3_LOG(6, "994203==>Fail %d", kNoWorkingMemory);
        return kNoWorkingMemory;
    }
    int32_t opened = length;
    int32_t rc = g3api_decrypt_feature(copy, &opened, G3_PROBE_KEY_SELECTOR);
    if (rc != 0) {
        G3_LOG(6, "994204==>Fail %d", rc);
    } else if (g3_decompress_feature(out, copy, static_cast<size_t>(opened), g_opt) < 0) {
        G3_LOG(6, "994205==>Fail");
        rc = kBadProbe;
    }
    releaseRecord(copy, length);
    G3_LOG(3, "9942FF==>%d", rc);
    return rc;
}
}

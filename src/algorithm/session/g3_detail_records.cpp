// Byte records of a match detail, a detail list and a whole enrolment
// environment. Writers count before they write, so a buffer is always sized
// from what goes into it; readers check every count, length and index against
// the bytes left and the sets it refers to before using it.
#include "g3_learning_api.h"

#include "KernelSysLib.h"
#include "g3_lib_record.h"

#include <string.h>

namespace
{

constexpr int32_t kOutOfMemory = -1000;
// Returned for any record, list or environment that fails a count, length, index or consistency
// check.
constexpr int32_t kMalformed = -1001;
constexpr int32_t kNull = -1002;
constexpr uint8_t kMagicR = 'R';
// Stands for a present part whose length's low 16 bits are 0, so that such a part does not read as
// absent.
constexpr uint16_t kWrappedLength = 0xFFFF;
// A detail list may hold up to one slot per enrolment set.
constexpr int32_t kListMaxSlots = G3_MAX_ENROLL_SETS;

// Writes little-endian values at a cursor, or only counts them when there is
// no buffer.
class Out
{
public:
    // With a null pointer it only counts. The writers below run once to count and once to write,
    // and both runs must produce the same size.
    explicit Out(uint8_t *p) : p_(p) {}
    void u8(uint32_t v) { put(v, 1); }
    void u16(uint32_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void zeros(size_t n)
    {
        if (p_ != nullptr) {
            memset(p_ + n_, 0, n);
        }
        n_ += n;
    }
    // An empty copy never touches src, so a null src with n 0 is allowed.
    void bytes(const uint8_t *src, size_t n)
    {
        if (p_ != nullptr && n > 0) {
            memcpy(p_ + n_, src, n);
        }
        n_ += n;
    }
    // Null while counting. The writers use this to decide whether to run the compressor, which
    // writes straight at the cursor.
    uint8_t *at() const { return p_ != nullptr ? p_ + n_ : nullptr; }
    // Moves past bytes the compressor has already written, or would write in the counting run.
    void skip(size_t n) { n_ += n; }
    size_t size() const { return n_; }

private:
    // Byte i holds bits 8i to 8i+7, so u16(0x1234) emits 34 12. Higher bits that do not fit are
    // dropped.
    void put(uint32_t v, int bytes)
    {
        if (p_ != nullptr) {
            for (int i = 0; i < bytes; ++i) {
                p_[n_ + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
            }
        }
        n_ += static_cast<size_t>(bytes);
    }
    uint8_t *p_;
    size_t n_ = 0;
};

// Reads little-endian values from a span; any read past its end fails.
class In
{
public:
    In(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool u16(uint32_t &v) { return get(v, 2); }
    bool u32(uint32_t &v) { return get(v, 4); }
    // A failed read leaves v at 0, since u starts at 0 and get does not touch it when it fails.
    bool s32(int32_t &v)
    {
        uint32_t u = 0;
        const bool ok = get(u, 4);
        v = static_cast<int32_t>(u);
        return ok;
    }
    bool s16(int16_t &v)
    {
        uint32_t u = 0;
        const bool ok = get(u, 2);
        // The 16 bits are read as two's complement, so FF FF gives -1.
        v = static_cast<int16_t>(static_cast<uint16_t>(u));
        return ok;
    }
    // Hands back a pointer into the record, not a copy. A request longer than left() fails without
    // moving the cursor.
    bool take(size_t n, const uint8_t *&out)
    {
        if (n > left()) {
            return false;
        }
        out = p_ + pos_;
        pos_ += n;
        return true;
    }
    // This cannot wrap, because pos_ only ever advances by amounts already checked against it.
    size_t left() const { return n_ - pos_; }
    size_t pos() const { return pos_; }
    const uint8_t *at() const { return p_ + pos_; }

private:
    bool get(uint32_t &v, int bytes)
    {
        if (static_cast<size_t>(bytes) > left()) {
            return false;
        }
        v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= static_cast<uint32_t>(p_[pos_ + static_cast<size_t>(i)]) << (8 * i);
        }
        pos_ += static_cast<size_t>(bytes);
        return true;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
};

// A header plus 8 bytes per pair: a 4-byte value and two 2-byte indices. Ten pairs add 80 bytes to
// the header.
size_t detailLength(int32_t count)
{
    return G3_DETAIL_HEADER_SIZE + 8 * static_cast<size_t>(count);
}

// Position of entry e in set's entries, or -1 when it is not one of them.
int32_t entryIndex(const g3_features *set, const g3_feature *e)
{
    // Compares pointer ranges, so an entry belonging to any other set gives -1.
    if (set == nullptr || e == nullptr || e < set->entries || e >= set->entries + set->count) {
        return -1;
    }
    return static_cast<int32_t>(e - set->entries);
}

// The detail record at o; kMalformed when a pair is not in its set.
int32_t writeDetail(Out &o, const g3_match_detail *d, const g3_features *first, const g3_features *second)
{
    // Every check runs before the first byte, so a rejected detail leaves the Out cursor where it
    // was.
    if (d->count < 0 || d->count > G3_MAX_FEATURES ||
        (d->count > 0 && (d->values == nullptr || d->first == nullptr || d->second == nullptr))) {
        return kMalformed;
    }
    for (int32_t i = 0; i < d->count; ++i) {
        // Indices are stored in 16 bits, and INT16_MAX limits them to 0..32767.
        if (entryIndex(first, d->first[i]) < 0 || entryIndex(second, d->second[i]) < 0 ||
            entryIndex(first, d->first[i]) > INT16_MAX || entryIndex(second, d->second[i]) > INT16_MAX) {
            return kMalformed;
        }
    }
    // Layout: count and score as 32 bits, then rotation, dx, dy, shared_score and shared_count as
    // 16 bits, then all values, then the index pairs.
    o.u32(static_cast<uint32_t>(d->count));
    o.u32(d->score);
    // Signed 16-bit fields are stored in two's complement and restored by readDetail through s16.
    o.u16(static_cast<uint16_t>(d->rotation));
    o.u16(static_cast<uint16_t>(d->dx));
    o.u16(static_cast<uint16_t>(d->dy));
    o.u16(static_cast<uint16_t>(d->shared_score));
    o.u16(static_cast<uint16_t>(d->shared_count));
    for (int32_t i = 0; i < d->count; ++i) {
        o.u32(static_cast<uint32_t>(d->values[i]));
    }
    for (int32_t i = 0; i < d->count; ++i) {
        o.u16(static_cast<uint32_t>(entryIndex(first, d->first[i])));
        o.u16(static_cast<uint32_t>(entryIndex(second, d->second[i])));
    }
    return 0;
}

// Everything is validated before d is freed and refilled, so a malformed record leaves d as it
// was. The pairs become pointers into first and second, which must outlive d.
int32_t readDetail(In &in, g3_match_detail *d, const g3_features *first, const g3_features *second)
{
    int32_t count = 0;
    uint32_t score = 0;
    int16_t h[5] = {0, 0, 0, 0, 0};
    if (!in.s32(count) || count < 0 || count > G3_MAX_FEATURES || !in.u32(score)) {
        return kMalformed;
    }
    for (int16_t &v : h) {
        if (!in.s16(v)) {
            return kMalformed;
        }
    }
    // This checks that 8 bytes per pair remain, so the two takes below cannot fail.
    if (in.left() < 8 * static_cast<size_t>(count) ||
        (count > 0 && (first == nullptr || second == nullptr))) {
        return kMalformed;
    }
    const uint8_t *values = nullptr;
    const uint8_t *pairs = nullptr;
    in.take(4 * static_cast<size_t>(count), values);
    in.take(4 * static_cast<size_t>(count), pairs);
    for (int32_t i = 0; i < count; ++i) {
        // Indices are unsigned 16-bit values, so only the upper bound against each set's count
        // needs checking.
        const int32_t a = pairs[4 * i] | pairs[4 * i + 1] << 8;
        const int32_t b = pairs[4 * i + 2] | pairs[4 * i + 3] << 8;
        if (a >= first->count || b >= second->count) {
            return kMalformed;
        }
    }
    g3_free_match_detail(d);
    // At least one slot is allocated even for an empty detail.
    if (g3_alloc_match_detail(d, count > 0 ? count : 1) != 0) {
        return kOutOfMemory;
    }
    d->count = count;
    d->score = score;
    d->rotation = h[0];
    d->dx = h[1];
    d->dy = h[2];
    d->shared_score = h[3];
    d->shared_count = h[4];
    // final_score is not part of this record and comes back as 0.
    d->final_score = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *v = values + 4 * i;
        d->values[i] =
            static_cast<int32_t>(static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                                 static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24);
        d->first[i] = const_cast<g3_feature *>(&first->entries[pairs[4 * i] | pairs[4 * i + 1] << 8]);
        d->second[i] = const_cast<g3_feature *>(&second->entries[pairs[4 * i + 2] | pairs[4 * i + 3] << 8]);
    }
    return 0;
}

// ------------------------------------------------------------ detail list

int32_t checkList(const g3_match_detail_list *list, const g3_enroll_feature *tmpl)
{
    // A list needs 1 to kListMaxSlots slots, no more than the template's set count and slot count,
    // and filled details, aligned sets and template sets in every used slot.
    if (list->count < 1 || list->count > kListMaxSlots || list->details == nullptr ||
        list->aligned == nullptr || list->pair_total < 0 || list->pair_total > G3_MAX_FEATURES ||
        list->count > tmpl->count || list->count > tmpl->slots) {
        return kMalformed;
    }
    for (int32_t k = 0; k < list->count; ++k) {
        if (list->details[k] == nullptr || list->aligned[k] == nullptr || tmpl->sets[k] == nullptr ||
            list->aligned[k]->count > G3_MAX_FEATURES) {
            return kMalformed;
        }
    }
    return 0;
}

// Layout: count, pair_total and overlap, then each aligned set compressed, then each detail with
// indices taken against template set k and aligned set k. Callers run checkList first.
int32_t writeList(Out &o, const g3_match_detail_list *list, const g3_enroll_feature *tmpl,
                  const g3_option *opt)
{
    o.u32(static_cast<uint32_t>(list->count));
    o.u32(static_cast<uint32_t>(list->pair_total));
    o.u32(static_cast<uint32_t>(list->overlap));
    for (int32_t k = 0; k < list->count; ++k) {
        // The length is estimated so the counting run needs no compression. The writing run
        // requires the compressor to produce exactly that many bytes, which keeps the counted and
        // written sizes equal.
        const size_t n = estimate_feature_length(list->aligned[k], opt);
        if (o.at() != nullptr) {
            const int32_t w = g3_compress_feature_to_buffer(list->aligned[k], o.at(), opt);
            if (w < 0) {
                return w;
            }
            if (static_cast<size_t>(w) != n) {
                return kMalformed;
            }
        }
        o.skip(n);
    }
    for (int32_t k = 0; k < list->count; ++k) {
        const int32_t rc = writeDetail(o, list->details[k], tmpl->sets[k], list->aligned[k]);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

void emptyListSlots(g3_match_detail_list *list, int32_t n)
{
    // Frees and nulls the first n slots, so repeated calls on the same list are harmless.
    for (int32_t k = 0; k < n; ++k) {
        g3_free_features(list->aligned[k]);
        list->aligned[k] = nullptr;
        if (list->details[k] != nullptr) {
            g3_free_match_detail(list->details[k]);
            KSFree(list->details[k]);
            list->details[k] = nullptr;
        }
    }
}

// ------------------------------------------------------- environment record

// 16-bit length field of a present part: its low 16 bits, or 0xFFFF when
// they are 0 so the part still reads as present.
uint16_t presentField(uint64_t n)
{
    // A capacity of 5 gives 5, and 65536 gives 0xFFFF. Readers compare the field with presentField
    // of their own expected length.
    const uint16_t low = static_cast<uint16_t>(n & 0xFFFF);
    return low != 0 ? low : kWrappedLength;
}

// Writes the G record of set (or counts it); the record must fit a 16-bit
// length field when withLength is set.
int32_t writeSet(Out &o, const g3_features *set, const g3_option *opt, bool withLength)
{
    // With withLength set, a missing set is written as a 0 length marking an empty slot. Without
    // it, nothing is written.
    if (set == nullptr) {
        if (withLength) {
            o.u16(0);
        }
        return 0;
    }
    const size_t n = estimate_feature_length(set, opt);
    // A zero estimate is refused, since its length field would read as absent.
    if (n == 0 || (withLength && n > 0xFFFF)) {
        return kMalformed;
    }
    if (withLength) {
        o.u16(static_cast<uint32_t>(n));
    }
    if (o.at() != nullptr) {
        const int32_t w = g3_compress_feature_to_buffer(set, o.at(), opt);
        if (w < 0 || static_cast<size_t>(w) != n) {
            return kMalformed;
        }
    }
    o.skip(n);
    return 0;
}

// Layout: a presence field derived from capacity, then capacity slots, each a 16-bit length and
// its G record, or a 0 length for an empty slot.
int32_t writeSetArray(Out &o, g3_features *const *sets, int32_t capacity, const g3_option *opt)
{
    if (sets == nullptr) {
        o.u16(0);
        return 0;
    }
    o.u16(presentField(static_cast<uint64_t>(capacity)));
    for (int32_t i = 0; i < capacity; ++i) {
        const int32_t rc = writeSet(o, sets[i], opt, true);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// A fixed block of 56 bytes, with zeros where reserved and reference fields sit. readDetailBlock
// reads back the same offsets.
void writeDetailBlock(Out &o, const g3_match_detail *d)
{
    o.u32(static_cast<uint32_t>(d->count));
    o.zeros(4 + 8); // reserved, reference to values
    o.u32(d->score);
    o.u16(static_cast<uint16_t>(d->rotation));
    o.u16(static_cast<uint16_t>(d->dx));
    o.u16(static_cast<uint16_t>(d->dy));
    o.zeros(6 + 8 + 8); // reserved, references to first and second
    o.u16(static_cast<uint16_t>(d->shared_score));
    o.u16(static_cast<uint16_t>(d->shared_count));
    o.u32(d->final_score);
}

// Everything that sizes a table is bounded by capacity, and capacity by G3_ENV_MAX_CAPACITY, so a
// record with counts outside these bounds is rejected before anything is allocated or written.
bool countsInRange(const g3_enroll_environment *env)
{
    const int32_t cap = env->capacity;
    return cap >= 0 && cap <= G3_ENV_MAX_CAPACITY && env->set_count >= 0 && env->set_count <= cap &&
           env->image_count >= 0 && env->image_count <= cap && env->spare_count >= 0 &&
           env->spare_count <= cap && env->image_width >= 0 && env->image_height >= 0;
}

// Parts are written in a fixed order that readEnvironment follows: header, used, links, sets,
// counters, images, last, spare sets, swipe state, result and details. Each optional part starts
// with a presence field.
int32_t writeEnvironment(Out &o, const g3_enroll_environment *env, const uint8_t *result,
                         int32_t resultLength, const g3_option *opt)
{
    const int32_t cap = env->capacity;
    const int32_t n = env->set_count;
    o.u8(kMagicR);
    o.u16(static_cast<uint16_t>(env->reserved_a));
    o.u16(static_cast<uint16_t>(env->reserved_b));
    o.u32(static_cast<uint32_t>(env->set_count));
    o.u32(static_cast<uint32_t>(env->image_width));
    o.u32(static_cast<uint32_t>(env->image_height));
    o.u32(static_cast<uint32_t>(env->capacity));
    o.u32(static_cast<uint32_t>(env->area));
    o.u32(env->reserved_c);
    o.u32(static_cast<uint32_t>(env->image_count));
    o.u32(static_cast<uint32_t>(env->spare_count));
    // Five padding bytes, which the reader skips.
    o.zeros(5);
    // used
    if (env->used != nullptr) {
        o.u16(presentField(static_cast<uint64_t>(cap)));
        o.bytes(env->used, static_cast<size_t>(cap));
    } else {
        o.u16(0);
    }
    // links (a table of no cells is not written)
    if (env->links != nullptr && cap > 0) {
        // A capacity of 10 gives a presence field of 100.
        o.u16(presentField(static_cast<uint64_t>(cap) * static_cast<uint64_t>(cap)));
        // The rows go out as one contiguous cap*cap block starting at links[0], and
        // readEnvironment rebuilds them the same way.
        o.bytes(cap > 0 ? env->links[0] : nullptr, static_cast<size_t>(cap) * static_cast<size_t>(cap));
    } else {
        o.u16(0);
    }
    int32_t rc = writeSetArray(o, env->sets, cap, opt);
    if (rc != 0) {
        return rc;
    }
    // counters: set_count x set_count cells of the length of the set in
    // their column; a missing set or array gives an empty cell.
    if (env->counters != nullptr && cap > 0) {
        const uint64_t c = static_cast<uint64_t>(cap);
        // The presence field is derived from cap cubed, though only set_count x set_count cells
        // follow, each with its own length. A capacity of 40 gives 64000, while 41 gives 68921,
        // whose low 16 bits are 3385.
        o.u16(presentField(c * c * c));
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t col = 0; col < n; ++col) {
                const uint8_t *cell = env->counters[r][col];
                const g3_features *s = env->sets != nullptr ? env->sets[col] : nullptr;
                // A cell holds one byte per feature of its column's set, and its length field is
                // that set's count.
                if (cell == nullptr || s == nullptr || s->count < 1) {
                    o.u16(0);
                    continue;
                }
                if (s->count > 0xFFFF) {
                    return kMalformed;
                }
                o.u16(static_cast<uint32_t>(s->count));
                o.bytes(cell, static_cast<size_t>(s->count));
            }
        }
    } else {
        o.u16(0);
    }
    // images: no length field of their own
    const uint64_t pixels =
        static_cast<uint64_t>(env->image_width) * static_cast<uint64_t>(env->image_height);
    // Each of image_count slots gets a length field: 0 for a missing image, else width*height,
    // which must fit in 16 bits. 200x300 gives 60000 and fits, while 256x256 gives 65536 and is
    // refused.
    for (int32_t i = 0; i < env->image_count; ++i) {
        const uint8_t *const *img = env->images != nullptr ? env->images[i] : nullptr;
        if (img == nullptr || pixels == 0) {
            o.u16(0);
            continue;
        }
        if (pixels > 0xFFFF) {
            return kMalformed;
        }
        o.u16(static_cast<uint32_t>(pixels));
        o.bytes(img[0], static_cast<size_t>(pixels));
    }
    // Spare slots past spare_count are not the environment's to keep.
    for (int32_t i = env->spare_count; env->spare_sets != nullptr && i < cap; ++i) {
        if (env->spare_sets[i] != nullptr) {
            return kMalformed;
        }
    }
    // last is written with its own length, or 0 when there is none.
    rc = writeSet(o, env->last, opt, true);
    if (rc == 0) {
        rc = writeSetArray(o, env->spare_sets, cap, opt);
    }
    if (rc != 0) {
        return rc;
    }
    if (env->swipe_state != nullptr) {
        o.u16(G3_ENV_SWIPE_STATE_SIZE);
        o.bytes(env->swipe_state, G3_ENV_SWIPE_STATE_SIZE);
    } else {
        o.u16(0);
    }
    if (result != nullptr) {
        // The length covers the result bytes plus 8 trailing zero bytes. The reader decompresses
        // length-8 bytes and skips the rest.
        o.u32(static_cast<uint32_t>(resultLength) + 8);
        o.bytes(result, static_cast<size_t>(resultLength));
        o.zeros(8);
    } else {
        o.u32(0);
    }
    if (env->details != nullptr && n > 0) {
        // Each of the n*n cells is a 0 length or a full detail block.
        o.u16(presentField(static_cast<uint64_t>(n) * static_cast<uint64_t>(n) * G3_ENV_DETAIL_BLOCK));
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t col = 0; col < n; ++col) {
                const g3_match_detail *d = env->details[r][col];
                if (d == nullptr) {
                    o.u16(0);
                } else {
                    o.u16(G3_ENV_DETAIL_BLOCK);
                    writeDetailBlock(o, d);
                }
            }
        }
    } else {
        o.u16(0);
    }
    return 0;
}

// Reads a 16-bit field that must be 0 (absent) or the expected value.
// Returns -1 on a bad or missing field, else 0 absent / 1 present.
int readPresence(In &in, uint16_t expected)
{
    // For example, with expected 5, a field of 0 gives 0, 5 gives 1 and 7 gives -1.
    uint32_t v = 0;
    if (!in.u16(v)) {
        return -1;
    }
    if (v == 0) {
        return 0;
    }
    return v == expected ? 1 : -1;
}

// The decompressor must use exactly the n bytes the length field promised. Only then does the
// cursor move past them.
int32_t readSet(In &in, g3_features **out, size_t n, const g3_option *opt)
{
    if (n > in.left()) {
        return kMalformed;
    }
    const int32_t rc = g3_decompress_feature(out, in.at(), n, opt);
    if (rc < 0) {
        return rc;
    }
    if (static_cast<size_t>(rc) != n) {
        return kMalformed;
    }
    const uint8_t *skip = nullptr;
    in.take(n, skip);
    return 0;
}

// A set array of capacity slots (and one spare), each 16-bit length + G
// record; slots from `limit` on must be empty.
int32_t readSetArray(In &in, g3_features ***out, int32_t cap, int32_t limit, const g3_option *opt)
{
    // The presence field is checked against the value the writer derived from capacity. An absent
    // array leaves *out untouched and is not an error.
    const int p = readPresence(in, presentField(static_cast<uint64_t>(cap)));
    if (p <= 0) {
        return p < 0 ? kMalformed : 0;
    }
    *out = static_cast<g3_features **>(KSCAlloc(static_cast<uint64_t>(cap) + 1, sizeof(g3_features *)));
    if (*out == nullptr) {
        return kOutOfMemory;
    }
    for (int32_t i = 0; i < cap; ++i) {
        uint32_t L = 0;
        if (!in.u16(L)) {
            return kMalformed;
        }
        if (L == 0) {
            continue;
        }
        // A non-empty slot at or beyond limit is refused. For spare sets, limit is spare_count,
        // the same rule the writer enforces.
        if (i >= limit) {
            return kMalformed;
        }
        const int32_t rc = readSet(in, &(*out)[i], L, opt);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// b must hold a full block. The stored count is read and dropped.
g3_match_detail *readDetailBlock(const uint8_t *b)
{
    g3_match_detail *d = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
    if (d == nullptr) {
        return nullptr;
    }
    In in(b, G3_ENV_DETAIL_BLOCK);
    const uint8_t *skip = nullptr;
    int32_t storedCount = 0;
    in.s32(storedCount);
    in.take(12, skip);
    in.u32(d->score);
    in.s16(d->rotation);
    in.s16(d->dx);
    in.s16(d->dy);
    in.take(22, skip);
    in.s16(d->shared_score);
    in.s16(d->shared_count);
    in.u32(d->final_score);
    // The pairs are not carried: the stored references mean nothing here.
    d->count = 0;
    return d;
}

// Reads the parts in the writer's order. Any failure returns at once and leaves what has been
// built in env for the caller to release.
int32_t readEnvironment(In &in, g3_enroll_environment *env, const g3_option *opt)
{
    const uint8_t *p = nullptr;
    uint32_t u = 0;
    if (!in.take(1, p) || p[0] != kMagicR) {
        return kMalformed;
    }
    in.s16(env->reserved_a);
    in.s16(env->reserved_b);
    in.s32(env->set_count);
    in.s32(env->image_width);
    in.s32(env->image_height);
    in.s32(env->capacity);
    in.s32(env->area);
    in.u32(env->reserved_c);
    in.s32(env->image_count);
    // The counts are checked before any table is sized from them.
    if (!in.s32(env->spare_count) || !in.take(5, p) || !countsInRange(env)) {
        // The header left counts no table can hold: nothing may be sized by them.
        env->capacity = env->set_count = env->image_count = env->spare_count = 0;
        return kMalformed;
    }
    const int32_t cap = env->capacity;
    const int32_t n = env->set_count;
    const uint64_t c = static_cast<uint64_t>(cap);
    // used
    int pres = readPresence(in, presentField(c));
    if (pres < 0) {
        return kMalformed;
    }
    if (pres == 1) {
        if (!in.take(c, p)) {
            return kMalformed;
        }
        // Allocates one byte more than the capacity, all zeroed.
        if ((env->used = static_cast<uint8_t *>(KSCAlloc(c + 1, 1))) == nullptr) {
            return kOutOfMemory;
        }
        memcpy(env->used, p, c);
    }
    // links
    pres = readPresence(in, presentField(c * c));
    if (pres < 0) {
        return kMalformed;
    }
    if (pres == 1) {
        // Links marked present with a capacity of 0 are refused, since the writer marks them
        // absent in that case.
        if (cap == 0 || !in.take(c * c, p)) {
            return kMalformed;
        }
        if ((env->links = G3AllocByteImage(cap, cap)) == nullptr) {
            return kOutOfMemory;
        }
        memcpy(env->links[0], p, c * c);
    }
    // The main sets may fill all capacity slots.
    int32_t rc = readSetArray(in, &env->sets, cap, cap, opt);
    if (rc != 0) {
        return rc;
    }
    // counters: the table is capacity x capacity so the engine's release
    // covers it; set_count x set_count cells are stored.
    pres = readPresence(in, presentField(c * c * c));
    if (pres < 0) {
        return kMalformed;
    }
    if (pres == 1) {
        if (cap == 0) {
            return kMalformed;
        }
        env->counters = reinterpret_cast<uint8_t ***>(alloc_2d_ptr(cap, cap));
        if (env->counters == nullptr) {
            return kOutOfMemory;
        }
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t col = 0; col < n; ++col) {
                uint32_t L = 0;
                if (!in.u16(L)) {
                    return kMalformed;
                }
                if (L == 0) {
                    continue;
                }
                const g3_features *s = env->sets != nullptr ? env->sets[col] : nullptr;
                // A cell's length must equal the count of the set in its column, so that set must
                // already have been read.
                if (s == nullptr || static_cast<uint32_t>(s->count) != L || !in.take(L, p)) {
                    return kMalformed;
                }
                // Allocates one byte more than the cell's length.
                env->counters[r][col] = static_cast<uint8_t *>(KSAlloc(L + 1));
                if (env->counters[r][col] == nullptr) {
                    return kOutOfMemory;
                }
                memcpy(env->counters[r][col], p, L);
            }
        }
    }
    // images: the array is always made, with room for a full enrolment
    env->images = static_cast<uint8_t ***>(KSCAlloc(c + 1, sizeof(uint8_t **)));
    if (env->images == nullptr) {
        return kOutOfMemory;
    }
    // Every stored image must be exactly width*height bytes.
    const uint64_t pixels =
        static_cast<uint64_t>(env->image_width) * static_cast<uint64_t>(env->image_height);
    for (int32_t i = 0; i < env->image_count; ++i) {
        if (!in.u16(u)) {
            return kMalformed;
        }
        if (u == 0) {
            continue;
        }
        if (u != pixels || !in.take(u, p)) {
            return kMalformed;
        }
        if ((env->images[i] = G3AllocByteImage(env->image_width, env->image_height)) == nullptr) {
            return kOutOfMemory;
        }
        memcpy(env->images[i][0], p, u);
    }
    // last
    if (!in.u16(u)) {
        return kMalformed;
    }
    // last is read only when its length is nonzero.
    if (u > 0 && (rc = readSet(in, &env->last, u, opt)) != 0) {
        return rc;
    }
    // Spare slots at or beyond spare_count must be empty.
    if ((rc = readSetArray(in, &env->spare_sets, cap, env->spare_count, opt)) != 0) {
        return rc;
    }
    // swipe state
    pres = readPresence(in, G3_ENV_SWIPE_STATE_SIZE);
    if (pres < 0) {
        return kMalformed;
    }
    if (pres == 1) {
        if (!in.take(G3_ENV_SWIPE_STATE_SIZE, p)) {
            return kMalformed;
        }
        if ((env->swipe_state = static_cast<uint8_t *>(KSAlloc(G3_ENV_SWIPE_STATE_SIZE))) == nullptr) {
            return kOutOfMemory;
        }
        memcpy(env->swipe_state, p, G3_ENV_SWIPE_STATE_SIZE);
    }
    // result: E record and 8 skipped bytes
    if (!in.u32(u)) {
        return kMalformed;
    }
    if (u > 0) {
        // The length must cover at least the E header plus the 8 trailing bytes and must fit in
        // what remains. The byte at offset 2 must lie in 1..G3_MAX_ENROLL_SETS before anything is
        // allocated.
        if (u < G3_E_HEADER_SIZE + 8 || u > in.left()) {
            return kMalformed;
        }
        const uint8_t *e = in.at();
        if (e[2] < 1 || e[2] > G3_MAX_ENROLL_SETS) {
            return kMalformed;
        }
        if ((env->result = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS)) == nullptr) {
            return kOutOfMemory;
        }
        // Decompresses length-8 bytes, then the take skips the whole length, trailer included.
        if ((rc = g3_decompress_enroll_feature(env->result, e, u - 8, opt)) != 0) {
            return rc;
        }
        in.take(u, p);
    }
    // details
    pres = readPresence(
        in, presentField(static_cast<uint64_t>(n) * static_cast<uint64_t>(n) * G3_ENV_DETAIL_BLOCK));
    // Details marked present with no sets are refused.
    if (pres < 0 || (pres == 1 && n == 0)) {
        return kMalformed;
    }
    if (pres == 1) {
        env->details = reinterpret_cast<g3_match_detail ***>(alloc_2d_ptr(cap, cap));
        if (env->details == nullptr) {
            return kOutOfMemory;
        }
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t col = 0; col < n; ++col) {
                // Each cell's field must be 0 or exactly one block length.
                if (!in.u16(u) || (u != 0 && u != G3_ENV_DETAIL_BLOCK)) {
                    return kMalformed;
                }
                if (u == 0) {
                    continue;
                }
                if (!in.take(G3_ENV_DETAIL_BLOCK, p)) {
                    return kMalformed;
                }
                if ((env->details[r][col] = readDetailBlock(p)) == nullptr) {
                    return kOutOfMemory;
                }
            }
        }
    }
    return 0;
}

} // namespace

extern "C" {

// buffer needs detailLength(count) bytes. Returns the number of bytes written, or a negative code.
int32_t g3_compress_match_detail_to_buffer(const g3_match_detail *detail, uint8_t *buffer,
                                           const g3_features *first, const g3_features *second)
{
    if (detail == nullptr || buffer == nullptr) {
        return kNull;
    }
    if (detail->count < 0 || detail->count > G3_MAX_FEATURES) {
        return kMalformed;
    }
    Out o(buffer);
    const int32_t rc = writeDetail(o, detail, first, second);
    return rc != 0 ? rc : static_cast<int32_t>(o.size());
}

// The length follows from the count alone, so a null buffer asks only for it. If writing fails,
// the buffer is freed and *buffer is set to null.
int32_t g3_compress_match_detail(const g3_match_detail *detail, uint8_t **buffer, int32_t *length,
                                 const g3_features *first, const g3_features *second)
{
    if (detail == nullptr || length == nullptr) {
        return kNull;
    }
    if (detail->count < 0 || detail->count > G3_MAX_FEATURES) {
        return kMalformed;
    }
    *length = static_cast<int32_t>(detailLength(detail->count));
    if (buffer == nullptr) {
        return 0;
    }
    *buffer = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(*length)));
    if (*buffer == nullptr) {
        return kOutOfMemory;
    }
    if (g3_compress_match_detail_to_buffer(detail, *buffer, first, second) < 0) {
        KSFree(*buffer);
        *buffer = nullptr;
        return kMalformed;
    }
    return 0;
}

// Returns the number of bytes consumed from record, or a negative code.
int32_t g3_decompress_match_detail(g3_match_detail *detail, const uint8_t *record, size_t length,
                                   const g3_features *first, const g3_features *second)
{
    if (detail == nullptr || record == nullptr) {
        return kNull;
    }
    In in(record, length);
    const int32_t rc = readDetail(in, detail, first, second);
    return rc != 0 ? rc : static_cast<int32_t>(in.pos());
}

// Returns the number of bytes written. Since aligned sets are compressed, the caller must size
// buffer, for example with g3_compress_match_detail_list and a null buffer.
int32_t g3_compress_match_detail_list_to_buffer(const g3_match_detail_list *list, uint8_t *buffer,
                                                const g3_enroll_feature *tmpl, const g3_option *opt)
{
    if (list == nullptr || buffer == nullptr || tmpl == nullptr || opt == nullptr) {
        return kNull;
    }
    int32_t rc = checkList(list, tmpl);
    if (rc != 0) {
        return rc;
    }
    Out o(buffer);
    rc = writeList(o, list, tmpl, opt);
    return rc != 0 ? rc : static_cast<int32_t>(o.size());
}

// A counting run sizes the buffer and the writing run fills it. A difference in size between the
// two is reported as kMalformed.
int32_t g3_compress_match_detail_list(const g3_match_detail_list *list, uint8_t **buffer, int32_t *length,
                                      const g3_enroll_feature *tmpl, const g3_option *opt)
{
    if (list == nullptr || length == nullptr || tmpl == nullptr || opt == nullptr) {
        return kNull;
    }
    int32_t rc = checkList(list, tmpl);
    if (rc != 0) {
        return rc;
    }
    Out counter(nullptr);
    if ((rc = writeList(counter, list, tmpl, opt)) != 0) {
        return rc;
    }
    *length = static_cast<int32_t>(counter.size());
    if (buffer == nullptr) {
        return 0;
    }
    *buffer = static_cast<uint8_t *>(KSAlloc(counter.size()));
    if (*buffer == nullptr) {
        return kOutOfMemory;
    }
    Out o(*buffer);
    if (writeList(o, list, tmpl, opt) != 0 || o.size() != counter.size()) {
        KSFree(*buffer);
        *buffer = nullptr;
        return kMalformed;
    }
    return 0;
}

int32_t g3_decompress_match_detail_list(g3_match_detail_list *list, const uint8_t *record, size_t length,
                                        const g3_enroll_feature *tmpl, const g3_option *opt)
{
    if (list == nullptr || record == nullptr || tmpl == nullptr || opt == nullptr) {
        return kNull;
    }
    // On entry, list->count gives the number of slots the list can hold. A record claiming more is
    // refused.
    const int32_t slots = list->count;
    In in(record, length);
    int32_t count = 0;
    int32_t pairTotal = 0;
    int32_t overlap = 0;
    if (!in.s32(count) || !in.s32(pairTotal) || !in.s32(overlap) || count < 1 || count > slots ||
        count > tmpl->count || count > tmpl->slots || pairTotal < 0 || pairTotal > G3_MAX_FEATURES) {
        return kMalformed;
    }
    for (int32_t k = 0; k < count; ++k) {
        if (tmpl->sets[k] == nullptr) {
            return kMalformed;
        }
    }
    // All slots are emptied before reading, and emptied again if reading fails. On failure
    // list->count keeps its slot number.
    emptyListSlots(list, slots);
    int32_t rc = 0;
    for (int32_t k = 0; k < count && rc == 0; ++k) {
        // The compressed length of an aligned set is not stored, so the decompressor's count of
        // bytes used advances the cursor.
        const int32_t n = g3_decompress_feature(&list->aligned[k], in.at(), in.left(), opt);
        const uint8_t *skip = nullptr;
        rc = n < 0 ? n : (in.take(static_cast<size_t>(n), skip) ? 0 : kMalformed);
    }
    for (int32_t k = 0; k < count && rc == 0; ++k) {
        list->details[k] = static_cast<g3_match_detail *>(KSCAlloc(1, sizeof(g3_match_detail)));
        rc = list->details[k] == nullptr ? kOutOfMemory
                                         : readDetail(in, list->details[k], tmpl->sets[k], list->aligned[k]);
    }
    if (rc != 0) {
        emptyListSlots(list, slots);
        return rc;
    }
    list->count = count;
    list->pair_total = pairTotal;
    list->overlap = overlap;
    return 0;
}

// The result template is compressed first into a temporary buffer. A counting run then sizes the
// record, and a writing run fills it. That temporary buffer is freed on every path.
int32_t g3_compress_enroll_environment(const g3_enroll_environment *env, uint8_t **buffer, int32_t *length,
                                       const g3_option *opt)
{
    if (env == nullptr || length == nullptr || opt == nullptr) {
        return kNull;
    }
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (!countsInRange(env)) {
        return kMalformed;
    }
    uint8_t *result = nullptr;
    int32_t resultLength = 0;
    // A result with no sets is written as absent.
    if (env->result != nullptr && env->result->count > 0 &&
        g3_compress_enroll_feature(env->result, &result, &resultLength, opt) != 0) {
        KSFree(result);
        return kMalformed;
    }
    Out counter(nullptr);
    int32_t rc = writeEnvironment(counter, env, result, resultLength, opt);
    if (rc == 0 && counter.size() > INT32_MAX) {
        rc = kMalformed;
    }
    // With a null buffer only *length is set. Every failure here is reported as kMalformed.
    if (rc != 0 || buffer == nullptr) {
        KSFree(result);
        if (rc == 0) {
            *length = static_cast<int32_t>(counter.size());
        }
        return rc != 0 ? kMalformed : 0;
    }
    *buffer = static_cast<uint8_t *>(KSAlloc(counter.size()));
    if (*buffer == nullptr) {
        KSFree(result);
        return kOutOfMemory;
    }
    Out o(*buffer);
    rc = writeEnvironment(o, env, result, resultLength, opt);
    KSFree(result);
    if (rc != 0 || o.size() != counter.size()) {
        KSFree(*buffer);
        *buffer = nullptr;
        return kMalformed;
    }
    *length = static_cast<int32_t>(o.size());
    return 0;
}

int32_t g3_decompress_enroll_environment(g3_enroll_environment *env, const uint8_t *record, size_t length,
                                         const g3_option *opt)
{
    if (env == nullptr || record == nullptr || opt == nullptr) {
        return kNull;
    }
    // Parts the record marks absent are not assigned, so env should come in zeroed.
    In in(record, length);
    const int32_t rc = readEnvironment(in, env, opt);
    if (rc != 0) {
        // What was rebuilt goes, the result list (not the environment's own)
        // included; the record itself is not released.
        g3_free_enroll_feature(env->result);
        g3_free_cross_test_data(env);
        g3_free_enroll_list(env);
        KSFree(env->images);
        KSFree(env->spare_sets);
        KSFree(env->swipe_state);
        g3_free_features(env->last);
        memset(env, 0, sizeof *env);
    }
    return rc;
}

} // extern "C"

// The packed descriptor index and the nearest-descriptor kernels.
#include "g3_match_scan.h"

#include "CommUtil_Cpu.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace g3scan
{
namespace
{

// Each block row holds eight 64-bit words, so it is exactly 64 bytes. With the store aligned to
// 64, every row starts on a boundary that both the AVX2 aligned loads (32 bytes) and the AVX-512
// aligned loads (64 bytes) accept.
constexpr size_t kAlign = 64;

// Rounds up to whole 64-byte lines for aligned_alloc.
size_t alignedBytes(size_t n)
{
    // aligned_alloc wants a size that is a multiple of the alignment; for example, 200 bytes
    // becomes 256.
    return (n + kAlign - 1) / kAlign * kAlign;
}

// The scalar tracking of the reference scan: a strictly smaller distance
// takes the lead (so the earliest slot wins a tie), the old lead or an
// equal distance becomes the second.
struct Track {
    // Both distances start at kNone, so the first real distance seen always takes the lead.
    int32_t best = kNone;
    int32_t second = kNone;
    int32_t slot = -1;
    // Example: see(5,0), see(3,1), see(3,2) leaves best 3 at slot 1 and second 3, because the tie
    // at slot 2 only fills the second.
    inline void see(int32_t d, int32_t s)
    {
        if (d < best) {
            second = best;
            best = d;
            slot = s;
        } else if (d < second) {
            second = d;
        }
    }
};

// Combines per-lane results of a vector kernel: lane l saw its smallest
// distance lo[l] first in block at[l], and its second smallest hi[l]. The
// two smallest of the whole partition are the two smallest of the lanes'
// pairs; the earliest slot at the smallest is the earliest among the lanes
// that reached it.
Nearest combine(const int64_t lo[kLanes], const int64_t hi[kLanes], const int64_t at[kLanes])
{
    // Feeding both each lane's smallest and its second smallest gives the two smallest overall.
    // The best and second may come from one lane (lo and hi) or from two lanes. The slot passed
    // here is a placeholder; the real slot is worked out below.
    Track t;
    for (int32_t l = 0; l < kLanes; ++l) {
        t.see(static_cast<int32_t>(lo[l]), 0);
        t.see(static_cast<int32_t>(hi[l]), 0);
    }
    Nearest n{t.best, t.second, -1};
    // When every lane still holds kNone, nothing was seen and the slot stays -1.
    if (t.best < kNone) {
        for (int32_t l = 0; l < kLanes; ++l) {
            // A lane's slot is its block times eight plus its lane number; block 3, lane 5 gives
            // slot 29. Within a lane, `at` keeps the first block that reached the minimum, so the
            // smallest such slot over the lanes is the earliest overall.
            const int32_t s = static_cast<int32_t>(at[l]) * kLanes + l;
            if (lo[l] == t.best && (n.slot < 0 || s < n.slot)) {
                n.slot = s;
            }
        }
    }
    return n;
}

// ------------------------------------------------------------ plain C++

template <int W>
inline __attribute__((always_inline)) Nearest scanScalar(const Partition &p, int32_t stride, int32_t words,
                                                         const uint64_t *q)
{
    // With W fixed at compile time the word loop fully unrolls; W == 0 uses the runtime count.
    const int32_t n = W > 0 ? W : words;
    Track t;
    for (int32_t s = 0; s < p.count; ++s) {
        // Slot s lives in block s/8 at lane s%8, and word w sits eight words further per word.
        // Example with stride 2 and s = 11: block 1 starts at word 16, lane 3 gives 19, and word 1
        // is at 27.
        const uint64_t *e = p.blocks + static_cast<size_t>(s / kLanes) * stride * kLanes + s % kLanes;
        int32_t d = 0;
#pragma GCC unroll 8
        for (int32_t w = 0; w < n; ++w) {
            d += __builtin_popcountll(e[w * kLanes] ^ q[w]);
        }
        // Visiting slots in order makes the strict comparison in Track keep the earliest slot on a
        // tie, as the reference scan does.
        t.see(d, s);
    }
    return Nearest{t.best, t.second, t.slot};
}

// Each kernel is instantiated for the word counts the comparison uses (2
// for the learned descriptor, 1-2 quick, 3, 6 or 8) and a generic loop.
#define G3SCAN_BY_WORDS(fn)                                                                                  \
    switch (words) {                                                                                         \
    case 1:                                                                                                  \
        return fn<1>(p, stride, words, q);                                                                   \
    case 2:                                                                                                  \
        return fn<2>(p, stride, words, q);                                                                   \
    case 3:                                                                                                  \
        return fn<3>(p, stride, words, q);                                                                   \
    case 6:                                                                                                  \
        return fn<6>(p, stride, words, q);                                                                   \
    case 8:                                                                                                  \
        return fn<8>(p, stride, words, q);                                                                   \
    default:                                                                                                 \
        return fn<0>(p, stride, words, q);                                                                   \
    }

// Compiled with no target extensions, so it runs on any processor of the build.
Nearest scanPlain(const Partition &p, int32_t stride, int32_t words, const uint64_t *q)
{
    G3SCAN_BY_WORDS(scanScalar)
}

// Availability test of the kernels that need no processor feature.
bool always()
{
    return true;
}

#if defined(__x86_64__)

// Same scalar body as scanPlain. The popcnt target lets __builtin_popcountll become the hardware
// instruction inside the inlined instantiations.
__attribute__((target("popcnt"))) Nearest scanPopcnt(const Partition &p, int32_t stride, int32_t words,
                                                     const uint64_t *q)
{
    G3SCAN_BY_WORDS(scanScalar)
}

bool hasPopcnt()
{
    return CommUtil_CpuHas(CommUtilCpuFeature::Popcnt);
}

// ------------------------------------------------------------------ AVX2
// Bit counts by nibble lookup, summed per byte over the words (at most 64
// per byte), then per 64-bit lane.

template <int W>
__attribute__((target("avx2"), always_inline)) inline Nearest scanAvx2T(const Partition &p, int32_t stride,
                                                                        int32_t words, const uint64_t *q)
{
    const int32_t n = W > 0 ? W : words;
    // Holds the bit count of each nibble value, written twice because the byte shuffle looks up
    // within each 128-bit half separately.
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2,
                                         3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    const __m256i zero = _mm256_setzero_si256();
    // Marks lanes holding no entry; it compares above any real distance.
    const __m256i none = _mm256_set1_epi64x(kNone);
    // Lane numbers 0..3, compared against the entries left to find which lanes of a half are real.
    const __m256i laneNo = _mm256_setr_epi64x(0, 1, 2, 3);
    // Broadcasting each query word lets one XOR compare it with four entries at once.
    __m256i qv[kMaxWords];
    for (int32_t w = 0; w < n; ++w) {
        qv[w] = _mm256_set1_epi64x(static_cast<long long>(q[w]));
    }
    // A 256-bit vector holds four 64-bit lanes, so a block of eight entries is handled as half 0
    // (lanes 0-3) and half 1 (lanes 4-7), each with its own trackers.
    __m256i lo[2] = {none, none};
    __m256i hi[2] = {none, none};
    // Block number at which each lane's smallest distance was last lowered; combine turns it back
    // into a slot.
    __m256i at[2] = {zero, zero};
    const int32_t blocks = (p.count + kLanes - 1) / kLanes;
    const uint64_t *b = p.blocks;
    for (int32_t k = 0; k < blocks; ++k, b += static_cast<size_t>(stride) * kLanes) {
        const __m256i blockNo = _mm256_set1_epi64x(k);
        for (int32_t h = 0; h < 2; ++h) {
            // Each byte gains at most 8 per word and there are at most 8 words, so per-byte sums
            // stay at or below 64 and cannot overflow a byte.
            __m256i bytes = zero;
#pragma GCC unroll 8
            for (int32_t w = 0; w < n; ++w) {
                const __m256i x = _mm256_xor_si256(
                    _mm256_load_si256(reinterpret_cast<const __m256i *>(b + w * kLanes + 4 * h)), qv[w]);
                const __m256i c = _mm256_add_epi8(
                    _mm256_shuffle_epi8(lut, _mm256_and_si256(x, low4)),
                    _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), low4)));
                bytes = _mm256_add_epi8(bytes, c);
            }
            // Summing the eight byte counts of each 64-bit lane against zero gives that entry's
            // Hamming distance.
            __m256i d = _mm256_sad_epu8(bytes, zero);
            // Entries of this half still inside the partition. Example with count 13 and k = 1:
            // half 0 has left = 1, so only lane 0 is real; half 1 has left = -3, so no lane is.
            // The zeroed padding would otherwise yield popcount(query) as a bogus distance.
            const int32_t left = p.count - k * kLanes - 4 * h;
            if (left < 4) {
                const __m256i valid = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), laneNo);
                d = _mm256_blendv_epi8(none, d, valid);
            }
            // A strict comparison, so an equal distance in a later block does not move the lead or
            // its block number.
            const __m256i lt = _mm256_cmpgt_epi64(lo[h], d);
            // second = min(second, max(lo, d)); lo = min(lo, d)
            const __m256i mx = _mm256_blendv_epi8(d, lo[h], _mm256_cmpgt_epi64(lo[h], d));
            hi[h] = _mm256_blendv_epi8(hi[h], mx, _mm256_cmpgt_epi64(hi[h], mx));
            lo[h] = _mm256_blendv_epi8(lo[h], d, lt);
            at[h] = _mm256_blendv_epi8(at[h], blockNo, lt);
        }
    }
    // Element 4h+l of each array matches lane l of half h, which is the lane order combine
    // expects.
    alignas(32) int64_t L[kLanes], H[kLanes], A[kLanes];
    for (int32_t h = 0; h < 2; ++h) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(L + 4 * h), lo[h]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(H + 4 * h), hi[h]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(A + 4 * h), at[h]);
    }
    return combine(L, H, A);
}

// The target attribute on the wrapper lets the always_inline AVX2 instantiations inline into it.
__attribute__((target("avx2"))) Nearest scanAvx2(const Partition &p, int32_t stride, int32_t words,
                                                 const uint64_t *q)
{
    G3SCAN_BY_WORDS(scanAvx2T)
}

bool hasAvx2()
{
    return CommUtil_CpuHas(CommUtilCpuFeature::Avx2);
}

// --------------------------------------------------- AVX-512 VPOPCNTDQ
// GCC 12 reports its own intrinsics' undefined pass-through operands as
// uninitialised (GCC PR 105593); nothing here reads an undefined lane.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The smallest lane, in every lane.
__attribute__((target("avx512f"), always_inline)) inline __m512i hmin512(__m512i v)
{
    // The first step swaps the two 256-bit halves, the second swaps 128-bit pairs, and the last
    // swaps the 64-bit halves of each 128 bits. After three min steps every lane holds the overall
    // minimum.
    __m512i t = _mm512_min_epi64(v, _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    t = _mm512_min_epi64(t, _mm512_shuffle_i64x2(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm512_min_epi64(t, _mm512_shuffle_epi32(t, _MM_PERM_BADC));
}

// Distances are at most 512 and slots stay below 65536 (see the static_assert in build), so
// distance << 16 | slot never overlaps and orders first by distance, then by slot.
template <int W>
__attribute__((target("avx512f,avx512vpopcntdq"), always_inline)) inline Nearest
scanAvx512T(const Partition &p, int32_t stride, int32_t words, const uint64_t *q)
{
    // Each lane tracks keys distance << kSlotBits | slot: the smaller key is the
    // smaller distance, or the earlier slot at the same distance, so the
    // smallest key is the reference's pick and the second smallest carries
    // the second distance.
    const int32_t n = W > 0 ? W : words;
    // kNone shifted above every real key, so an empty or masked lane never wins a min.
    const __m512i none = _mm512_set1_epi64(int64_t{kNone} << kSlotBits);
    __m512i qv[kMaxWords];
    for (int32_t w = 0; w < n; ++w) {
        qv[w] = _mm512_set1_epi64(static_cast<long long>(q[w]));
    }
    __m512i lo = none;
    __m512i hi = none;
    // Each lane's current slot, starting at 0..7 and advancing by eight per block.
    __m512i slot = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i step = _mm512_set1_epi64(kLanes);
    const int32_t blocks = (p.count + kLanes - 1) / kLanes;
    // Number of real entries in the last block, 0 when it is full.
    const int32_t tail = p.count % kLanes;
    const uint64_t *b = p.blocks;
    for (int32_t k = 0; k < blocks; ++k, b += static_cast<size_t>(stride) * kLanes) {
        // Word 0 starts the sum; each row load is 64 bytes at a 64-byte-aligned address.
        __m512i d = _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_load_si512(b), qv[0]));
#pragma GCC unroll 8
        for (int32_t w = 1; w < n; ++w) {
            d = _mm512_add_epi64(
                d, _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_load_si512(b + w * kLanes), qv[w])));
        }
        // Example: distance 7 at slot 19 gives key 7 * 65536 + 19.
        __m512i key = _mm512_or_si512(_mm512_slli_epi64(d, kSlotBits), slot);
        slot = _mm512_add_epi64(slot, step);
        // Lanes at or above the tail get the none key. For tail 5 the mask 0b11111 keeps lanes
        // 0-4.
        if (tail != 0 && k == blocks - 1) {
            key = _mm512_mask_mov_epi64(none, static_cast<__mmask8>((1u << tail) - 1), key);
        }
        // Uses lo before its update, so hi becomes the second smallest key each lane has seen.
        hi = _mm512_min_epi64(hi, _mm512_max_epi64(lo, key));
        lo = _mm512_min_epi64(lo, key);
    }
    // Keys are distinct, so exactly one lane holds the smallest; the second
    // smallest is among the other lanes' smallest and every lane's second.
    const __m512i best = hmin512(lo);
    // Removing the lane that holds best leaves the other lanes' lo and every lane's hi. When
    // nothing was seen, all keys are none and second stays none.
    const __m512i second =
        hmin512(_mm512_min_epi64(hi, _mm512_mask_mov_epi64(lo, _mm512_cmpeq_epi64_mask(lo, best), none)));
    // After hmin512 every lane is equal, so lane 0 is read.
    const int64_t bk = _mm_cvtsi128_si64(_mm512_castsi512_si128(best));
    const int64_t sk = _mm_cvtsi128_si64(_mm512_castsi512_si128(second));
    Nearest r;
    r.best = static_cast<int32_t>(bk >> kSlotBits);
    r.second = static_cast<int32_t>(sk >> kSlotBits);
    // The low 16 bits of the best key are its slot; -1 when no entry was seen.
    r.slot = r.best < kNone ? static_cast<int32_t>(bk & ((int64_t{1} << kSlotBits) - 1)) : -1;
    return r;
}

__attribute__((target("avx512f,avx512vpopcntdq"))) Nearest scanAvx512(const Partition &p, int32_t stride,
                                                                      int32_t words, const uint64_t *q)
{
    G3SCAN_BY_WORDS(scanAvx512T)
}

#pragma GCC diagnostic pop

bool hasAvx512()
{
    return CommUtil_CpuHas(CommUtilCpuFeature::Avx512Popcnt);
}

// Listed fastest first, so automatic() takes the first kernel whose test passes. The reference
// entry has a null scan, which makes the matcher scan its records instead.
const Kernel kKernels[] = {
    {"avx512", hasAvx512, scanAvx512}, {"avx2", hasAvx2, scanAvx2},    {"popcnt", hasPopcnt, scanPopcnt},
    {"plain", always, scanPlain},      {"reference", always, nullptr},
};
#else
const Kernel kKernels[] = {
    {"plain", always, scanPlain},
    {"reference", always, nullptr},
};
#endif

#undef G3SCAN_BY_WORDS

constexpr size_t kKernelCount = sizeof kKernels / sizeof kKernels[0];

const Kernel *automatic()
{
    // A function-local static, so the processor is probed once, on the first call, with
    // thread-safe initialisation.
    static const Kernel *const chosen = [] {
        for (const Kernel &k : kKernels) {
            if (k.available()) {
                return &k;
            }
        }
        return &kKernels[kKernelCount - 1];
    }();
    return chosen;
}

// Null means the automatic choice; select() stores a kernel here to override it.
std::atomic<const Kernel *> g_override{nullptr};

} // namespace

// Filling every byte with 0xff makes each int16 in part_of equal -1, meaning the class has no
// partition.
DescIndex::DescIndex()
{
    memset(part_of, 0xff, sizeof part_of);
    memset(part, 0, sizeof part);
}

// Frees only the storage build() allocated.
DescIndex::~DescIndex()
{
    free(store);
    free(slots);
}

bool build(DescIndex &ix, const g3_features *set, int32_t words)
{
    // Every slot of a set the matcher compares, padding lanes included, fits
    // the kernels' slot bits.
    static_assert((G3_MAX_FEATURES + kLanes - 1) / kLanes * kLanes <= (1 << kSlotBits),
                  "a set's slots must fit the kernels' slot bits");
    // Marked empty up front so every failure path below leaves the index unusable rather than
    // stale.
    ix.entries = -1;
    ix.parts = 0;
    memset(ix.part_of, 0xff, sizeof ix.part_of);
    if (set == nullptr || set->count < 0 || set->count > G3_MAX_FEATURES || words < 1 || words > kMaxWords) {
        return false;
    }
    // Entries per class value, counted only for usable entries.
    int32_t counts[256] = {};
    for (int32_t j = 0; j < set->count; ++j) {
        const g3_feature &e = set->entries[j];
        if (e.angle < 0) {
            continue;
        }
        // Partition numbers are handed out in the order each class first appears in the set.
        if (ix.part_of[e.flag] < 0) {
            ix.part_of[e.flag] = static_cast<int16_t>(ix.parts++);
        }
        ++counts[e.flag];
    }
    // Partitions in order of their first entry, each a whole number of blocks.
    size_t blockWords = 0;
    size_t slotTotal = 0;
    size_t offset[256] = {};
    size_t slotOffset[256] = {};
    for (int32_t f = 0; f < 256; ++f) {
        const int32_t p = ix.part_of[f];
        if (p < 0) {
            continue;
        }
        // Each partition takes a whole number of blocks. Example with 13 entries and 2 words: two
        // blocks of 8 × 2 words, so 32 words.
        offset[p] = blockWords;
        slotOffset[p] = slotTotal;
        ix.part[p].count = counts[f];
        blockWords +=
            static_cast<size_t>((counts[f] + kLanes - 1) / kLanes) * kLanes * static_cast<size_t>(words);
        slotTotal += static_cast<size_t>(counts[f]);
    }
    // Storage only grows, so rebuilding for a set that needs no more words reuses the buffer.
    if (blockWords > ix.store_words) {
        free(ix.store);
        ix.store =
            static_cast<uint64_t *>(aligned_alloc(kAlign, alignedBytes(blockWords * sizeof(uint64_t))));
        ix.store_words = ix.store == nullptr ? 0 : blockWords;
    }
    if (slotTotal > ix.slot_count) {
        free(ix.slots);
        ix.slots = static_cast<int32_t *>(malloc(slotTotal * sizeof(int32_t)));
        ix.slot_count = ix.slots == nullptr ? 0 : slotTotal;
    }
    // On any allocation failure the partition table is cleared and build reports failure.
    if ((blockWords > 0 && ix.store == nullptr) || (slotTotal > 0 && ix.slots == nullptr)) {
        ix.parts = 0;
        memset(ix.part_of, 0xff, sizeof ix.part_of);
        return false;
    }
    if (blockWords > 0) {
        memset(ix.store, 0, blockWords * sizeof(uint64_t)); // the last blocks' unused lanes
    }
    // Next free slot within each partition.
    int32_t fill[256] = {};
    for (int32_t p = 0; p < ix.parts; ++p) {
        ix.part[p].blocks = ix.store + offset[p];
        ix.part[p].entry = ix.slots + slotOffset[p];
    }
    for (int32_t j = 0; j < set->count; ++j) {
        const g3_feature &e = set->entries[j];
        if (e.angle < 0) {
            continue;
        }
        const int32_t p = ix.part_of[e.flag];
        const int32_t s = fill[p]++;
        // Same block layout that scanScalar reads: block s/8, lane s%8, word w at row w.
        uint64_t *row = ix.store + offset[p] + static_cast<size_t>(s / kLanes) * kLanes * words + s % kLanes;
        for (int32_t w = 0; w < words; ++w) {
            uint64_t v = 0;
            // memcpy reads eight descriptor bytes as one native-order word with no alignment
            // demand on the record.
            memcpy(&v, e.descriptor + 8 * w, 8);
            row[w * kLanes] = v;
        }
        // Maps the slot back to the entry's index in the set, which is how a scan result becomes a
        // feature.
        ix.slots[slotOffset[p] + static_cast<size_t>(s)] = j;
    }
    ix.words = words;
    // The set's count at build time is kept on the index.
    ix.entries = set->count;
    return true;
}

const Kernel *kernels(size_t *count)
{
    *count = kKernelCount;
    return kKernels;
}

const Kernel &active()
{
    // A relaxed load suffices: select() is not to run while comparisons do.
    const Kernel *k = g_override.load(std::memory_order_relaxed);
    return k != nullptr ? *k : *automatic();
}

bool select(const char *name)
{
    // Null or an empty name drops the override and always succeeds.
    if (name == nullptr || name[0] == '\0') {
        g_override.store(nullptr);
        return true;
    }
    for (const Kernel &k : kKernels) {
        if (strcmp(k.name, name) == 0) {
            // An unavailable kernel leaves the current choice untouched.
            if (!k.available()) {
                return false;
            }
            g_override.store(&k);
            return true;
        }
    }
    return false;
}

} // namespace g3scan

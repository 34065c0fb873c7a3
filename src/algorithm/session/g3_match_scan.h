// Nearest-descriptor scans of the matcher's pairing over a packed copy of a
// feature set's descriptors.
//
// The feature records keep each 64-byte descriptor inside an 84-byte entry,
// so a scan over them strides through memory and cannot be vectorised. The
// index below copies the descriptor words the comparison counts into one
// aligned array beside the records (the records and their stored bytes do
// not change), usable entries only, one partition per class bit (pairing
// never crosses classes) in their original order. Within a partition the
// entries go in blocks of eight: row w of a block holds word w of its eight
// entries, so one vector load serves eight entries.
//
// Kernels (AVX-512 with VPOPCNTDQ, AVX2, the population-count instruction,
// plain C++) return exactly what the scalar scan over the records returns:
// the smallest and second smallest distance and the earliest entry at the
// smallest. The best kernel the processor runs is chosen once; tests and
// benchmarks may pick another by name, including "reference", the scalar
// scan over the records that the matcher keeps as its reference.
#pragma once
#include "g3_lib.h"

#include <stddef.h>
#include <stdint.h>

namespace g3scan
{

constexpr int32_t kLanes = 8;         // entries per block
constexpr int32_t kMaxWords = 8;      // 64-bit words of a descriptor
constexpr int32_t kNone = 0x40000000; // no distance
// A slot (position in a partition) rides in the low bits of the AVX-512
// kernel's per-lane key, below the distance.
constexpr int32_t kSlotBits = 16;

// Result of one scan, distances unscaled; slot is -1 when nothing was seen.
struct Nearest {
    int32_t best;
    int32_t second;
    int32_t slot; // position in the partition
};

struct Partition {
    const uint64_t *blocks; // ceil(count / 8) blocks of words x 8 words
    const int32_t *entry;   // set index of each slot
    int32_t count;
};

// Packed descriptors of one feature set. Built by g3_desc_index_build into
// storage the index owns and reuses: rebuilding it for another set of no
// more entries allocates nothing.
struct DescIndex {
    int32_t entries = -1; // the set's count when built, -1 when empty
    int32_t words = 0;    // words per descriptor held
    int16_t part_of[256]; // class bit -> partition, -1 when none
    int32_t parts = 0;
    Partition part[256];
    // owned storage
    uint64_t *store = nullptr;
    size_t store_words = 0;
    int32_t *slots = nullptr;
    size_t slot_count = 0;

    DescIndex();
    ~DescIndex();
    DescIndex(const DescIndex &) = delete;
    DescIndex &operator=(const DescIndex &) = delete;
};

// Fills ix from the usable entries (angle >= 0) of set, the first `words`
// words of each descriptor (1..8). False when memory runs out or the set
// holds more than G3_MAX_FEATURES entries (ix is then empty).
bool build(DescIndex &ix, const g3_features *set, int32_t words);

// The partition of class bit flag, or null.
inline const Partition *partition(const DescIndex &ix, uint8_t flag)
{
    const int32_t p = ix.part_of[flag];
    return p < 0 ? nullptr : &ix.part[p];
}

// One scan of a partition: query's first `words` words against every slot;
// stride is the index's words per descriptor.
typedef Nearest (*ScanFn)(const Partition &part, int32_t stride, int32_t words, const uint64_t *query);

struct Kernel {
    const char *name;
    bool (*available)();
    ScanFn scan; // null for the reference (the matcher scans its records)
};

// Every kernel of this build, fastest first, the reference last.
const Kernel *kernels(size_t *count);
// The kernel the matcher uses: the override when one is set, else the
// fastest available one, chosen at the first call.
const Kernel &active();
// Makes the named kernel the matcher's (tests and benchmarks); null or ""
// returns to the automatic choice. False (nothing changed) when the name is
// unknown or the processor cannot run it. Not to be called while another
// thread compares.
bool select(const char *name);

} // namespace g3scan

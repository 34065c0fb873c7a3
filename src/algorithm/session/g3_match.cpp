// The comparison of two feature sets: descriptor pairing with the ratio test,
// alignment by weighted votes (one or several rotation hypotheses), secondary
// pairs, uniqueness weighting, the extension, duplicate clean-up and scoring.
#include "g3_match.h"

#include "CommUtil_Cpu.h"
#include "KernelSysLib.h"
#include "g3_match_internal.h"
#include "g3_match_scan.h"
#include "g3_stage_clock.h"

#include <initializer_list>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace
{

// kOutOfMemory is the code every allocation failure here returns. kNoDistance is far above any
// real distance: at most 8 words of 64 bits, times the quick scale of 4, gives 2048.
constexpr int32_t kOutOfMemory = -1000;
constexpr int32_t kNoDistance = 0x40000000;

// A negative angle marks an entry as unusable. Pairing, the secondary pass and feat_is_near_new
// all skip such entries.
bool usable(const g3_feature *f)
{
    return f->angle >= 0;
}

// Keeps the pairs without a mark, in order, and clears nothing else.
void dropMarked(g3_match_detail *pairs)
{
    // This is a stable in-place compaction. kept never passes i, so each write lands on a slot
    // that has already been read.
    int32_t kept = 0;
    for (int32_t i = 0; i < pairs->count; ++i) {
        if ((pairs->values[i] & G3_PAIR_MARK) == 0) {
            pairs->first[kept] = pairs->first[i];
            pairs->second[kept] = pairs->second[i];
            pairs->values[kept] = pairs->values[i];
            ++kept;
        }
    }
    pairs->count = kept;
}

// Keeps the pairs whose two entries are both still set.
void dropCleared(g3_match_detail *pairs)
{
    // The same stable compaction as dropMarked, keyed on null entries instead of the mark bit.
    int32_t kept = 0;
    for (int32_t i = 0; i < pairs->count; ++i) {
        if (pairs->first[i] != nullptr && pairs->second[i] != nullptr) {
            pairs->first[kept] = pairs->first[i];
            pairs->second[kept] = pairs->second[i];
            pairs->values[kept] = pairs->values[i];
            ++kept;
        }
    }
    pairs->count = kept;
}

} // namespace

// Returns how many 64-bit descriptor words a distance compares. A learned descriptor always uses
// get_match_round_num (2). Quick mode uses 1 word for desc_type 0 or 1, otherwise 2. A full
// comparison uses 3, 6 or 8 words. For example, desc_type 2 compares 6 words (48 bytes).
int32_t g3_match_words(const g3_features *S, const g3_option *opt, int32_t quick)
{
    if (opt->ml_descriptor == 1) {
        return get_match_round_num();
    }
    if (quick) {
        return S->desc_type < 2 ? 1 : 2;
    }
    return S->desc_type <= 1 ? 3 : S->desc_type == 2 ? 6 : 8;
}

namespace
{

// Turns a pair distance into its score share. A distance below distance_base earns base - d + 1;
// small shares are lifted toward match_param. With base 100 and mp 10: d 95 gives v 6, below 20,
// so the share is 6/2 + 10 = 13. d 50 gives 51 unchanged. A distance at or above base earns mp, or
// 1 when mp is not positive.
int32_t share(int32_t d, const g3_option *opt)
{
    const int32_t mp = opt->match_param;
    if (d < opt->distance_base) {
        int32_t v = opt->distance_base - d + 1;
        if (mp > 0 && v < 2 * mp) {
            v = v / 2 + mp;
        }
        return v;
    }
    return mp > 0 ? mp : 1;
}

// The pairing loop spends nearly all its time counting bits, so x86-64
// processors with the population-count instruction take builds of the
// distance and of the nearest-partner scan that use the instruction.
inline __attribute__((always_inline)) int32_t hammingInline(const uint8_t *a, const uint8_t *b, int32_t words)
{
    // Each word is loaded with memcpy, so the descriptor needs no 8-byte alignment. Each word adds
    // 0 to 64 differing bits.
    int32_t n = 0;
    for (int32_t i = 0; i < words; ++i) {
        uint64_t x = 0;
        uint64_t y = 0;
        memcpy(&x, a + 8 * i, 8);
        memcpy(&y, b + 8 * i, 8);
        n += __builtin_popcountll(x ^ y);
    }
    return n;
}

// Both distances start at the sentinel. A lone candidate therefore leaves b2 huge, and the ratio
// test cannot reject it.
struct Nearest {
    int32_t b = kNoDistance;  // best distance
    int32_t b2 = kNoDistance; // second best
    g3_feature *m = nullptr;  // entry at the best distance, the earlier on ties
};

inline __attribute__((always_inline)) void nearestInline(const g3_feature *f, g3_features *S, int32_t words,
                                                         int32_t scale, Nearest &out)
{
    // Only usable entries with the same flag compete. The strict < keeps the earlier entry on
    // ties, and the tied distance moves into b2. A tie then fails the ratio test for any
    // ratio_test up to 1024: with b = b2 = 10, 10*1024 >= ratio*10 holds. The caller must pass a
    // fresh Nearest, since out is never reset here.
    for (int32_t j = 0; j < S->count; ++j) {
        g3_feature *s = &S->entries[j];
        if (!usable(s) || s->flag != f->flag) {
            continue;
        }
        const int32_t d = scale * hammingInline(f->descriptor, s->descriptor, words);
        if (d < out.b) {
            out.b2 = out.b;
            out.b = d;
            out.m = s;
        } else if (d < out.b2) {
            out.b2 = d;
        }
    }
}

int32_t hammingPlain(const uint8_t *a, const uint8_t *b, int32_t words)
{
    return hammingInline(a, b, words);
}

void nearestPlain(const g3_feature *f, g3_features *S, int32_t words, int32_t scale, Nearest &out)
{
    nearestInline(f, S, words, scale, out);
}

#if defined(__x86_64__)
// The same inline bodies, compiled so the builtin becomes the hardware population-count
// instruction. They are reached only when kHasPopcnt is set.
__attribute__((target("popcnt"))) int32_t hammingPopcnt(const uint8_t *a, const uint8_t *b, int32_t words)
{
    return hammingInline(a, b, words);
}

__attribute__((target("popcnt"))) void nearestPopcnt(const g3_feature *f, g3_features *S, int32_t words,
                                                     int32_t scale, Nearest &out)
{
    nearestInline(f, S, words, scale, out);
}
#else
// Other targets route the popcnt names to the plain builds, so callers need no #if.
int32_t hammingPopcnt(const uint8_t *a, const uint8_t *b, int32_t words)
{
    return hammingPlain(a, b, words);
}
void nearestPopcnt(const g3_feature *f, g3_features *S, int32_t words, int32_t scale, Nearest &out)
{
    nearestPlain(f, S, words, scale, out);
}
#endif

// Tested once, during static initialisation, and read by every later call.
const bool kHasPopcnt = CommUtil_CpuHas(CommUtilCpuFeature::Popcnt);

int32_t hammingWords(const uint8_t *a, const uint8_t *b, int32_t words)
{
    return kHasPopcnt ? hammingPopcnt(a, b, words) : hammingPlain(a, b, words);
}

// Owns every buffer of one comparison. The destructor frees them on each return path, including
// the early out-of-memory returns of g3_match_indexed and alignMulti.
struct Lists {
    g3_match_detail main{};
    g3_match_detail secondary{};
    g3_saved_pos *saved = nullptr;
    int32_t *work = nullptr; // per-pair differences and positions of the hypotheses
    int32_t *keep = nullptr; // pair indices of the best hypothesis
    ~Lists()
    {
        g3_free_match_detail(&main);
        g3_free_match_detail(&secondary);
        KSFree(saved);
        KSFree(work);
        KSFree(keep);
    }
};

// Pairs every usable first-set entry with its nearest second-set entry: the
// reference, a scalar scan over the records.
void pairByDescriptor(const g3_features *F, g3_features *S, const g3_option *opt, int32_t quick, int32_t W,
                      int32_t T2, Lists &l, int32_t capacity, bool secondary)
{
    // Quick mode skips entries with i % 4 == 0, so three F entries in four are tried. Each S entry
    // holds at most one main pair, and a closer F entry replaces the earlier one.
    // g3_pair_of_second is a linear search, so this path costs lists times entries.
    for (int32_t i = 0; i < F->count; ++i) {
        g3_feature *f = const_cast<g3_feature *>(&F->entries[i]);
        if (!usable(f) || (quick && i % 4 == 0)) {
            continue;
        }
        Nearest near;
        if (kHasPopcnt) {
            nearestPopcnt(f, S, W, quick ? 4 : 1, near);
        } else {
            nearestPlain(f, S, W, quick ? 4 : 1, near);
        }
        const int32_t b = near.b;
        const int32_t b2 = near.b2;
        g3_feature *m = near.m;
        if (m == nullptr || b > opt->max_distance) {
            continue;
        }
        // This is the ratio test in 1/1024 units: reject when b/b2 >= ratio_test/1024. With
        // ratio_test 819, b 80 and b2 100: 81920 >= 81900, so the pair is rejected. Rejected pairs
        // closer than T2 may still go to the secondary list, but only when m holds no main pair.
        if (opt->ratio_test != 0 && int64_t{b} * 1024 >= int64_t{opt->ratio_test} * b2) {
            if (b < T2 && secondary && g3_pair_of_second(&l.main, m) < 0) {
                const int32_t k = g3_pair_of_second(&l.secondary, m);
                if (k < 0) {
                    g3_append_pair(&l.secondary, capacity, f, m, b);
                } else if (l.secondary.values[k] > b) {
                    l.secondary.first[k] = f;
                    l.secondary.values[k] = b;
                }
            }
            continue;
        }
        const int32_t k = g3_pair_of_second(&l.main, m);
        if (k < 0) {
            g3_append_pair(&l.main, capacity, f, m, b);
        } else if (l.main.values[k] > b) {
            l.main.first[k] = f;
            l.main.values[k] = b;
        }
        // Once m has a main pair, its secondary pair loses its S entry. addSecondary then skips
        // it, and later lookups of m in the secondary list no longer find it.
        if (secondary) {
            const int32_t q = g3_pair_of_second(&l.secondary, m);
            if (q >= 0) {
                l.secondary.second[q] = nullptr;
            }
        }
    }
}

// The thread's working memory of the comparison, kept from one comparison to
// the next: the packed index of S when the caller brings none, and where
// each S entry stands in the main and the secondary list (-1: absent).
struct MatchWork {
    // The buffers only grow. pos holds two halves, one per list, each indexed by S entry;
    // g3_match_indexed passes pos and pos + S->count as the halves. found holds one scan result
    // per F entry.
    g3scan::DescIndex index;
    int32_t *pos = nullptr; // 2 x capacity
    int32_t capacity = 0;
    g3scan::Nearest *found = nullptr; // per F entry, the scan's result
    int32_t foundCapacity = 0;
    bool busy = false;
    ~MatchWork()
    {
        free(pos);
        free(found);
    }
    // The old buffer is freed only after the new one is allocated, so a failure leaves p and have
    // intact. Contents are not carried over.
    template <typename T> static bool grow(T *&p, int32_t &have, int32_t n, size_t per)
    {
        if (n > have) {
            T *q = static_cast<T *>(malloc(per * static_cast<size_t>(n) * sizeof(T)));
            if (q == nullptr) {
                return false;
            }
            free(p);
            p = q;
            have = n;
        }
        return true;
    }
    bool reserve(int32_t sCount, int32_t fCount)
    {
        return grow(pos, capacity, sCount, 2) && grow(found, foundCapacity, fCount, 1);
    }
};
thread_local MatchWork t_work;

// The thread's work area, or a fresh one when a comparison on this thread
// is already using it.
struct WorkLease {
    MatchWork *w;
    MatchWork *own = nullptr;
    WorkLease() : w(&t_work)
    {
        if (w->busy) {
            own = new (std::nothrow) MatchWork;
            w = own;
        }
        if (w != nullptr) {
            w->busy = true;
        }
    }
    ~WorkLease()
    {
        if (own != nullptr) {
            delete own;
        } else {
            w->busy = false;
        }
    }
    WorkLease(const WorkLease &) = delete;
    WorkLease &operator=(const WorkLease &) = delete;
};

// The pairing of pairByDescriptor over S's packed index with a vector
// kernel; the list positions replace the searches of the lists.
void pairIndexed(const g3_features *F, g3_features *S, const g3_option *opt, int32_t quick, int32_t W,
                 int32_t T2, Lists &l, int32_t capacity, bool secondary, const g3scan::DescIndex &ix,
                 g3scan::ScanFn scan, int32_t *posMain, int32_t *posSec, g3scan::Nearest *found)
{
    // Every position is reset per call, because the lists start empty each time.
    const int32_t scale = quick ? 4 : 1;
    for (int32_t j = 0; j < S->count; ++j) {
        posMain[j] = -1;
        posSec[j] = -1;
    }
    // All scans first: they depend on nothing the list updates change, and
    // apart from the updates' branches they overlap in the processor.
    for (int32_t i = 0; i < F->count; ++i) {
        const g3_feature *f = &F->entries[i];
        found[i].slot = -1;
        const g3scan::Partition *part = g3scan::partition(ix, f->flag);
        // Entries skipped here keep slot -1: unusable entries, every fourth entry in quick mode,
        // and flags with no or an empty partition. The second loop ignores them.
        if (!usable(f) || (quick && i % 4 == 0) || part == nullptr || part->count == 0) {
            continue;
        }
        uint64_t query[g3scan::kMaxWords];
        memcpy(query, f->descriptor, sizeof query); // all 64 bytes: a fixed copy, no call
        found[i] = scan(*part, ix.words, W, query);
        if (found[i].slot >= 0) {
            // The scan reports a slot within the partition; part->entry maps it back to an index
            // in S.
            found[i].slot = part->entry[found[i].slot];
        }
    }
    for (int32_t i = 0; i < F->count; ++i) {
        g3_feature *f = const_cast<g3_feature *>(&F->entries[i]);
        const g3scan::Nearest near = found[i];
        if (near.slot < 0) {
            continue;
        }
        // The kernel returns raw bit counts, so the quick scale is applied here. This keeps the
        // distances comparable with max_distance and T2, as in pairByDescriptor.
        const int32_t b = scale * near.best;
        const int32_t b2 = near.second == g3scan::kNone ? kNoDistance : scale * near.second;
        const int32_t mi = near.slot;
        g3_feature *m = &S->entries[mi];
        if (b > opt->max_distance) {
            continue;
        }
        if (opt->ratio_test != 0 && int64_t{b} * 1024 >= int64_t{opt->ratio_test} * b2) {
            if (b < T2 && secondary && posMain[mi] < 0) {
                const int32_t k = posSec[mi];
                if (k < 0) {
                    // A position is recorded only when the append succeeds. A full list therefore
                    // never gets a position pointing past its count.
                    if (g3_append_pair(&l.secondary, capacity, f, m, b)) {
                        posSec[mi] = l.secondary.count - 1;
                    }
                } else if (l.secondary.values[k] > b) {
                    l.secondary.first[k] = f;
                    l.secondary.values[k] = b;
                }
            }
            continue;
        }
        const int32_t k = posMain[mi];
        if (k < 0) {
            if (g3_append_pair(&l.main, capacity, f, m, b)) {
                posMain[mi] = l.main.count - 1;
            }
        } else if (l.main.values[k] > b) {
            l.main.first[k] = f;
            l.main.values[k] = b;
        }
        if (secondary) {
            const int32_t q = posSec[mi];
            if (q >= 0) {
                l.secondary.second[q] = nullptr;
                // Clearing the position as well stops a later rejected F entry from rewriting the
                // abandoned secondary pair.
                posSec[mi] = -1;
            }
        }
    }
}

// Single hypothesis: returns false when S stays where it is.
bool alignSingle(g3_features *S, const g3_option *opt, g3_match_detail *pairs)
{
    // Pairs whose angle difference strays from r by more than the window are marked. With one or
    // no pair left, the rotation is still recorded, but S is left unrotated.
    const int32_t w = opt->rotation_window;
    const int32_t r = choose_rotation(pairs, w, opt);
    int32_t unmarked = 0;
    for (int32_t i = 0; i < pairs->count; ++i) {
        if (angle_diff(static_cast<int16_t>(r),
                       angle_abs_diff(pairs->second[i]->angle, pairs->first[i]->angle)) > w) {
            pairs->values[i] |= G3_PAIR_MARK;
        } else {
            ++unmarked;
        }
    }
    pairs->rotation = static_cast<int16_t>(r);
    if (unmarked <= 1) {
        dropMarked(pairs);
        return false;
    }
    // S is rotated before the offset filters run. The shift then uses pairs->dx and pairs->dy as
    // both filters left them.
    g3_rotate_feature_new10_2(S, r);
    filter_offset_fields(pairs, G3_AXIS_X, opt->offset_window, opt);
    filter_offset_fields(pairs, G3_AXIS_Y, opt->offset_window, opt);
    dropMarked(pairs);
    g3_shift_feature(S, pairs->dx, pairs->dy);
    return true;
}

// Several rotation hypotheses over one histogram: 1 when S moved, 0 when it
// stays, -1000 when memory runs out.
int32_t alignMulti(g3_features *S, const g3_option *opt, Lists &l)
{
    g3_match_detail *pairs = &l.main;
    const int32_t w = opt->rotation_window;
    // The histogram holds w + 360 bins, offset by h. This is why the clearing loop below writes
    // bins[a + h] within that range.
    const int32_t h = w / 2;
    if (opt->relational_filter == 1) {
        keypoint_relational_filtering(pairs);
    }
    const int32_t n = pairs->count;
    int32_t *bins = g3_rotation_histogram(pairs, w, opt);
    // work is split into four n-long arrays below. The extra element keeps each size nonzero. Both
    // buffers belong to l, so the out-of-memory return leaks neither.
    l.work = static_cast<int32_t *>(KSAlloc(4 * (static_cast<uint64_t>(n) + 1) * sizeof(int32_t)));
    l.keep = static_cast<int32_t *>(KSAlloc((static_cast<uint64_t>(n) + 1) * sizeof(int32_t)));
    if (bins == nullptr || l.work == nullptr || l.keep == nullptr) {
        KSFree(bins);
        return kOutOfMemory;
    }
    int32_t *dxs = l.work;
    int32_t *dys = l.work + n;
    int32_t *px = l.work + 2 * n;
    int32_t *py = l.work + 3 * n;
    int32_t best = 0;
    int32_t kept = 0;
    // Half the width and height, scaled by 1024, passed to g3_rotate_kf with the 1024-scaled
    // cosine and sine.
    const int32_t cx = S->width * 512;
    const int32_t cy = S->height * 512;
    for (int32_t k = 1; k <= opt->hypothesis_passes; ++k) {
        int32_t remaining = n;
        int32_t r = 0;
        if (opt->rotation_voting != 0) {
            int64_t T = 0;
            int64_t Sum = 0;
            g3_rotation_window(bins, w, &T, &Sum);
            if (T > 0) {
                const int64_t m = Sum * 1024 / T;
                // Rounds the 1024-scaled mean to the nearest degree, with halves away from zero. m
                // = 1536 gives 2. m = -1536 gives (-1025) >> 10 = -2. m = -1200 gives -1. The
                // result is then wrapped into 0..359.
                int64_t rr = m > 0 ? (m + 512) >> 10 : (m + 511) >> 10;
                rr %= 360;
                r = static_cast<int32_t>(rr < 0 ? rr + 360 : rr);
            }
        }
        int32_t c = 0;
        int32_t s = 0;
        g3_rotation_1024(r, &c, &s);
        for (int32_t i = 0; i < n; ++i) {
            const g3_feature *fi = pairs->first[i];
            const g3_feature *si = pairs->second[i];
            if (angle_diff(static_cast<int16_t>(r), angle_abs_diff(si->angle, fi->angle)) > w) {
                pairs->values[i] |= G3_PAIR_MARK;
                --remaining;
                dxs[i] = dys[i] = px[i] = py[i] = 0;
                continue;
            }
            int32_t rx = si->x;
            int32_t ry = si->y;
            g3_rotate_kf(&rx, &ry, c, s, cx, cy);
            px[i] = rx;
            py[i] = ry;
            // The offsets go through int64_t, so the subtraction cannot overflow before the
            // narrowing.
            dxs[i] = static_cast<int32_t>(int64_t{rx} - fi->x);
            dys[i] = static_cast<int32_t>(int64_t{ry} - fi->y);
        }
        const int32_t ox = choose_best_offset(pairs, dxs, px, G3_AXIS_X, &remaining, opt);
        const int32_t oy = choose_best_offset(pairs, dys, py, G3_AXIS_Y, &remaining, opt);
        // Only a strictly larger survivor count replaces the best hypothesis, so an earlier pass
        // wins ties. keep records the surviving indices in ascending order.
        if (remaining > best) {
            pairs->rotation = static_cast<int16_t>(r);
            pairs->dx = static_cast<int16_t>(ox);
            pairs->dy = static_cast<int16_t>(oy);
            kept = 0;
            for (int32_t i = 0; i < n; ++i) {
                if ((pairs->values[i] & G3_PAIR_MARK) == 0) {
                    l.keep[kept++] = i;
                }
            }
            best = remaining;
        }
        // Once the best hypothesis reaches twice stop_pairs, no further peak is tried.
        if (best >= 2 * opt->stop_pairs) {
            break;
        }
        // Zeroing the bins around r makes the next pass's window land on a different peak.
        for (int32_t a = r - h; a <= r + h; ++a) {
            if (a + h >= 0 && a + h < w + 360) {
                bins[a + h] = 0;
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            pairs->values[i] &= ~G3_PAIR_MARK;
        }
    }
    KSFree(bins);
    for (int32_t i = 0; i < n; ++i) {
        pairs->values[i] &= ~G3_PAIR_MARK;
    }
    // keep is ascending, so j never exceeds i and this in-place compaction reads each slot before
    // overwriting it.
    for (int32_t j = 0; j < kept; ++j) {
        const int32_t i = l.keep[j];
        pairs->first[j] = pairs->first[i];
        pairs->second[j] = pairs->second[i];
        pairs->values[j] = pairs->values[i];
    }
    pairs->count = kept;
    if (kept < 2) {
        return 0;
    }
    g3_rotate_and_shift_feature(S, pairs, 1);
    return 1;
}

// Runs after S has moved. The coordinates of a secondary S entry are then directly comparable with
// its F entry's. For example, with offset_window 20, s at (105, 90) and f at (100, 100) differ by
// (5, -10), so the pair is admitted if the angles agree. Appends past capacity are dropped.
void addSecondary(const g3_option *opt, Lists &l, int32_t capacity)
{
    const int32_t ow = opt->offset_window;
    for (int32_t i = 0; i < l.secondary.count; ++i) {
        g3_feature *f = l.secondary.first[i];
        g3_feature *s = l.secondary.second[i];
        if (s == nullptr || !usable(s)) {
            continue;
        }
        const int64_t ex = int64_t{s->x} - f->x;
        const int64_t ey = int64_t{s->y} - f->y;
        if (ex <= ow && ex >= -ow && ey <= ow && ey >= -ow &&
            angle_diff(s->angle, f->angle) <= opt->rotation_window) {
            g3_append_pair(&l.main, capacity, f, s, l.secondary.values[i]);
        }
    }
}

// Of pairs whose first entries share a spot only the earliest stays.
void removeDuplicates(g3_match_detail *pairs)
{
    // Entries are compared by position, not pointer, so distinct F entries on one spot count as
    // duplicates. This costs n squared comparisons.
    for (int32_t i = 0; i < pairs->count; ++i) {
        if (pairs->first[i] == nullptr || pairs->second[i] == nullptr) {
            continue;
        }
        for (int32_t j = i + 1; j < pairs->count; ++j) {
            const g3_feature *fj = pairs->first[j];
            if (fj != nullptr && fj->x == pairs->first[i]->x && fj->y == pairs->first[i]->y) {
                pairs->first[j] = nullptr;
                pairs->second[j] = nullptr;
            }
        }
    }
    dropCleared(pairs);
}

void scorePairs(const g3_features *S, const g3_option *opt, g3_match_detail *pairs, uint8_t *used,
                int32_t *score)
{
    // Starts from the score already in *score, which g3_match_extend may have raised.
    int64_t total = *score;
    int64_t shared = 0;
    int32_t sharedCount = 0;
    // used marks S entries across calls that share the array. Lists shorter than min_pairs neither
    // mark nor count shared entries.
    const bool marks = used != nullptr && pairs->count >= opt->min_pairs;
    for (int32_t i = 0; i < pairs->count; ++i) {
        const int32_t v = share(pairs->values[i], opt);
        total += v;
        if (marks) {
            uint8_t &mark = used[pairs->second[i] - S->entries];
            // An entry already marked, by an earlier call or an earlier pair in this list, adds
            // its share to the shared totals instead.
            if (mark == 1) {
                shared += v;
                ++sharedCount;
            } else {
                mark = 1;
            }
        }
    }
    total = total > INT32_MAX ? INT32_MAX : total;
    if (total <= 0) {
        total = 0;
        shared = 0;
        sharedCount = 0;
    }
    *score = static_cast<int32_t>(total);
    pairs->shared_score = static_cast<int16_t>(shared > INT16_MAX ? INT16_MAX : shared);
    pairs->shared_count = static_cast<int16_t>(sharedCount > INT16_MAX ? INT16_MAX : sharedCount);
}

} // namespace

bool g3_append_pair(g3_match_detail *pairs, int32_t capacity, g3_feature *f, g3_feature *s, int32_t v)
{
    // A full list is left unchanged, and the caller sees false.
    if (pairs->count >= capacity) {
        return false;
    }
    pairs->first[pairs->count] = f;
    pairs->second[pairs->count] = s;
    pairs->values[pairs->count] = v;
    ++pairs->count;
    return true;
}

int32_t g3_pair_of_second(const g3_match_detail *pairs, const g3_feature *s)
{
    // Returns the first pair holding s, or -1. The cost is linear in the list length.
    for (int32_t i = 0; i < pairs->count; ++i) {
        if (pairs->second[i] == s) {
            return i;
        }
    }
    return -1;
}

extern "C" {

int32_t diff_feature(uint64_t word)
{
    return __builtin_popcountll(word);
}

int32_t count_hamming_distance(const uint8_t *a, const uint8_t *b, int32_t words, int32_t quick)
{
    // Clamped to 0..8 words, the most a 64-byte descriptor holds. The quick factor of 4 matches
    // the scale used during pairing.
    words = words < 0 ? 0 : words > 8 ? 8 : words;
    const int32_t n = hammingWords(a, b, words);
    return quick ? 4 * n : n;
}

int32_t get_match_round_num(void)
{
    return 2;
}

void increase_matched_ref(g3_match_detail *pairs)
{
    if (pairs == nullptr) {
        return;
    }
    for (int32_t i = 0; i < pairs->count; ++i) {
        for (g3_feature *f : {pairs->first[i], pairs->second[i]}) {
            // The counter saturates at 127. An entry in several pairs gains once per pair.
            if (f != nullptr && f->counter != 127) {
                ++f->counter;
            }
        }
    }
}

g3_feature *find_matched_feat(const g3_feature *entry, const g3_match_detail *pairs, int32_t *value)
{
    for (int32_t i = 0; i < pairs->count; ++i) {
        // Either column may hold entry; the first pair containing it wins.
        g3_feature *partner = pairs->second[i] == entry  ? pairs->first[i]
                              : pairs->first[i] == entry ? pairs->second[i]
                                                         : nullptr;
        if (partner != nullptr) {
            if (value != nullptr) {
                *value = pairs->values[i];
            }
            return partner;
        }
    }
    return nullptr;
}

int32_t find_feat_near_bound(const g3_features *set, int32_t *min_x, int32_t *min_y, int32_t *max_x,
                             int32_t *max_y)
{
    // For a null or empty set, the outputs are left untouched. Unusable entries still count toward
    // the box.
    if (set == nullptr || set->count <= 0) {
        return 0;
    }
    int32_t x0 = set->entries[0].x;
    int32_t y0 = set->entries[0].y;
    int32_t x1 = x0;
    int32_t y1 = y0;
    for (int32_t i = 1; i < set->count; ++i) {
        const g3_feature *f = &set->entries[i];
        x0 = f->x < x0 ? f->x : x0;
        y0 = f->y < y0 ? f->y : y0;
        x1 = f->x > x1 ? f->x : x1;
        y1 = f->y > y1 ? f->y : y1;
    }
    *min_x = x0;
    *min_y = y0;
    *max_x = x1;
    *max_y = y1;
    return 1;
}

g3_feature *feat_is_near_new(const g3_features *set, const g3_feature *e, int32_t limit, int32_t *distance)
{
    g3_feature *best = nullptr;
    // limit is compared with squared distances. An entry exactly at limit is still taken when
    // nothing better has been seen: with limit 100, an offset of (6, 8) qualifies. On equal
    // distance, an angle difference no larger than the current best's wins, so a later equal entry
    // replaces an earlier one.
    int64_t bestD = limit;
    int32_t bestA = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        g3_feature *s = const_cast<g3_feature *>(&set->entries[i]);
        if (!usable(s) || s->flag != e->flag) {
            continue;
        }
        const int64_t ddx = int64_t{s->x} - e->x;
        const int64_t ddy = int64_t{s->y} - e->y;
        const int64_t d = ddx * ddx + ddy * ddy;
        const int32_t a = angle_diff(s->angle, e->angle);
        if (d < bestD || (d == bestD && (best == nullptr || a <= bestA))) {
            best = s;
            bestD = d;
            bestA = a;
        }
    }
    // When no entry qualifies, limit is reported as the distance and null is returned.
    if (distance != nullptr) {
        *distance = static_cast<int32_t>(bestD);
    }
    return best;
}

int32_t g3_match(const g3_features *F, g3_features *S, const g3_option *opt, g3_match_detail *detail,
                 int32_t *score)
{
    // A full, non-quick comparison with no used array and no check block. The extract cache lives
    // only for this call.
    g3_extract_info *cache = g3_create_extract_info(S);
    const int32_t rc = _g3_match(F, S, opt, detail, 0, nullptr, cache, nullptr, score);
    g3_free_extract_info(cache);
    return rc;
}

int32_t _g3_match(const g3_features *F, g3_features *S, const g3_option *opt, g3_match_detail *detail,
                  int32_t quick, uint8_t *used, g3_extract_info *cache, g3_check_block *check, int32_t *score)
{
    // With no index passed, g3_match_indexed builds one in the thread's work area on every call
    // when a vector kernel is active.
    return g3_match_indexed(F, S, opt, detail, quick, used, cache, check, nullptr, score);
}

} // extern "C"

int32_t g3_match_indexed(const g3_features *F, g3_features *S, const g3_option *opt, g3_match_detail *detail,
                         int32_t quick, uint8_t *used, g3_extract_info *cache, g3_check_block *check,
                         const g3scan::DescIndex *index, int32_t *score)
{
    // This early exit leaves *score unwritten.
    if (F == nullptr || S == nullptr || F->count <= 0 || S->count <= 0) {
        if (detail != nullptr) {
            memset(detail, 0, sizeof *detail);
        }
        return 0;
    }
    *score = 0;
    G3_MATCH_STAGE_BEGIN(G3_MATCH_STAGE_SETUP);
    const bool U = opt->uniqueness_mode == 1 && S->image != nullptr;
    // Uniqueness is filled lazily. A zero on the first entry is taken to mean the whole set lacks
    // it.
    if (U && S->entries[0].uniqueness == 0) {
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_UNIQUENESS);
        fill_uniqueness(S, opt->ml_descriptor == 1 ? 1 : quick);
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_SETUP);
    }
    const int32_t capacity = F->count < S->count ? F->count : S->count;
    const bool secondary = opt->secondary_pairs == 1;
    Lists l;
    if (g3_alloc_match_detail(&l.main, capacity) != 0 ||
        (secondary && g3_alloc_match_detail(&l.secondary, capacity) != 0)) {
        return kOutOfMemory;
    }
    const int32_t W = g3_match_words(S, opt, quick);
    // T2 is the secondary-pair distance limit: max_distance scaled by pair_scale/1024, rounded.
    // With 200 and 768: (153600 + 512) / 1024 = 150.
    const int32_t T2 = static_cast<int32_t>((int64_t{opt->max_distance} * opt->pair_scale + 512) / 1024);
    const g3scan::Kernel &kernel = g3scan::active();
    WorkLease lease;
    // The work area is needed only when a kernel exists. The scalar path runs without it.
    if (kernel.scan != nullptr && (lease.w == nullptr || !lease.w->reserve(S->count, F->count))) {
        return kOutOfMemory;
    }
    // An index from the caller is used only when it covers exactly S's entries and at least W
    // words. Otherwise it is rebuilt here.
    if (kernel.scan != nullptr && (index == nullptr || index->entries != S->count || index->words < W)) {
        // Built here when the caller has none for S (one comparison of S).
        if (!g3scan::build(lease.w->index, S, W)) {
            return kOutOfMemory;
        }
        index = &lease.w->index;
    }
    G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_PAIRING);
    if (kernel.scan == nullptr) {
        pairByDescriptor(F, S, opt, quick, W, T2, l, capacity, secondary);
    } else {
        pairIndexed(F, S, opt, quick, W, T2, l, capacity, secondary, *index, kernel.scan, lease.w->pos,
                    lease.w->pos + S->count, lease.w->found);
    }
    G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_ALIGNMENT);

    g3_match_detail *pairs = &l.main;
    bool aligned = false;
    if (pairs->count > 0) {
        // S's positions are saved before any alignment moves them. The extension receives them
        // through run.
        l.saved =
            static_cast<g3_saved_pos *>(KSAlloc(static_cast<uint64_t>(S->count) * sizeof(g3_saved_pos)));
        if (l.saved == nullptr) {
            return kOutOfMemory;
        }
        for (int32_t i = 0; i < S->count; ++i) {
            l.saved[i] = g3_saved_pos{S->entries[i].x, S->entries[i].y, S->entries[i].angle};
        }
        if (opt->hypothesis_passes <= 0) {
            aligned = alignSingle(S, opt, pairs);
        } else {
            const int32_t rc = alignMulti(S, opt, l);
            if (rc < 0) {
                return rc;
            }
            aligned = rc == 1;
        }
    }
    // Without alignment, at most one pair remains: both aligners cut the list to their survivors
    // when they decline to move S. Scoring still runs below.
    if (aligned) {
        G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_SECONDARY);
        if (pairs->count > 1 && secondary) {
            addSecondary(opt, l, capacity);
        }
        if (U) {
            // The distances are adjusted after the secondary pass, so admitted secondary pairs are
            // adjusted too.
            for (int32_t i = 0; i < pairs->count; ++i) {
                pairs->values[i] =
                    adjust_dist_by_uniqueness(pairs->values[i], pairs->second[i]->uniqueness, opt);
            }
        }
        if (pairs->count >= opt->min_pairs) {
            g3_match_run run{F, S, opt, pairs, capacity, l.saved, cache, check, used, U, T2, W, quick, score};
            g3_match_extend(run);
        }
    }
    G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_SCORING);
    if (opt->second_angle_ratio > 0) {
        removeDuplicates(pairs);
    }
    // S stays rotated and shifted when this returns; the saved positions are freed with l.
    scorePairs(S, opt, pairs, used, score);
    if (detail != nullptr) {
        *detail = *pairs;
        memset(pairs, 0, sizeof *pairs); // the detail owns the arrays now
    }
    G3_MATCH_STAGE_NEXT(G3_MATCH_STAGE_RELEASE); // the lists are freed on the way out
    return 0;
}

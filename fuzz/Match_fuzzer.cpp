// Feeds the matcher two feature sets of arbitrary content (positions, angles
// with revoked entries, classes, counters, responses, descriptors; a probe
// image or none) under either host profile with arbitrary switches (quick,
// extension mode, hypotheses, secondary pairs, clean-up, uniqueness, learned
// descriptors), with used marks and a check block. Every comparison must end
// in 0 or -1000 with a pair list that never holds a revoked entry, the same
// entry twice, or more pairs than the smaller set has entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelSysLib.h"
#include "g3_match.h"

namespace
{

// Hands out the input one byte at a time so that every option and feature field comes from the
// fuzzed data.
struct Reader {
    const uint8_t *data;
    size_t size;
    // Once the input is used up this returns 0 without moving, so a short input still yields a
    // full configuration with zeros from there on.
    uint8_t next() { return size > 0 ? (--size, *data++) : 0; }
};

g3_features *readSet(Reader &in, int32_t width, int32_t height)
{
    const int32_t n = in.next() % 48;
    // At least one entry is allocated even when n is 0, so an empty set still gets a block; count
    // is then set to the real n.
    g3_features *s = g3_alloc_features(n > 0 ? n : 1);
    if (s == nullptr) {
        return nullptr;
    }
    s->count = n;
    s->width = static_cast<uint16_t>(width);
    s->height = static_cast<uint16_t>(height);
    s->desc_type = in.next() % 4;
    for (int32_t i = 0; i < n; ++i) {
        g3_feature &f = s->entries[i];
        // Positions may lie up to 4 outside the image. For example, with width 17, next() % 25
        // gives 0..24, which becomes -4..20.
        f.x = in.next() % (width + 8) - 4;
        f.y = in.next() % (height + 8) - 4;
        const int32_t a = in.next() | (in.next() << 8);
        // A 16-bit value maps to -1..359, and -1 is the revoked angle that the pair check below
        // rejects. For example, 0 and 361 both give -1, and 360 gives 359.
        f.angle = static_cast<int16_t>(a % 361 - 1);
        const uint8_t bits = in.next();
        f.flag = bits & 1;
        f.counter = static_cast<int8_t>(in.next());
        f.response = static_cast<uint32_t>(in.next()) * 40;
        // A few descriptor patterns so that pairs form.
        const uint8_t pattern = (bits >> 1) % 8;
        for (int k = 0; k < 64; ++k) {
            f.descriptor[k] = static_cast<uint8_t>(pattern * 37 + k * (pattern + 1));
        }
        f.descriptor[in.next() % 64] ^= in.next();
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_level = 7; // quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    g3_option o{};
    // The profile's defaults are filled in first, and each following line overrides a single
    // switch.
    g3api_set_opt((in.next() & 1) ? 29 : 19, &o);
    const int32_t quick = in.next() & 1;
    o.keep_image = in.next() % 3;
    o.hypothesis_passes = in.next() % 5;
    o.relational_filter = in.next() & 1;
    o.secondary_pairs = in.next() & 1;
    o.second_angle_ratio = (in.next() & 1) ? 900 : 0;
    o.uniqueness_mode = in.next() % 3;
    o.ml_descriptor = (in.next() % 4) == 0;
    o.predict_mode = in.next() % 4;
    o.min_pairs = in.next() % 8;
    // Either forces the ratio test off or keeps the profile's value.
    o.ratio_test = (in.next() & 1) ? 0 : o.ratio_test;
    o.rotation_voting = in.next() % 4 != 0;
    const bool withImage = in.next() & 1;
    const bool withCheck = in.next() & 1;
    // Width ranges over 17..236 and height over 17..116. The check grid is (size - 16) / 4, so
    // width 17 gives gw 0 and width 236 gives 55.
    const int32_t width = 17 + in.next() % 220;
    const int32_t height = 17 + in.next() % 100;

    g3_features *F = readSet(in, width, height);
    g3_features *S = readSet(in, width, height);
    // One used mark per entry of S, plus one.
    std::vector<uint8_t> used(S != nullptr ? static_cast<size_t>(S->count) + 1 : 1, 0);
    const int32_t gw = (width - 16) / 4;
    const int32_t gh = (height - 16) / 4;
    uint16_t **dist = withCheck ? G3CAllocUShortImage(gw, gh) : nullptr;
    uint16_t **resp = withCheck ? G3CAllocUShortImage(gw, gh) : nullptr;
    g3_check_block cb{dist, resp, nullptr, nullptr};
    if (F != nullptr && S != nullptr) {
        if (withImage) {
            S->image = static_cast<uint8_t *>(KSAlloc(static_cast<uint64_t>(width) * height));
            if (S->image != nullptr) {
                for (int32_t i = 0; i < width * height; ++i) {
                    // Image bytes come from the remaining input, then from the pattern i * 29 once
                    // it runs out.
                    S->image[i] = in.size > 0 ? in.next() : static_cast<uint8_t>(i * 29);
                }
            }
        }
        g3_extract_info *cache = g3_create_extract_info(S);
        // The counts are taken before the match so that the pair limit is judged against the sets
        // as passed.
        const int32_t fCount = F->count;
        const int32_t sCount = S->count;
        g3_match_detail det{};
        int32_t score = 0;
        const int32_t rc = _g3_match(F, S, &o, &det, quick, used.data(), cache,
                                     withCheck && dist != nullptr && resp != nullptr ? &cb : nullptr, &score);
        if (rc != 0 && rc != -1000) {
            abort();
        }
        if (rc == 0) {
            // A pair list may not exceed the smaller set, and an accepted score must not be
            // negative.
            if (det.count > (fCount < sCount ? fCount : sCount) || score < 0) {
                abort();
            }
            for (int32_t i = 0; i < det.count; ++i) {
                if (det.first[i]->angle < 0 || det.second[i]->angle < 0) {
                    abort();
                }
                // Quadratic scan: no entry of either set may appear in two pairs.
                for (int32_t j = 0; j < i; ++j) {
                    if (det.first[j] == det.first[i] || det.second[j] == det.second[i]) {
                        abort();
                    }
                }
            }
        }
        // The detail and the cache exist only in this branch, so they are freed here. The maps and
        // the sets are freed below for every path.
        g3_free_match_detail(&det);
        g3_free_extract_info(cache);
    }
    G3FreeImage(dist);
    G3FreeImage(resp);
    g3_free_features(F);
    g3_free_features(S);
    return 0;
}

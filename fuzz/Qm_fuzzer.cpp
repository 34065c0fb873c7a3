// Feeds arbitrary bytes to the quick matcher. The mode byte picks the run:
// bit 0 extraction of an image (the next four bytes give width and height
// 1..128 each, the next five the option switches, the rest the pixels,
// zero-padded) or, when clear, matching of two stored keypoint records taken
// raw from the input (counts and coordinates as they come). An extraction
// must give 0..100 entries ordered by row inside the 7-pixel margin; a match
// must give a detail with at most 99 pairs whose indices lie in both sets,
// and leave the second set as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "qm_lib.h"

namespace
{

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

void run_extract(const uint8_t *data, size_t size, uint8_t mode)
{
    std::vector<unsigned char> head = fuzzsupport::take(data, size, 9);
    head.resize(9, 0);
    const int32_t w = 1 + (head[0] | (head[1] << 8)) % 128;
    const int32_t h = 1 + (head[2] | (head[3] << 8)) % 128;
    qm_option *o = qm_alloc_option();
    check(o != nullptr);
    o->prefilter = head[4] % 3;
    o->coverage_switch = head[5] & 1;
    o->hog_switch = head[5] & 2;
    o->write_back = head[5] & 4;
    o->contrast_gate = int8_t(head[6]);
    o->response_threshold = int8_t(head[7]) * 4;
    const int32_t ww = 1 + head[8] % 128;
    std::vector<uint8_t> px(size_t(w) * size_t(h), 0);
    memcpy(px.data(), data, std::min(size, px.size()));
    qm_features f;
    memset(&f, 0, sizeof f);
    const int32_t n =
        (mode & 2) ? qm_extract_partial(px.data(), w, h, ww, ww, &f, o) : qm_extract(px.data(), w, h, &f, o);
    check(n >= 0 && n <= QM_MAX_FEATURES && n == f.count);
    const int32_t W = (mode & 2) ? std::min(w, ww) : w;
    const int32_t H = (mode & 2) ? std::min(h, ww) : h;
    for (int32_t i = 0; i < n; ++i) {
        const qm_feature &e = f.entries[i];
        check(e.x >= 7 && e.x <= W - 8 && e.y >= 7 && e.y <= H - 8 && e.cls <= 1);
        check(i == 0 || f.entries[i - 1].y <= e.y);
    }
    qm_match_detail d;
    const int32_t score = qm_match(&f, &f, &d, o);
    check(score >= 0);
    qm_free_option(o);
}

void run_match(const uint8_t *data, size_t size, uint8_t mode)
{
    qm_features a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    std::vector<unsigned char> ra = fuzzsupport::take(data, size, sizeof a);
    std::vector<unsigned char> rb = fuzzsupport::take(data, size, sizeof b);
    memcpy(&a, ra.data(), ra.size());
    memcpy(&b, rb.data(), rb.size());
    const qm_features b_before = b;
    qm_option o = {50, 16, 0, 0, 0, 7, 22, 120, 0};
    if (mode & 2) {
        o.min_gap = (mode >> 2) & 7;
        o.max_pair_distance = 10 + (mode >> 5) * 8;
    }
    qm_match_detail d;
    memset(&d, 0xAB, sizeof d);
    const int32_t score = qm_match(&a, &b, &d, (mode & 4) ? nullptr : &o);
    check(score >= 0);
    check(memcmp(&b, &b_before, sizeof b) == 0);
    check(d.count >= 0 && d.count <= QM_MAX_PAIRS);
    const int32_t na = std::min(std::max(a.count, 0), QM_MAX_FEATURES);
    const int32_t nb = std::min(std::max(b.count, 0), QM_MAX_FEATURES);
    for (int32_t i = 0; i < d.count; ++i) {
        check(d.pairs[i].a < na && d.pairs[i].b < nb);
    }
    if (score == 0) {
        check(d.count == 0 && d.dx == 0 && d.dy == 0);
    }
    qm_match_detail c;
    qm_copy_match_detail(&c, &d);
    check(qm_find_matched_feat(-1, &c) == -1);
    qm_features copy;
    check(qm_copy_features(&copy, &a) <= int32_t(sizeof copy));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode)) {
        return 0;
    }
    if (mode & 1) {
        run_extract(data, size, mode);
    } else {
        run_match(data, size, mode);
    }
    return 0;
}

// Two-level morphology, gradient magnitudes, stretched differences and
// connected-component labelling with the small-blob filter.
#include "img_util.h"

#include "KernelSysLib.h"

#include <algorithm>
#include <cstring>

namespace {

// Scratch buffers come from KSAlloc/KSCAlloc and are released within each call. Erosion reuses
// dilation on a thresholded copy whose below-threshold pixels become the ones that spread, then
// inverts the result. The Sobel and Scharr entry points share one gradient template that reads
// rows either through row pointers or from a contiguous block. Labelling is a single raster scan
// that records equivalences in a growable union-find pool, then renumbers the roots densely. The
// blob filter labels with 8-connectivity, counts each label's pixels and overwrites the small
// components.
inline size_t area(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// Interior gradient magnitude |gx| + |gy| of a side-centre-side kernel pair
// (1, 2 Sobel; 3, 10 Scharr); row(y) gives source row y.
template <class Row>
void gradient(Row row, int32_t w, int32_t h, int16_t **dst, int32_t side, int32_t centre)
{
    // With under 3 rows there is no interior row, and with under 3 columns the inner loop does not
    // run, so dst is left as it is.
    if (h < 3) {
        return;
    }
    for (int32_t y = 1; y < h - 1; ++y) {
        const uint8_t *r0 = row(y - 1);
        const uint8_t *r1 = row(y);
        const uint8_t *r2 = row(y + 1);
        for (int32_t x = 1; x < w - 1; ++x) {
            // For a Sobel vertical step from 0 to 100, gx = 1 x (100 + 100) + 2 x 100 = 400 and gy
            // = 0. The largest magnitudes, 2040 for Sobel and 8160 for Scharr, fit in int16.
            const int32_t gx = side * (r0[x + 1] + r2[x + 1]) + centre * r1[x + 1] - side * (r0[x - 1] + r2[x - 1]) -
                               centre * r1[x - 1];
            const int32_t gy = side * (r2[x - 1] + r2[x + 1]) + centre * r2[x] - side * (r0[x - 1] + r0[x + 1]) -
                               centre * r0[x];
            dst[y][x] = static_cast<int16_t>(iabs(gx) + iabs(gy));
        }
    }
}

// Union-find pool: node index, parent index, final label per node.
struct Node {
    int32_t index;
    int32_t parent;
    // Set only for roots, after the scan; other nodes reach a label through find.
    int32_t label;
};

struct Pool {
    Node *nodes = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    // KSCAlloc gives zeroed nodes; count starts at 0 and only add raises it.
    bool init(int32_t cap)
    {
        capacity = std::max(cap, 2); // a pool of 1 could never grow by half
        nodes = static_cast<Node *>(KSCAlloc(static_cast<uint64_t>(capacity), sizeof(Node)));
        return nodes != nullptr;
    }
    // New node pointing to itself; -1 when the pool cannot grow.
    int32_t add()
    {
        if (count == capacity) {
            // Growth is by half, so 1000 becomes 1500 and then 2250. On overflow or a failed
            // allocation the old nodes stay in place and add returns -1.
            const int64_t grown = int64_t{capacity} + capacity / 2;
            if (grown > INT32_MAX) {
                return -1;
            }
            Node *more = static_cast<Node *>(KSCAlloc(static_cast<uint64_t>(grown), sizeof(Node)));
            if (more == nullptr) {
                return -1;
            }
            memcpy(more, nodes, sizeof(Node) * static_cast<size_t>(count));
            KSFree(nodes);
            nodes = more;
            capacity = static_cast<int32_t>(grown);
        }
        // A node that is its own parent is a root.
        nodes[count] = Node{count, count, 0};
        return count++;
    }
    int32_t find(int32_t x)
    {
        while (nodes[x].parent != x) {
            // Path halving points each visited node at its grandparent, which shortens later
            // finds.
            nodes[x].parent = nodes[nodes[x].parent].parent;
            x = nodes[x].parent;
        }
        return x;
    }
    // The root of a joins the root of b.
    void merge(int32_t a, int32_t b)
    {
        const int32_t ra = find(a);
        const int32_t rb = find(b);
        if (ra != rb) {
            // There is no rank, so the root of a always goes under the root of b.
            nodes[ra].parent = rb;
        }
    }
};

} // namespace

void dilated_3x3(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, int32_t th)
{
    // Non-positive sizes leave dst untouched.
    if (w <= 0 || h <= 0) {
        return;
    }
    memset(dst, 0, area(w, h));
    // Only interior pixels can trigger, so with under 3 rows dst stays cleared.
    if (h < 3) {
        return;
    }
    const size_t W = static_cast<size_t>(w);
    for (int32_t y = 1; y < h - 1; ++y) {
        for (int32_t x = 1; x < w - 1; ++x) {
            if (src[static_cast<size_t>(y) * W + static_cast<size_t>(x)] >= th) {
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    // Writes columns x-1..x+1 of row y+dy; these stay inside the image because x
                    // and y are interior.
                    memset(dst + static_cast<size_t>(y + dy) * W + static_cast<size_t>(x - 1), 255, 3);
                }
            }
        }
    }
}

int32_t erode_3x3(const uint8_t *src, uint8_t *dst, int32_t w, int32_t h, int32_t th)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    const size_t n = area(w, h);
    uint8_t *below = static_cast<uint8_t *>(KSAlloc(n));
    if (below == nullptr) {
        return -1000;
    }
    // th - 1 (as a byte) where the source reaches th, th elsewhere: the
    // dilation then spreads the pixels below th.
    for (size_t i = 0; i < n; ++i) {
        below[i] = static_cast<uint8_t>(src[i] >= th ? th - 1 : th);
    }
    dilated_3x3(below, dst, w, h, th);
    for (size_t i = 0; i < n; ++i) {
        dst[i] = dst[i] == 255 ? 0 : 255;
    }
    KSFree(below);
    return 0;
}

void sobel_edge_detection(uint8_t **src, int32_t w, int32_t h, int16_t **dst)
{
    // The lambdas adapt the two layouts to the template; the 1d form uses the stride w.
    gradient([src](int32_t y) { return static_cast<const uint8_t *>(src[y]); }, w, h, dst, 1, 2);
}

void scharr_edge_detection(uint8_t **src, int32_t w, int32_t h, int16_t **dst)
{
    gradient([src](int32_t y) { return static_cast<const uint8_t *>(src[y]); }, w, h, dst, 3, 10);
}

void scharr_edge_detection_1d(const uint8_t *src, int32_t w, int32_t h, int16_t **dst)
{
    gradient([src, w](int32_t y) { return src + static_cast<size_t>(y) * static_cast<size_t>(w); }, w, h, dst, 3, 10);
}

int32_t image_subtract(uint8_t **a, uint8_t **b, int32_t w, int32_t h, uint8_t **dst, const img_roi *roi)
{
    // A null rectangle or an empty image writes nothing. An empty clamped rectangle makes both
    // loops skip.
    if (roi == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    // The rectangle is kept inside the image.
    const int32_t x0 = std::max(0, roi->x_begin);
    const int32_t x1 = std::min(w - 1, roi->x_end);
    const int32_t y0 = std::max(0, roi->y_begin);
    const int32_t y1 = std::min(h - 1, roi->y_end);
    // Indexed by image coordinates, so only the rectangle's entries are used.
    int16_t *diff = static_cast<int16_t *>(KSCAlloc(area(w, h), sizeof(int16_t)));
    if (diff == nullptr) {
        return -1000;
    }
    const size_t W = static_cast<size_t>(w);
    // largest starts at 0, so the top of the stretch is never below 0. For differences in -10..-2,
    // the pixel at -2 maps to 8 x 255 / 10 = 204, not 255. smallest starts above any byte
    // difference, so the first value replaces it.
    int32_t largest = 0;
    int32_t smallest = 10000;
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            const int32_t d = int32_t{a[y][x]} - int32_t{b[y][x]};
            diff[static_cast<size_t>(y) * W + static_cast<size_t>(x)] = static_cast<int16_t>(d);
            largest = std::max(largest, d);
            smallest = std::min(smallest, d);
        }
    }
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            const int32_t d = diff[static_cast<size_t>(y) * W + static_cast<size_t>(x)];
            // Equal differences have no range to stretch: 0.
            dst[y][x] = largest == smallest ? 0 : static_cast<uint8_t>((d - smallest) * 255 / (largest - smallest));
        }
    }
    KSFree(diff);
    return 0;
}

int32_t connected(const uint8_t *block, int32_t *labels, int32_t w, int32_t h, int32_t conn8, int32_t capacity)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    Pool pool;
    if (!pool.init(capacity)) {
        return -1000;
    }
    const size_t W = static_cast<size_t>(w);
    bool ok = true;
    auto fresh = [&pool, &ok]() {
        const int32_t n = pool.add();
        ok = ok && n >= 0;
        return n < 0 ? 0 : n;
    };
    // Labels hold provisional pool node indices until the final pass. fresh returns 0 and clears
    // ok on failure, which stops the loops.
    labels[0] = fresh();
    for (int32_t x = 1; x < w && ok; ++x) {
        labels[x] = block[x] == block[x - 1] ? labels[x - 1] : fresh();
    }
    for (int32_t y = 1; y < h && ok; ++y) {
        const uint8_t *p = block + static_cast<size_t>(y) * W;
        const uint8_t *up = p - W;
        int32_t *l = labels + static_cast<size_t>(y) * W;
        const int32_t *lu = l - W;
        // The first column is compared only with the pixel above. Under conn8 its upper-right
        // neighbour is joined when x = 1 checks the anti-diagonal pair.
        l[0] = p[0] == up[0] ? lu[0] : fresh();
        for (int32_t x = 1; x < w && ok; ++x) {
            // -1 means no equal neighbour has supplied a label yet.
            int32_t lab = p[x] == p[x - 1] ? l[x - 1] : -1;
            // Upper-left neighbour, only under 8-connectivity.
            if (conn8 && p[x] == up[x - 1]) {
                if (lab < 0) {
                    lab = lu[x - 1];
                } else {
                    pool.merge(lab, lu[x - 1]);
                }
            }
            if (p[x] == up[x]) {
                if (lab < 0) {
                    lab = lu[x];
                } else {
                    pool.merge(lab, lu[x]);
                }
            }
            // The anti-diagonal pair (left, above) touches too.
            if (conn8 && p[x - 1] == up[x]) {
                pool.merge(l[x - 1], lu[x]);
            }
            // A pixel with no equal neighbour opens a new provisional label.
            l[x] = lab < 0 ? fresh() : lab;
        }
    }
    // After a failure the labels are partly written and hold only provisional indices.
    if (!ok) {
        KSFree(pool.nodes);
        return -1000;
    }
    int32_t count = 0;
    // Roots are numbered in node order, so the labels run densely from 0 in order of each
    // component's first node.
    for (int32_t i = 0; i < pool.count; ++i) {
        if (pool.nodes[i].parent == i) {
            pool.nodes[i].label = count++;
        }
    }
    const size_t n = area(w, h);
    for (size_t i = 0; i < n; ++i) {
        labels[i] = pool.nodes[pool.find(labels[i])].label;
    }
    KSFree(pool.nodes);
    return count;
}

int32_t blob_img_filter(uint8_t *block, int32_t w, int32_t h, int32_t min_size, uint8_t fill)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    const size_t n = area(w, h);
    int32_t *labels = static_cast<int32_t *>(KSAlloc(n * sizeof(int32_t)));
    if (labels == nullptr) {
        return -1000;
    }
    // Uses 8-connectivity with a starting pool of 1000 nodes. A -1000 from connected yields no
    // sizes buffer and is returned.
    const int32_t count = connected(block, labels, w, h, 1, 1000);
    int32_t *sizes = count > 0 ? static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(count), sizeof(int32_t))) : nullptr;
    if (sizes == nullptr) {
        KSFree(labels);
        return -1000;
    }
    for (size_t i = 0; i < n; ++i) {
        // Labels are dense from 0, so each one indexes sizes directly.
        ++sizes[labels[i]];
    }
    for (size_t i = 0; i < n; ++i) {
        // With min_size 5 and fill 255, a 3-pixel component of 0s becomes 255, while pixels
        // already equal to fill are left alone.
        if (sizes[labels[i]] < min_size && block[i] != fill) {
            block[i] = fill;
        }
    }
    KSFree(sizes);
    KSFree(labels);
    return 0;
}

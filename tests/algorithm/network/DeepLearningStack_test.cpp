// A whole layer stack (the match-prediction shape: 5 planes of 50 x 10, two
// VGG blocks, two fully connected layers) against the references chained the
// same way: bit for bit with the naive one, and close to the real-valued one.
#include "DeepLearningLib.h"

#include "../../support/dlref/dlref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

TEST(DeepLearningStack, MatchPredictionShapeEqualsTheChainedReferences)
{
    for (bool wide : {true, false}) {
        dlref::Rand rnd(wide ? 1 : 2);
        const int convs[4][4] = {{50, 10, 5, 4}, {50, 10, 4, 4}, {25, 5, 4, 8}, {25, 5, 8, 8}};
        size_t len = 0;
        for (const auto &c : convs) {
            len += static_cast<size_t>(c[3] * (9 * c[2] + 1));
        }
        len += 32 * 193 + 2 * 33;
        const auto table = rnd.table(len, wide);
        const auto input = rnd.activations(5 * 500, wide);

        // Engine: two halves of one scratch area, used alternately.
        std::vector<int32_t> a(4000, 0), b(4000, 0);
        const int32_t *t = table.data();
        t += dl_rn_forward_propagations(input.data(), 50, 10, a.data(), t, 5, 4, 1);
        t += dl_rn_forward_propagations(a.data(), 50, 10, b.data(), t, 4, 4, 1);
        _dl_max_pools_flexible(b.data(), 50, 10, a.data(), 4, 0);
        t += dl_rn_forward_propagations(a.data(), 25, 5, b.data(), t, 4, 8, 1);
        t += dl_rn_forward_propagations(b.data(), 25, 5, a.data(), t, 8, 8, 1);
        _dl_max_pools_flexible(a.data(), 25, 5, b.data(), 8, 0);
        flatten(b.data(), 12, 2, a.data(), 8);
        t += dl_rn_full_connect(a.data(), 192, b.data(), t, 32);
        for (int i = 0; i < 32; ++i) {
            b[i] = std::max(b[i], 0);
        }
        t += dl_rn_full_connect(b.data(), 32, a.data(), t, 2);
        EXPECT_EQ(t, table.data() + len); // the counts walk the table to its end

        // Naive and real references, layer by layer.
        std::vector<int32_t> n = input;
        std::vector<double> r(input.begin(), input.end());
        const int32_t *tr = table.data();
        for (int l = 0; l < 4; ++l) {
            const auto c = dlref::same3x3(convs[l][0], convs[l][1], convs[l][2], convs[l][3], 1);
            n = dlref::convNaive(c, n.data(), tr);
            r = dlref::convReal(c, r.data(), tr);
            tr += c.tableLen();
            if (l == 1 || l == 3) {
                n = dlref::pool(n.data(), c.w, c.h, c.n_out, false);
                r = dlref::pool(r.data(), c.w, c.h, c.n_out, false);
            }
        }
        n = dlref::fcNaive(dlref::flatten(n.data(), 12, 2, 8).data(), 192, tr, 32);
        r = dlref::fcReal(dlref::flatten(r.data(), 12, 2, 8).data(), 192, tr, 32);
        tr += 32 * 193;
        for (auto &v : n) {
            v = std::max(v, 0);
        }
        for (auto &v : r) {
            v = std::max(v, 0.0);
        }
        n = dlref::fcNaive(n.data(), 32, tr, 2);
        r = dlref::fcReal(r.data(), 32, tr, 2);

        EXPECT_EQ(a[0], n[0]);
        EXPECT_EQ(a[1], n[1]);
        if (!wide) {
            EXPECT_NEAR(a[0], r[0], 4.0);
            EXPECT_NEAR(a[1], r[1], 4.0);
        }
    }
}

} // namespace

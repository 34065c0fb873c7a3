// The synthetic feature-set generator the algorithm tests build on.
#include "../../support/g3sets/g3sets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace g3sets;

// Frees a generated set through g3_free_features when the unique_ptr goes out of scope.
struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;

// Copies the raw bytes of the first count entries, so two sets compare equal only when every entry
// is byte-identical.
std::vector<uint8_t> bytesOf(const g3_features *s)
{
    const auto *p = reinterpret_cast<const uint8_t *>(s->entries);
    return std::vector<uint8_t>(p, p + s->count * sizeof(g3_feature));
}

class G3SetsTest : public ::testing::TestWithParam<Frame>
{
};

TEST_P(G3SetsTest, MasterIsSeededAndInsideTheFrame)
{
    const Frame f = GetParam();
    // The same seed and frame must give byte-identical points; seed 8 must move the first point.
    const Master a = makeMaster(7, f);
    const Master b = makeMaster(7, f);
    const Master c = makeMaster(8, f);
    ASSERT_EQ(static_cast<int>(a.points.size()), defaultPoints(f));
    ASSERT_EQ(a.points.size(), b.points.size());
    EXPECT_EQ(0, memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(Point)));
    EXPECT_NE(a.points[0].x * 1000 + a.points[0].y, c.points[0].x * 1000 + c.points[0].y);
    for (const Point &p : a.points) {
        // Points stay at least 4 pixels from every edge, with angles in [0, 360), flag at most 1,
        // response below 8191 and the top two bits of the last descriptor byte clear.
        ASSERT_GE(p.x, 4);
        ASSERT_LT(p.x, f.width - 4);
        ASSERT_GE(p.y, 4);
        ASSERT_LT(p.y, f.height - 4);
        ASSERT_GE(p.angle, 0);
        ASSERT_LT(p.angle, 360);
        ASSERT_LE(p.flag, 1);
        ASSERT_LT(p.response, 8191u);
        ASSERT_EQ(p.descriptor[kDescriptorBytes - 1] & 0xC0, 0);
    }
}

TEST_P(G3SetsTest, CaptureFollowsItsKnownAlignment)
{
    const Frame f = GetParam();
    const Master m = makeMaster(11, f);
    CaptureSpec shape;
    shape.seed = 3;
    shape.rotation = 12;
    shape.dx = -5;
    shape.dy = 3;
    shape.flippedBits = 20;
    std::vector<int> src;
    // src receives, for each capture entry, the index of the master point it came from.
    Set cap(capture(m, shape, &src));
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->width, f.width);
    EXPECT_EQ(cap->height, f.height);
    EXPECT_EQ(cap->desc_type, 3);
    ASSERT_EQ(static_cast<size_t>(cap->count), src.size());
    // With the default keep, the capture holds more than a third but not all of the master points.
    EXPECT_GT(cap->count, static_cast<int>(m.points.size()) / 3);
    EXPECT_LT(cap->count, static_cast<int>(m.points.size()));
    for (int i = 0; i < cap->count; ++i) {
        const g3_feature &e = cap->entries[i];
        const Point &p = m.points[static_cast<size_t>(src[i])];
        double mx = 0;
        double my = 0;
        // toMaster undoes the known shift and rotation; the result must land within 0.75 pixel of
        // the source point.
        toMaster(f, shape, e.x, e.y, &mx, &my);
        ASSERT_NEAR(mx, p.x, 0.75);
        ASSERT_NEAR(my, p.y, 0.75);
        // Adding 720 keeps the remainder non-negative: angle 5 with rotation 12 from a point at
        // 353 gives 5 - 12 - 353 = -360, then 360, then 0.
        EXPECT_EQ((e.angle - shape.rotation - p.angle + 720) % 360, 0);
        const int d = hamming(e.descriptor, p.descriptor);
        EXPECT_LE(d, 20);
        // The checks expect at most 20 differing bits and an even count, which is what 20 toggles
        // give when a bit toggled twice returns to its value.
        EXPECT_EQ((20 - d) % 2, 0);
        EXPECT_EQ(e.flag, p.flag);
        EXPECT_EQ(e.response, p.response);
    }
    // The same shape gives the same bytes; another capture seed another subset.
    Set again(capture(m, shape, nullptr));
    // The same master and shape give the same bytes; seed 4 must pick a different subset.
    EXPECT_EQ(bytesOf(again.get()), bytesOf(cap.get()));
    shape.seed = 4;
    Set other(capture(m, shape, nullptr));
    EXPECT_NE(bytesOf(other.get()), bytesOf(cap.get()));
}

TEST_P(G3SetsTest, RevokedEntriesAndImpostors)
{
    const Frame f = GetParam();
    const Master m = makeMaster(21, f);
    CaptureSpec shape;
    shape.keepPercent = 100;
    // Up to 5 entries are revoked; the checks below allow as few as 1.
    shape.revoked = 5;
    Set cap(capture(m, shape, nullptr));
    const int revoked = cap->count - valid_feature_count(cap.get());
    EXPECT_GE(revoked, 1);
    EXPECT_LE(revoked, 5);

    // Impostor descriptors are unrelated: about half the bits differ.
    const Master other = makeMaster(22, f);
    int total = 0;
    // Averages the distance over the first 20 point pairs of two unrelated masters.
    for (size_t i = 0; i < 20; ++i) {
        total += hamming(m.points[i].descriptor, other.points[i].descriptor);
    }
    EXPECT_GT(total / 20, 200);
    EXPECT_LT(total / 20, 290);
}

INSTANTIATE_TEST_SUITE_P(HostFrames, G3SetsTest, ::testing::Values(kRI528, kVO520),
                         [](const ::testing::TestParamInfo<Frame> &i) {
                             // The name generator tells the two frames apart by width, 218 being
                             // RI528.
                             return i.param.width == 218 ? "RI528" : "VO520";
                         });

} // namespace

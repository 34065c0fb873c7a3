// The sessions under a scripted extractor: each extraction the sessions ask
// for hands out the next synthetic feature set of a script (or fails when the
// script holds a null entry or is empty), so results depend only on the sets
// and the engine, not on extraction quality. One fixture per host sensor
// type (29 RI528 at 120 x 25, 19 VO520 at 57 x 46).
#pragma once

#include "../../support/g3sets/g3sets.h"
#include "AlgoFixture.h"
#include "g3_lib_record.h"
#include "g3_session.h"
#include "g3_table.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sessiontest
{

struct SetDeleter {
    void operator()(g3_features *s) const { g3_free_features(s); }
};
using Set = std::unique_ptr<g3_features, SetDeleter>;
struct ListDeleter {
    void operator()(g3_enroll_feature *l) const { g3_free_enroll_feature(l); }
};
using List = std::unique_ptr<g3_enroll_feature, ListDeleter>;

// The script: sets handed out in order (ownership passes to the caller of
// the extractor); a null entry is an extraction failure.
inline std::deque<g3_features *> &script()
{
    static std::deque<g3_features *> s;
    return s;
}
inline int &extractCalls()
{
    static int n = 0;
    return n;
}

inline int32_t scriptedExtract(uint8_t **image, int32_t, int32_t, g3_features **out, const g3_option *)
{
    ++extractCalls();
    if (image == nullptr || script().empty()) {
        return -1001;
    }
    g3_features *next = script().front();
    script().pop_front();
    if (next == nullptr) {
        return -1001;
    }
    *out = next;
    return 0;
}

struct Host {
    uint32_t type;
    g3sets::Frame frame; // feature frame
    int32_t width;       // capture size
    int32_t height;
};
constexpr Host kRI528Host{29, g3sets::kRI528, 120, 25};
constexpr Host kVO520Host{19, g3sets::kVO520, 57, 46};

inline std::string hostName(const ::testing::TestParamInfo<Host> &info)
{
    return info.param.type == 29 ? "RI528" : "VO520";
}

class SessionTest : public AlgoTest, public ::testing::WithParamInterface<Host>
{
protected:
    void SetUp() override
    {
        AlgoTest::SetUp();
        host_ = GetParam();
        ASSERT_EQ(init(host_.type), 0);
        ASSERT_EQ(g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT), 0);
        g3_session_extract = scriptedExtract;
        extractCalls() = 0;
        masterA_ = g3sets::makeMaster(11, host_.frame);
        masterB_ = g3sets::makeMaster(97, host_.frame);
        image_.assign(static_cast<size_t>(host_.width) * static_cast<size_t>(host_.height), 128);
    }
    void TearDown() override
    {
        closeSessions();
        clearScript();
        g3_session_extract = saved_;
        G3FreeImage(g_max_img);
        g_max_img = nullptr;
        g3_free_features(g_max_img_feat);
        g_max_img_feat = nullptr;
        g_g3_enroll_db.count = 0;
        g_g3_enroll_db.used = 0;
        AlgoTest::TearDown();
    }

    static void clearScript()
    {
        for (g3_features *s : script()) {
            g3_free_features(s);
        }
        script().clear();
    }
    void closeSessions()
    {
        if (ctx_ != nullptr) {
            g3api_enroll_uninit(ctx_);
            ctx_ = nullptr;
        }
        if (g_g3_algo_api_state == G3_STATE_VERIFYING) {
            g3api_verify_uninit();
        }
    }

    // A capture of master m (A by default) under a known shift.
    g3_features *cap(uint64_t seed, const g3sets::Master *m = nullptr, int dx = 0, int dy = 0, int rot = 0)
    {
        g3sets::CaptureSpec c;
        c.seed = seed;
        c.dx = dx;
        c.dy = dy;
        c.rotation = rot;
        c.keepPercent = 80;
        c.flippedBits = 20;
        return g3sets::capture(m != nullptr ? *m : masterA_, c);
    }
    // A capture of its own master (an unrelated finger).
    g3_features *other(uint64_t seed)
    {
        const g3sets::Master m = g3sets::makeMaster(1000 + seed, host_.frame);
        return cap(seed, &m);
    }
    void push(g3_features *s) { script().push_back(s); }

    // Opens an enrolment of n captures that counts redundant ones, as the host does.
    g3_enroll_context *openEnrolment(int32_t n)
    {
        ctx_ = enroll_init();
        EXPECT_NE(ctx_, nullptr);
        EXPECT_EQ(set_enroll_context(ctx_, 1215, n), 0);
        EXPECT_EQ(set_enroll_context(ctx_, 1229, 1), 0);
        return ctx_;
    }
    int32_t enrollOne(int32_t *progress = nullptr)
    {
        int32_t p = -1;
        int32_t engine = 0;
        return g3api_enroll(image_.data(), host_.width, host_.height, ctx_,
                            progress != nullptr ? progress : &p, &engine);
    }
    // A finished template of master A (six captures), as the host stores it.
    Bytes enrolTemplateA()
    {
        openEnrolment(6);
        for (uint64_t i = 0; i < 6; ++i) {
            push(cap(100 + i, nullptr, static_cast<int>(i % 3) * 2, static_cast<int>(i % 2)));
        }
        int32_t rc = 0;
        for (int i = 0; i < 6; ++i) {
            rc = enrollOne();
        }
        EXPECT_EQ(rc, 2);
        int32_t len = 0;
        const uint8_t *t = get_enroll_template(ctx_, &len);
        EXPECT_NE(t, nullptr);
        Bytes out = t != nullptr ? Bytes(t, t + len) : Bytes();
        EXPECT_EQ(enroll_uninit(ctx_), 0);
        ctx_ = nullptr;
        return out;
    }
    // The enveloped probe of a scripted set, through extract_feature.
    Bytes probeOf(g3_features *set)
    {
        push(set);
        Bytes out(G3_PROBE_BUFFER_SIZE, 0);
        _extract_info info{};
        info.image = image_.data();
        info.feature_out = out.data();
        info.width = info.second_width = host_.width;
        info.height = info.second_height = host_.height;
        info.capacity = G3_PROBE_BUFFER_SIZE;
        EXPECT_EQ(extract_feature(&info), 0);
        out.resize(static_cast<size_t>(info.feature_size));
        return out;
    }
    // Opens a verify session with the given templates.
    int32_t openVerify(std::vector<Bytes *> templates)
    {
        std::vector<uint8_t *> ptrs;
        std::vector<int32_t> lens;
        for (Bytes *t : templates) {
            ptrs.push_back(t != nullptr ? t->data() : nullptr);
            lens.push_back(t != nullptr ? static_cast<int32_t>(t->size()) : 0);
        }
        _verify_init_ vi{ptrs.data(), lens.data(), static_cast<int32_t>(templates.size())};
        return verify_init(&vi);
    }
    // A verify record as the host fills it.
    _verify_info_ hostInfo(Bytes &probe, Bytes &out)
    {
        _verify_info_ v{};
        v.probe = probe.data();
        v.probe_size = static_cast<int32_t>(probe.size());
        v.out_template = out.data();
        v.matched_index = -1;
        v.finger_filter = -1;
        v.learning = 1;
        v.queue_index = -1;
        return v;
    }

    Host host_{};
    g3sets::Master masterA_;
    g3sets::Master masterB_;
    Bytes image_;
    g3_enroll_context *ctx_ = nullptr;
    g3_extract_fn saved_ = g3_session_extract;
};

// Valid entries of every set of a template.
inline int32_t validEntries(const g3_enroll_feature *t)
{
    int32_t n = 0;
    for (int32_t i = 0; t != nullptr && i < t->count; ++i) {
        n += valid_feature_count(t->sets[i]);
    }
    return n;
}

inline List unpackTemplate(const Bytes &t)
{
    g3_enroll_feature *list = nullptr;
    const int32_t rc = g3_unpack_enroll_template(&list, t.data(), static_cast<int32_t>(t.size()), nullptr);
    EXPECT_EQ(rc, 0);
    if (rc != 0) {
        g3_free_enroll_feature(list);
        return List();
    }
    return List(list);
}

} // namespace sessiontest

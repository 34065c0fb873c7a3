#include "harness.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ZuroAlgorithmAPI.h"
#include "KernelSysLib.h"
#include "g3_lib.h"
#include "g3_lib_image.h"
#include "g3_lib_record.h"
#include "g3_session.h"
#include "g3_sys.h"
#include "g3_table.h"
#include "g3_template.h"

namespace accuracy
{
namespace
{

constexpr int32_t kEnrolDone = 2;
constexpr int32_t kExtractFailed = -1019; // the sessions' failure to extract

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The store directory (key file) of one run: a fresh temporary directory
// unless the caller set one.
class Store
{
public:
    Store()
    {
        if (getenv("ZEL_T7410_STORAGE_DIR") != nullptr) {
            return;
        }
        char dir[] = "/tmp/zel-accuracy-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            path_ = dir;
            setenv("ZEL_T7410_STORAGE_DIR", dir, 1);
        }
    }
    ~Store()
    {
        if (!path_.empty()) {
            unsetenv("ZEL_T7410_STORAGE_DIR");
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

private:
    std::string path_;
};

struct Finger {
    std::vector<uint8_t> tmpl; // stored template (empty: failure to enrol)
    g3_enroll_feature *list = nullptr;
    std::vector<synth::Image> probes;
    std::vector<g3_features *> sets; // null: failure to acquire
};

int32_t enrolOne(const synth::Image &img, g3_enroll_context *ctx)
{
    int32_t progress = 0, dx = 0, dy = 0, score = 0, dir = 0, engine = 0;
    return enroll_ex(img.px.data(), img.w, img.h, ctx, &progress, 0, 0, &dx, &dy, &score, &dir, &engine);
}

// The probe as verify sees it: session extraction, then the response revision.
g3_features *extractProbe(const synth::Image &img)
{
    uint8_t **copy = G3AllocByteImage(img.w, img.h);
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy[0], img.px.data(), img.px.size());
    g3_features *f = nullptr;
    const int32_t rc = g3_session_extract(copy, img.w, img.h, &f, g_opt);
    G3FreeImage(copy);
    if (rc != 0 || f == nullptr) {
        g3_free_features(f);
        return nullptr;
    }
    g_opt->verify_param = g_learning_policy[5];
    g3_revise_response(f, g_opt);
    return f;
}

int64_t score(const g3_features *probe, g3_enroll_feature *list)
{
    int32_t learned = 0, s = 0;
    if (g3_verify_one_finger(probe, list, &learned, 0, &s) != 0) {
        return 0;
    }
    return s;
}

void learningRun(const Config &cfg, std::vector<Finger> &fs, Result &out)
{
    std::vector<uint8_t> probe(G3_PROBE_BUFFER_SIZE), updated(G3_TEMPLATE_BUFFER_SIZE);
    for (Finger &f : fs) {
        if (f.tmpl.empty()) {
            out.learn_trials += static_cast<uint32_t>(f.probes.size());
            continue;
        }
        std::vector<uint8_t> tmpl = f.tmpl;
        uint8_t *ptrs[1] = {tmpl.data()};
        int32_t lens[1] = {static_cast<int32_t>(tmpl.size())};
        _verify_init_ vi{ptrs, lens, 1};
        if (verify_init(&vi) != 0) {
            out.learn_trials += static_cast<uint32_t>(f.probes.size());
            continue;
        }
        for (const synth::Image &img : f.probes) {
            ++out.learn_trials;
            _extract_info info{};
            info.image = const_cast<uint8_t *>(img.px.data());
            info.feature_out = probe.data();
            info.width = info.second_width = img.w;
            info.height = info.second_height = img.h;
            info.capacity = static_cast<int32_t>(probe.size());
            if (extract_feature(&info) != 0) {
                continue;
            }
            _verify_info_ v{};
            v.probe = probe.data();
            v.probe_size = info.feature_size;
            v.out_template = updated.data();
            v.matched_index = -1;
            v.finger_filter = -1;
            v.learning = 1;
            v.queue_index = -1;
            if (verify(&v) == 0 && v.matched_index == 0) {
                ++out.learn_accepted;
            }
            out.learn_updates += v.updated != 0 ? 1 : 0;
        }
        verify_uninit();
    }
    (void)cfg;
}

void timeRun(std::vector<Finger> &fs, Result &out)
{
    // Extraction per probe image.
    double tExtract = 0;
    uint32_t images = 0;
    for (Finger &f : fs) {
        for (const synth::Image &img : f.probes) {
            auto t0 = Clock::now();
            g3_features *s = extractProbe(img);
            tExtract += since(t0);
            g3_free_features(s);
            ++images;
        }
    }
    // Impostor decisions: each probe against the next finger's template.
    double tDecide = 0;
    uint32_t decisions = 0, sets = 0, templates = 0;
    volatile int64_t sink = 0;
    for (size_t a = 0; a < fs.size(); ++a) {
        Finger &t = fs[(a + 1) % fs.size()];
        if (t.list == nullptr) {
            continue;
        }
        for (g3_features *p : fs[a].sets) {
            if (p == nullptr) {
                continue;
            }
            const auto t0 = Clock::now();
            sink = sink + score(p, t.list);
            tDecide += since(t0);
            ++decisions;
        }
    }
    for (Finger &f : fs) {
        if (f.list != nullptr) {
            sets += static_cast<uint32_t>(f.list->count);
            ++templates;
        }
    }
    out.extract_s = images != 0 ? tExtract / images : 0;
    out.decision_s = decisions != 0 ? tDecide / decisions : 0;
    out.sets_per_template = templates != 0 ? static_cast<double>(sets) / templates : 0;
}

} // namespace

std::vector<uint32_t> subset_fingers(uint32_t finger, uint32_t fingers, uint32_t k, uint64_t seed)
{
    std::vector<uint32_t> others;
    for (uint32_t f = 0; f < fingers; ++f) {
        if (f != finger) {
            others.push_back(f);
        }
    }
    synth::Rng rng(synth::mix64(seed ^ finger));
    const uint32_t n = std::min<uint32_t>(k, static_cast<uint32_t>(others.size()));
    for (uint32_t i = 0; i < n; ++i) { // partial Fisher-Yates
        const uint32_t j = i + static_cast<uint32_t>(rng.below(static_cast<int>(others.size() - i)));
        std::swap(others[i], others[j]);
    }
    others.resize(n);
    return others;
}

std::vector<int64_t> scores(const std::vector<Trial> &trials)
{
    std::vector<int64_t> s;
    s.reserve(trials.size());
    for (const Trial &t : trials) {
        s.push_back(t.score);
    }
    return s;
}

std::vector<int64_t> generalised(const Result &r)
{
    std::vector<int64_t> s = scores(r.genuine);
    s.insert(s.end(), r.genuine_not_run, INT64_MIN);
    return s;
}

int32_t run(const Config &cfg, Result &out)
{
    out = Result{};
    out.config = cfg;
    Store store;
    // The sessions log every step at error level on this road's failures
    // (short enrolments, poor captures); the run is quiet and restores it.
    struct Quiet {
        uint32_t saved = g_log_level;
        Quiet() { g_log_level = 7; }
        ~Quiet() { g_log_level = saved; }
    } quiet;
    const uint8_t zeros[64] = {};
    uint8_t record[64] = {};
    algorithm_uninitialization(record, 64);
    int32_t rc = algorithm_initialization_by_sensor(zeros, 64, static_cast<uint32_t>(cfg.sensor), 0);
    if (rc != 0) {
        return rc;
    }
    g3api_load_table(G3_TABLE_MATCH_PREDICT, WGT_IMAGE_MATCH_PREDICT);
    out.threshold = g_learning_policy[0];
    if (cfg.after_init) {
        cfg.after_init();
    }
    const auto trialDone = [&cfg](bool genuine) {
        if (cfg.after_trial) {
            cfg.after_trial(genuine);
        }
    };

    const synth::StandardSet set =
        synth::standard_set(cfg.sensor, cfg.first_finger, cfg.fingers, cfg.impressions);
    const synth::ImpressionParams params = synth::standard_params(cfg.sensor);
    std::vector<Finger> fs(cfg.fingers);
    for (uint32_t i = 0; i < cfg.fingers; ++i) {
        const synth::Finger &kf = set.fingers[i];
        const synth::Master m = synth::make_master(kf.master_seed);
        Finger &f = fs[i];
        g3_enroll_context *ctx = enroll_init();
        set_enroll_context(ctx, 1215, static_cast<int32_t>(synth::kEnrolImpressions));
        set_enroll_context(ctx, 1229, 1);
        bool done = false;
        for (const synth::Impression &imp : kf.impressions) {
            const synth::Image img = synth::make_capture(m, cfg.sensor, imp.seed, params).img;
            if (!imp.enrol) {
                f.probes.push_back(img);
                continue;
            }
            if (done) {
                continue;
            }
            ++out.captures;
            const int32_t e = enrolOne(img, ctx);
            out.fta += e == kExtractFailed ? 1 : 0;
            done = e == kEnrolDone;
        }
        int32_t len = 0;
        const uint8_t *t = done ? get_enroll_template(ctx, &len) : nullptr;
        if (t != nullptr && len > 0) {
            f.tmpl.assign(t, t + len);
            if (g3_unpack_enroll_template(&f.list, f.tmpl.data(), len, nullptr) != 0) {
                f.list = nullptr;
            }
        }
        enroll_uninit(ctx);
        if (f.list == nullptr) {
            ++out.fte;
        } else {
            ++out.enrolled;
        }
        for (const synth::Image &img : f.probes) {
            ++out.captures;
            f.sets.push_back(extractProbe(img));
            out.fta += f.sets.back() == nullptr ? 1 : 0;
        }
    }

    for (uint32_t a = 0; a < cfg.fingers; ++a) {
        const std::vector<uint32_t> sub = subset_fingers(a, cfg.fingers, cfg.subset, cfg.subset_seed);
        for (g3_features *p : fs[a].sets) {
            if (p == nullptr || fs[a].list == nullptr) {
                ++out.genuine_not_run;
            } else {
                out.genuine.push_back({a, score(p, fs[a].list)});
                trialDone(true);
            }
            if (p == nullptr) {
                continue;
            }
            for (uint32_t b = 0; cfg.all_impostors && b < cfg.fingers; ++b) {
                if (b != a && fs[b].list != nullptr) {
                    out.impostor.push_back({a, score(p, fs[b].list)});
                    trialDone(false);
                }
            }
            for (uint32_t b : sub) {
                if (fs[b].list != nullptr) {
                    out.impostor_subset.push_back({a, score(p, fs[b].list)});
                    trialDone(false);
                }
            }
        }
    }
    if (cfg.timing) {
        timeRun(fs, out);
    }
    if (cfg.learning_run) {
        learningRun(cfg, fs, out);
    }
    for (Finger &f : fs) {
        for (g3_features *s : f.sets) {
            g3_free_features(s);
        }
        g3_free_enroll_feature(f.list);
    }
    algorithm_uninitialization(record, 64);
    return 0;
}

} // namespace accuracy

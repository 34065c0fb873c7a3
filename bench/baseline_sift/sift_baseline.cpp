// sift-baseline: the keypoint baseline of the accuracy report. OpenCV's SIFT
// keypoints on the exported captures, the nearest-to-second-nearest distance
// ratio test, and a RANSAC partial-affine fit (rotation, uniform scale and
// shift) whose inlier count is the score. A probe against a finger scores the
// best over the finger's enrolment impressions.
//
//   sift-baseline DIR [--all] [--contrast C] [--edge E]
//                        reads DIR/set.txt, DIR/trials.txt and DIR/fFFFF_iII.pgm
//                        (written by accuracy_export), writes DIR/sift.txt; C is SIFT's
//                        contrast threshold (kContrast by default); --all runs every
//                        probe against every finger instead of DIR/trials.txt's list
//   sift-baseline DIR --speed-only
//                        times only: one line "speed EXTRACT_S DECISION_S" on stdout
//
// sift.txt: "set fingers impressions enrol", "keypoints F I N" per image,
// "score PF PI TF S" for every trial of DIR/trials.txt, or with --all of
// every probe against every finger (S = -1: the trial
// cannot run, the probe has too few keypoints or the finger none usable),
// "speed extract_s decision_s" (the thread's CPU time: SIFT per image; one
// impostor decision, each probe against the next finger), and "kp F I X Y SIZE" for
// the keypoints of the sample images (impression `enrol` of fingers 0-3).
// One thread, so the figures are one-core figures; RANSAC's generator is
// OpenCV's fixed-seed one, so runs reproduce.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

namespace
{

constexpr double kRatio = 0.75;      // Lowe's ratio test
// SIFT's contrast threshold stays OpenCV's default. Its edge threshold
// (default 10) rejects most ridge points as edges: about 11 keypoints per
// capture and an EER near 39 % on both sensors. 300 was chosen on kit
// fingers 1000-1024 (training fingers, outside every evaluation set) as the
// lowest EER of 10, 30, 100 and 300 on both sensors (contrast 0.04, 0.01 and
// 0.003 made no difference); about 100 keypoints per capture.
constexpr double kContrast = 0.04;
constexpr double kEdge = 300;
constexpr double kReprojection = 3.0; // RANSAC inlier distance, pixels
constexpr int kMinKeypoints = 2;     // a partial-affine fit needs two points

struct Image {
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    bool usable() const { return static_cast<int>(kp.size()) >= kMinKeypoints; }
};

// The calling thread's CPU time: other processes on a shared core do not
// count in it, as they do in wall-clock time.
double cpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Inliers of the partial-affine fit of probe p onto enrolment image e.
int pairScore(const cv::BFMatcher &m, const Image &p, const Image &e)
{
    if (!p.usable() || !e.usable()) {
        return 0;
    }
    std::vector<std::vector<cv::DMatch>> knn;
    m.knnMatch(p.desc, e.desc, knn, 2);
    std::vector<cv::Point2f> a, b;
    for (const auto &k : knn) {
        if (k.size() == 2 && k[0].distance < kRatio * k[1].distance) {
            a.push_back(p.kp[static_cast<size_t>(k[0].queryIdx)].pt);
            b.push_back(e.kp[static_cast<size_t>(k[0].trainIdx)].pt);
        }
    }
    if (a.size() < 2) {
        return 0;
    }
    std::vector<uchar> inliers;
    const cv::Mat fit = cv::estimateAffinePartial2D(a, b, inliers, cv::RANSAC, kReprojection, 2000, 0.99, 10);
    if (fit.empty()) {
        return 0;
    }
    return cv::countNonZero(inliers);
}

int decision(const cv::BFMatcher &m, const Image &p, const std::vector<const Image *> &enrol)
{
    int best = 0;
    for (const Image *e : enrol) {
        best = std::max(best, pairScore(m, p, *e));
    }
    return best;
}

bool readSet(const std::string &dir, std::map<std::string, long> &set)
{
    std::ifstream in(dir + "/set.txt");
    std::string k;
    long v = 0;
    while (in >> k >> v) {
        set[k] = v;
    }
    return set.count("fingers") != 0 && set.count("impressions") != 0 && set.count("enrol") != 0;
}

} // namespace

int main(int argc, char **argv)
{
    double contrast = kContrast, edge = kEdge;
    // --all right after DIR: every trial, not the listed ones.
    const bool allTrials = argc >= 3 && std::string(argv[2]) == "--all";
    if (allTrials) {
        for (int i = 2; i + 1 < argc; ++i) {
            argv[i] = argv[i + 1];
        }
        --argc;
    }
    const bool speedOnly = argc == 3 && std::string(argv[2]) == "--speed-only";
    bool ok = speedOnly || (argc >= 2 && argc % 2 == 0);
    for (int i = 2; !speedOnly && ok && i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        char *end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        ok = end != argv[i + 1] && *end == '\0' && v > 0 && v < 1e6;
        if (k == "--contrast") {
            contrast = v;
        } else if (k == "--edge") {
            edge = v;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        fprintf(stderr, "usage: %s DIR [--all] [--contrast C] [--edge E]\n       %s DIR --speed-only\n",
                argv[0], argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::map<std::string, long> set;
    if (!readSet(dir, set)) {
        fprintf(stderr, "unreadable %s/set.txt\n", dir.c_str());
        return 1;
    }
    cv::setNumThreads(1);
    const int fingers = static_cast<int>(set["fingers"]), imps = static_cast<int>(set["impressions"]);
    const int enrol = static_cast<int>(set["enrol"]);
    if (fingers < 2 || imps <= enrol || enrol < 1) {
        fprintf(stderr, "bad set in %s\n", dir.c_str());
        return 1;
    }
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create(0, 3, contrast, edge);
    std::vector<std::vector<Image>> img(static_cast<size_t>(fingers), std::vector<Image>(static_cast<size_t>(imps)));
    double tExtract = 0;
    for (int f = 0; f < fingers; ++f) {
        for (int i = 0; i < imps; ++i) {
            char path[4096];
            snprintf(path, sizeof path, "%s/f%04d_i%02d.pgm", dir.c_str(), f, i);
            const cv::Mat g = cv::imread(path, cv::IMREAD_GRAYSCALE);
            if (g.empty()) {
                fprintf(stderr, "cannot read %s\n", path);
                return 1;
            }
            Image &im = img[static_cast<size_t>(f)][static_cast<size_t>(i)];
            const double t0 = cpuNow();
            sift->detectAndCompute(g, cv::noArray(), im.kp, im.desc);
            tExtract += cpuNow() - t0;
        }
    }
    std::vector<std::vector<const Image *>> enrolled(static_cast<size_t>(fingers));
    for (int f = 0; f < fingers; ++f) {
        for (int i = 0; i < enrol; ++i) {
            const Image &e = img[static_cast<size_t>(f)][static_cast<size_t>(i)];
            if (e.usable()) {
                enrolled[static_cast<size_t>(f)].push_back(&e);
            }
        }
    }
    const cv::BFMatcher matcher(cv::NORM_L2);
    std::ostringstream out;
    out << "set " << fingers << ' ' << imps << ' ' << enrol << '\n';
    for (int f = 0; f < fingers; ++f) {
        for (int i = 0; i < imps; ++i) {
            out << "keypoints " << f << ' ' << i << ' ' << img[static_cast<size_t>(f)][static_cast<size_t>(i)].kp.size()
                << '\n';
        }
    }
    // Speed first: each probe against the next finger, one pass.
    double tDecide = 0;
    long decisions = 0;
    volatile int sink = 0;
    for (int f = 0; f < fingers; ++f) {
        const auto &gallery = enrolled[static_cast<size_t>((f + 1) % fingers)];
        for (int i = enrol; i < imps; ++i) {
            const Image &p = img[static_cast<size_t>(f)][static_cast<size_t>(i)];
            if (!p.usable() || gallery.empty()) {
                continue;
            }
            const double t0 = cpuNow();
            sink = sink + decision(matcher, p, gallery);
            tDecide += cpuNow() - t0;
            ++decisions;
        }
    }
    char line[128];
    snprintf(line, sizeof line, "speed %.9f %.9f\n", tExtract / (static_cast<double>(fingers) * imps),
             decisions != 0 ? tDecide / static_cast<double>(decisions) : 0.0);
    if (speedOnly) {
        fputs(line, stdout);
        return 0;
    }
    const auto trial = [&](int pf, int pi, int tf) {
        const Image &p = img[static_cast<size_t>(pf)][static_cast<size_t>(pi)];
        const auto &gallery = enrolled[static_cast<size_t>(tf)];
        const int s = !p.usable() || gallery.empty() ? -1 : decision(matcher, p, gallery);
        out << "score " << pf << ' ' << pi << ' ' << tf << ' ' << s << '\n';
    };
    if (allTrials) {
        // Every probe against every finger: its own (genuine) and every
        // other (impostor), as our system's all-impostor trials.
        for (int pf = 0; pf < fingers; ++pf) {
            for (int pi = enrol; pi < imps; ++pi) {
                for (int tf = 0; tf < fingers; ++tf) {
                    trial(pf, pi, tf);
                }
            }
        }
    } else {
        // The trials of DIR/trials.txt: each probe against its own finger
        // and the seeded subset of other fingers.
        std::ifstream trials(dir + "/trials.txt");
        int pf = 0, pi = 0, tf = 0;
        while (trials >> pf >> pi >> tf) {
            if (pf < 0 || pf >= fingers || tf < 0 || tf >= fingers || pi < enrol || pi >= imps) {
                fprintf(stderr, "trial out of range in %s/trials.txt\n", dir.c_str());
                return 1;
            }
            trial(pf, pi, tf);
        }
    }
    out << line;
    for (int f = 0; f < fingers && f < 4; ++f) {
        for (const cv::KeyPoint &k : img[static_cast<size_t>(f)][static_cast<size_t>(enrol)].kp) {
            snprintf(line, sizeof line, "kp %d %d %.2f %.2f %.2f\n", f, enrol, k.pt.x, k.pt.y, k.size);
            out << line;
        }
    }
    const std::string path = dir + "/sift.txt", tmp = path + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary);
        o << out.str();
        if (!o.flush()) {
            fprintf(stderr, "cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

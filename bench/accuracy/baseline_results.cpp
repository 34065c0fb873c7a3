/*
 * Parses the plain-text result files of the baseline programs, our score dumps and the speed
 * comparison into the structs of baseline_results.h, and derives rates, medians and speed verdicts
 * from them. Each parser resets `out` and then runs eachLine, which drops empty and '#' lines,
 * splits the rest into words and hands them to a per-format lambda. The first line the lambda
 * refuses ends the parse with false and leaves `out` partly filled. Numbers enter only through
 * toU32 and toSeconds, whose fixed bounds keep every size read from the text bounded.
 * baseline_rates works on a parsed BaselineRun, and speed_goal works on the sensors from
 * parse_speed_runs.
 */
#include "baseline_results.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

namespace accuracy
{

namespace
{

// kMaxSiftTrials caps fingers × fingers × probes per finger, which is the size of parse_sift_run's
// score table; 1000 fingers with 20 probes each make exactly 20,000,000 and still pass.
constexpr uint32_t kMaxFingers = 100000, kMaxImpressions = 1000;
constexpr uint64_t kMaxSiftTrials = 20000000; // every probe against every finger

// Only 1 to 10 plain decimal digits pass, so signs, spaces and hex are refused and strtoull cannot
// overflow; the value must then not exceed `limit`, e.g. "065" fails limit 64 while "064" gives
// 64.
bool toU32(const std::string &s, uint32_t limit, uint32_t &out)
{
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (v > limit) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Times are >= 0; differences of times (signed) may fall below 0 in noise.
bool toSeconds(const std::string &s, double &out, bool isSigned = false)
{
    // strtod must consume every character, so "1.5s" fails; NaN fails the range comparisons and
    // infinity fails the 1e6 bound.
    if (s.empty() || s.size() > 32) {
        return false;
    }
    char *end = nullptr;
    out = strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && out < 1e6 && (isSigned ? out > -1e6 : out >= 0);
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) {
        w.push_back(s);
    }
    return w;
}

// The last line counts even without a trailing newline. '#' marks a comment only at column 0, and
// a blank line yields no words, so `f` always gets at least one word and may read w[0].
template <typename F> bool eachLine(const std::string &text, F f)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::vector<std::string> w = words(line);
        if (!w.empty() && !f(w)) {
            return false;
        }
    }
    return true;
}

} // namespace

// A trial may only name fingers that already have a prints line, so the prints lines for those
// fingers must come before it. Trials may be absent, but stages and at least one prints line are
// required.
bool parse_baseline_run(const std::string &text, BaselineRun &out)
{
    out = BaselineRun{};
    std::vector<bool> seen;
    const bool ok = eachLine(text, [&](const std::vector<std::string> &w) {
        uint32_t a = 0, b = 0, c = 0;
        if (w[0] == "stages" && w.size() == 2) {
            // A second stages line finds out.stages nonzero and fails; the comma expression stores
            // the value and yields true.
            return toU32(w[1], 64, a) && a > 0 && out.stages == 0 && (out.stages = static_cast<int>(a), true);
        }
        if (w[0] == "prints" && w.size() == 3 && toU32(w[1], kMaxFingers - 1, a) && toU32(w[2], 1000, b)) {
            if (a != out.prints.size()) { // fingers in order, each once
                return false;
            }
            out.prints.push_back(b);
            return true;
        }
        if (w[0] == "trial" && w.size() == 5 && toU32(w[1], kMaxFingers - 1, a) &&
            toU32(w[2], kMaxImpressions - 1, b) && toU32(w[3], kMaxFingers - 1, c)) {
            int r = 0;
            // Exactly "1", "0", "-1" or "-2" is accepted, mapped to Match, NoMatch, ProbeFailed
            // and NotEnrolled; "01" or "+1" are refused.
            if (w[4] == "1" || w[4] == "0") {
                r = w[4][0] - '0';
            } else if (w[4] == "-1" || w[4] == "-2") {
                r = -(w[4][1] - '0');
            } else {
                return false;
            }
            if (a >= out.prints.size() || c >= out.prints.size() ||
                ((out.prints[c] == 0) != (r == -2))) { // "not enrolled" exactly when the finger has no print
                return false;
            }
            out.trials.push_back({a, b, c, static_cast<BaselineOutcome>(r)});
            return true;
        }
        return false;
    });
    return ok && out.stages > 0 && !out.prints.empty();
}

// Needs stages and each of the four timing keys at least once; a repeat overwrites the earlier
// value, and "probes" lines pass with any words.
bool parse_baseline_speed(const std::string &text, BaselineSpeed &out)
{
    out = BaselineSpeed{};
    unsigned have = 0;
    const bool ok = eachLine(text, [&](const std::vector<std::string> &w) {
        uint32_t n = 0;
        if (w[0] == "stages" && w.size() == 2) {
            // Bit 1 marks stages, and 2u << k gives 2, 4, 8 and 16 for the timing keys, so 0x1F
            // means all five were seen.
            have |= 1;
            return toU32(w[1], 64, n) && n > 0 && (out.stages = static_cast<int>(n), true);
        }
        if (w[0] == "probes") {
            return true; // counts of timed probes, informative only
        }
        const std::pair<const char *, double *> keys[] = {{"identify_1", &out.identify_1},
                                                          {"identify_50", &out.identify_50},
                                                          {"per_sample", &out.per_sample},
                                                          {"extract", &out.extract}};
        for (unsigned k = 0; k < 4; ++k) {
            if (w[0] == keys[k].first) {
                have |= 2u << k;
                // per_sample and extract (k >= 2) are differences of times, so they may be
                // negative.
                return w.size() == 2 && toSeconds(w[1], *keys[k].second, k >= 2);
            }
        }
        return false;
    });
    return ok && have == 0x1F;
}

// A trial is genuine when probe and template finger agree, and it ran only for Match or NoMatch.
// fmr and fnmr divide by the trials that ran, while the generalised rates divide by all listed
// trials and count a trial that did not run as a non-match. E.g. 10 genuine trials, 8 run and 7
// matched give fnmr 1/8 = 12.5 % but fnmr_generalised 3/10 = 30 %.
BaselineRates baseline_rates(const BaselineRun &run)
{
    BaselineRates r;
    r.fingers = static_cast<uint32_t>(run.prints.size());
    r.fte = static_cast<uint32_t>(std::count(run.prints.begin(), run.prints.end(), 0u));
    // A probe is a distinct (finger, impression) pair over all trials; it counts as failed once if
    // any of its trials is ProbeFailed.
    std::set<std::pair<uint32_t, uint32_t>> probes, failed;
    uint32_t gAccept = 0, iAccept = 0;
    for (const BaselineTrial &t : run.trials) {
        const bool genuine = t.probe_finger == t.template_finger;
        const bool ran = t.outcome == BaselineOutcome::Match || t.outcome == BaselineOutcome::NoMatch;
        const bool match = t.outcome == BaselineOutcome::Match;
        probes.insert({t.probe_finger, t.probe_impression});
        if (t.outcome == BaselineOutcome::ProbeFailed) {
            failed.insert({t.probe_finger, t.probe_impression});
        }
        if (genuine) {
            ++r.genuine;
            r.genuine_run += ran;
            gAccept += match;
            r.false_non_matches += ran && !match;
        } else {
            ++r.impostor;
            r.impostor_run += ran;
            iAccept += match;
            r.false_matches += match;
        }
    }
    r.probes = static_cast<uint32_t>(probes.size());
    r.probes_failed = static_cast<uint32_t>(failed.size());
    const auto share = [](uint32_t n, uint32_t d) { return d != 0 ? static_cast<double>(n) / d : 0.0; };
    r.fmr = share(r.false_matches, r.impostor_run);
    r.fnmr = share(r.false_non_matches, r.genuine_run);
    r.fmr_generalised = share(iAccept, r.impostor);
    r.fnmr_generalised = share(r.genuine - gAccept, r.genuine);
    r.eer_lo = std::min(r.fmr, r.fnmr);
    r.eer_hi = std::max(r.fmr, r.fnmr);
    return r;
}

// "set FINGERS IMPRESSIONS ENROL" must come first and only once; impressions from ENROL on are
// probes, so each finger has IMPRESSIONS − ENROL of them. The parse needs the set line, the one
// speed line and at least one score.
bool parse_sift_run(const std::string &text, SiftRun &out)
{
    out = SiftRun{};
    std::vector<bool> seen;
    size_t seenCount = 0;
    bool haveSpeed = false;
    const bool ok = eachLine(text, [&](const std::vector<std::string> &w) {
        uint32_t a = 0, b = 0, c = 0;
        // A second set line fails the out.fingers test and is refused at the end. The trial cap
        // also limits fingers to 4472, since even one probe per finger needs fingers² ≤
        // 20,000,000.
        if (w[0] == "set" && w.size() == 4 && out.fingers == 0) {
            if (!toU32(w[1], kMaxFingers, out.fingers) || !toU32(w[2], kMaxImpressions, out.impressions) ||
                !toU32(w[3], kMaxImpressions, out.enrol) || out.fingers < 2 || out.enrol >= out.impressions ||
                static_cast<uint64_t>(out.fingers) * out.fingers * (out.impressions - out.enrol) > kMaxSiftTrials) {
                return false;
            }
            out.keypoints.assign(static_cast<size_t>(out.fingers) * out.impressions, 0);
            out.scores.assign(static_cast<size_t>(out.fingers) * (out.impressions - out.enrol) * out.fingers, -2);
            seen.assign(out.scores.size(), false);
            return true;
        }
        if (out.fingers == 0) {
            return false; // the set line comes first
        }
        if (w[0] == "keypoints" && w.size() == 4) {
            return toU32(w[1], out.fingers - 1, a) && toU32(w[2], out.impressions - 1, b) &&
                   toU32(w[3], 1000000, out.keypoints[static_cast<size_t>(a) * out.impressions + b]);
        }
        if (w[0] == "score" && w.size() == 5) {
            if (!toU32(w[1], out.fingers - 1, a) || !toU32(w[2], out.impressions - 1, b) || b < out.enrol ||
                !toU32(w[3], out.fingers - 1, c)) {
                return false;
            }
            // E.g. fingers 3, impressions 8 and enrol 4 give 4 probes per finger, and "score 2 5
            // 1" lands at (2·4 + 1)·3 + 1 = 28 of 36 slots.
            const size_t k = (static_cast<size_t>(a) * (out.impressions - out.enrol) + (b - out.enrol)) * out.fingers + c;
            uint32_t v = 0;
            // Each trial may be listed once, with -1 or an integer from 0 to 1000000.
            if (seen[k] || (w[4] != "-1" && !toU32(w[4], 1000000, v))) {
                return false;
            }
            seen[k] = true;
            ++seenCount;
            out.scores[k] = w[4] == "-1" ? -1 : static_cast<int32_t>(v);
            return true;
        }
        if (w[0] == "speed" && w.size() == 3 && !haveSpeed) {
            haveSpeed = true;
            return toSeconds(w[1], out.extract_s) && toSeconds(w[2], out.decision_s);
        }
        if (w[0] == "kp" && w.size() == 6) {
            SamplePoint p{};
            if (!toU32(w[1], out.fingers - 1, p.finger) || !toU32(w[2], out.impressions - 1, p.impression) ||
                !toSeconds(w[3], p.x) || !toSeconds(w[4], p.y) || !toSeconds(w[5], p.size)) {
                return false;
            }
            out.samples.push_back(p);
            return true;
        }
        return false;
    });
    return ok && out.fingers != 0 && haveSpeed && seenCount != 0;
}

// Images are keyed FINGER × 1000 + IMPRESSION through kMaxImpressions, not through a set's
// impression count; "m" sample lines take integer coordinates and leave size 0. No duplicate is
// checked, and empty text parses as true.
bool parse_minutiae(const std::string &text, MinutiaeCounts &out)
{
    out = MinutiaeCounts{};
    return eachLine(text, [&](const std::vector<std::string> &w) {
        uint32_t a = 0, b = 0, c = 0;
        if (w[0] == "minutiae" && w.size() == 4) {
            if (!toU32(w[1], kMaxFingers, a) || !toU32(w[2], kMaxImpressions, b) || !toU32(w[3], 100000, c)) {
                return false;
            }
            out.images.emplace_back(a * kMaxImpressions + b, c);
            return true;
        }
        if (w[0] == "m" && w.size() == 5) {
            SamplePoint p{};
            uint32_t x = 0, y = 0;
            if (!toU32(w[1], kMaxFingers, p.finger) || !toU32(w[2], kMaxImpressions, p.impression) ||
                !toU32(w[3], 100000, x) || !toU32(w[4], 100000, y)) {
                return false;
            }
            p.x = x;
            p.y = y;
            out.samples.push_back(p);
            return true;
        }
        return false;
    });
}

// Groups five-word lines by sensor and then by repetition, each in order of first appearance.
// Times must be positive, so a decision time of 0 means that system's line for the repetition has
// not been seen yet.
bool parse_speed_runs(const std::string &text, std::vector<SpeedSensor> &out)
{
    out.clear();
    // Both systems' times per sensor and repetition as read, zero until given.
    std::vector<std::pair<std::string, std::vector<SpeedRepetition>>> read;
    const bool ok = eachLine(text, [&](const std::vector<std::string> &w) {
        uint32_t rep = 0;
        double x = 0, d = 0;
        if (w.size() != 5 || (w[1] != "ours" && w[1] != "sift") || !toU32(w[2], 100000, rep) ||
            !toSeconds(w[3], x) || !toSeconds(w[4], d) || x <= 0 || d <= 0) {
            return false;
        }
        auto s = std::find_if(read.begin(), read.end(), [&](const auto &e) { return e.first == w[0]; });
        if (s == read.end()) {
            read.emplace_back(w[0], std::vector<SpeedRepetition>{});
            s = read.end() - 1;
        }
        auto r = std::find_if(s->second.begin(), s->second.end(),
                              [&](const SpeedRepetition &e) { return e.repetition == rep; });
        if (r == s->second.end()) {
            s->second.push_back(SpeedRepetition{rep, 0, 0, 0, 0});
            r = s->second.end() - 1;
        }
        double &ex = w[1] == "ours" ? r->ours_extract_s : r->sift_extract_s;
        double &de = w[1] == "ours" ? r->ours_decision_s : r->sift_decision_s;
        if (de != 0) {
            return false; // this system's repetition given twice
        }
        ex = x;
        de = d;
        return true;
    });
    if (!ok) {
        return false;
    }
    // A sensor without a complete repetition is still output with an empty list, which speed_goal
    // reads as leaving the goal unshown.
    for (const auto &s : read) {
        SpeedSensor ss{s.first, {}};
        for (const SpeedRepetition &r : s.second) {
            if (r.ours_decision_s > 0 && r.sift_decision_s > 0) {
                ss.repetitions.push_back(r);
            }
        }
        out.push_back(ss);
    }
    return true;
}

// Sorts its own copy, so the caller's order is kept, and empty input gives all zeros. E.g. {4, 1,
// 3, 2} gives median (2 + 3)/2 = 2.5, lo 1 and hi 4.
Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

bool parse_scores(const std::string &text, ScoreFile &out)
{
    out = ScoreFile{};
    bool haveFingers = false;
    const bool ok = eachLine(text, [&](const std::vector<std::string> &w) {
        if (w[0] == "fingers") {
            // Only one fingers line is allowed, with N ≥ 1, and it must precede all others.
            if (haveFingers || w.size() != 2 || !toU32(w[1], kMaxFingers, out.fingers) || out.fingers == 0) {
                return false;
            }
            haveFingers = true;
            return true;
        }
        if (!haveFingers) {
            return false;
        }
        if (w[0] == "learning") {
            uint32_t v[7] = {};
            if (w.size() != 9 || (w[1] != "off" && w[1] != "on")) {
                return false;
            }
            for (size_t k = 0; k < 7; ++k) {
                if (!toU32(w[k + 2], 100000000, v[k])) {
                    return false;
                }
            }
            bool &have = w[1] == "off" ? out.have_off : out.have_on;
            // v[1] and v[3], the accept counts, may not exceed their trials v[0] and v[2]; each
            // mode may appear once.
            if (have || v[1] > v[0] || v[3] > v[2]) {
                return false;
            }
            have = true;
            (w[1] == "off" ? out.off : out.on) = LearningCounts{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
            return true;
        }
        std::vector<Trial> *list = w[0] == "genuine"    ? &out.genuine
                                   : w[0] == "impostor" ? &out.impostor
                                   : w[0] == "subset"   ? &out.subset
                                                        : nullptr;
        // A genuine trial names its probe's finger; an impostor trial also
        // the other finger, whose template it met.
        const bool genuine = list == &out.genuine;
        uint32_t f = 0, against = 0;
        // Any other first word leaves list null. Genuine lines have three words, impostor and
        // subset lines four, and impostor and subset trials must meet another finger.
        if (list == nullptr || w.size() != (genuine ? 3u : 4u) || !toU32(w[1], out.fingers - 1, f)) {
            return false;
        }
        if (genuine) {
            against = f;
        } else if (!toU32(w[2], out.fingers - 1, against) || against == f) {
            return false;
        }
        const std::string &sc = w.back();
        // `digits` is 1 to skip a leading minus, so "-" alone fails the length test while "-12"
        // passes.
        const size_t digits = sc[0] == '-' ? 1 : 0;
        if (sc.size() <= digits || sc.size() > 19 ||
            sc.find_first_not_of("0123456789", digits) != std::string::npos) {
            return false;
        }
        list->push_back({f, against, strtoll(sc.c_str(), nullptr, 10)});
        return true;
    });
    return ok && haveFingers;
}

// A run matches when its name equals `sensor` or starts with `sensor` and ':', so "RI528" takes
// "RI528:0-24" but not "RI5280". A ratio equal to the goal reaches it: with goal 2, ratios 2.5 and
// 3.1 give Met, while 1.5 and 3 give NotShown.
SpeedGoal speed_goal(const std::vector<SpeedSensor> &runs, const std::string &sensor, double goal)
{
    SpeedGoal g;
    bool first = true, emptyRun = false;
    for (const SpeedSensor &s : runs) {
        if (s.sensor != sensor && s.sensor.compare(0, sensor.size() + 1, sensor + ":") != 0) {
            continue;
        }
        ++g.runs;
        emptyRun = emptyRun || s.repetitions.empty();
        for (const SpeedRepetition &r : s.repetitions) {
            const double q = r.ratio();
            g.lo = first ? q : std::min(g.lo, q);
            g.hi = first ? q : std::max(g.hi, q);
            first = false;
            ++g.repetitions;
            g.at_or_above += q >= goal ? 1 : 0;
        }
    }
    // With no complete repetition anywhere, the verdict stays NotMeasured even when runs matched.
    if (g.repetitions != 0) {
        // A run without a complete repetition leaves the goal unshown.
        g.verdict = emptyRun                         ? GoalVerdict::NotShown
                    : g.at_or_above == g.repetitions ? GoalVerdict::Met
                    : g.at_or_above == 0             ? GoalVerdict::Missed
                                                     : GoalVerdict::NotShown;
    }
    return g;
}

} // namespace accuracy

#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "synth.h"

namespace accuracy
{
namespace
{

// Share of sorted v at or above t, and below t.
size_t countBelow(const std::vector<int64_t> &sorted, int64_t t)
{
    return static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
}

std::vector<int64_t> sortedCopy(const std::vector<int64_t> &v)
{
    std::vector<int64_t> s(v);
    std::sort(s.begin(), s.end());
    return s;
}

// Distinct observed scores of both lists, ascending.
std::vector<int64_t> candidates(const std::vector<int64_t> &g, const std::vector<int64_t> &i)
{
    std::vector<int64_t> c;
    c.reserve(g.size() + i.size());
    std::merge(g.begin(), g.end(), i.begin(), i.end(), std::back_inserter(c));
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

Eer eerSorted(const std::vector<int64_t> &g, const std::vector<int64_t> &i)
{
    Eer best;
    if (g.empty() || i.empty()) {
        return best;
    }
    const double ng = static_cast<double>(g.size());
    const double ni = static_cast<double>(i.size());
    double bestGap = 2.0;
    for (int64_t t : candidates(g, i)) {
        const double fmr = static_cast<double>(i.size() - countBelow(i, t)) / ni;
        const double fnmr = static_cast<double>(countBelow(g, t)) / ng;
        const double gap = std::fabs(fmr - fnmr);
        if (gap < bestGap) { // strict: the lowest t wins ties
            bestGap = gap;
            best.threshold = t;
            best.fmr = fmr;
            best.fnmr = fnmr;
            best.eer = (fmr + fnmr) / 2.0;
        }
    }
    return best;
}

} // namespace

Eer equal_error_rate(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor)
{
    return eerSorted(sortedCopy(genuine), sortedCopy(impostor));
}

OperatingPoint rates_at(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                        int64_t threshold)
{
    OperatingPoint p;
    if (genuine.empty() || impostor.empty()) {
        return p;
    }
    size_t fa = 0, fr = 0;
    for (int64_t s : impostor) {
        fa += s >= threshold ? 1 : 0;
    }
    for (int64_t s : genuine) {
        fr += s < threshold ? 1 : 0;
    }
    p.defined = true;
    p.threshold = threshold;
    p.fmr = static_cast<double>(fa) / static_cast<double>(impostor.size());
    p.fnmr = static_cast<double>(fr) / static_cast<double>(genuine.size());
    return p;
}

namespace
{

// FNMR at the lowest threshold (observed, or above every score) whose FMR is
// at most target; lists sorted.
OperatingPoint fnmrAtSorted(const std::vector<int64_t> &g, const std::vector<int64_t> &i, double target)
{
    OperatingPoint p;
    const double ni = static_cast<double>(i.size());
    std::vector<int64_t> c = candidates(g, i);
    c.push_back(c.back() + 1);
    for (int64_t t : c) {
        const double fmr = static_cast<double>(i.size() - countBelow(i, t)) / ni;
        if (fmr <= target) {
            p.defined = true;
            p.threshold = t;
            p.fmr = fmr;
            p.fnmr = static_cast<double>(countBelow(g, t)) / static_cast<double>(g.size());
            return p;
        }
    }
    return p;
}

OperatingPoint bestSorted(const std::vector<int64_t> &g, const std::vector<int64_t> &i)
{
    OperatingPoint best;
    if (g.empty() || i.empty()) {
        return best;
    }
    std::vector<int64_t> c = candidates(g, i);
    c.push_back(c.back() + 1);
    double bestMax = 2.0;
    for (int64_t t : c) {
        const double fmr = static_cast<double>(i.size() - countBelow(i, t)) / static_cast<double>(i.size());
        const double fnmr = static_cast<double>(countBelow(g, t)) / static_cast<double>(g.size());
        if (std::max(fmr, fnmr) < bestMax) { // strict: the lowest t wins ties
            bestMax = std::max(fmr, fnmr);
            best.defined = true;
            best.threshold = t;
            best.fmr = fmr;
            best.fnmr = fnmr;
        }
    }
    return best;
}

// Trials grouped by probe finger, so one bootstrap draw appends whole
// fingers; an impostor trial keeps the finger whose template it met.
struct ByFinger {
    struct Met {
        uint32_t against;
        int64_t score;
    };
    std::vector<std::vector<int64_t>> g;
    std::vector<std::vector<Met>> i;
    ByFinger(const Trials &t, uint32_t fingers) : g(fingers), i(fingers)
    {
        for (const Trial &x : *t.genuine) {
            if (x.finger < fingers) {
                g[x.finger].push_back(x.score);
            }
        }
        for (const Trial &x : *t.impostor) {
            if (x.finger < fingers && x.against < fingers) {
                i[x.finger].push_back({x.against, x.score});
            }
        }
    }
};

// Every statistic of every system on each bootstrap draw of the fingers (the
// same drawn fingers for every system in a draw): out[stat][system][draw].
// A trial enters a draw once per drawn copy of each finger it involves: a
// genuine trial c_f times, an impostor trial c_p * c_t times.
std::vector<std::vector<std::vector<double>>> bootstrapDrawsMany(const std::vector<Trials> &systems,
                                                                 uint32_t fingers, uint32_t resamples,
                                                                 uint64_t seed,
                                                                 const std::vector<Statistic> &stats)
{
    std::vector<ByFinger> grouped;
    for (const Trials &t : systems) {
        grouped.emplace_back(t, fingers);
    }
    std::vector<std::vector<std::vector<double>>> out(stats.size(),
                                                      std::vector<std::vector<double>>(systems.size()));
    synth::Rng rng(seed);
    std::vector<uint32_t> copies(fingers);
    std::vector<int64_t> gs, is;
    for (uint32_t r = 0; r < resamples; ++r) {
        std::fill(copies.begin(), copies.end(), 0u);
        for (uint32_t k = 0; k < fingers; ++k) {
            ++copies[static_cast<uint32_t>(rng.below(static_cast<int>(fingers)))];
        }
        for (size_t s = 0; s < grouped.size(); ++s) {
            gs.clear();
            is.clear();
            for (uint32_t f = 0; f < fingers; ++f) {
                const uint32_t cf = copies[f];
                if (cf == 0) {
                    continue;
                }
                for (uint32_t n = 0; n < cf; ++n) {
                    gs.insert(gs.end(), grouped[s].g[f].begin(), grouped[s].g[f].end());
                }
                for (const ByFinger::Met &m : grouped[s].i[f]) {
                    is.insert(is.end(), static_cast<size_t>(cf) * copies[m.against], m.score);
                }
            }
            std::sort(gs.begin(), gs.end());
            std::sort(is.begin(), is.end());
            for (size_t k = 0; k < stats.size(); ++k) {
                out[k][s].push_back(stats[k](gs, is));
            }
        }
    }
    return out;
}

// The statistic of every system on each bootstrap draw of the fingers (the
// same drawn fingers for every system in a draw): out[system][draw].
std::vector<std::vector<double>> bootstrapDraws(const std::vector<Trials> &systems, uint32_t fingers,
                                                uint32_t resamples, uint64_t seed, const Statistic &stat)
{
    return bootstrapDrawsMany(systems, fingers, resamples, seed, {stat}).front();
}

// The 95 % percentile interval of a sample.
Interval percentile95(std::vector<double> v)
{
    Interval out;
    if (v.empty()) {
        return out;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[static_cast<size_t>(std::floor(q * static_cast<double>(v.size() - 1) + 0.5))];
    };
    out.lo = at(0.025);
    out.hi = at(0.975);
    return out;
}

} // namespace

OperatingPoint fnmr_at_fmr(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                           double target)
{
    if (genuine.empty() || impostor.empty() || static_cast<double>(impostor.size()) * target < 1.0) {
        return OperatingPoint{};
    }
    // Above the highest observed score nothing is accepted, so a threshold
    // always exists; take the lowest observed one that meets the target.
    return fnmrAtSorted(sortedCopy(genuine), sortedCopy(impostor), target);
}

OperatingPoint best_reachable(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor)
{
    return bestSorted(sortedCopy(genuine), sortedCopy(impostor));
}

Statistic eer_statistic()
{
    return [](const std::vector<int64_t> &g, const std::vector<int64_t> &i) { return eerSorted(g, i).eer; };
}

Statistic fnmr_at_fmr_statistic(double target)
{
    return [target](const std::vector<int64_t> &g, const std::vector<int64_t> &i) {
        if (g.empty() || i.empty()) {
            return 1.0;
        }
        const OperatingPoint p = fnmrAtSorted(g, i, target);
        return p.defined ? p.fnmr : 1.0;
    };
}

Statistic best_reachable_statistic()
{
    return [](const std::vector<int64_t> &g, const std::vector<int64_t> &i) {
        const OperatingPoint p = bestSorted(g, i);
        return p.defined ? std::max(p.fmr, p.fnmr) : 1.0;
    };
}

Interval bootstrap_eer(const std::vector<Trial> &genuine, const std::vector<Trial> &impostor,
                       uint32_t fingers, uint32_t resamples, uint64_t seed)
{
    if (fingers == 0 || resamples == 0) {
        return Interval{};
    }
    return percentile95(bootstrapDraws({Trials{&genuine, &impostor}}, fingers, resamples, seed, eer_statistic())[0]);
}

namespace
{

// The scores of a trial list, ascending.
std::vector<int64_t> sortedScores(const std::vector<Trial> &v)
{
    std::vector<int64_t> s;
    s.reserve(v.size());
    for (const Trial &t : v) {
        s.push_back(t.score);
    }
    std::sort(s.begin(), s.end());
    return s;
}

} // namespace

Difference paired_difference(const Trials &a, const Trials &b, uint32_t fingers, uint32_t resamples, uint64_t seed,
                             const Statistic &stat)
{
    Difference d;
    const auto whole = [&](const Trials &t) { return stat(sortedScores(*t.genuine), sortedScores(*t.impostor)); };
    d.value = whole(a) - whole(b);
    if (fingers == 0 || resamples == 0) {
        return d;
    }
    const std::vector<std::vector<double>> draws = bootstrapDraws({a, b}, fingers, resamples, seed, stat);
    std::vector<double> diff(draws[0].size());
    for (size_t r = 0; r < diff.size(); ++r) {
        diff[r] = draws[0][r] - draws[1][r];
    }
    d.ci = percentile95(diff);
    return d;
}

std::vector<PairedFigures> paired_figures(const Trials &a, const Trials &b, uint32_t fingers,
                                          uint32_t resamples, uint64_t seed,
                                          const std::vector<Statistic> &stats)
{
    const std::vector<int64_t> ag = sortedScores(*a.genuine), ai = sortedScores(*a.impostor),
                               bg = sortedScores(*b.genuine), bi = sortedScores(*b.impostor);
    std::vector<PairedFigures> out(stats.size());
    for (size_t k = 0; k < stats.size(); ++k) {
        out[k].a = stats[k](ag, ai);
        out[k].b = stats[k](bg, bi);
        out[k].d.value = out[k].a - out[k].b;
    }
    if (fingers == 0 || resamples == 0) {
        return out;
    }
    const auto draws = bootstrapDrawsMany({a, b}, fingers, resamples, seed, stats);
    for (size_t k = 0; k < stats.size(); ++k) {
        std::vector<double> diff(draws[k][0].size());
        for (size_t r = 0; r < diff.size(); ++r) {
            diff[r] = draws[k][0][r] - draws[k][1][r];
        }
        out[k].a_ci = percentile95(draws[k][0]);
        out[k].b_ci = percentile95(draws[k][1]);
        out[k].d.ci = percentile95(diff);
        out[k].a_se = sample_sd(draws[k][0]);
        out[k].b_se = sample_sd(draws[k][1]);
        out[k].d_se = sample_sd(diff);
    }
    return out;
}

std::vector<Trial> pool_trials(const std::vector<PoolPart> &parts)
{
    std::vector<Trial> out;
    uint32_t offset = 0;
    for (const PoolPart &p : parts) {
        for (const Trial &t : *p.trials) {
            out.push_back({offset + t.finger, offset + t.against, t.score});
        }
        offset += p.fingers;
    }
    return out;
}

int shows(const Difference &d)
{
    return d.ci.hi < 0 ? -1 : d.ci.lo > 0 ? 1 : 0;
}

Interval widened(double value, const Interval &ci, double factor, double floor, double ceil)
{
    const double k = std::max(1.0, factor);
    // A percentile interval need not hold its value: a side beyond it is kept.
    return Interval{std::max(floor, std::min(ci.lo, value - k * (value - ci.lo))),
                    std::min(ceil, std::max(ci.hi, value + k * (ci.hi - value)))};
}

double sample_sd(const std::vector<double> &v)
{
    if (v.size() < 2) {
        return 0;
    }
    double mean = 0;
    for (double x : v) {
        mean += x;
    }
    mean /= static_cast<double>(v.size());
    double ss = 0;
    for (double x : v) {
        ss += (x - mean) * (x - mean);
    }
    return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

} // namespace accuracy

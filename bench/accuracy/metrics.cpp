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

OperatingPoint fnmr_at_fmr(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                           double target)
{
    OperatingPoint p;
    if (genuine.empty() || impostor.empty() || static_cast<double>(impostor.size()) * target < 1.0) {
        return p;
    }
    const std::vector<int64_t> g = sortedCopy(genuine), i = sortedCopy(impostor);
    const double ni = static_cast<double>(i.size());
    // Above the highest observed score nothing is accepted, so a threshold
    // always exists; take the lowest observed one that meets the target.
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

Interval bootstrap_eer(const std::vector<Trial> &genuine, const std::vector<Trial> &impostor,
                       uint32_t fingers, uint32_t resamples, uint64_t seed)
{
    Interval out;
    if (fingers == 0 || resamples == 0) {
        return out;
    }
    // Scores grouped by finger, so one draw appends whole fingers.
    std::vector<std::vector<int64_t>> g(fingers), im(fingers);
    for (const Trial &t : genuine) {
        if (t.finger < fingers) {
            g[t.finger].push_back(t.score);
        }
    }
    for (const Trial &t : impostor) {
        if (t.finger < fingers) {
            im[t.finger].push_back(t.score);
        }
    }
    synth::Rng rng(seed);
    std::vector<double> eers;
    eers.reserve(resamples);
    std::vector<int64_t> gs, is;
    for (uint32_t r = 0; r < resamples; ++r) {
        gs.clear();
        is.clear();
        for (uint32_t k = 0; k < fingers; ++k) {
            const uint32_t f = static_cast<uint32_t>(rng.below(static_cast<int>(fingers)));
            gs.insert(gs.end(), g[f].begin(), g[f].end());
            is.insert(is.end(), im[f].begin(), im[f].end());
        }
        std::sort(gs.begin(), gs.end());
        std::sort(is.begin(), is.end());
        eers.push_back(eerSorted(gs, is).eer);
    }
    std::sort(eers.begin(), eers.end());
    const auto at = [&](double q) {
        return eers[static_cast<size_t>(std::floor(q * static_cast<double>(eers.size() - 1) + 0.5))];
    };
    out.lo = at(0.025);
    out.hi = at(0.975);
    return out;
}

} // namespace accuracy

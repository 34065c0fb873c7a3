/*
 * Turns genuine and impostor score lists into verification error figures and bootstrap confidence
 * intervals. Every figure goes through a ScoreTable: score_table builds it from ascending scores
 * as one row per distinct score with its genuine and impostor counts, and eachThreshold reads it
 * in ascending order, accepting a trial when its score >= the threshold. The single figures (EER,
 * FNMR at a target FMR, the best reachable larger of FMR and FNMR) sort copies of their input
 * first. The bootstrap routines resample whole fingers, or whole finger sets and then their
 * fingers, from one seeded generator whose draws both systems of a comparison share, so their
 * differences are paired. The set-level routines pool per-set figures into verdicts that stand
 * only when every set resolves a statistic and no left-out set overturns the pooled one.
 */
#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "synth.h"

namespace accuracy
{
namespace
{

// A sorted copy, so the caller's vector keeps its order; score_table and the single-figure
// routines need ascending input.
std::vector<int64_t> sortedCopy(const std::vector<int64_t> &v)
{
    std::vector<int64_t> s(v);
    std::sort(s.begin(), s.end());
    return s;
}

} // namespace

// Merges two ascending lists into one row per distinct score, with how many genuine and impostor
// trials hold it; unsorted input leaves repeated scores in separate rows. Example: g = {3, 5, 5}
// and i = {1, 5} give scores {1, 3, 5}, genuine counts {0, 1, 2} and impostor counts {1, 0, 1}.
ScoreTable score_table(const std::vector<int64_t> &g, const std::vector<int64_t> &i)
{
    ScoreTable t;
    t.genuine = g.size();
    t.impostor = i.size();
    size_t a = 0, b = 0;
    while (a < g.size() || b < i.size()) {
        // Takes the smaller head; once genuine is spent, or when the heads are equal, it takes the
        // impostor head, so an equal score is counted from both lists in one row.
        const int64_t s = b == i.size() || (a < g.size() && g[a] < i[b]) ? g[a] : i[b];
        uint64_t ng = 0, ni = 0;
        for (; a < g.size() && g[a] == s; ++a) {
            ++ng;
        }
        for (; b < i.size() && i[b] == s; ++b) {
            ++ni;
        }
        t.score.push_back(s);
        t.g.push_back(ng);
        t.i.push_back(ni);
    }
    return t;
}

namespace
{

// Walks the thresholds of a table in ascending order: every listed score,
// then one above every score; f(t, FMR(t), FNMR(t)) returns true to stop.
// A listed score that no trial holds gives the rates of the next one.
template <typename F> void eachThreshold(const ScoreTable &t, F f)
{
    // At threshold t, FMR counts the impostors not yet passed and FNMR the genuine trials already
    // passed. Both divisors must be nonzero, which every caller checks before walking.
    const double ng = static_cast<double>(t.genuine), ni = static_cast<double>(t.impostor);
    uint64_t gBelow = 0, iBelow = 0;
    for (size_t k = 0; k < t.score.size(); ++k) {
        // The rates are taken before row k joins the below-counts, so row k's own trials count as
        // accepted at its score.
        if (f(t.score[k], static_cast<double>(t.impostor - iBelow) / ni, static_cast<double>(gBelow) / ng)) {
            return;
        }
        gBelow += t.g[k];
        iBelow += t.i[k];
    }
    // Above the top score FMR is 0 and FNMR is 1; with no rows the threshold is 0.
    const int64_t above = t.score.empty() ? 0 : t.score.back() + 1;
    f(above, static_cast<double>(t.impostor - iBelow) / ni, static_cast<double>(gBelow) / ng);
}

// Example with the table above: thresholds 1, 3 and 5 give (FMR, FNMR) of (1, 0), (0.5, 0) and
// (0.5, 1/3); the gaps 1, 0.5 and 1/6 pick threshold 5 and an EER of (0.5 + 1/3) / 2, about 0.417.
// An empty side leaves the default Eer.
Eer eerOf(const ScoreTable &t)
{
    Eer best;
    if (t.genuine == 0 || t.impostor == 0) {
        return best;
    }
    double bestGap = 2.0;
    size_t k = 0;
    eachThreshold(t, [&](int64_t th, double fmr, double fnmr) {
        // k reaches the row count only on the last call, the threshold above every score.
        if (k++ == t.score.size()) {
            return true; // the EER takes observed scores only
        }
        const double gap = std::fabs(fmr - fnmr);
        if (gap < bestGap) { // strict: the lowest t wins ties
            bestGap = gap;
            best.threshold = th;
            best.fmr = fmr;
            best.fnmr = fnmr;
            best.eer = (fmr + fnmr) / 2.0;
        }
        return false;
    });
    return best;
}

// FNMR at the lowest threshold (listed, or above every score) whose FMR is
// at most target.
OperatingPoint fnmrAtOf(const ScoreTable &t, double target)
{
    // FMR never rises as the threshold rises, so the first threshold that meets the target is the
    // lowest. The threshold above every score has FMR 0, so with both sides non-empty a point is
    // always found.
    OperatingPoint p;
    if (t.genuine == 0 || t.impostor == 0) {
        return p;
    }
    eachThreshold(t, [&](int64_t th, double fmr, double fnmr) {
        if (fmr <= target) {
            p = OperatingPoint{true, th, fmr, fnmr};
            return true;
        }
        return false;
    });
    return p;
}

OperatingPoint bestOf(const ScoreTable &t)
{
    // Minimises the larger of FMR and FNMR over every threshold, including the one above every
    // score, where it is 1. With the example table the maxima are 1, 0.5, 0.5 and 1, so threshold
    // 3 wins as the lower of the tie.
    OperatingPoint best;
    if (t.genuine == 0 || t.impostor == 0) {
        return best;
    }
    double bestMax = 2.0;
    eachThreshold(t, [&](int64_t th, double fmr, double fnmr) {
        if (std::max(fmr, fnmr) < bestMax) { // strict: the lowest t wins ties
            bestMax = std::max(fmr, fnmr);
            best = OperatingPoint{true, th, fmr, fnmr};
        }
        return false;
    });
    return best;
}

} // namespace

Eer equal_error_rate(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor)
{
    // Sorts copies first, as score_table requires.
    return eerOf(score_table(sortedCopy(genuine), sortedCopy(impostor)));
}

OperatingPoint rates_at(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                        int64_t threshold)
{
    // Counts directly, so the inputs need no order; an empty side gives an undefined point.
    // Example: impostors {1, 5} and genuine {3, 5, 5} at threshold 5 give FMR 0.5 and FNMR 1/3.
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

// Trials grouped by probe finger, so one bootstrap draw appends whole
// fingers; an impostor trial keeps the finger whose template it met.
struct ByFinger {
    struct Met {
        uint32_t against;
        int64_t score;
    };
    std::vector<std::vector<int64_t>> g;
    std::vector<std::vector<Met>> i;
    // A trial whose finger, or for an impostor whose template's finger, is not below `fingers` is
    // dropped, so it never enters a draw.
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
    // Groups each system's trials once; every draw then rebuilds the score lists from these
    // groups.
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
        // `fingers` picks with replacement, each adding a copy to the finger it returns, so the
        // copies sum to `fingers`. They are drawn once per draw, before the system loop, so every
        // system sees the same copies.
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
                    // Example: finger 2 drawn twice and finger 7 three times; an impostor trial of
                    // probe finger 2 against 7 enters 6 times, and one against an undrawn finger
                    // enters 0 times.
                    is.insert(is.end(), static_cast<size_t>(cf) * copies[m.against], m.score);
                }
            }
            // score_table needs both lists ascending.
            std::sort(gs.begin(), gs.end());
            std::sort(is.begin(), is.end());
            const ScoreTable table = score_table(gs, is);
            for (size_t k = 0; k < stats.size(); ++k) {
                out[k][s].push_back(stats[k].of(table));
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
    // v is a copy, so this sort leaves the caller's draws in their order; an empty sample gives
    // the default Interval.
    std::sort(v.begin(), v.end());
    // Rounds q * (n - 1) to the nearest index. With 1000 draws, 0.025 gives floor(24.975 + 0.5) =
    // 25 and 0.975 gives floor(974.025 + 0.5) = 974.
    const auto at = [&](double q) {
        return v[static_cast<size_t>(std::floor(q * static_cast<double>(v.size() - 1) + 0.5))];
    };
    out.lo = at(0.025);
    out.hi = at(0.975);
    return out;
}

} // namespace

bool resolves(size_t impostors, double target)
{
    // True when the impostor count times the target reaches kLeastImpostorErrors, so the target
    // rate stands for at least that many false matches.
    return static_cast<double>(impostors) * target >= kLeastImpostorErrors;
}

OperatingPoint fnmr_at_fmr(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor,
                           double target)
{
    // Gives an undefined point when there are no genuine trials or too few impostor trials for the
    // target.
    if (genuine.empty() || !resolves(impostor.size(), target)) {
        return OperatingPoint{};
    }
    // Above the highest observed score nothing is accepted, so a threshold
    // always exists; take the lowest observed one that meets the target.
    return fnmrAtOf(score_table(sortedCopy(genuine), sortedCopy(impostor)), target);
}

OperatingPoint best_reachable(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor)
{
    return bestOf(score_table(sortedCopy(genuine), sortedCopy(impostor)));
}

double Statistic::operator()(const std::vector<int64_t> &genuine, const std::vector<int64_t> &impostor) const
{
    // Builds the table without sorting, so callers must pass ascending lists; paired_difference
    // and paired_figures do this through sortedScores.
    return of(score_table(genuine, impostor));
}

Statistic eer_statistic()
{
    return {[](const ScoreTable &t) { return eerOf(t).eer; }};
}

Statistic fnmr_at_fmr_statistic(double target)
{
    return {[target](const ScoreTable &t) {
        const OperatingPoint p = fnmrAtOf(t, target);
        // A table with an empty side scores 1.0, the worst value, instead of leaving that draw out
        // of the sample.
        return p.defined ? p.fnmr : 1.0;
    }};
}

Statistic best_reachable_statistic()
{
    return {[](const ScoreTable &t) {
        const OperatingPoint p = bestOf(t);
        // As above, an undefined point counts as the worst value, 1.0.
        return p.defined ? std::max(p.fmr, p.fnmr) : 1.0;
    }};
}

Interval bootstrap_eer(const std::vector<Trial> &genuine, const std::vector<Trial> &impostor,
                       uint32_t fingers, uint32_t resamples, uint64_t seed)
{
    // No fingers or no draws: the default Interval, with nothing drawn.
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
    // The point difference uses every trial, including ones whose fingers fall outside `fingers`;
    // the draws drop those.
    d.value = whole(a) - whole(b);
    if (fingers == 0 || resamples == 0) {
        return d;
    }
    // Draw r of both systems uses the same fingers, so each difference is paired; the interval is
    // taken over those paired differences, not built from the two systems' own intervals.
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
    // Works like paired_difference for several statistics at once. One set of draws serves them
    // all, and each standard error is the sample deviation of the draws.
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

namespace
{

// One system's trials on several finger sets against one list of every
// score any set holds (ascending): a draw adds each drawn copy of a set's
// trials at their scores' places, weighted by its drawn fingers, with no sort.
struct SetCounts {
    struct Held {
        uint32_t finger, against;
        size_t at; // index in score
    };
    struct Set {
        std::vector<Held> g, i;
        uint32_t fingers = 0;
    };
    // Every distinct score over every set of this system. Each draw's table starts with all of
    // them at count 0, so rows that no drawn trial holds stay in the table.
    std::vector<int64_t> score;
    std::vector<Set> sets;

    SetCounts(const std::vector<Trials> &per, const std::vector<uint32_t> &fingers)
    {
        for (const Trials &t : per) {
            for (const std::vector<Trial> *v : {t.genuine, t.impostor}) {
                for (const Trial &x : *v) {
                    score.push_back(x.score);
                }
            }
        }
        std::sort(score.begin(), score.end());
        // Duplicates are removed so that each score has a single position for held() to find.
        score.erase(std::unique(score.begin(), score.end()), score.end());
        for (size_t k = 0; k < per.size(); ++k) {
            Set set;
            set.fingers = fingers[k];
            set.g = held(*per[k].genuine, fingers[k]);
            set.i = held(*per[k].impostor, fingers[k]);
            sets.push_back(std::move(set));
        }
    }

    std::vector<Held> held(const std::vector<Trial> &v, uint32_t fingers) const
    {
        // Places each kept trial's score in `score` by binary search. Trials whose finger or
        // against is not below the set's finger count are dropped, genuine trials included.
        std::vector<Held> out;
        for (const Trial &x : v) {
            if (x.finger < fingers && x.against < fingers) {
                out.push_back({x.finger, x.against,
                               static_cast<size_t>(std::lower_bound(score.begin(), score.end(), x.score) -
                                                   score.begin())});
            }
        }
        return out;
    }

    void clear(ScoreTable &t) const
    {
        // Copies the full score list and zeroes every count; it must run before each draw's adds.
        t.score = score;
        t.g.assign(score.size(), 0);
        t.i.assign(score.size(), 0);
        t.genuine = t.impostor = 0;
    }

    // Adds one copy of set k with its fingers drawn c[f] times each: a
    // genuine trial c_f times, an impostor trial c_p * c_t times.
    void add(size_t k, const std::vector<uint32_t> &c, ScoreTable &t) const
    {
        for (const Held &x : sets[k].g) {
            t.g[x.at] += c[x.finger];
            t.genuine += c[x.finger];
        }
        for (const Held &x : sets[k].i) {
            // Both counts are widened to 64 bits before the product.
            const uint64_t w = static_cast<uint64_t>(c[x.finger]) * c[x.against];
            t.i[x.at] += w;
            t.impostor += w;
        }
    }
};

} // namespace

std::vector<PairedFigures> set_bootstrap(const std::vector<Trials> &a, const std::vector<Trials> &b,
                                         const std::vector<uint32_t> &fingers, uint32_t resamples, uint64_t seed,
                                         const std::vector<Statistic> &stats)
{
    std::vector<PairedFigures> out(stats.size());
    if (a.empty() || a.size() != b.size() || fingers.size() != a.size()) {
        return out;
    }
    // Each system gets its own score list. Sets are matched by index, so a[k], b[k] and fingers[k]
    // must describe the same finger set.
    const SetCounts ca(a, fingers), cb(b, fingers);
    const size_t n = a.size();
    ScoreTable ta, tb;
    ca.clear(ta);
    cb.clear(tb);
    // The point figures: every set once, with every finger once.
    for (size_t k = 0; k < n; ++k) {
        const std::vector<uint32_t> once(fingers[k], 1);
        ca.add(k, once, ta);
        cb.add(k, once, tb);
    }
    for (size_t k = 0; k < stats.size(); ++k) {
        out[k].a = stats[k].of(ta);
        out[k].b = stats[k].of(tb);
        out[k].d.value = out[k].a - out[k].b;
    }
    if (resamples == 0) {
        return out;
    }
    std::vector<std::vector<double>> da(stats.size()), db(stats.size()), dd(stats.size());
    synth::Rng rng(seed);
    std::vector<uint32_t> c;
    for (uint32_t r = 0; r < resamples; ++r) {
        ca.clear(ta);
        cb.clear(tb);
        for (size_t draw = 0; draw < n; ++draw) {
            // A set, then its fingers: both systems take the same.
            const size_t k = static_cast<size_t>(rng.below(static_cast<int>(n)));
            // n set picks with replacement; each picked set's fingers, numbered from 0 within the
            // set, are then drawn nf times. Example: with 3 sets of 100 fingers, a draw may pick
            // set 1 twice, and each pick draws its own 100 finger counts.
            const uint32_t nf = fingers[k];
            c.assign(nf, 0);
            for (uint32_t f = 0; f < nf; ++f) {
                ++c[static_cast<uint32_t>(rng.below(static_cast<int>(nf)))];
            }
            ca.add(k, c, ta);
            cb.add(k, c, tb);
        }
        for (size_t k = 0; k < stats.size(); ++k) {
            const double x = stats[k].of(ta), y = stats[k].of(tb);
            da[k].push_back(x);
            db[k].push_back(y);
            dd[k].push_back(x - y);
        }
    }
    for (size_t k = 0; k < stats.size(); ++k) {
        out[k].a_ci = percentile95(da[k]);
        out[k].b_ci = percentile95(db[k]);
        out[k].d.ci = percentile95(dd[k]);
        out[k].a_se = sample_sd(da[k]);
        out[k].b_se = sample_sd(db[k]);
        out[k].d_se = sample_sd(dd[k]);
    }
    return out;
}

PooledVerdicts pool_verdicts(const std::vector<size_t> &use, const std::vector<Trials> &a,
                             const std::vector<Trials> &b, const std::vector<uint32_t> &fingers,
                             const std::vector<SetFigures> &own, uint32_t resamples, uint64_t seed,
                             const std::vector<Statistic> &stats)
{
    std::vector<Trials> pa, pb;
    std::vector<uint32_t> pf;
    for (size_t s : use) {
        // Collects the chosen sets in the order of `use`; every subset is bootstrapped with the
        // same seed.
        pa.push_back(a[s]);
        pb.push_back(b[s]);
        pf.push_back(fingers[s]);
    }
    PooledVerdicts p;
    p.pooled = set_bootstrap(pa, pb, pf, resamples, seed, stats);
    for (size_t k = 0; k < p.pooled.size(); ++k) {
        // A statistic is judged only when every chosen set resolved it on its own; an empty `use`
        // is never resolved.
        bool everySet = !use.empty();
        for (size_t s : use) {
            everySet = everySet && own[s].resolved[k];
        }
        if (!everySet) {
            p.verdict.push_back(kNotResolved);
            continue;
        }
        // w is 1, -1 or 0 from the pooled difference's interval. Any chosen set whose own interval
        // shows the opposite sign turns the verdict into kNoDifference; a pooled 0 is pushed as it
        // is.
        const int w = shows(p.pooled[k].d);
        bool against = false;
        for (size_t s : use) {
            against = against || (w != 0 && shows(own[s].own[k].d) == -w);
        }
        p.verdict.push_back(against ? kNoDifference : w);
    }
    return p;
}

SetConclusions conclude_over_sets(const std::vector<Trials> &a, const std::vector<Trials> &b,
                                  const std::vector<uint32_t> &fingers, const std::vector<SetFigures> &own,
                                  uint32_t resamples, uint64_t seed, const std::vector<Statistic> &stats)
{
    SetConclusions c;
    // Indices 0 to n - 1: the pool of every set.
    std::vector<size_t> every(a.size());
    for (size_t s = 0; s < every.size(); ++s) {
        every[s] = s;
    }
    c.all = pool_verdicts(every, a, b, fingers, own, resamples, seed, stats);
    // Leave-one-out pools run only with 3 or more sets, so each pool keeps at least 2 sets.
    if (a.size() >= 3) {
        for (size_t left = 0; left < a.size(); ++left) {
            std::vector<size_t> rest;
            for (size_t s : every) {
                if (s != left) {
                    rest.push_back(s);
                }
            }
            c.without.push_back(pool_verdicts(rest, a, b, fingers, own, resamples, seed, stats));
        }
    }
    c.conclusion = c.all.verdict;
    for (size_t k = 0; k < c.conclusion.size(); ++k) {
        int &v = c.conclusion[k];
        if (v == kNotResolved) {
            continue;
        }
        // With fewer than 3 sets no verdict can be checked by leaving a set out, so every resolved
        // statistic ends as kNoDifference.
        if (c.without.empty()) {
            v = kNoDifference;
        }
        // A verdict stands only when every leave-one-out pool gives the same one.
        for (const PooledVerdicts &w : c.without) {
            if (w.verdict[k] != c.all.verdict[k]) {
                v = kNoDifference;
            }
        }
    }
    return c;
}

std::vector<Trial> pool_trials(const std::vector<PoolPart> &parts)
{
    // Renumbers each part's fingers after the counts of the parts before it, so no two parts share
    // a number. With parts of 100 and 50 fingers, the second part's finger 3 becomes 103; finger
    // and against move by the same offset.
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
    // 1 when the whole interval lies above 0, -1 when it lies below, and 0 when it touches or
    // straddles 0.
    return d.ci.hi < 0 ? -1 : d.ci.lo > 0 ? 1 : 0;
}

double sample_sd(const std::vector<double> &v)
{
    // Divides by n - 1; fewer than 2 values give 0.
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

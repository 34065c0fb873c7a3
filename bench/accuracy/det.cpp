/*
 * Turns genuine and impostor trial scores into DET curves and draws them as an SVG chart with
 * logarithmic axes. det_curve sorts both score lists and evaluates rates_at at every distinct
 * positive score, keeping the (FMR, FNMR) pairs in ascending threshold order. It also records the
 * EER, its bootstrap interval, the score-0 shares and an optional session point. det_x and det_y
 * map rates onto the plot box, clamping at the axis floors. det_svg uses them to draw the grid,
 * the diagonal and each curve with its markers and EER band, then the EER marks and session
 * diamonds on top, and finally the legend and notes.
 */
#include "det.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "harness.h"

namespace accuracy
{

namespace
{

// The plot box sits at (70, 40) and measures 460 × 330 px; the FMR axis spans five decades down to
// 10^-5, and the FNMR axis three decades down to 10^-3.
constexpr double kX0 = 70, kY0 = 40, kW = 460, kH = 330, kFmrLo = 1e-5, kFnmrLo = 1e-3;

// Converts a fraction to a percent with three decimals, so 0.0123 becomes "1.230 %".
std::string pct(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%.3f %%", v * 100.0);
    return b;
}

// A marker of a curve's shape at (x, y).
std::string markerSvg(char shape, double x, double y, const std::string &colour, bool filled)
{
    char b[256];
    // The filled marker is the curve's end; the class names it in the file.
    const std::string fill = filled ? colour + "\" class=\"end" : "white";
    // 's' draws a 7-px square and '^' a triangle centred on (x, y); any other character gives a
    // circle of radius 4.
    if (shape == 's') {
        snprintf(b, sizeof b,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"7\" height=\"7\" fill=\"%s\" stroke=\"%s\" "
                 "stroke-width=\"1.5\"/>",
                 x - 3.5, y - 3.5, fill.c_str(), colour.c_str());
    } else if (shape == '^') {
        snprintf(b, sizeof b,
                 "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f\" fill=\"%s\" stroke=\"%s\" "
                 "stroke-width=\"1.5\"/>",
                 x, y - 5, x - 4.5, y + 3.5, x + 4.5, y + 3.5, fill.c_str(), colour.c_str());
    } else {
        snprintf(b, sizeof b,
                 "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\" stroke=\"%s\" "
                 "stroke-width=\"1.5\"/>",
                 x, y, fill.c_str(), colour.c_str());
    }
    return b;
}

// The EER mark of half-size h at (x, y): an x, or a + when `upright` (an x
// and a + of two coinciding EERs cross each other, both visible).
std::string eerMark(double x, double y, double h, const std::string &colour, bool upright)
{
    char b[512];
    // The + is a horizontal and a vertical stroke and the x is two diagonals, each stroke 2h long.
    if (upright) {
        snprintf(b, sizeof b,
                 "<g class=\"eer\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"2\"/><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"2\"/></g>\n",
                 x - h, y, x + h, y, colour.c_str(), x, y - h, x, y + h, colour.c_str());
    } else {
        snprintf(b, sizeof b,
                 "<g class=\"eer\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"2\"/><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"2\"/></g>\n",
                 x - h, y - h, x + h, y + h, colour.c_str(), x - h, y + h, x + h, y - h, colour.c_str());
    }
    return b;
}

} // namespace

// Both lists are sorted once and shared by every rates_at call, and an empty list on either side
// returns the curve with only its name and style. Thresholds of 0 or below are skipped, so pts
// start at the lowest positive threshold, which gives the highest FMR, and rise from there.
Curve det_curve(const std::string &name, const std::string &colour, const std::string &dash, char marker,
                const std::vector<Trial> &gen, const std::vector<Trial> &imp, uint32_t fingers,
                uint32_t resamples, uint64_t seed, const int64_t *session)
{
    Curve c;
    c.name = name;
    c.colour = colour;
    c.dash = dash;
    c.marker = marker;
    std::vector<int64_t> g = scores(gen), i = scores(imp);
    std::sort(g.begin(), g.end());
    std::sort(i.begin(), i.end());
    std::vector<int64_t> t = g;
    t.insert(t.end(), i.begin(), i.end());
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    if (g.empty() || i.empty()) {
        return c;
    }
    for (int64_t th : t) {
        if (th <= 0) {
            continue;
        }
        const OperatingPoint p = rates_at(g, i, th);
        c.pts.emplace_back(p.fmr, p.fnmr);
    }
    // Threshold 1 is the lowest positive integer score; the notes report its FNMR and one minus
    // its FMR as the shares of genuine and impostor trials with score 0.
    c.genuine_zero = rates_at(g, i, 1).fnmr;
    c.impostor_zero = 1.0 - rates_at(g, i, 1).fmr;
    const Eer e = equal_error_rate(g, i);
    c.eer = e.eer;
    c.eer_fmr = e.fmr;
    c.eer_fnmr = e.fnmr;
    // The EER counts as reachable only at a positive threshold whose FMR and FNMR lie within 10 %
    // of the EER of each other. With an EER of 2 %, rates of 1.95 % and 2.05 % pass, but 1 % and 3
    // % do not; an EER of 0 needs the two rates to be equal.
    c.eer_reachable = e.threshold > 0 && std::fabs(e.fmr - e.fnmr) <= 0.1 * e.eer;
    // The bootstrap gets the trials themselves rather than the sorted scores, together with the
    // finger count, the resample count and the seed.
    c.ci = bootstrap_eer(gen, imp, fingers, resamples, seed);
    // A null session pointer means there is no session threshold, and has_session stays false.
    if (session != nullptr) {
        const OperatingPoint p = rates_at(g, i, *session);
        c.has_session = true;
        c.session = {p.fmr, p.fnmr};
    }
    return c;
}

// Returns false on a curve without points, as when every score is 0 or below or one of the lists
// was empty.
bool curve_end(const Curve &c, std::pair<double, double> &end)
{
    if (c.pts.empty()) {
        return false;
    }
    end = c.pts.front();
    return true;
}

// The log scale is clamped at 10^-5, so an FMR of 0 lands on the left edge. 10^-5 maps to x 70,
// 10^-3 to 70 + 460·2/5 = 254, and 1 to 530.
double det_x(double fmr)
{
    return kX0 + kW * (std::log10(std::max(fmr, kFmrLo)) - std::log10(kFmrLo)) / -std::log10(kFmrLo);
}

// The log scale is flipped for the page, where y grows downward. An FNMR of 1 maps to y 40, 10^-2
// to 370 − 330/3 = 260, and 10^-3 or 0 to the bottom edge at 370.
double det_y(double fnmr)
{
    return kY0 + kH - kH * (std::log10(std::max(fnmr, kFnmrLo)) - std::log10(kFnmrLo)) / -std::log10(kFnmrLo);
}

// Each curve adds an 18-px note line, and an unreachable EER adds another, so the page height
// grows by 18 for each. The width stays 1100 to leave room for the legend column to the right of
// the plot.
std::string det_svg(const std::string &title, const std::vector<Curve> &curves, const Curve *point)
{
    const double x0 = kX0, y0 = kY0, W = kW, H = kH, fnmrLo = kFnmrLo;
    const auto X = det_x;
    const auto Y = det_y;
    const auto unreachable = std::count_if(curves.begin(), curves.end(), [](const Curve &c) { return !c.eer_reachable; });
    const double height = 520 + 18 * static_cast<double>(curves.size()) + 18 * static_cast<double>(unreachable);
    std::ostringstream o;
    char b[512];
    snprintf(b, sizeof b,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1100\" height=\"%.0f\" "
             "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"1100\" height=\"%.0f\" "
             "fill=\"white\"/>\n",
             height, height);
    o << b;
    o << "<text x=\"" << x0 << "\" y=\"24\" font-size=\"14\">" << title << "</text>\n";
    // Draws a vertical grid line at each FMR decade, labelled 0.001 % to 100 %.
    for (int d = -5; d <= 0; ++d) {
        const double x = X(std::pow(10.0, d));
        snprintf(b, sizeof b,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g %%</text>\n",
                 x, y0, x, y0 + H, x, y0 + H + 16, std::pow(10.0, d) * 100);
        o << b;
    }
    // Draws a horizontal grid line at each FNMR decade, labelled 0.1 % to 100 %.
    for (int d = -3; d <= 0; ++d) {
        const double y = Y(std::pow(10.0, d));
        snprintf(b, sizeof b,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g %%</text>\n",
                 x0, y, x0 + W, y, x0 - 6, y + 4, std::pow(10.0, d) * 100);
        o << b;
    }
    // The diagonal FMR = FNMR, on which every EER lies.
    snprintf(b, sizeof b,
             "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#bbb\" "
             "stroke-dasharray=\"2 3\"/>\n",
             X(fnmrLo), Y(fnmrLo), X(1), Y(1));
    o << b;
    snprintf(b, sizeof b,
             "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"black\"/>\n"
             "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">FMR (false match rate)</text>\n"
             "<text x=\"16\" y=\"%.0f\" transform=\"rotate(-90 16 %.0f)\" text-anchor=\"middle\">FNMR (false "
             "non-match rate)</text>\n",
             x0, y0, W, H, x0 + W / 2, y0 + H + 34, y0 + H / 2, y0 + H / 2);
    o << b;
    // The unit normal of the diagonal on the page, pointing below it.
    const double ddx = X(1) - X(fnmrLo), ddy = Y(1) - Y(fnmrLo), dl = std::hypot(ddx, ddy);
    const double nx = -ddy / dl, ny_ = ddx / dl;
    double ly = y0 + 10;
    double ny = y0 + H + 60;           // notes below the plot
    std::ostringstream eers;           // drawn over every curve
    std::vector<std::string> sessions; // drawn last, largest first
    for (size_t ci = 0; ci < curves.size(); ++ci) {
        const Curve &c = curves[ci];
        // Marks of later curves are larger and the EER's alternates x and +,
        // so coinciding EERs (or session thresholds) of two curves stay
        // visible: crossed marks, nested diamonds.
        const double eerHalf = 4 + 3 * static_cast<double>(ci), diamond = 5 + 2.5 * static_cast<double>(ci);
        o << "<polyline fill=\"none\" stroke=\"" << c.colour << "\" stroke-width=\"2\""
          << (c.dash.empty() ? "" : " stroke-dasharray=\"" + c.dash + "\"") << " points=\"";
        for (const auto &p : c.pts) {
            snprintf(b, sizeof b, "%.1f,%.1f ", X(p.first), Y(p.second));
            o << b;
        }
        o << "\"/>\n";
        // Open markers at about a dozen points after the first, and a filled
        // one at the curve's end: its lowest positive threshold, the first
        // point (highest FMR), where the curve stops.
        const size_t step = std::max<size_t>(1, c.pts.size() / 12);
        for (size_t k = step; k < c.pts.size(); k += step) {
            o << markerSvg(c.marker, X(c.pts[k].first), Y(c.pts[k].second), c.colour, false) << "\n";
        }
        std::pair<double, double> end;
        if (curve_end(c, end)) {
            o << markerSvg(c.marker, X(end.first), Y(end.second), c.colour, true) << "\n";
        }
        // The EER's bootstrap interval: a band parallel to the diagonal, each
        // curve's at its own distance below it, in the curve's line style,
        // with a tick at each end, so overlapping intervals stay apart.
        const double off = 8 + 9 * static_cast<double>(ci);
        const double bx = nx * off, by = ny_ * off;
        // On the diagonal, whose floor is the FNMR axis's: an end at 0 sits there.
        const double blo = std::max(c.ci.lo, fnmrLo), bhi = std::max(c.ci.hi, fnmrLo);
        snprintf(b, sizeof b,
                 "<g class=\"eer-band\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"4\"%s/>",
                 X(blo) + bx, Y(blo) + by, X(bhi) + bx, Y(bhi) + by, c.colour.c_str(),
                 c.dash.empty() ? "" : (" stroke-dasharray=\"" + c.dash + "\"").c_str());
        o << b;
        // Each end tick runs 4 px to either side along the normal, crossing the band.
        for (double r : {blo, bhi}) {
            snprintf(b, sizeof b,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>",
                     X(r) + bx - 4 * nx, Y(r) + by - 4 * ny_, X(r) + bx + 4 * nx, Y(r) + by + 4 * ny_,
                     c.colour.c_str());
            o << b;
        }
        o << "</g>\n";
        // EER marks go to a separate stream that is emitted after every curve, so no later
        // polyline covers them; odd-numbered curves get a +.
        eers << eerMark(X(c.eer), Y(c.eer), eerHalf, c.colour, ci % 2 == 1);
        if (!c.eer_reachable) {
            // No threshold gives this point: ringed, and said under the plot.
            snprintf(b, sizeof b,
                     "<circle class=\"eer-unreachable\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"none\" "
                     "stroke=\"%s\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\"/>\n",
                     X(c.eer), Y(c.eer), eerHalf + 5, c.colour.c_str());
            eers << b;
        }
        if (c.has_session) {
            // Diamond half-sizes are 5, 7.5 and 10 px for curves 0, 1 and 2.
            const double sx = X(c.session.first), sy = Y(c.session.second);
            snprintf(b, sizeof b,
                     "<polygon class=\"session\" points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" "
                     "fill=\"%s\" stroke=\"black\"/>\n",
                     sx, sy - diamond, sx + diamond, sy, sx, sy + diamond, sx - diamond, sy,
                     c.colour.c_str());
            // Larger diamonds first, so a smaller one is drawn on top.
            sessions.insert(sessions.begin(), b);
        }
        // Legend: the line style with the marker.
        snprintf(b, sizeof b,
                 "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"2\"%s/>",
                 x0 + W + 12, ly, x0 + W + 44, ly, c.colour.c_str(),
                 c.dash.empty() ? "" : (" stroke-dasharray=\"" + c.dash + "\"").c_str());
        o << b << markerSvg(c.marker, x0 + W + 28, ly, c.colour, false);
        snprintf(b, sizeof b, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", x0 + W + 50, ly + 4, c.name.c_str());
        o << b;
        // Legend rows are 20 px apart, starting 10 px below the top of the plot.
        ly += 20;
        snprintf(
            b, sizeof b,
            "<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\">%s: EER %s [%s, %s]%s%s; score 0: %s of genuine, "
            "%s of impostor trials</text>\n",
            x0 - 50, ny, c.name.c_str(), pct(c.eer).c_str(), pct(c.ci.lo).c_str(), pct(c.ci.hi).c_str(),
            c.eer_reachable ? "" : " (unreachable, ringed)",
            c.has_session
                ? ("; session threshold: FMR " + pct(c.session.first) + ", FNMR " + pct(c.session.second))
                      .c_str()
                : "",
            pct(c.genuine_zero).c_str(), pct(c.impostor_zero).c_str());
        o << b;
        // Notes step down 18 px, which matches the per-line allowance in the page height.
        ny += 18;
        if (!c.eer_reachable) {
            snprintf(b, sizeof b,
                     "<text class=\"eer-note\" x=\"%.0f\" y=\"%.0f\" font-size=\"11\">%s: no threshold reaches its "
                     "EER (ringed mark): at its threshold FMR %s, FNMR %s; the mark is their midpoint.</text>\n",
                     x0 - 50, ny, c.name.c_str(), pct(c.eer_fmr).c_str(), pct(c.eer_fnmr).c_str());
            o << b;
            ny += 18;
        }
    }
    o << eers.str();
    for (const std::string &d : sessions) {
        o << d;
    }
    // The two closing notes take the rows at ny and ny + 18, after the last curve's notes.
    snprintf(b, sizeof b,
             "<text x=\"%.0f\" y=\"%.0f\" font-size=\"11\">Each curve ends (filled marker) at its lowest "
             "positive threshold; below it only threshold 0 (accept every trial, FMR 100 %%) is "
             "reachable.</text>\n",
             x0 - 50, ny);
    o << b;
    snprintf(b, sizeof b,
             "<text class=\"floor\" x=\"%.0f\" y=\"%.0f\" font-size=\"11\">Rates of 0 are drawn on the axis "
             "floor (FMR 0.001 %%, FNMR 0.1 %%): a point on the left or bottom edge is a measured 0, not a "
             "rate below "
             "the floor.</text>\n",
             x0 - 50, ny + 18);
    o << b;
    // Writes a ready-made mark, then the legend text on the current row, and moves ly down 20; an
    // empty mark lets the caller draw the mark itself first.
    const auto legendMark = [&](const std::string &mark, const char *text) {
        o << mark;
        snprintf(b, sizeof b, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", x0 + W + 50, ly + 4, text);
        o << b;
        ly += 20;
    };
    // The legend's marks as drawn: a filled end marker, the EER's x (a larger
    // x for each later curve), the filled session diamond in its curve's colour.
    o << markerSvg('o', x0 + W + 28, ly, "black", true);
    legendMark("", "curve's end: its lowest positive threshold (filled marker)");
    // Two sample EER marks sit side by side: an x of half-size 4 and a + of half-size 5.5.
    o << eerMark(x0 + W + 22, ly, 4, "black", false) << eerMark(x0 + W + 34, ly, 5.5, "black", true);
    legendMark("", "EER, x and + by turns (larger each curve;");
    legendMark("", "ringed where no threshold reaches it); its 95 %");
    legendMark("", "interval a band below the diagonal, one offset");
    legendMark("", "and line style per curve, ticks at its ends");
    // Draws one small diamond per curve with a session, 14 px apart on a single row, which the
    // legendMark after the loop labels.
    double dx = x0 + W + 22;
    for (const Curve &c : curves) {
        if (c.has_session) {
            snprintf(b, sizeof b,
                     "<polygon points=\"%.0f,%.0f %.0f,%.0f %.0f,%.0f %.0f,%.0f\" fill=\"%s\" "
                     "stroke=\"black\"/>",
                     dx, ly - 6, dx + 6, ly, dx, ly + 6, dx - 6, ly, c.colour.c_str());
            o << b;
            dx += 14;
        }
    }
    legendMark("", "session threshold (ours; filled diamond in the curve's colour)");
    // The pts of the optional point curve are drawn as unconnected 8-px filled squares, after
    // everything else so that nothing covers them.
    if (point != nullptr) {
        for (const auto &p : point->pts) {
            snprintf(b, sizeof b, "<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" fill=\"%s\"/>\n",
                     X(p.first) - 4, Y(p.second) - 4, point->colour.c_str());
            o << b;
        }
        snprintf(b, sizeof b, "<rect x=\"%.0f\" y=\"%.0f\" width=\"8\" height=\"8\" fill=\"%s\"/>",
                 x0 + W + 24, ly - 4, point->colour.c_str());
        // The mark is passed as a std::string built from b before the lambda reuses b for the
        // text.
        legendMark(b, point->name.c_str());
    }
    o << "</svg>\n";
    return o.str();
}

} // namespace accuracy

// DET pictures of the accuracy report: each system's curve over its
// reachable operating points, drawn as SVG.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"

namespace accuracy
{

// One system's DET curve: the operating points (FMR, FNMR) of every observed
// positive threshold, in ascending threshold order (threshold 0 accepts
// every trial, and between it and the lowest positive threshold no operating
// point exists, so the curve stops there and the score-0 mass is a note),
// its EER with the bootstrap interval, and for ours the session's threshold.
struct Curve {
    std::string name, colour, dash;
    char marker = 'o'; // o circle, s square, ^ triangle
    std::vector<std::pair<double, double>> pts;
    double eer = 0;
    Interval ci;
    // Whether a threshold reaches the EER: its t* is positive and FMR and
    // FNMR there are within a tenth of the EER of each other. Where not, the
    // EER is the midpoint of a jump between two operating points (FMR and
    // FNMR at t*), a mark on the diagonal no setting of the system gives.
    bool eer_reachable = true;
    double eer_fmr = 0, eer_fnmr = 0;
    bool has_session = false;
    std::pair<double, double> session{0, 0};
    double genuine_zero = 0, impostor_zero = 0; // shares scoring 0 or less
};

Curve det_curve(const std::string &name, const std::string &colour, const std::string &dash, char marker,
                const std::vector<Trial> &genuine, const std::vector<Trial> &impostor, uint32_t fingers,
                uint32_t resamples, uint64_t seed, const int64_t *session);

// Where the curve really ends: its lowest positive threshold's point (the
// first of pts). False for a curve without points.
bool curve_end(const Curve &c, std::pair<double, double> &end);

// The plot's coordinates of a rate: log axes, FMR from 0.001 % and FNMR
// from 0.1 % up to 100 %; a rate of 0 (or below the floor) sits on the floor.
double det_x(double fmr);
double det_y(double fnmr);

// The picture: FNMR against FMR, every curve with its markers (a filled one
// at its end), EER marks sized apart so coinciding ones stay visible (an EER
// no threshold reaches ringed by a dashed circle and captioned so), each
// EER's 95 % band beside the diagonal at its own offset with end ticks, the
// session thresholds, the legend as drawn and the floor convention written
// under the plot. `point`: a one-operating-point system, drawn as a square.
std::string det_svg(const std::string &title, const std::vector<Curve> &curves, const Curve *point);

} // namespace accuracy

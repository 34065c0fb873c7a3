// Raw frames of a finger at a sensor row's geometry. Against the real host
// algorithm they are the synthetic prints kit's captures rendered so that the
// host's own steps restore them (a transposing row gets the capture rendered
// height x width and transposed); against the stand-in they are the
// simulator's small synthetic patterns.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "G3SensorParams.h"
#include "fpsim/SimModule.h"
#ifndef ZEL_MOH_STANDIN
#include "synth.h"
#endif

namespace mohtest
{

inline std::vector<uint8_t> fingerFrame(const G3SensorParams &s, uint32_t finger, uint32_t impression)
{
#ifdef ZEL_MOH_STANDIN
    return fpsim::SimModule::g3Pattern(finger, impression, s.rawWidth, s.rawHeight);
#else
    const synth::Sensor sensor = s.sensorId == 29 ? synth::Sensor::RI528 : synth::Sensor::VO520;
    static std::map<uint64_t, synth::Master> masters; // rendering a master is the slow part
    const uint64_t masterSeed =
        synth::seed_of(synth::kKitVersion, static_cast<uint32_t>(sensor), finger, synth::kMasterImpression);
    auto it = masters.find(masterSeed);
    if (it == masters.end())
        it = masters.emplace(masterSeed, synth::make_master(masterSeed)).first;
    const uint64_t seed =
        synth::seed_of(synth::kKitVersion, static_cast<uint32_t>(sensor), finger, impression);
    const int w = static_cast<int>(s.rotate ? s.rawHeight : s.rawWidth);
    const int h = static_cast<int>(s.rotate ? s.rawWidth : s.rawHeight);
    const synth::Image img = synth::make_capture(it->second, w, h, seed, synth::standard_params(sensor)).img;
    std::vector<uint8_t> raw(s.rawWidth * s.rawHeight);
    for (uint64_t y = 0; y < s.rawHeight; ++y)
        for (uint64_t x = 0; x < s.rawWidth; ++x)
            raw[y * s.rawWidth + x] = s.rotate ? img.at(static_cast<int>(y), static_cast<int>(x))
                                               : img.at(static_cast<int>(x), static_cast<int>(y));
    return raw;
#endif
}

} // namespace mohtest

// Helpers of the firmware-update tests (in-process and on the USB test bed):
// a progress recorder, the progress values a download of n bytes must give,
// the simulated module put into its boot loader with an older firmware, and
// what the loader saw of an update.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fpsim/SimModule.h"
#include "fpsim/Wire.h"

namespace fwtest
{

struct Progress {
    std::vector<uint64_t> values;
    static void record(void *self, uint64_t value) { static_cast<Progress *>(self)->values.push_back(value); }
};

// One value per 4096-byte block (the share already sent, in whole percent),
// then 100: computed in integers, apart from the library's double arithmetic.
inline std::vector<uint64_t> expectedProgress(uint64_t length)
{
    std::vector<uint64_t> out;
    for (uint64_t pos = 0; pos < length; pos += 4096)
        out.push_back(pos * 100 / length);
    out.push_back(100);
    return out;
}

constexpr const char *kOlderText = "V1.0.2_01|";
constexpr uint32_t kOlderWord = 0x00010002;

// A module with an older firmware, already switched to its boot loader (as
// after 0xFD), before any adapter puts it on a bus.
inline void toLoaderWithOlderFirmware(fpsim::SimModule &sim)
{
    fpsim::ModuleConfig config = sim.config();
    config.firmwareText = kOlderText;
    config.loaderVersion = kOlderWord;
    sim.setConfig(config);
    sim.handle(fpsim::commandRequest(0xFD, {0x00, 0x00, 0x00, 0x00}));
}

// The loader commands (INS) the module received since `from`.
inline std::vector<uint8_t> loaderCommandsSince(const fpsim::SimModule &sim, size_t from)
{
    std::vector<uint8_t> out;
    const auto history = sim.history();
    for (size_t i = from; i < history.size(); ++i)
        if (history[i].mode == fpsim::Mode::Loader)
            out.push_back(history[i].command);
    return out;
}

inline bool closed(const std::vector<uint8_t> &commands)
{
    return std::find(commands.begin(), commands.end(), 0x33) != commands.end();
}

} // namespace fwtest

// A 12-press enrolment of the device session over the real libusb transport
// (umockdev bus, simulated module), beside the same number of bare round
// trips to the simulator: the ratio is what the polling loop, the record
// handling and the callbacks cost on top of the exchanges themselves.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "COSAPI.h"
#include "ConfigManager.h"
#include "DeviceManager.h"
#include "FingerDevice.h"
#include "bench_baseline.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"

namespace
{

constexpr unsigned kPresses = 12;

int32_t noEnrollCallback(int32_t, uint64_t, const _COSAPI_FPRecord *, void *)
{
    return 0;
}

// The module, its bus and the driver's configuration, made once.
struct Bed {
    Bed()
    {
        fpsim::ModuleConfig config;
        config.presses = kPresses;
        sim = std::make_unique<fpsim::SimModule>(config);
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zel-bench-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            return;
        dir = pattern;
        const std::string path = dir + "/com.zel.t7410.json";
        std::ifstream in(ZEL_SAMPLE_CONFIG);
        std::ofstream(path) << in.rdbuf();
        ::setenv("ZEL_T7410_CONFIG", path.c_str(), 1);
        bed = std::make_unique<fpsim::usb::UsbTestbed>(*sim);
        ConfigManager::getInstance()->loadConfig(1);
        uint8_t already = 0;
        if (DeviceManager::getInstance()->getDevice(&device, &already) != 0)
            device = nullptr;
    }
    // The folder holds only the configuration copy, which the driver reads
    // once at load.
    ~Bed()
    {
        if (dir.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::unique_ptr<fpsim::SimModule> sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> bed;
    std::string dir;
    FingerDevice *device = nullptr;
};

Bed &bed()
{
    static Bed b;
    return b;
}

} // namespace

static void BM_EnrolmentVsRoundTrips(benchmark::State &state)
{
    Bed &b = bed();
    if (b.device == nullptr) {
        state.SkipWithError("no simulated module connected");
        return;
    }
    uint64_t exchanges = 0;
    bool failed = false;
    bench_baseline::ratio(
        state, "enrolment/round_trips",
        [&] {
            for (unsigned i = 0; i < kPresses; ++i) {
                b.sim->pushEvent(fpsim::UserEvent::good(7));
                b.sim->pushEvent(fpsim::UserEvent::lift());
            }
            const uint64_t before = b.sim->exchanges();
            failed |= b.device->enroll(noEnrollCallback, nullptr) != 0;
            exchanges = b.sim->exchanges() - before;
            b.sim->clearEvents();
            for (unsigned slot : b.sim->usedSlots())
                b.sim->clearSlot(slot);
        },
        [&] {
            for (uint64_t i = 0; i < exchanges; ++i) {
                _COSAPI_DevInfo info{};
                failed |= COSAPI_GetDeviceInfo(b.device->getContext(), nullptr, kFingerProbeInfoMask, &info) != 0;
            }
        });
    state.counters["exchanges"] = static_cast<double>(exchanges);
    if (failed)
        state.SkipWithError("an enrolment or a round trip failed");
}
BENCHMARK(BM_EnrolmentVsRoundTrips)->Iterations(5)->Unit(benchmark::kMillisecond);

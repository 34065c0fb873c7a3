// One enumeration of every device family (COSAPI_EnumDevice, as the driver
// makes before each connection and while it waits for a module to come
// back) beside one bare reading of the bus (libusb_init, the device list,
// libusb_exit), on the umockdev bus with the simulated module: the ratio is
// how many bus readings an enumeration costs.
#include <benchmark/benchmark.h>

#include <libusb.h>

#include <memory>
#include <vector>

#include "COSAPI.h"
#include "bench_baseline.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"

namespace
{

struct Bed {
    Bed()
        : sim(std::make_unique<fpsim::SimModule>(fpsim::ModuleConfig{})),
          bed(std::make_unique<fpsim::usb::UsbTestbed>(*sim))
    {
    }
    std::unique_ptr<fpsim::SimModule> sim;
    std::unique_ptr<fpsim::usb::UsbTestbed> bed;
};

Bed &bed()
{
    static Bed b;
    return b;
}

} // namespace

static void BM_EnumerationVsOneBusReading(benchmark::State &state)
{
    bed();
    bool failed = false;
    uint64_t found = 0;
    bench_baseline::ratio(
        state, "enumeration/bus_reading",
        [&] {
            std::vector<_COSAPI_ENUM_ELEMENT> elements(64);
            uint64_t count = elements.size();
            failed |= COSAPI_EnumDevice(nullptr, elements.data(), &count) != 0;
            found = count;
        },
        [&] {
            libusb_context *context = nullptr;
            if (libusb_init(&context) != LIBUSB_SUCCESS) {
                failed = true;
                return;
            }
            libusb_device **list = nullptr;
            failed |= libusb_get_device_list(context, &list) < 0;
            if (list != nullptr)
                libusb_free_device_list(list, 1);
            libusb_exit(context);
        });
    state.counters["elements"] = static_cast<double>(found);
    if (failed || found == 0)
        state.SkipWithError("an enumeration failed or found no module");
}
BENCHMARK(BM_EnumerationVsOneBusReading)->Iterations(20)->Unit(benchmark::kMillisecond);

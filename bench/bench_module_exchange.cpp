// One device-information exchange (0xA1) of the match-on-chip module's device
// object: reply set, vendor-class transport, envelope and module frame,
// registry, in-process row and simulated module, on a plain channel and on a
// keyed one (SM4-CBC both ways). In the same iterations the simulator alone
// answers the same request bytes, so the difference is the library's share
// whatever else the machine is doing.
//
// Counters (per exchange; times are the thread's CPU time, user and system):
//   exchange_us    the whole exchange
//   simulator_us   the simulator answering the same request by itself
//   library_us     exchange_us - simulator_us: the library, the registry and
//                  the row's bus adapter
//   allocs         heap allocations in steady state, the simulator's own
//                  subtracted
//   large_allocs   of these, the ones of 64 KiB or more: blocks glibc may
//                  place at the top of the heap and trim again on free, so a
//                  brk pair per exchange whenever nothing small lies above
//   heap_sys_calls changes of the memory the heap holds from the system (each
//                  is at least one brk, mmap or munmap), simulator included
//   minor_faults   minor page faults, simulator included
//
// Heap calls are counted by this program's own malloc family, which forwards
// to glibc's; the system memory is read with mallinfo2 after every heap call,
// in a separate counted pass so the timed one is not slowed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Types.h"
#include "COSKeySettings.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "DeviceIo.h"
#include "fpsim/SimModule.h"
#include "fpsim/deviceio/InProcessDevice.h"

// ---------------------------------------------------------------- counting heap

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *p);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace
{

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_largeAllocations{0};
constexpr size_t kLarge = 64 * 1024;
std::atomic<uint64_t> g_systemChanges{0};
std::atomic<bool> g_probe{false};
size_t g_systemBytes = 0;

// Compares the heap's system memory with the last reading; only while probing.
void probe()
{
    if (!g_probe.load(std::memory_order_relaxed))
        return;
    const struct mallinfo2 m = mallinfo2();
    const size_t bytes = m.arena + m.hblkhd;
    if (bytes != g_systemBytes) {
        g_systemBytes = bytes;
        g_systemChanges.fetch_add(1, std::memory_order_relaxed);
    }
}

void *counted(void *p, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (size >= kLarge)
        g_largeAllocations.fetch_add(1, std::memory_order_relaxed);
    probe();
    return p;
}

} // namespace

extern "C" void *malloc(size_t size) noexcept
{
    return counted(__libc_malloc(size), size);
}

extern "C" void free(void *p) noexcept
{
    __libc_free(p);
    if (p != nullptr)
        probe();
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    return counted(__libc_calloc(count, size), count * size);
}

extern "C" void *realloc(void *p, size_t size) noexcept
{
    return counted(__libc_realloc(p, size), size);
}

extern "C" void *memalign(size_t alignment, size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size), size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size), size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = counted(p, size);
    return 0;
}

namespace
{

struct HeapCount {
    uint64_t allocations = 0;
    uint64_t largeAllocations = 0;
    uint64_t systemChanges = 0;
    uint64_t minorFaults = 0;
};

double threadCpuMicros()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

long minorFaults()
{
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// What `n` runs of `work` cost the heap.
template <typename Work>
HeapCount countHeap(int n, Work work)
{
    g_systemBytes = mallinfo2().arena + mallinfo2().hblkhd;
    const uint64_t a0 = g_allocations.load(), l0 = g_largeAllocations.load(), s0 = g_systemChanges.load();
    const long f0 = minorFaults();
    g_probe.store(true);
    for (int i = 0; i < n; ++i)
        work();
    g_probe.store(false);
    return {g_allocations.load() - a0, g_largeAllocations.load() - l0, g_systemChanges.load() - s0,
            static_cast<uint64_t>(minorFaults() - f0)};
}

// ---------------------------------------------------------------- the rig

using fpsim::Bytes;

constexpr uint32_t kCos = 202;
const uint8_t kChannelKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Passes requests to the module, keeping a copy of one when asked.
class Recorder : public fpsim::ByteModule
{
public:
    explicit Recorder(fpsim::ByteModule &module) : m_module(module) {}
    fpsim::Reply handle(const std::vector<uint8_t> &request) override
    {
        if (m_record) {
            m_last = request;
            m_record = false;
        }
        return m_module.handle(request);
    }
    void recordNext() { m_record = true; }
    const Bytes &last() const { return m_last; }

private:
    fpsim::ByteModule &m_module;
    bool m_record = false;
    Bytes m_last;
};

struct Rig {
    fpsim::SimModule sim;
    Recorder recorder{sim};
    fpsim::deviceio::InProcessDevice device{recorder};
    BaseAPIEx_WBFKey transport;
    DevAPI_WBFMOCFPModule dev{&transport, kCos};
    _cosDeviceContext context{};
    void *handle = nullptr;
    _COSAPI_DevInfo info{};

    ~Rig()
    {
        if (handle != nullptr)
            DeviceIo_DisConnect_Ex(handle, nullptr);
        COSKeySettings_Reset(COSKeyId::ModulePublicKey);
    }

    bool open(bool keyed)
    {
        if (device.registerAs(117) != 0)
            return false;
        if (COSKeySettings_Set(COSKeyId::ModulePublicKey, fpsim::SimModule::testPublicKey().data(), 64) !=
            CosRet::OK)
            return false;
        _deviceEnumElement e{117, {}};
        std::strcpy(e.path, device.path().c_str());
        if (DeviceIo_Connect_Ex(&e, nullptr, &handle) != 0)
            return false;
        context.timeoutGiven = 1;
        context.timeout = 500;
        if (keyed) {
            if (dev.initdevice(handle, &context, reinterpret_cast<const uint8_t *>("bench"), 5) != CosRet::OK)
                return false;
            if (dev.setCommCryptKey(handle, &context, kChannelKey, sizeof kChannelKey) != CosRet::OK)
                return false;
            if (!sim.channelKeyed() || transport.m_curCryptParam == nullptr)
                return false;
        }
        return true;
    }

    bool exchange() { return dev.getDeviceInfo(handle, &context, COSAPI_DEVINFO_SERIALNUMBER, &info) == CosRet::OK; }
};

void BM_ModuleInfoExchange(benchmark::State &state)
{
    const bool keyed = state.range(0) != 0;
    Rig rig;
    if (!rig.open(keyed)) {
        state.SkipWithError("the simulated module could not be opened");
        return;
    }
    rig.recorder.recordNext();
    if (!rig.exchange() || rig.recorder.last().empty()) {
        state.SkipWithError("the information exchange failed");
        return;
    }
    const Bytes request = rig.recorder.last();
    const fpsim::Reply alone = rig.sim.handle(request);
    if (alone.kind != fpsim::Reply::Kind::Bytes || alone.bytes.empty()) {
        state.SkipWithError("the simulator does not answer the recorded request");
        return;
    }
    bool failed = false;
    auto library = [&] { failed = !rig.exchange() || failed; };
    auto simulator = [&] {
        fpsim::Reply r = rig.sim.handle(request);
        benchmark::DoNotOptimize(r.bytes.data());
    };

    // Steady state first: the heap has settled once the same exchange ran a
    // few hundred times.
    for (int i = 0; i < 500; ++i) {
        library();
        simulator();
    }
    constexpr int kCounted = 2000;
    const HeapCount lib = countHeap(kCounted, library);
    const HeapCount sim = countHeap(kCounted, simulator);

    // The thread's own CPU time (user and system), read around batches of
    // exchanges: time the thread spends preempted on a busy machine does not
    // count, and the clock's own cost is spread over the batch.
    constexpr int kBatch = 8;
    double tLibrary = 0, tSimulator = 0;
    for (auto _ : state) {
        const double t0 = threadCpuMicros();
        for (int i = 0; i < kBatch; ++i)
            library();
        benchmark::ClobberMemory();
        const double t1 = threadCpuMicros();
        for (int i = 0; i < kBatch; ++i)
            simulator();
        benchmark::ClobberMemory();
        const double t2 = threadCpuMicros();
        tLibrary += t1 - t0;
        tSimulator += t2 - t1;
    }
    if (failed) {
        state.SkipWithError("an exchange failed");
        return;
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["exchange_us"] = tLibrary / n;
    state.counters["simulator_us"] = tSimulator / n;
    state.counters["library_us"] = (tLibrary - tSimulator) / n;
    state.counters["allocs"] = (static_cast<double>(lib.allocations) - static_cast<double>(sim.allocations)) / kCounted;
    state.counters["large_allocs"] =
        (static_cast<double>(lib.largeAllocations) - static_cast<double>(sim.largeAllocations)) / kCounted;
    state.counters["heap_sys_calls"] = static_cast<double>(lib.systemChanges) / kCounted;
    state.counters["minor_faults"] = static_cast<double>(lib.minorFaults) / kCounted;
    state.SetLabel(keyed ? "keyed channel" : "plain channel");
}

BENCHMARK(BM_ModuleInfoExchange)->ArgName("keyed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

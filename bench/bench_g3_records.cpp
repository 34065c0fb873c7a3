// Packing and unpacking stored templates (E record, check, envelope) of 8, 32
// and 64 synthetic sets of descriptor type 3, beside a plain memcpy of the
// same number of bytes. A stored template is at most 286720 bytes, so sets
// carry 300 features where that fits and fewer where it does not (129 for 32
// sets, 64 for 64 sets); every template is then close to the limit.
// BM_Ratio times pack, unpack (open + check + E reader) and the copy in the
// same iterations and reports "pack_over_copy" and "unpack_over_copy"; it
// also times the record work alone, without the cipher (E writer with the
// check; check and E reader on the opened record), as "write_over_copy" and
// "read_over_copy", since the table AES takes most of a pack or unpack.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "../tests/support/g3sets/g3sets.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_lib_record.h"

namespace
{

// Bytes one feature takes in a set inside the record; featuresPerSet divides the room left per set
// by it.
constexpr int kDescriptorEntry = 8 + 61;

// Caps at 300 features per set; below the cap, the count is what still fits in
// G3_MAX_TEMPLATE_SIZE once the E header and each set's G header are paid. Both divisions floor,
// so a template stays at or under the limit, just short of it.
int featuresPerSet(int sets)
{
    const int fit = ((G3_MAX_TEMPLATE_SIZE - G3_E_HEADER_SIZE) / sets - G3_G_HEADER_SIZE) / kDescriptorEntry;
    return fit < 300 ? fit : 300;
}

// The algorithm with keys in a temporary store, set up once.
class Algorithm
{
public:
    // Any failure aborts, because no benchmark can run without initialized keys. The store
    // directory goes into the environment before initialization, so the key file is written under
    // it.
    Algorithm()
    {
        // mkdtemp replaces the trailing XXXXXX of dir_ in place, which is why dir_ is a writable
        // array and not a string literal.
        if (mkdtemp(dir_) == nullptr) {
            abort();
        }
        setenv("ZEL_T7410_STORAGE_DIR", dir_, 1);
        g_log_level = 7;
        const uint8_t zeros[64] = {};
        if (algorithm_initialization_by_sensor(zeros, 64, 29, 0) != 0) {
            abort();
        }
        g_opt->ml_descriptor = 0;
        g_opt->min_pairs = 1;
    }
    ~Algorithm()
    {
        // Uninitializes first, then removes the key file, because rmdir removes only an empty
        // directory.
        algorithm_uninitialization(nullptr, 0);
        unlink((std::string(dir_) + "/" G3_KEY_FILE_NAME).c_str());
        rmdir(dir_);
    }

private:
    char dir_[32] = "/tmp/zel-bench-records-XXXXXX";
};

// Function-local static: built on the first call, shared by every benchmark, and torn down at
// program exit.
Algorithm &algorithm()
{
    static Algorithm a;
    return a;
}

// Calls algorithm() first so that g_opt and the keys exist before any set is built. Every template
// shares the master with seed 11; set i is captured with seed i + 1, e.g. 32 sets use seeds 1..32.
// The caller frees the list.
g3_enroll_feature *makeTemplate(int sets)
{
    algorithm();
    const int n = featuresPerSet(sets);
    const g3sets::Master m = g3sets::makeMaster(11, g3sets::Frame{256, 128}, n, 4, 2);
    // Room is allocated for G3_MAX_ENROLL_SETS, but count marks only the first `sets` slots as
    // filled.
    g3_enroll_feature *list = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    for (int i = 0; i < sets; ++i) {
        g3sets::CaptureSpec shape;
        shape.seed = static_cast<uint64_t>(i + 1);
        shape.keepPercent = 100;
        shape.margin = 0;
        list->sets[i] = g3sets::capture(m, shape);
    }
    list->count = sets;
    return list;
}

struct Packed {
    std::vector<uint8_t> bytes;
};

// Copies the library's buffer into a vector and releases the buffer with KSFree, so a Packed owns
// its bytes. Aborts if packing fails, since no unpack or copy timing would mean anything without a
// real template.
Packed pack(const g3_enroll_feature *list)
{
    uint8_t *buf = nullptr;
    int32_t length = 0;
    uint8_t easy = 0;
    if (g3_pack_enroll_template(list, &buf, &length, &easy) != 0) {
        abort();
    }
    Packed p{std::vector<uint8_t>(buf, buf + length)};
    KSFree(buf);
    return p;
}

// The return code and buf go through DoNotOptimize so the call is not dropped. The buffer is freed
// every time, so allocation counts in the pack time.
void packOnce(const g3_enroll_feature *list)
{
    uint8_t *buf = nullptr;
    int32_t length = 0;
    uint8_t easy = 0;
    benchmark::DoNotOptimize(g3_pack_enroll_template(list, &buf, &length, &easy));
    benchmark::DoNotOptimize(buf);
    KSFree(buf);
}

// Each call allocates a fresh list and frees it again, so this time covers decryption, the check,
// parsing and the allocations.
void unpackOnce(const Packed &p)
{
    g3_enroll_feature *back = nullptr;
    uint8_t easy = 0;
    benchmark::DoNotOptimize(
        g3_unpack_enroll_template(&back, p.bytes.data(), static_cast<int32_t>(p.bytes.size()), &easy));
    benchmark::DoNotOptimize(back);
    g3_free_enroll_feature(back);
}

// ClobberMemory keeps the copy into dst from being optimised away. dst must be at least as large
// as p.bytes.
void copyOnce(const Packed &p, std::vector<uint8_t> &dst)
{
    memcpy(dst.data(), p.bytes.data(), p.bytes.size());
    benchmark::ClobberMemory();
}

// The record writer with its check but no cipher: the write half of the record-only ratio.
void writeOnce(const g3_enroll_feature *list)
{
    uint8_t *buf = nullptr;
    int32_t length = 0;
    benchmark::DoNotOptimize(g3_compress_enroll_feature_with_crc(list, &buf, &length));
    benchmark::DoNotOptimize(buf);
    KSFree(buf);
}

// Reads an already-decrypted record, so this times only the check and the E reader, plus the
// list's allocation.
void readOnce(const std::vector<uint8_t> &record)
{
    g3_enroll_feature *back = g3_alloc_enroll_feature(G3_MAX_ENROLL_SETS);
    benchmark::DoNotOptimize(check_g3_compressed_crc(record.data(), record.size()));
    benchmark::DoNotOptimize(g3_decompress_enroll_feature(back, record.data(), record.size(), g_opt));
    g3_free_enroll_feature(back);
}

// Decrypts a copy in place and shrinks it to the length the call reports; this runs once, outside
// timing, to feed readOnce.
std::vector<uint8_t> opened(const Packed &p)
{
    std::vector<uint8_t> record(p.bytes);
    int32_t length = static_cast<int32_t>(record.size());
    if (g3api_decrypt_feature(record.data(), &length, G3_TEMPLATE_KEY_SELECTOR) != 0) {
        abort();
    }
    record.resize(static_cast<size_t>(length));
    return record;
}

void BM_Pack(benchmark::State &state)
{
    g3_enroll_feature *list = makeTemplate(static_cast<int>(state.range(0)));
    // One untimed pack gives the byte count for SetBytesProcessed.
    const size_t bytes = pack(list).bytes.size();
    for (auto _ : state) {
        packOnce(list);
    }
    g3_free_enroll_feature(list);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Unpack(benchmark::State &state)
{
    g3_enroll_feature *list = makeTemplate(static_cast<int>(state.range(0)));
    const Packed p = pack(list);
    g3_free_enroll_feature(list);
    for (auto _ : state) {
        unpackOnce(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.bytes.size()));
}

void BM_Copy(benchmark::State &state)
{
    g3_enroll_feature *list = makeTemplate(static_cast<int>(state.range(0)));
    const Packed p = pack(list);
    g3_free_enroll_feature(list);
    std::vector<uint8_t> dst(p.bytes.size());
    for (auto _ : state) {
        copyOnce(p, dst);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.bytes.size()));
}

// All five operations run in the same iteration, so load or frequency changes touch each of them
// alike. A ratio reads 0 if the copy time is zero.
void BM_Ratio(benchmark::State &state)
{
    g3_enroll_feature *list = makeTemplate(static_cast<int>(state.range(0)));
    const Packed p = pack(list);
    const std::vector<uint8_t> record = opened(p);
    std::vector<uint8_t> dst(p.bytes.size());
    using Clock = std::chrono::steady_clock;
    double packTime = 0, unpackTime = 0, copyTime = 0, writeTime = 0, readTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        packOnce(list);
        const auto t1 = Clock::now();
        unpackOnce(p);
        const auto t2 = Clock::now();
        copyOnce(p, dst);
        const auto t3 = Clock::now();
        writeOnce(list);
        const auto t4 = Clock::now();
        readOnce(record);
        const auto t5 = Clock::now();
        packTime += std::chrono::duration<double>(t1 - t0).count();
        unpackTime += std::chrono::duration<double>(t2 - t1).count();
        copyTime += std::chrono::duration<double>(t3 - t2).count();
        writeTime += std::chrono::duration<double>(t4 - t3).count();
        readTime += std::chrono::duration<double>(t5 - t4).count();
    }
    g3_free_enroll_feature(list);
    state.counters["bytes"] = static_cast<double>(p.bytes.size());
    state.counters["pack_over_copy"] = copyTime > 0 ? packTime / copyTime : 0;
    state.counters["unpack_over_copy"] = copyTime > 0 ? unpackTime / copyTime : 0;
    state.counters["write_over_copy"] = copyTime > 0 ? writeTime / copyTime : 0;
    state.counters["read_over_copy"] = copyTime > 0 ? readTime / copyTime : 0;
}

// 8, 32 and 64 sets: featuresPerSet gives 300 features per set while that fits, and fewer above
// it.
BENCHMARK(BM_Pack)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unpack)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

} // namespace

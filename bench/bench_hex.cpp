// Cost of the hex helpers that log and configuration code use on every
// serial number and identifier.
#include <benchmark/benchmark.h>

#include <vector>

#include "CommUtil_Helper.h"

// Encodes n bytes of 0x5A into text sized two characters per byte plus one.
static void BM_Hex2String(benchmark::State &state)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<char> text(bytes.size() * 2 + 1);
    for (auto _ : state) {
        // len is reset to the full buffer size before every call.
        uint64_t len = text.size();
        benchmark::DoNotOptimize(CommUtil_Hex2String(bytes.data(), bytes.size(), text.data(), &len, 0));
    }
    // Throughput counts input bytes, e.g. 32 per iteration for Arg(32).
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hex2String)->Arg(32)->Arg(4096);

// Decodes 2n 'a' characters into n bytes; the extra last character is the terminator.
static void BM_String2Hex(benchmark::State &state)
{
    std::vector<char> text(static_cast<size_t>(state.range(0)) * 2 + 1, 'a');
    text.back() = '\0';
    std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint64_t len = bytes.size();
        benchmark::DoNotOptimize(CommUtil_String2Hex(text.data(), bytes.data(), &len));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_String2Hex)->Arg(32)->Arg(4096);

// The algorithm's table AES (AES-256-ECB, the template envelope's form) over a
// 280,000-byte buffer, the RI528 template limit, beside OpenSSL's EVP
// aes-256-ecb (which uses the CPU's AES instructions) on the same buffer.
// BM_Ratio times both in the same iterations and reports table/EVP as the
// counter "table_over_evp"; the target is at most 10.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <openssl/evp.h>

#include "AES.h"

namespace
{

constexpr size_t kBytes = 280000;
const std::vector<uint8_t> kKey(32, 0x3C);

void tableEcb(std::vector<uint8_t> &buf)
{
    AESEncrypt(buf.data(), kKey.data(), static_cast<uint32_t>(buf.size()), 32, nullptr, AES_MODE_ECB);
}

void evpEcb(EVP_CIPHER_CTX *ctx, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, kKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
}

void BM_TableAes256Ecb(benchmark::State &state)
{
    std::vector<uint8_t> buf(kBytes, 0x5A);
    for (auto _ : state) {
        tableEcb(buf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_EvpAes256Ecb(benchmark::State &state)
{
    const std::vector<uint8_t> in(kBytes, 0x5A);
    std::vector<uint8_t> out(kBytes + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        evpEcb(ctx, in, out);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_Ratio(benchmark::State &state)
{
    std::vector<uint8_t> buf(kBytes, 0x5A);
    const std::vector<uint8_t> in(kBytes, 0x5A);
    std::vector<uint8_t> out(kBytes + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    double table = 0, evp = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        tableEcb(buf);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        evpEcb(ctx, in, out);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        table += std::chrono::duration<double>(t1 - t0).count();
        evp += std::chrono::duration<double>(t2 - t1).count();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.counters["table_over_evp"] = evp > 0 ? table / evp : 0;
}

BENCHMARK(BM_TableAes256Ecb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvpAes256Ecb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMicrosecond);

} // namespace

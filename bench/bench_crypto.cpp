// The channel cipher (SM4-CBC), the Bluetooth cipher (AES-256-CBC) and SM3
// through the wrappers, each beside the same work done with raw EVP calls on
// the same buffers: the difference is what the wrappers' checks and their
// fresh context per call cost.
#include <benchmark/benchmark.h>

#include <vector>

#include <openssl/evp.h>

#include "CommUtil_Crypto.h"

namespace
{

const std::vector<unsigned char> kKey(32, 0x2B), kIv(16, 0x7E);

using CipherFn = uint32_t (*)(const unsigned char *, const unsigned char *, const unsigned char *, uint64_t,
                              unsigned char *, uint64_t *, int, int);

void wrapperCipher(benchmark::State &state, CipherFn fn)
{
    const std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<unsigned char> out(in.size() + 16);
    for (auto _ : state) {
        uint64_t len = out.size();
        benchmark::DoNotOptimize(fn(kKey.data(), kIv.data(), in.data(), in.size(), out.data(), &len, 1, 1));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One-shot raw EVP: a context per message, fetched cipher, padding on.
void rawCipher(benchmark::State &state, const char *name)
{
    const std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<unsigned char> out(in.size() + 16);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    for (auto _ : state) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, t = 0;
        EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), kIv.data(), nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &t);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm4Cbc_Wrapper(benchmark::State &state)
{
    wrapperCipher(state, CommUtil_sm4_cbc);
}
void BM_Sm4Cbc_RawEvp(benchmark::State &state)
{
    rawCipher(state, "SM4-CBC");
}
void BM_Aes256Cbc_Wrapper(benchmark::State &state)
{
    wrapperCipher(state, CommUtil_aes256_cbc);
}
void BM_Aes256Cbc_RawEvp(benchmark::State &state)
{
    rawCipher(state, "AES-256-CBC");
}

void BM_Sm3_Wrapper(benchmark::State &state)
{
    const std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 0x5A);
    unsigned char out[32];
    for (auto _ : state) {
        uint64_t len = sizeof(out);
        benchmark::DoNotOptimize(CommUtil_sm3(in.data(), in.size(), out, &len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3_RawEvp(benchmark::State &state)
{
    const std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 0x5A);
    unsigned char out[32];
    EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    if (md == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        unsigned int n = 0;
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

// 64 bytes: a short module command; 1 KiB: a typical reply; 16 KiB and
// 100 KiB: firmware blocks and the largest exchange buffer.
#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)->Arg(102400)
BENCHMARK(BM_Sm4Cbc_Wrapper) SIZES;
BENCHMARK(BM_Sm4Cbc_RawEvp) SIZES;
BENCHMARK(BM_Aes256Cbc_Wrapper) SIZES;
BENCHMARK(BM_Aes256Cbc_RawEvp) SIZES;
BENCHMARK(BM_Sm3_Wrapper) SIZES;
BENCHMARK(BM_Sm3_RawEvp) SIZES;

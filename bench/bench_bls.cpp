// BLS12-381 signing and verification (key type 4) through the wrappers,
// each beside the same work done with blst called directly: the difference
// is what the wrappers' checks, the key validation and the scalar wipe cost.
// Compare the items_per_second of each _Wrapper row with its _Blst row.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <blst.h>

#include "CommUtil_PubKey.h"

namespace
{

// Domain tag for blst's hash to G2; kTagLen subtracts one so that sizeof does not count the
// terminating NUL.
const unsigned char kTag[] = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";
constexpr size_t kTagLen = sizeof kTag - 1;
// The key type that every wrapper call here passes.
constexpr uint8_t kBls = 4;

// A fixed key below r (little-endian) and a 32-byte message, as a digest would be.
const std::vector<unsigned char> kPriv = [] {
    std::vector<unsigned char> k(32);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(i * 29 + 3);
    // k[31] is the most significant byte of the little-endian scalar, so forcing it to 0x1f caps
    // the value. The bytes below it cycle through i * 29 + 3, reduced mod 256.
    k[31] = 0x1f;
    return k;
}();
const std::vector<unsigned char> kMsg(32, 0x6D);

struct Signed {
    // These sizes match blst's compressed G1 public key (48 bytes) and compressed G2 signature (96
    // bytes).
    unsigned char pub[48], sig[96];
};

const Signed &signedOnce()
{
    // Built once on the first call as a function-local static, so both verify benchmarks share one
    // key pair. The setup falls outside their timed loops, and the wrappers' return codes are not
    // checked here.
    static const Signed s = [] {
        Signed out{};
        // len enters as the buffer size; it is reset before the signing call.
        uint64_t len = sizeof out.pub;
        CommUtil_ec_private2public_ex(kBls, kPriv.data(), kPriv.size(), out.pub, &len);
        len = sizeof out.sig;
        CommUtil_ec_signature_ex(kBls, kPriv.data(), kPriv.size(), nullptr, 0, kMsg.data(), kMsg.size(),
                                 out.sig, &len);
        return out;
    }();
    return s;
}

void BM_BlsSign_Wrapper(benchmark::State &state)
{
    unsigned char sig[96];
    for (auto _ : state) {
        uint64_t len = sizeof sig;
        benchmark::DoNotOptimize(CommUtil_ec_signature_ex(kBls, kPriv.data(), kPriv.size(), nullptr, 0,
                                                          kMsg.data(), kMsg.size(), sig, &len));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BlsSign_Blst(benchmark::State &state)
{
    unsigned char sig[96];
    for (auto _ : state) {
        blst_scalar sk;
        // The raw path repeats every step per iteration, the scalar conversion included, so that
        // it matches the work of one wrapper call.
        blst_scalar_from_lendian(&sk, kPriv.data());
        blst_p2 h, s;
        blst_hash_to_g2(&h, kMsg.data(), kMsg.size(), kTag, kTagLen, nullptr, 0);
        blst_sign_pk_in_g1(&s, &h, &sk);
        blst_p2_compress(sig, &s);
        benchmark::DoNotOptimize(sig);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BlsVerify_Wrapper(benchmark::State &state)
{
    const Signed &s = signedOnce();
    for (auto _ : state)
        benchmark::DoNotOptimize(CommUtil_ec_verify_signature_ex(kBls, s.pub, sizeof s.pub, kMsg.data(),
                                                                 kMsg.size(), s.sig, sizeof s.sig));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BlsVerify_Blst(benchmark::State &state)
{
    const Signed &s = signedOnce();
    for (auto _ : state) {
        blst_p1_affine pk;
        blst_p2_affine sig;
        // Both points are decompressed inside the loop, as the wrapper must do from the same
        // bytes. The true argument asks blst to hash the message.
        blst_p1_uncompress(&pk, s.pub);
        blst_p2_uncompress(&sig, s.sig);
        benchmark::DoNotOptimize(
            blst_core_verify_pk_in_g1(&pk, &sig, true, kMsg.data(), kMsg.size(), kTag, kTagLen, nullptr, 0));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

// Reports in microseconds, so each _Wrapper row reads directly against its _Blst row.
BENCHMARK(BM_BlsSign_Wrapper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlsSign_Blst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlsVerify_Wrapper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlsVerify_Blst)->Unit(benchmark::kMicrosecond);

// The key-store RSA operations through SKFAPI_SKFUKey, its envelope transport
// and the key-store simulator in-process, each timed against the same EVP
// operation with the same 2,048-bit key in the same iterations:
//   - extRSAPriKeyOperation (raw, the whole key sent at every call) against
//     EVP_PKEY_decrypt without padding: counter ext_pri_per_evp;
//   - RSASignData with SHA-256 over 32 bytes against EVP_DigestSign with
//     PKCS#1 v1.5 and SHA-256: counter sign_per_evp.
// Both ratios should stay at or below 1.2.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "COSAPI.h"
#include "COSInstance.h"
#include "KeyStoreAPIs.h"
#include "bench_baseline.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreRsa.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreRsa;
using fpsim::keystore::KeyStoreSim;

constexpr uint16_t kApp = 1;
constexpr uint16_t kContainer = 1;

// SKS with application 1 and container 1 (no PIN asked), connected as the
// USB key member.
struct Bed {
    // Members are constructed in declaration order and each one uses the one before (crypto the
    // simulator's engine and objects, rsa the crypto, row the simulator), so reordering them would
    // hand out unconstructed objects.
    KeyStoreSim sim{KeyStoreLink::UsbEnvelope};
    KeyStoreCrypto crypto{sim.engine(), sim.objects()};
    KeyStoreRsa rsa{crypto};
    fpsim::deviceio::DeviceRow row{sim, {"bench-keystore-rsa"}};
    _COSAPIContext *context = nullptr;
    SKFAPI *skf = nullptr;

    // Two commands go to the simulator's engine before registration: one creates the application
    // with an 80-byte description starting "APP1", and one creates container "C1" in application
    // kApp. Its body is the two-byte big-endian application id followed by the name.
    bool open()
    {
        std::vector<uint8_t> app = {0x80, 0x20, 0, 0, 0, 0, 80};
        app.resize(7 + 80, 0);
        std::memcpy(app.data() + 7, "APP1", 4);
        sim.engine().answer(app);
        sim.engine().answer({0x80, 0x40, 0, 0, 0, 0, 4, 0, kApp, 'C', '1'});
        // Failures before the connect leave context null, so the destructor does not disconnect.
        if (row.registerAs(105) != 0)
            return false;
        _COSAPI_ENUM_ELEMENT element{};
        element.cosType = 169;
        std::strcpy(element.path, row.path().c_str());
        if (COSAPI_Connect(&element, nullptr, &context) != 0 || context == nullptr)
            return false;
        skf = context->instance->m_skfAPI;
        return skf != nullptr;
    }
    ~Bed()
    {
        if (context != nullptr)
            COSAPI_DisConnect(context, nullptr);
    }
};

void BM_ExtRSAPriKeyOperation2048VsEvp(benchmark::State &state)
{
    Bed bed;
    if (!bed.open()) {
        state.SkipWithError("connect");
        return;
    }
    const KeyStoreCrypto::KeyPair pair = KeyStoreCrypto::generateRsa(2048);
    const std::vector<uint8_t> form = KeyStoreRsa::pairBytes(pair);
    _COSAPI_SKF_RSAPRIVATEKEYBLOB rec{};
    rec.AlgID = skf::kRsaAlgId;
    rec.BitLen = 2048;
    // The private-key blob is filled in the byte order of pairBytes: modulus 256, public exponent
    // 4, private exponent 256, then five CRT fields of 128 each, 1156 bytes in all.
    const uint8_t *p = form.data();
    const auto take = [&p](uint8_t *field, size_t n) {
        std::memcpy(field, p, n);
        p += n;
    };
    take(rec.Modulus, 256);
    take(rec.PublicExponent, 4);
    take(rec.PrivateExponent, 256);
    for (uint8_t *f : {rec.Prime1, rec.Prime2, rec.Prime1Exponent, rec.Prime2Exponent, rec.Coefficient})
        take(f, 128);

    // Read as a big-endian integer the input starts 0x01 0x5C, so it is below any 2048-bit
    // modulus, whose top bit is set, as unpadded RSA requires.
    std::vector<uint8_t> in(256, 0x5C), out(256), evpOut(256);
    in[0] = 0x01;
    // No padding makes EVP perform the same raw private-key operation, so both outputs must be
    // equal byte for byte.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pair.key.get(), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    bool failed = false;
    bench_baseline::ratio(
        state, "ext_pri_per_evp",
        [&] {
            // The length is reset each call because both APIs write the produced length back into
            // it.
            uint64_t n = out.size();
            failed = failed || bed.skf->extRSAPriKeyOperation(bed.context->handle, nullptr, &rec, in.data(),
                                                              in.size(), out.data(), &n) != CosRet::OK;
        },
        [&] {
            size_t n = evpOut.size();
            failed = failed || EVP_PKEY_decrypt(ctx, evpOut.data(), &n, in.data(), in.size()) != 1;
        });
    // Raw RSA is deterministic, so the last iteration's outputs must match; a difference is
    // treated like a failed call.
    if (failed || out != evpOut)
        state.SkipWithError("an operation failed or the results differ");
    EVP_PKEY_CTX_free(ctx);
}

void BM_RSASignDataSha256VsEvp(benchmark::State &state)
{
    Bed bed;
    if (!bed.open()) {
        state.SkipWithError("connect");
        return;
    }
    const KeyStoreCrypto::KeyPair pair = KeyStoreCrypto::generateRsa(2048);
    // The key is put into the container directly so that RSASignData signs with the same key EVP
    // uses.
    bed.crypto.setContainerKey(kApp, kContainer, true, pair);
    std::vector<uint8_t> data(32, 0x61), sig(256), evpSig(256);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool failed = false;
    bench_baseline::ratio(
        state, "sign_per_evp",
        [&] {
            uint64_t n = sig.size();
            failed = failed || bed.skf->RSASignData(bed.context->handle, nullptr, kApp, kContainer, 0, 4,
                                                    data.data(), data.size(), sig.data(), &n) != CosRet::OK;
        },
        [&] {
            size_t n = evpSig.size();
            // Initialising on every iteration restarts the digest context, so each pass signs the
            // 32 bytes afresh, and that setup is counted in the baseline time.
            failed = failed || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pair.key.get()) != 1 ||
                     EVP_DigestSign(md, evpSig.data(), &n, data.data(), data.size()) != 1;
        });
    // PKCS#1 v1.5 signing is deterministic, so the device signature must equal EVP's.
    if (failed || sig != evpSig)
        state.SkipWithError("an operation failed or the signatures differ");
    EVP_MD_CTX_free(md);
}

BENCHMARK(BM_ExtRSAPriKeyOperation2048VsEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSASignDataSha256VsEvp)->Unit(benchmark::kMicrosecond);

} // namespace

// 60 KiB through the key store in one command, against the same operation
// done by OpenSSL EVP on the same data in the same iterations:
//   - SM4-CBC encryption (encryptInit + one encrypt) vs EVP SM4-CBC;
//   - SM3 (digestInit + one digest) vs EVP_Digest SM3.
// SKFAPI_SKFUKey runs over its envelope transport to SKS in-process, which
// itself computes with EVP, so the counters (device_per_evp) show what the
// frame, the APDU and the link add. Each should stay at or below 3.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <vector>

#include "COSAPI.h"
#include "COSInstance.h"
#include "KeyStoreAPIs.h"
#include "bench_baseline.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSim.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSim;

// 61,440 bytes, which fits the two-byte length that apdu writes and is a multiple of the 16-byte
// SM4 block.
constexpr size_t kData = 60 * 1024;
constexpr uint16_t kApp = 1, kCont = 1;

// Writes CLA 0x80, the instruction, zero P1 and P2, a zero byte and a two-byte big-endian length,
// then the data. For example, the 80-byte description gives 0x80 0x20 0 0 0 0x00 0x50 followed by
// 80 bytes. Only sizes up to 65535 keep their high bits.
Bytes apdu(uint8_t ins, const Bytes &data)
{
    Bytes m = {0x80, ins, 0, 0, 0, uint8_t(data.size() >> 8), uint8_t(data.size())};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Runs `body` with a connected SKFAPI_SKFUKey on SKS holding application 1
// with container 1.
void withKeyStore(benchmark::State &state, const std::function<void(SKFAPI &, void *)> &body)
{
    // The simulator, row and connection live on this stack frame, so body must finish its work
    // before returning. On an early failure body is never called, and the benchmark only records
    // the error.
    KeyStoreSim sim(KeyStoreLink::UsbEnvelope);
    KeyStoreCrypto crypto(sim.engine(), sim.objects());
    Bytes description(80, 0);
    std::memcpy(description.data(), "APP1", 4);
    sim.engine().answer(apdu(0x20, description));
    // With kApp = 1 the body is 0 1 'C' '1': the application id, then the container name.
    sim.engine().answer(apdu(0x40, {0, kApp, 'C', '1'}));
    fpsim::deviceio::DeviceRow row(sim, {"bench-keystore-symmetric"});
    if (row.registerAs(105) != 0) {
        state.SkipWithError("registry row");
        return;
    }
    _COSAPI_ENUM_ELEMENT element{};
    element.cosType = 169;
    std::strcpy(element.path, row.path().c_str());
    _COSAPIContext *context = nullptr;
    if (COSAPI_Connect(&element, nullptr, &context) != 0 || context == nullptr) {
        state.SkipWithError("connect");
        return;
    }
    // Disconnect comes only after body has run, so the connection stays open for the whole timed
    // loop.
    body(*context->instance->m_skfAPI, context->handle);
    COSAPI_DisConnect(context, nullptr);
}

void BM_Sm4Cbc60KiBVsEvp(benchmark::State &state)
{
    const Bytes key(16, 0x2B), iv(16, 0x3C), data(kData, 0x61);
    // 32 bytes of slack cover padding. Because 61,440 is a multiple of 16, EVP's final step
    // appends a whole padding block, giving 61,456 bytes.
    Bytes out(kData + 32), evpOut(kData + 32);
    withKeyStore(state, [&](SKFAPI &skf, void *h) {
        // Receives the imported key's handle, which both encryptInit and encrypt use on every
        // iteration.
        uint16_t handle = 0;
        if (skf.importSymmKey(h, nullptr, kApp, kCont, 0x402, key.data(), key.size(), &handle) !=
            CosRet::OK) {
            state.SkipWithError("key import");
            return;
        }
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        bool failed = false;
        bench_baseline::ratio(
            state, "device_per_evp",
            [&] {
                // n is reset each iteration because encrypt writes the produced length back into
                // it.
                uint64_t n = out.size();
                failed = failed ||
                         skf.encryptInit(h, nullptr, kApp, kCont, handle, 0x402, iv.data(), 16, 1, 0) !=
                             CosRet::OK ||
                         skf.encrypt(h, nullptr, kApp, kCont, handle, data.data(), data.size(), out.data(),
                                     &n) != CosRet::OK;
            },
            [&] {
                // Re-initialising every iteration restarts CBC from the same IV, matching the
                // device's encryptInit on every pass.
                int n = 0, m = 0;
                failed = failed ||
                         EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()) != 1 ||
                         EVP_EncryptUpdate(ctx, evpOut.data(), &n, data.data(), int(data.size())) != 1 ||
                         EVP_EncryptFinal_ex(ctx, evpOut.data() + n, &m) != 1;
            });
        EVP_CIPHER_CTX_free(ctx);
        if (failed)
            state.SkipWithError("an operation failed");
        // Set after the run, when state.iterations() holds the final count: 60 KiB per iteration.
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
    });
}

void BM_Sm3Of60KiBVsEvp(benchmark::State &state)
{
    const Bytes data(kData, 0x62);
    // The device writes into a 32-byte buffer; EVP is given the largest size it may write. The two
    // digests are not compared.
    uint8_t digest[32], evpDigest[EVP_MAX_MD_SIZE];
    withKeyStore(state, [&](SKFAPI &skf, void *h) {
        bool failed = false;
        bench_baseline::ratio(
            state, "device_per_evp",
            [&] {
                // The length is reset because digest writes the digest's real length back.
                uint64_t n = sizeof digest;
                failed = failed || skf.digestInit(h, nullptr, 1, 0, nullptr, 0, nullptr, 0) != CosRet::OK ||
                         skf.digest(h, nullptr, 1, data.data(), data.size(), digest, &n) != CosRet::OK;
            },
            [&] {
                unsigned n = 0;
                // EVP_Digest initialises, hashes and finalises in one call, the counterpart of
                // digestInit followed by one digest.
                failed =
                    failed || EVP_Digest(data.data(), data.size(), evpDigest, &n, EVP_sm3(), nullptr) != 1;
            });
        if (failed)
            state.SkipWithError("an operation failed");
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
    });
}

BENCHMARK(BM_Sm4Cbc60KiBVsEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm3Of60KiBVsEvp)->Unit(benchmark::kMicrosecond);

} // namespace

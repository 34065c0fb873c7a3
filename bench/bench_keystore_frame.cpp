// One status-only key-store operation (a digest update of 32 bytes) through
// SKFAPI_SKFUKey, its envelope transport and the key-store simulator, timed
// against one SM2 signature of a 32-byte digest in the same iterations. The
// counter round_trip_per_sm2_sign is their ratio; the frame's whole round
// trip should stay at or below 0.25 of the signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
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

using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSim;

void BM_StatusOnlyRoundTripVsSm2Sign(benchmark::State &state)
{
    KeyStoreSim sim(KeyStoreLink::UsbEnvelope);
    KeyStoreCrypto crypto(sim.engine(), sim.objects());
    fpsim::deviceio::DeviceRow row(sim, {"bench-keystore"});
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
    // dynamic_cast yields nullptr when the connected member is not an SKFAPI_SKFUKey; it is
    // checked at the start of the condition below, before run first dereferences it.
    auto *member = dynamic_cast<SKFAPI_SKFUKey *>(context->instance->m_skfAPI);
    void *handle = context->handle;
    std::vector<uint8_t> block(32, 0x61);

    // Builds a descriptor for op whose build callback sets p2 and, if withData, attaches the
    // 32-byte block as payload, then runs it through a fresh frame taken from member and returns
    // the frame's CosRet.
    auto run = [&](skf::CryptoOp op, uint8_t p2, bool withData) {
        skf::CryptoDescriptor d(op);
        d.build = [&](skf::CryptoRequest &r) {
            r.p2 = p2;
            if (withData)
                r.payload.bytes(block.data(), block.size());
            return CosRet::OK;
        };
        skf::CryptoFrame f = member->cryptoFrame();
        return f.run(handle, nullptr, d);
    };
    // The digest session opened here with p2 = 3 is the one every timed digestUpdate joins, so it
    // must succeed before timing starts; on failure the context already exists and has to be
    // disconnected.
    if (member == nullptr || run(skf::CryptoOp::digestInit, 3, false) != CosRet::OK) {
        state.SkipWithError("digest init");
        COSAPI_DisConnect(context, nullptr);
        return;
    }

    // The EVP context is built once outside the timed loop, so the baseline times only
    // EVP_PKEY_sign; 80 bytes leaves room for the variable-length DER signature.
    const KeyStoreCrypto::KeyPair sm2 = KeyStoreCrypto::generateSm2();
    EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(sm2.key.get(), nullptr);
    EVP_PKEY_sign_init(sign);
    std::vector<uint8_t> digest(32, 0x5C), signature(80);
    bool failed = false;

    // failed is sticky: after the first failure the short-circuit skips further calls, and the
    // error is reported once after the run.
    bench_baseline::ratio(
        state, "round_trip_per_sm2_sign",
        [&] { failed = failed || run(skf::CryptoOp::digestUpdate, 0, true) != CosRet::OK; },
        [&] {
            // n is reset each iteration because EVP_PKEY_sign writes the signature's real length
            // back into it, and that value would otherwise become the next call's buffer size.
            size_t n = signature.size();
            failed = failed || EVP_PKEY_sign(sign, signature.data(), &n, digest.data(), digest.size()) != 1;
        });
    if (failed)
        state.SkipWithError("an operation failed");
    EVP_PKEY_CTX_free(sign);
    COSAPI_DisConnect(context, nullptr);
}

BENCHMARK(BM_StatusOnlyRoundTripVsSm2Sign)->Unit(benchmark::kMicrosecond);

} // namespace

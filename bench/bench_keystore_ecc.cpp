// The ECC key-store operations through SKFAPI_SKFUKey, its envelope transport
// and the key-store simulator, each timed against the same EVP SM2 operation
// in the same iterations: eccSignData of a ready digest against one SM2
// signature, extECCDecrypt of a 16-byte plain text against one SM2
// decryption. The counters are their ratios; each should stay at or below 1.5
// (the simulator does the same EVP work, so the ratio is the frame's and the
// transport's share on top of it).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "COSAPI.h"
#include "COSInstance.h"
#include "KeyStoreAPIs.h"
#include "bench_baseline.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/KeyStoreSim.h"
#include "fpsim/keystore/Sm2Forms.h"

namespace
{

using fpsim::keystore::KeyStoreCrypto;
using fpsim::keystore::KeyStoreLink;
using fpsim::keystore::KeyStoreSim;
namespace sm2 = fpsim::keystore::sm2;
using Bytes = std::vector<uint8_t>;

// One connection to SKS with application 1 and container 2.
struct Bed {
    KeyStoreSim sim{KeyStoreLink::UsbEnvelope};
    KeyStoreCrypto crypto{sim.engine(), sim.objects()};
    fpsim::deviceio::DeviceRow row{sim, {"bench-keystore-ecc"}};
    _COSAPIContext *context = nullptr;
    SKFAPI *skf = nullptr;

    bool open()
    {
        Bytes app = {0x80, 0x20, 0, 0, 0, 0, 80};
        app.resize(7 + 80, 0);
        std::memcpy(app.data() + 7, "APP1", 4);
        sim.engine().answer(app);
        for (const char *name : {"C1", "C2"})
            sim.engine().answer({0x80, 0x40, 0, 0, 0, 0, 4, 0, 1, static_cast<uint8_t>(name[0]),
                                 static_cast<uint8_t>(name[1])});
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

void BM_EccSignDigestVsEvp(benchmark::State &state)
{
    Bed bed;
    if (!bed.open()) {
        state.SkipWithError("connect");
        return;
    }
    const KeyStoreCrypto::KeyPair pair = KeyStoreCrypto::generateSm2();
    bed.crypto.setContainerKey(1, 2, true, pair);
    const Bytes e(32, 0x5C);
    Bytes sig(64);
    bool failed = false;
    bench_baseline::ratio(
        state, "sign_per_evp_sign",
        [&] {
            uint64_t n = sig.size();
            uint32_t bits = 0;
            failed = failed || bed.skf->eccSignData(bed.context->handle, nullptr, 1, 2, 2, nullptr, 0,
                                                    e.data(), e.size(), &bits, sig.data(), &n) != CosRet::OK;
        },
        [&] { failed = failed || sm2::signDigest(pair.key.get(), e).empty(); });
    if (failed)
        state.SkipWithError("an operation failed");
}

void BM_ExtEccDecryptVsEvp(benchmark::State &state)
{
    Bed bed;
    if (!bed.open()) {
        state.SkipWithError("connect");
        return;
    }
    const sm2::Key key = sm2::generate();
    const Bytes d = sm2::privateD(key.get());
    const Bytes blob = sm2::encrypt(key.get(), Bytes(16, 0x61));
    Bytes plain(16), back;
    bool failed = blob.empty();
    bench_baseline::ratio(
        state, "decrypt_per_evp_decrypt",
        [&] {
            uint64_t n = plain.size();
            failed =
                failed || bed.skf->extECCDecrypt(bed.context->handle, nullptr, 256, d.data(), d.size(),
                                                 blob.data(), blob.size(), plain.data(), &n) != CosRet::OK;
        },
        // The host decrypts with the key it has, as the device has to make
        // its key from d first.
        [&] { failed = failed || !sm2::decrypt(sm2::fromPrivate(d).get(), blob, back); });
    if (failed)
        state.SkipWithError("an operation failed");
}

BENCHMARK(BM_EccSignDigestVsEvp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtEccDecryptVsEvp)->Unit(benchmark::kMicrosecond);

} // namespace

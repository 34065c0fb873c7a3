// Working copies of frame bytes: requests and replies may carry PINs, key
// material or template bytes, so every copy is wiped before it is released.
#pragma once
#include <cstdint>
#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "COSCommon.h"

namespace cmdprotocal
{

// Wipes `bytes` when it goes out of scope.
struct WipeOnExit {
    std::vector<uint8_t> &bytes;
    ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The size-query rule a protocol hands its bytes over by.
using DeliverFn = CosRet (*)(const std::vector<uint8_t> &, uint8_t *, uint64_t *);

// Runs a builder, turning an allocation failure into HOST_MEMORY.
template <typename Build> CosRet guarded(Build build)
{
    try {
        return build();
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
}

// Builds bytes with `build(bytes)` into a wiped working vector and, when that
// succeeds, hands them to the caller's buffer with `deliverTo` (the
// protocol's size-query rule).
template <typename Build>
CosRet buildAndDeliver(Build build, uint8_t *out, uint64_t *outLen, DeliverFn deliverTo)
{
    std::vector<uint8_t> bytes;
    WipeOnExit wipe{bytes};
    const CosRet rc = guarded([&] { return build(bytes); });
    return rc != CosRet::OK ? rc : deliverTo(bytes, out, outLen);
}

} // namespace cmdprotocal

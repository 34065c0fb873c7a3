#include "CommUtil_Crypto.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "CommUtil_Ret.h"

namespace
{

struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX *c) const { EVP_ENCODE_CTX_free(c); }
};

// EVP takes int lengths; pieces are whole 3-byte groups (encoding) or
// 4-character groups (decoding) so that they join seamlessly.
constexpr uint64_t kEncodePiece = 3u << 28;
constexpr uint64_t kDecodePiece = 1u << 30;

} // namespace

extern "C" uint32_t CommUtil_EncodeBase64(const unsigned char *in, uint64_t inLen, char *out,
                                          uint64_t *outLen)
{
    if (in == nullptr || inLen == 0 || outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    const uint64_t groups = inLen / 3 + (inLen % 3 != 0 ? 1 : 0);
    if (groups > (UINT64_MAX - 1) / 4)
        return toU32(UtilRet::ARGUMENTBAD);
    const uint64_t size = groups * 4 + 1; // one line, NUL included
    if (out == nullptr) {
        *outLen = size;
        return toU32(UtilRet::OK);
    }
    if (*outLen < size) {
        *outLen = size;
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    }
    // The block encoder writes one unbroken line and its NUL, exactly the
    // size computed above, so no line feeds have to be taken out afterwards.
    uint64_t pos = 0;
    for (uint64_t off = 0; off < inLen;) {
        const uint64_t piece = inLen - off < kEncodePiece ? inLen - off : kEncodePiece;
        const int n =
            EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out + pos), in + off, static_cast<int>(piece));
        if (n < 0)
            return toU32(UtilRet::CRYPTO_UPDATE_FAIL);
        pos += static_cast<uint64_t>(n);
        off += piece;
    }
    *outLen = size;
    return toU32(UtilRet::OK);
}

extern "C" uint32_t CommUtil_DecodeBase64(const char *in, uint64_t inLen, unsigned char *out,
                                          uint64_t *outLen)
{
    if (in == nullptr || inLen == 0 || outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    // Every 4 characters give at most 3 bytes; the decoder also holds back
    // an incomplete group, which the extra group of room covers.
    const uint64_t room = (inLen / 4 + 1) * 3;
    unsigned char *work = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(room)));
    if (work == nullptr)
        return toU32(UtilRet::HOST_MEMORY);
    auto release = [&](uint32_t rc) {
        OPENSSL_cleanse(work, static_cast<size_t>(room));
        std::free(work);
        return rc;
    };

    std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
    if (!ctx)
        return release(toU32(UtilRet::CRYPTO_INIT_FAIL));
    EVP_DecodeInit(ctx.get());
    uint64_t size = 0;
    for (uint64_t off = 0; off < inLen;) {
        const uint64_t piece = inLen - off < kDecodePiece ? inLen - off : kDecodePiece;
        int n = 0;
        if (EVP_DecodeUpdate(ctx.get(), work + size, &n, reinterpret_cast<const unsigned char *>(in + off),
                             static_cast<int>(piece)) < 0)
            return release(toU32(UtilRet::CRYPTO_UPDATE_FAIL));
        size += static_cast<uint64_t>(n);
        off += piece;
    }
    // Characters left over that do not make a whole group are a truncated
    // text, not something to drop silently.
    int n = 0;
    if (EVP_DecodeFinal(ctx.get(), work + size, &n) != 1)
        return release(toU32(UtilRet::CRYPTO_UPDATE_FAIL));
    size += static_cast<uint64_t>(n);

    if (out == nullptr) {
        *outLen = size;
        return release(toU32(UtilRet::OK));
    }
    if (*outLen < size) {
        *outLen = size;
        return release(toU32(UtilRet::BUFFER_TOO_SMALL));
    }
    std::memcpy(out, work, static_cast<size_t>(size));
    *outLen = size;
    return release(toU32(UtilRet::OK));
}

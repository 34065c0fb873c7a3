// Keccak-f[1600] sponge with the original Keccak padding (0x01 after the
// message, 0x80 in the last byte of the rate), as Ethereum's Keccak-256 uses;
// FIPS 202 SHA-3 differs only in its padding byte (0x06).
#include "CommUtil_Crypto.h"

#include <cstring>

#include "CommUtil_Ret.h"

namespace
{

// One constant per round; the iota step of round i XORs entry i into lane 0.
constexpr uint64_t keccakf_rndc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of each lane visited along the rho-pi walk, and the lane visited.
constexpr unsigned keccakf_rotc[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                       27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned keccakf_piln[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                       15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Every caller passes n from 1 to 62 (the rotation table and the fixed 1 in theta), so neither
// shift reaches 64.
constexpr uint64_t rotl(uint64_t x, unsigned n)
{
    return (x << n) | (x >> (64 - n));
}

// Reads p[7] first and shifts each earlier byte in below it, so p[0] ends as the least significant
// byte whatever the host's byte order.
uint64_t load64le(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

void init(sha3_context *ctx, uint32_t bits)
{
    if (ctx == nullptr)
        return;
    std::memset(ctx, 0, sizeof(*ctx));
    // 256 bits gives 8 capacity lanes, 384 gives 12 and 512 gives 16. Zeroing first clears the
    // state, both indexes and the saved partial lane.
    ctx->capacityWords = 2 * bits / 64;
}

// Lanes per block: the rate.
uint32_t rateWords(const sha3_context *ctx)
{
    // For a 256-bit context this is 25 - 8 = 17 lanes, so a block is 136 bytes.
    return 25 - ctx->capacityWords;
}

// XORs one full lane into the next rate position; once the block is full, it permutes and restarts
// at lane 0, so wordIndex stays below the rate.
void absorbLane(sha3_context *ctx, uint64_t lane)
{
    ctx->s[ctx->wordIndex] ^= lane;
    if (++ctx->wordIndex == rateWords(ctx)) {
        keccakf(ctx->s);
        ctx->wordIndex = 0;
    }
}

// A zeroed or never-initialised context has capacity 0, matches none of the three sizes and is
// refused, so Update then does nothing and Finalize returns nullptr.
bool validContext(const sha3_context *ctx)
{
    return ctx != nullptr &&
           (ctx->capacityWords == 8 || ctx->capacityWords == 12 || ctx->capacityWords == 16) &&
           ctx->byteIndex < 8 && ctx->wordIndex < rateWords(ctx);
}

} // namespace

extern "C" void keccakf(uint64_t s[25])
{
    uint64_t bc[5];
    for (int round = 0; round < 24; ++round) {
        // theta
        for (int i = 0; i < 5; ++i)
            bc[i] = s[i] ^ s[i + 5] ^ s[i + 10] ^ s[i + 15] ^ s[i + 20];
        // Each column's value is the parity of its left neighbour XOR the parity of its right
        // neighbour rotated by one, applied to all five lanes of that column.
        for (int i = 0; i < 5; ++i) {
            const uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5)
                s[j + i] ^= t;
        }
        // rho and pi
        uint64_t t = s[1];
        // t carries the lane displaced by the previous step. The walk starts from s[1], and s[0]
        // is never moved.
        for (int i = 0; i < 24; ++i) {
            const unsigned j = keccakf_piln[i];
            const uint64_t next = s[j];
            s[j] = rotl(t, keccakf_rotc[i]);
            t = next;
        }
        // chi
        for (int j = 0; j < 25; j += 5) {
            // The row is copied first because each new lane reads the old values of its two
            // neighbours.
            for (int i = 0; i < 5; ++i)
                bc[i] = s[j + i];
            for (int i = 0; i < 5; ++i)
                s[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        // iota
        s[0] ^= keccakf_rndc[round];
    }
}

extern "C" void sha3_Init256(sha3_context *ctx)
{
    init(ctx, 256);
}

extern "C" void sha3_Init384(sha3_context *ctx)
{
    init(ctx, 384);
}

extern "C" void sha3_Init512(sha3_context *ctx)
{
    init(ctx, 512);
}

extern "C" void sha3_Update(sha3_context *ctx, const void *data, uint64_t len)
{
    if (!validContext(ctx) || data == nullptr)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);

    // Complete a partly filled lane first.
    while (len > 0 && ctx->byteIndex != 0) {
        // Example: with byteIndex 5 and 4 input bytes, three bytes complete the lane, which is
        // absorbed. The fourth byte then goes to the tail loop at byteIndex 0.
        ctx->saved |= static_cast<uint64_t>(*p++) << (8 * ctx->byteIndex);
        --len;
        if (++ctx->byteIndex == 8) {
            absorbLane(ctx, ctx->saved);
            ctx->saved = 0;
            ctx->byteIndex = 0;
        }
    }
    // Whole lanes straight from the input.
    for (; len >= 8; len -= 8, p += 8)
        absorbLane(ctx, load64le(p));
    // Keep the rest for the next call.
    for (; len > 0; --len)
        ctx->saved |= static_cast<uint64_t>(*p++) << (8 * ctx->byteIndex++);
}

extern "C" const unsigned char *sha3_Finalize(sha3_context *ctx)
{
    if (!validContext(ctx))
        return nullptr;
    // The saved partial lane goes in with 0x01 just after its last byte, and 0x80 goes into the
    // top byte of the last rate lane. If both fall in the same lane, the XORs combine.
    ctx->s[ctx->wordIndex] ^= ctx->saved ^ (static_cast<uint64_t>(0x01) << (8 * ctx->byteIndex));
    ctx->s[rateWords(ctx) - 1] ^= 0x8000000000000000ULL;
    keccakf(ctx->s);
    // Lanes as little-endian bytes, in place.
    for (uint64_t &lane : ctx->s) {
        // Rewrites each lane's bytes in little-endian order so that the state array reads as the
        // digest bytes on any host.
        unsigned char b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<unsigned char>(lane >> (8 * i));
        std::memcpy(&lane, b, 8);
    }
    ctx->saved = 0;
    ctx->byteIndex = 0;
    ctx->wordIndex = 0;
    // The pointer aims into ctx, so it is valid only while ctx lives and is unchanged. A 256-bit
    // digest is its first 32 bytes.
    return reinterpret_cast<const unsigned char *>(ctx->s);
}

extern "C" uint32_t CommUtil_sha3(const unsigned char *data, uint64_t dataLen, unsigned char *out,
                                  uint64_t *outLen)
{
    // Empty input is refused. A null out only reports the 32-byte size.
    if (data == nullptr || dataLen == 0 || outLen == nullptr)
        return toU32(UtilRet::ARGUMENTBAD);
    if (out == nullptr) {
        *outLen = 32;
        return toU32(UtilRet::OK);
    }
    if (*outLen < 32)
        return toU32(UtilRet::BUFFER_TOO_SMALL);
    sha3_context ctx;
    sha3_Init256(&ctx);
    sha3_Update(&ctx, data, dataLen);
    std::memcpy(out, sha3_Finalize(&ctx), 32);
    // Wipes the state that held the message before the context leaves scope.
    std::memset(&ctx, 0, sizeof(ctx));
    *outLen = 32;
    return toU32(UtilRet::OK);
}

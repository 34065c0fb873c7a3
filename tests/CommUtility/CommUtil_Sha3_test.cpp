/*
 * Checks the Keccak hash in two ways: through the CommUtil_sha3 wrapper, which writes a 32-byte
 * digest under the usual len convention, and through the streaming sha3_context API of Init,
 * Update and Finalize. The keccak helper runs one message through a chosen init function and
 * prints the requested number of bytes from the pointer Finalize returns. The tests cover known
 * digests of each width, multi-block input, arbitrary splits of the input across updates, argument
 * refusals, and the context's internal counters and guard against unusable contexts.
 */
#include <gtest/gtest.h>

#include <string>

#include "CommUtil_Crypto.h"
#include "CryptoTestHex.h"

namespace
{

using namespace cryptotest;

constexpr uint32_t kOk = 0, kBad = 0x80000002, kSmall = 0x8000000B;

std::string keccak(void (*init)(sha3_context *), size_t bytes, const Bytes &msg)
{
    sha3_context ctx;
    init(&ctx);
    sha3_Update(&ctx, msg.data(), msg.size());
    return toHex(sha3_Finalize(&ctx), bytes);
}

TEST(Keccak, Keccak256OfAbc)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[32];
    uint64_t len = sizeof(out);
    // The digest of "abc" is the Keccak-256 value, which differs from FIPS 202 SHA3-256.
    ASSERT_EQ(CommUtil_sha3(abc, 3, out, &len), kOk);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(toHex(out, 32), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Keccak, KnownDigestsOfEveryWidth)
{
    // Keccak submission (round 3) padding; these are the values Ethereum and
    // the Keccak team's reference code give, not FIPS 202 SHA-3.
    const struct {
        void (*init)(sha3_context *);
        size_t bytes;
        std::string msg;
        const char *want;
    } rows[] = {
        {sha3_Init256, 32, "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {sha3_Init256, 32, "The quick brown fox jumps over the lazy dog",
         "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
        {sha3_Init384, 48, "",
         "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b515911957ff"},
        {sha3_Init512, 64, "",
         "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304"
         "c00fa9caf9d87976ba469bcbe06713b435f091ef2769fb160cdab33d3670680e"},
        {sha3_Init512, 64, "abc",
         "18587dc2ea106b9a1563e32b3312421ca164c7f1f07bc922a9c83d77cea3a1e5"
         "d0c69910739025372dc14ac9642629379540c17e2a65b19d77aa511a9d00bb96"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(keccak(r.init, r.bytes, fromText(r.msg)), r.want) << '"' << r.msg << '"';
}

TEST(Keccak, SeveralBlocks)
{
    // 300 bytes: two full 136-byte blocks and a partial one. Expected value
    // from an independent sponge implementation that reproduces FIPS 202
    // SHA3-256 when given the 0x06 padding byte.
    Bytes msg(300);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(keccak(sha3_Init256, 32, msg),
              "c679632f366575cf2a1dad1f4a5de16e09def44390e346ad45cca63f4509c93f");
}

TEST(Keccak, SplitUpdatesEqualOneUpdate)
{
    const Bytes msg = pattern(700, 5);
    for (auto init : {sha3_Init256, sha3_Init384, sha3_Init512}) {
        // The one-call result is the reference that every split of the same message into smaller
        // updates has to reproduce.
        const std::string whole = keccak(init, 64, msg);
        // Steps near 8 cross the 8-byte word boundary, while 71, 72, 104, 135, 136 and 137
        // straddle the rate of each width: 72 bytes for 512, 104 for 384 and 136 for 256.
        for (size_t step : {1, 3, 7, 8, 9, 71, 72, 104, 135, 136, 137}) {
            sha3_context ctx;
            init(&ctx);
            for (size_t off = 0; off < msg.size(); off += step)
                sha3_Update(&ctx, msg.data() + off, std::min(step, msg.size() - off));
            EXPECT_EQ(toHex(sha3_Finalize(&ctx), 64), whole) << "step " << step;
        }
    }
}

TEST(Keccak, EmptyInputRefusedAndSizes)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[32];
    uint64_t len = sizeof(out);
    // The wrapper refuses an empty message even though the streaming API hashes empty input, as
    // the empty-string rows above show.
    EXPECT_EQ(CommUtil_sha3(abc, 0, out, &len), kBad);
    EXPECT_EQ(CommUtil_sha3(nullptr, 3, out, &len), kBad);
    EXPECT_EQ(CommUtil_sha3(abc, 3, out, nullptr), kBad);
    len = 0;
    // A null output asks for the size, which is 32; room of 31 then fails with kSmall and leaves
    // len at 31.
    EXPECT_EQ(CommUtil_sha3(abc, 3, nullptr, &len), kOk);
    EXPECT_EQ(len, 32u);
    len = 31;
    EXPECT_EQ(CommUtil_sha3(abc, 3, out, &len), kSmall);
    EXPECT_EQ(len, 31u);
}

TEST(Keccak, ContextLayoutAndGuards)
{
    sha3_context ctx;
    sha3_Init256(&ctx);
    // capacityWords is the capacity in 64-bit words: 2 × 256 bits = 512 bits = 8 words, and
    // likewise 12 and 16.
    EXPECT_EQ(ctx.capacityWords, 8u);
    sha3_Init384(&ctx);
    EXPECT_EQ(ctx.capacityWords, 12u);
    sha3_Init512(&ctx);
    EXPECT_EQ(ctx.capacityWords, 16u);
    const unsigned char five[5] = {1, 2, 3, 4, 5};
    sha3_Update(&ctx, five, 5);
    EXPECT_EQ(ctx.byteIndex, 5u);
    EXPECT_EQ(ctx.wordIndex, 0u);
    // Bytes of a partial word gather in saved, the first byte lowest, until eight make a word.
    // byteIndex counts the pending bytes and wordIndex the words absorbed, so ten bytes leave one
    // full word and 2 bytes pending.
    EXPECT_EQ(ctx.saved, 0x0504030201ULL);
    sha3_Update(&ctx, five, 5);
    EXPECT_EQ(ctx.byteIndex, 2u);
    EXPECT_EQ(ctx.wordIndex, 1u);
    // An uninitialised or damaged context is not used.
    sha3_context bad{};
    // For a zeroed context Finalize gives null and Update leaves the counters at 0, the same as
    // for a null pointer.
    EXPECT_EQ(sha3_Finalize(&bad), nullptr);
    sha3_Update(&bad, five, 5);
    EXPECT_EQ(bad.byteIndex, 0u);
    EXPECT_EQ(sha3_Finalize(nullptr), nullptr);
}

} // namespace

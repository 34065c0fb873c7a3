// The safe disks' block-answer reader and the tax disk's response readers:
// exact lengths, bounds, and outputs left alone on failure.
#include <gtest/gtest.h>

#include <vector>

#include "SafeDiskReplies.h"

namespace
{

// Each case hands SafeDiskReply_Blocks a reply of `length` bytes against the block size it asked
// for; only an exact match returns OK, so 700 and 1025 against 1024 both fail, while 0 against 0
// passes.
TEST(SafeDiskReplies, BlocksNeedExactlyTheBytesAskedFor)
{
    struct Case {
        uint64_t length, expected;
        bool withOut;
        CosRet rc;
    };
    const Case cases[] = {
        {1024, 1024, true, CosRet::OK},
        {1024, 1024, false, CosRet::OK},
        {0, 0, true, CosRet::OK},
        {700, 1024, true, CosRet::RECEIVE_DATA_INVALID},
        {1025, 1024, true, CosRet::RECEIVE_DATA_INVALID},
    };
    // Bytes count up from 0 and wrap at 256, so a copied byte can be told apart from the 0xEE fill
    // at every position.
    std::vector<uint8_t> reply(1025);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<uint8_t>(i);
    for (const Case &c : cases) {
        // The buffer is longer than any case's length, so out[c.length] is always a readable
        // sentinel.
        std::vector<uint8_t> out(1026, 0xEE);
        EXPECT_EQ(SafeDiskReply_Blocks(reply.data(), c.length, c.expected, c.withOut ? out.data() : nullptr),
                  c.rc)
            << c.length;
        // A copy is expected only when the call succeeds and has somewhere to write; the OK case
        // with a null output must pass without writing.
        const bool copied = c.rc == CosRet::OK && c.withOut;
        for (uint64_t i = 0; i < c.length; ++i)
            ASSERT_EQ(out[i], copied ? reply[i] : 0xEE) << c.length << " at " << i;
        // Nothing may land past the reply's own length in any case.
        EXPECT_EQ(out[c.length], 0xEE);
    }
}

// TaxReply_Take copies `count` bytes only when they fit in the response, and TaxReply_Byte reads
// index `which` only when it is below the response length; a failed call leaves its output
// untouched.
TEST(TaxReplies, TakeAndByteStayWithinTheResponse)
{
    const uint8_t response[3] = {0xA1, 0xB2, 0xC3};
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(TaxReply_Take(response, 3, 4, out), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(out[0], 0xEE);
    // A zero count succeeds even with a null output or a null, empty response.
    EXPECT_EQ(TaxReply_Take(response, 3, 0, nullptr), CosRet::OK);
    EXPECT_EQ(TaxReply_Take(nullptr, 0, 0, out), CosRet::OK);
    EXPECT_EQ(TaxReply_Take(response, 3, 2, out), CosRet::OK);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(out[2], 0xEE);
    uint8_t byte = 0x77;
    // Index 3 of a 3-byte response is one past the end.
    EXPECT_EQ(TaxReply_Byte(response, 3, 3, &byte), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(TaxReply_Byte(nullptr, 0, 0, &byte), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(TaxReply_Byte(response, 3, 2, &byte), CosRet::OK);
    EXPECT_EQ(byte, 0xC3);
}

} // namespace

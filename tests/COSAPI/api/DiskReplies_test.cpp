// The disk reply readers on the edges the devices can produce.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DiskReplies.h"

namespace
{

using Bytes = std::vector<uint8_t>;

TEST(DiskReplies, SerialLengthByteIsCheckedAgainstFieldAndReply)
{
    // The field is 32 bytes, and the length byte is checked against it: 31 is accepted and 32
    // refused, so 31 is the largest length byte the field takes.
    uint8_t field[32];
    struct Case {
        Bytes reply;
        CosRet code;
    };
    Bytes full(512, 'x');
    full[0] = 31;
    Bytes over = full;
    over[0] = 32;
    const Case cases[] = {
        {full, CosRet::OK},
        {over, CosRet::BUFFER_TOO_SMALL},
        {Bytes{5, 'a', 'b'}, CosRet::RECEIVE_DATA_INVALID}, // length past the reply
        {Bytes{}, CosRet::RECEIVE_DATA_INVALID},
    };
    for (const Case &c : cases) {
        // The 0xEE fill before each call lets the check below show that a failing call zeroed all
        // 32 bytes of the field.
        std::memset(field, 0xEE, sizeof field);
        EXPECT_EQ(DiskReply_Serial(c.reply.data(), c.reply.size(), field), c.code);
        if (c.code != CosRet::OK) {
            EXPECT_EQ(Bytes(field, field + 32), Bytes(32, 0));
        }
    }
    // After the loop the field holds the result of the last case, the empty reply, whose failure
    // left its first byte zero.
    EXPECT_EQ(field[0], 0);
}

TEST(DiskReplies, VersionTextEndsAtTheFirstZero)
{
    char text[128];
    Bytes withZero = {'V', '1', 0, 'x'};
    ASSERT_EQ(DiskReply_VersionText(withZero.data(), withZero.size(), text), CosRet::OK);
    EXPECT_STREQ(text, "V1");
    ASSERT_EQ(DiskReply_VersionText(nullptr, 0, text), CosRet::OK);
    EXPECT_STREQ(text, "");
    Bytes long128(200, 'L');
    // The reply's first zero is at index 128, so the text and its terminator would need 129 bytes,
    // one more than text holds, and the reply is refused.
    long128[128] = 0;
    EXPECT_EQ(DiskReply_VersionText(long128.data(), long128.size(), text), CosRet::RECEIVE_DATA_INVALID);
}

TEST(DiskReplies, ChallengeAndTextNeedTheirBytes)
{
    uint8_t out[64];
    const Bytes reply(63, 1);
    // With 63 reply bytes, a length of 32 is refused and 31 accepted, so the reply must hold one
    // byte past the requested length. UINT64_MAX is refused as well; it is the case where that
    // length plus one would wrap.
    EXPECT_EQ(DiskReply_Challenge(reply.data(), reply.size(), out, 32), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(DiskReply_Challenge(reply.data(), reply.size(), out, UINT64_MAX), CosRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(DiskReply_Challenge(reply.data(), reply.size(), out, 31), CosRet::OK);
    uint8_t text[32];
    EXPECT_EQ(DiskReply_DiskText(reply.data(), 51, text), CosRet::RECEIVE_DATA_INVALID);
    uint32_t version = 0;
    EXPECT_EQ(DiskReply_Version(reply.data(), 3, &version), CosRet::RECEIVE_DATA_INVALID);
}

} // namespace

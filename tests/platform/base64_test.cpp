/*
 * Checks the framework's base64 pair, bio_base64_encode and bio_base64_decode, as byte-to-text
 * round trips. The encode helper sizes its buffer to exactly the text plus its terminator, so each
 * vector also checks the returned length and where the terminator lands. Further tests cover a
 * large unpadded block, every length from 0 to 63, text the decoder must refuse without writing
 * anything, and null or negative arguments.
 */
#include "biometric_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

std::string encode(const std::string &bytes)
{
    // 4 * ceil(n / 3) text characters plus one for the terminator, all 'x' so a missing terminator
    // is caught; "foob" (4 bytes) gives 9 slots and a return of 8.
    std::vector<char> out(4 * ((bytes.size() + 2) / 3) + 1, 'x');
    int n = bio_base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), out.data(),
                              static_cast<int>(bytes.size()));
    EXPECT_EQ(n, static_cast<int>(out.size()) - 1);
    EXPECT_EQ(out.back(), '\0');
    return std::string(out.data());
}

// RFC 4648, section 10.
struct Vector {
    const char *plain;
    const char *text;
};
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    for (const Vector &v : kRfc4648) {
        EXPECT_EQ(encode(v.plain), v.text) << v.plain;
        // Decoded bytes never outnumber the text characters, so strlen + 1 bytes suffice; n then
        // cuts out the decoded part.
        std::vector<unsigned char> out(std::strlen(v.text) + 1, 0xAA);
        int n = bio_base64_decode(v.text, out.data());
        ASSERT_EQ(n, static_cast<int>(std::strlen(v.plain))) << v.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), n), v.plain);
    }
}

TEST(Base64, FeatureSampleSizedBlockRoundTripsExactly)
{
    // The size of a driver's feature sample record, every byte value present.
    std::vector<unsigned char> data(30765);
    // 131 is odd, so across any 256 consecutive i sharing the same i >> 8 the low byte takes all
    // 256 values.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    }
    std::vector<char> text(61531);
    // 30765 is 3 × 10255, so the text is exactly 10255 × 4 = 41020 characters with no padding,
    // which the '=' check confirms.
    ASSERT_EQ(bio_base64_encode(data.data(), text.data(), static_cast<int>(data.size())), 41020);
    EXPECT_EQ(std::strlen(text.data()), 41020u);
    EXPECT_EQ(std::string(text.data()).find('='), std::string::npos);

    std::vector<unsigned char> back(41020);
    ASSERT_EQ(bio_base64_decode(text.data(), back.data()), 30765);
    back.resize(30765);
    EXPECT_EQ(back, data);
}

TEST(Base64, EveryShortLengthRoundTrips)
{
    for (int len = 0; len < 64; ++len) {
        std::vector<unsigned char> data(len);
        for (int i = 0; i < len; ++i) {
            data[i] = static_cast<unsigned char>(255 - i * 7);
        }
        std::vector<char> text(4 * ((len + 2) / 3) + 1);
        int t = bio_base64_encode(data.data(), text.data(), len);
        // For example len 4 needs two groups: 8 characters, the last two of them padding.
        ASSERT_EQ(t, 4 * ((len + 2) / 3));
        std::vector<unsigned char> back(t + 1);
        ASSERT_EQ(bio_base64_decode(text.data(), back.data()), len);
        back.resize(len);
        EXPECT_EQ(back, data) << len;
    }
}

TEST(Base64, RejectsTextItDidNotMake)
{
    const char *bad[] = {
        "Zg",       // length not a multiple of 4
        "Zg=",      // short padding
        "Z===",     // too much padding
        "Zg==Zg==", // padding inside
        "Zm9v\n",   // line break
        "Zm 9",     // space
        "Zm9-",     // URL alphabet
        "Zh==",     // non-zero unused bits
        "Zm9=",     // non-zero unused bits
        "=Zg=",     // padding first
    };
    for (const char *text : bad) {
        unsigned char out[16];
        // 0x5A marks every byte, so any write made before the decoder refuses the text is caught.
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(bio_base64_decode(text, out), -1) << text;
        for (unsigned char c : out) {
            ASSERT_EQ(c, 0x5A) << "output written for " << text;
        }
    }
}

TEST(Base64, RejectsBadArguments)
{
    unsigned char data[3] = {1, 2, 3};
    char text[8];
    EXPECT_EQ(bio_base64_encode(data, nullptr, 3), -1);
    EXPECT_EQ(bio_base64_encode(nullptr, text, 3), -1);
    EXPECT_EQ(bio_base64_encode(data, text, -1), -1);
    // Zero length with a null input is allowed: it returns 0 and still terminates the output.
    EXPECT_EQ(bio_base64_encode(nullptr, text, 0), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(bio_base64_decode(nullptr, data), -1);
    EXPECT_EQ(bio_base64_decode("AQID", nullptr), -1);
}

} // namespace

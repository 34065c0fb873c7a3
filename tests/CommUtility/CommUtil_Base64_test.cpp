/*
 * Checks the Base64 encoder and decoder through their two-call size protocol: a call with a null
 * output reports the needed size, and a second call fills a buffer of that size and writes the
 * used length back. The encode and decode helpers wrap that protocol, and encode also checks that
 * the encoder counts and writes a trailing NUL. Tests cover standard vectors, a 256-byte input
 * encoded as one unbroken line, line breaks and whitespace in the decoder's input, malformed text,
 * and the buffer and argument limits.
 */
#include <gtest/gtest.h>

#include <string>

#include "CommUtil_Crypto.h"
#include "CryptoTestHex.h"

namespace
{

using namespace cryptotest;

// kSmall comes back with the needed size written into the length; kUpdate marks text that cannot
// be decoded.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kSmall = 0x8000000B, kUpdate = 0x8000000E;

std::string encode(const Bytes &in)
{
    uint64_t size = 0;
    if (CommUtil_EncodeBase64(in.data(), in.size(), nullptr, &size) != kOk)
        return "size query failed";
    // Filled with 0x7f so a missing terminator is caught below; size counts the NUL.
    std::string text(size, '\x7f');
    uint64_t len = size;
    if (CommUtil_EncodeBase64(in.data(), in.size(), text.data(), &len) != kOk || len != size)
        return "encode failed";
    if (text.back() != '\0')
        return "no NUL";
    // Dropping the NUL lets the result compare directly with the expected text.
    text.pop_back();
    return text;
}

uint32_t decode(const std::string &text, Bytes &out)
{
    uint64_t size = 0;
    uint32_t rc = CommUtil_DecodeBase64(text.data(), text.size(), nullptr, &size);
    if (rc != kOk)
        return rc;
    out.assign(size, 0);
    uint64_t len = size;
    rc = CommUtil_DecodeBase64(text.data(), text.size(), out.data(), &len);
    // Cut to the length the filling call reports, which can be less than the size query gave.
    out.resize(len);
    return rc;
}

TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *plain, *text;
    } rows[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &r : rows) {
        EXPECT_EQ(encode(fromText(r.plain)), r.text);
        Bytes back;
        ASSERT_EQ(decode(r.text, back), kOk) << r.text;
        EXPECT_EQ(back, fromText(r.plain));
    }
}

TEST(Base64, SingleZeroByte)
{
    const unsigned char zero = 0;
    uint64_t size = 0;
    ASSERT_EQ(CommUtil_EncodeBase64(&zero, 1, nullptr, &size), kOk);
    // One input byte needs four characters, two of them padding, plus the NUL: 5.
    EXPECT_EQ(size, 5u);
    char text[5];
    ASSERT_EQ(CommUtil_EncodeBase64(&zero, 1, text, &size), kOk);
    EXPECT_EQ(std::string(text, 5), std::string("AA==\0", 5));
}

TEST(Base64, LongInputIsOneLineAndLinesDecodeAlike)
{
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<unsigned char>(i);
    const std::string text = encode(all);
    // 256 bytes are 85 full three-byte groups and one of a single byte, so 86 groups of four
    // characters: 344, with no line breaks.
    EXPECT_EQ(text.size(), 344u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    Bytes back;
    ASSERT_EQ(decode(text, back), kOk);
    EXPECT_EQ(back, all);
    // The same text broken into 64-character lines, with CR LF and a few
    // spaces and tabs, gives the same bytes.
    std::string broken;
    for (size_t i = 0; i < text.size(); i += 64)
        broken += text.substr(i, 64) + (i % 128 ? "\r\n" : " \t\n");
    ASSERT_EQ(decode(broken, back), kOk);
    EXPECT_EQ(back, all);
}

TEST(Base64, BadTextRefused)
{
    const char *const bad[] = {
        "Zm9v!mFy",  // outside the alphabet
        "Zm9vY",     // a final group of one character
        "Zm9vYm",    // ... of two
        "Zm9vYmF",   // ... of three
        "Zg",        // padding left off
        "Zg=",       // half the padding
        "Zg==Zm9v",  // data after the padding
        "Zm9v\nYmF", // a short last line
    };
    for (const char *t : bad) {
        Bytes out(16, 0);
        uint64_t len = out.size();
        // A rejected decode leaves len at its input value of 16, both when filling a buffer and in
        // the size query.
        EXPECT_EQ(CommUtil_DecodeBase64(t, std::string(t).size(), out.data(), &len), kUpdate) << t;
        EXPECT_EQ(len, 16u) << t;
        len = 0;
        EXPECT_EQ(CommUtil_DecodeBase64(t, std::string(t).size(), nullptr, &len), kUpdate) << t;
    }
}

TEST(Base64, SizesAndArguments)
{
    const unsigned char in[] = "foobar";
    char text[9];
    uint64_t len = 8;
    // Six bytes need 8 characters and a NUL; with room for 8 the call fails and writes the
    // required 9 into len.
    EXPECT_EQ(CommUtil_EncodeBase64(in, 6, text, &len), kSmall);
    EXPECT_EQ(len, 9u);
    // A zero-length input is refused rather than encoded as empty text.
    EXPECT_EQ(CommUtil_EncodeBase64(in, 0, text, &len), kBad);
    EXPECT_EQ(CommUtil_EncodeBase64(nullptr, 6, text, &len), kBad);
    EXPECT_EQ(CommUtil_EncodeBase64(in, 6, text, nullptr), kBad);

    unsigned char bytes[6];
    len = 5;
    // Eight characters decode to 6 bytes, so room for 5 is refused and 6 is reported.
    EXPECT_EQ(CommUtil_DecodeBase64("Zm9vYmFy", 8, bytes, &len), kSmall);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(CommUtil_DecodeBase64("Zm9vYmFy", 0, bytes, &len), kBad);
    EXPECT_EQ(CommUtil_DecodeBase64(nullptr, 8, bytes, &len), kBad);
    EXPECT_EQ(CommUtil_DecodeBase64("Zm9vYmFy", 8, bytes, nullptr), kBad);
    // Only the given length is read: the text need not end in a NUL.
    len = sizeof(bytes);
    EXPECT_EQ(CommUtil_DecodeBase64("Zm9vYmFy!!!", 8, bytes, &len), kOk);
    EXPECT_EQ(len, 6u);
}

} // namespace

/*
 * Checks how the APDU command sets turn a composed CLA/INS/P1/P2 header, with optional data, Lc
 * and Le, into bytes. A golden table gives, for each row, the expected hex for each encoding
 * family. composeRow builds the row in a set, expand turns the hex into bytes using the shared
 * pattern data, and checkRow compares the size query, a one-byte-short buffer and a full write
 * against it. Further tests cover a never-composed set, a set composed again with another case,
 * and CmdSet_UKeyBin, which keeps its own copy of a raw APDU.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "CmdSet_APDU.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Request data of every row: AA BB CC DD EE FF 10 21 ... (long enough for the
// largest Lc of the table).
const Bytes &pattern()
{
    // Built once, on the first call. The 0x10001 bytes cover the largest Lc of 65536. Each byte
    // keeps only the low eight bits, so index 6 gives 0xAA + 0x66 = 0x110, stored as 0x10.
    static const Bytes bytes = [] {
        Bytes b(0x10001);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(0xAA + 0x11 * i);
        return b;
    }();
    return bytes;
}

// Hex text to bytes; '*' stands for the row's Lc data bytes, blanks are ignored.
Bytes expand(const char *text, const Bytes &data)
{
    Bytes out;
    std::string digits;
    // Hex digits are collected in pairs and every other character is skipped, so "80E20102 03
    // AABBCC" becomes 80 E2 01 02 03 AA BB CC.
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '*') {
            out.insert(out.end(), data.begin(), data.end());
        } else if (std::isxdigit(static_cast<unsigned char>(*p))) {
            digits += *p;
            if (digits.size() == 2) {
                out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            }
        }
    }
    // A leftover single digit means a malformed table entry; the test fails, but the bytes read so
    // far are still returned.
    EXPECT_TRUE(digits.empty()) << "odd hex digits in " << text;
    return out;
}

// checkRow compares against this by pointer, so a refused cell must use this constant rather than
// text.
constexpr const char *kRefused = nullptr; // DATA_LEN_ERROR, nothing written

// One golden row. The table shows the encodings: UKey writes Lc and Le as one byte each and
// refuses values above 255. UKeyEx writes a 00 byte, then two-byte big-endian lengths. UKeyEx2
// writes the two bytes without the 00. UKeyEx_LittleEndian writes the 00, then the low byte first.
// Every family refuses 65536. In the extended forms the 00 appears once, before Lc, or before Le
// when there is no Lc.
struct Golden {
    const char *what;
    // Packed most significant byte first: 0x80E20102 is CLA 80, INS E2, P1 01, P2 02.
    uint32_t hdr; // CLA INS P1 P2
    // Ranges from 1 to 4; it chooses the compose overload and the expected m_case.
    int apduCase;
    // Passes a null data pointer; the expected bytes then hold lc zeros in place of the data.
    bool nullData;
    uint64_t lc;
    uint64_t le;
    // UKey, UKeyEx (and UartUKeyEx), UKeyEx2, UKeyEx_LittleEndian
    const char *expect[4];
};

// clang-format off
const Golden kGolden[] = {
//   what                               hdr         case null  lc      le       UKey                     UKeyEx / UartUKeyEx            UKeyEx2                      UKeyEx_LittleEndian
    {"case 1",                          0x80E20102, 1, false, 0,      0,      {"80E20102",              "80E20102",                    "80E20102",                  "80E20102"}},
    {"case 2, loader information",      0x00300000, 2, false, 0,      0x10,   {"00300000 10",           "00300000 00 0010",            "00300000 0010",             "00300000 00 1000"}},
    {"case 2, Le 0",                    0x80E20102, 2, false, 0,      0,      {"80E20102 00",           "80E20102 00 0000",            "80E20102 0000",             "80E20102 00 0000"}},
    {"case 2, Le 255",                  0x80E20102, 2, false, 0,      255,    {"80E20102 FF",           "80E20102 00 00FF",            "80E20102 00FF",             "80E20102 00 FF00"}},
    {"case 2, Le 256",                  0x80E20102, 2, false, 0,      256,    {kRefused,                "80E20102 00 0100",            "80E20102 0100",             "80E20102 00 0001"}},
    {"case 2, Le 0x1234",               0x80E20102, 2, false, 0,      0x1234, {kRefused,                "80E20102 00 1234",            "80E20102 1234",             "80E20102 00 3412"}},
    {"case 2, Le 65535",                0x80E20102, 2, false, 0,      65535,  {kRefused,                "80E20102 00 FFFF",            "80E20102 FFFF",             "80E20102 00 FFFF"}},
    {"case 2, Le 65536",                0x80E20102, 2, false, 0,      65536,  {kRefused,                kRefused,                      kRefused,                    kRefused}},
    {"case 3, empty data",              0x80E20102, 3, false, 0,      0,      {"80E20102 00",           "80E20102 00 0000",            "80E20102 0000",             "80E20102 00 0000"}},
    {"case 3, empty, null pointer",     0x80E20102, 3, true,  0,      0,      {"80E20102 00",           "80E20102 00 0000",            "80E20102 0000",             "80E20102 00 0000"}},
    {"case 3, 3 bytes",                 0x80E20102, 3, false, 3,      0,      {"80E20102 03 AABBCC",    "80E20102 00 0003 AABBCC",     "80E20102 0003 AABBCC",      "80E20102 00 0300 AABBCC"}},
    {"case 3, null data sends zeros",   0x80E20102, 3, true,  4,      0,      {"80E20102 04 00000000",  "80E20102 00 0004 00000000",   "80E20102 0004 00000000",    "80E20102 00 0400 00000000"}},
    {"case 3, Lc 255",                  0x80E20102, 3, false, 255,    0,      {"80E20102 FF *",         "80E20102 00 00FF *",          "80E20102 00FF *",           "80E20102 00 FF00 *"}},
    {"case 3, Lc 256",                  0x80E20102, 3, false, 256,    0,      {kRefused,                "80E20102 00 0100 *",          "80E20102 0100 *",           "80E20102 00 0001 *"}},
    {"case 3, Lc 65535",                0x80E20102, 3, false, 65535,  0,      {kRefused,                "80E20102 00 FFFF *",          "80E20102 FFFF *",           "80E20102 00 FFFF *"}},
    {"case 3, Lc 65535, null data",     0x80E20102, 3, true,  65535,  0,      {kRefused,                "80E20102 00 FFFF *",          "80E20102 FFFF *",           "80E20102 00 FFFF *"}},
    {"case 3, Lc 65536",                0x80E20102, 3, false, 65536,  0,      {kRefused,                kRefused,                      kRefused,                    kRefused}},
    {"case 4, 3 bytes, Le 0",           0x80E20102, 4, false, 3,      0,      {"80E20102 03 AABBCC 00", "80E20102 00 0003 AABBCC 0000", "80E20102 0003 AABBCC 0000", "80E20102 00 0300 AABBCC 0000"}},
    {"case 4, empty data",              0x80E20102, 4, false, 0,      0x10,   {"80E20102 00 10",        "80E20102 00 0000 0010",       "80E20102 0000 0010",        "80E20102 00 0000 1000"}},
    {"case 4, Lc 255, Le 255",          0x80E20102, 4, false, 255,    255,    {"80E20102 FF * FF",      "80E20102 00 00FF * 00FF",     "80E20102 00FF * 00FF",      "80E20102 00 FF00 * FF00"}},
    {"case 4, Lc 255, Le 256",          0x80E20102, 4, false, 255,    256,    {kRefused,                "80E20102 00 00FF * 0100",     "80E20102 00FF * 0100",      "80E20102 00 FF00 * 0001"}},
    {"case 4, Lc 256, Le 255",          0x80E20102, 4, false, 256,    255,    {kRefused,                "80E20102 00 0100 * 00FF",     "80E20102 0100 * 00FF",      "80E20102 00 0001 * FF00"}},
    {"case 4, Lc 0x0102, Le 0x0304",    0x80E20102, 4, false, 0x0102, 0x0304, {kRefused,                "80E20102 00 0102 * 0304",     "80E20102 0102 * 0304",      "80E20102 00 0201 * 0403"}},
    {"case 4, Lc 65535, Le 65535",      0x80E20102, 4, false, 65535,  65535,  {kRefused,                "80E20102 00 FFFF * FFFF",     "80E20102 FFFF * FFFF",      "80E20102 00 FFFF * FFFF"}},
    {"case 4, Lc 65536",                0x80E20102, 4, false, 65536,  1,      {kRefused,                kRefused,                      kRefused,                    kRefused}},
    {"case 4, Le 65536",                0x80E20102, 4, false, 1,      65536,  {kRefused,                kRefused,                      kRefused,                    kRefused}},
};
// clang-format on

template <class Set> void composeRow(Set &set, const Golden &row)
{
    const uint8_t *data = row.nullData ? nullptr : pattern().data();
    const uint8_t h[4] = {static_cast<uint8_t>(row.hdr >> 24), static_cast<uint8_t>(row.hdr >> 16),
                          static_cast<uint8_t>(row.hdr >> 8), static_cast<uint8_t>(row.hdr)};
    // Stays UNKOWN if apduCase is outside 1 to 4, so such a row fails the assertion below.
    CosRet ret = CosRet::UNKOWN;
    switch (row.apduCase) {
    case 1:
        ret = set.compose(h[0], h[1], h[2], h[3]);
        break;
    case 2:
        ret = set.compose(h[0], h[1], h[2], h[3], row.le);
        break;
    case 3:
        ret = set.compose(h[0], h[1], h[2], h[3], data, row.lc);
        break;
    case 4:
        ret = set.compose(h[0], h[1], h[2], h[3], data, row.lc, row.le);
        break;
    }
    // Rows that serialize refuses still compose with OK, because the length limits are applied
    // only by serialize. This assertion returns from composeRow alone, so checkRow goes on after a
    // failure.
    ASSERT_EQ(ret, CosRet::OK);
    EXPECT_EQ(set.m_case, row.apduCase);
}

// Composes the row in a fresh Set and checks its serialisation against
// `expect`, with the size query and a capacity one byte short.
template <class Set> void checkRow(const Golden &row, const char *expect)
{
    Set set;
    // Tags failures with the set's name, since the same row runs through five classes.
    SCOPED_TRACE(set.getName());
    composeRow(set, row);

    const uint8_t kSentinel = 0x5A;
    uint64_t size = 12345;
    // For a refused row, neither the size query nor a write may change the length or the buffer.
    if (expect == kRefused) {
        EXPECT_EQ(set.serialize(nullptr, &size), CosRet::DATA_LEN_ERROR);
        EXPECT_EQ(size, 12345u);
        Bytes out(16, kSentinel);
        uint64_t len = out.size();
        EXPECT_EQ(set.serialize(out.data(), &len), CosRet::DATA_LEN_ERROR);
        EXPECT_EQ(len, out.size());
        EXPECT_EQ(out, Bytes(16, kSentinel));
        return;
    }

    // The data the set should emit: lc zeros for a null pointer, otherwise the first lc pattern
    // bytes.
    const Bytes data = row.nullData ? Bytes(row.lc, 0) : Bytes(pattern().begin(), pattern().begin() + row.lc);
    // Only case 3 and case 4 cells contain '*', so case 1 and case 2 rows get empty data.
    const Bytes want = expand(expect, row.apduCase >= 3 ? data : Bytes());

    ASSERT_EQ(set.serialize(nullptr, &size), CosRet::OK);
    ASSERT_EQ(size, want.size());

    Bytes shortBuf(size, kSentinel);
    // Every accepted APDU has at least the four header bytes, so size - 1 never wraps.
    uint64_t shortLen = size - 1;
    EXPECT_EQ(set.serialize(shortBuf.data(), &shortLen), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLen, size - 1);
    EXPECT_EQ(shortBuf, Bytes(size, kSentinel));

    // Three spare sentinel bytes past the APDU catch any write beyond the reported length.
    Bytes out(size + 3, kSentinel);
    uint64_t len = out.size();
    ASSERT_EQ(set.serialize(out.data(), &len), CosRet::OK);
    ASSERT_EQ(len, size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), want);
    EXPECT_EQ(Bytes(out.begin() + len, out.end()), Bytes(3, kSentinel)) << "wrote past the APDU";
}

TEST(CmdSetApdu, GoldenSerialisations)
{
    for (const Golden &row : kGolden) {
        SCOPED_TRACE(row.what);
        checkRow<CmdSet_UKey>(row, row.expect[0]);
        checkRow<CmdSet_UKeyEx>(row, row.expect[1]);
        // UartUKeyEx is checked against the UKeyEx column; both must give the same bytes for every
        // row.
        checkRow<CmdSet_UartUKeyEx>(row, row.expect[1]);
        checkRow<CmdSet_UKeyEx2>(row, row.expect[2]);
        checkRow<CmdSet_UKeyEx_LittleEndian>(row, row.expect[3]);
    }
}

// A fresh set has every field zero and m_case 0. serialize refuses that with CMD_TYPE_INVALID and
// leaves the length as given, both for a size query and for a write.
template <class Set> void checkUncomposed()
{
    Set set;
    SCOPED_TRACE(set.getName());
    EXPECT_EQ(set.m_case, 0);
    EXPECT_EQ(set.m_cla | set.m_ins | set.m_p1 | set.m_p2, 0);
    EXPECT_EQ(set.m_data, nullptr);
    EXPECT_EQ(set.m_lc | set.m_le, 0u);
    EXPECT_EQ(set.m_inData, nullptr);
    EXPECT_EQ(set.m_inDataLen, 0u);

    uint64_t len = 99;
    EXPECT_EQ(set.serialize(nullptr, &len), CosRet::CMD_TYPE_INVALID);
    EXPECT_EQ(len, 99u);
    uint8_t out[8] = {};
    len = sizeof(out);
    EXPECT_EQ(set.serialize(out, &len), CosRet::CMD_TYPE_INVALID);
    EXPECT_EQ(len, sizeof(out));

    // Values below 1, above 4, and the int maximum are all refused the same way.
    for (int badCase : {-1, 5, 0x7FFFFFFF}) {
        set.m_case = badCase;
        len = sizeof(out);
        EXPECT_EQ(set.serialize(out, &len), CosRet::CMD_TYPE_INVALID) << badCase;
    }
    // A valid case 1, so the ARGUMENTBAD below comes from the null length and not from the case.
    set.compose(0, 0, 0, 0);
    EXPECT_EQ(set.serialize(out, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(set.serialize(nullptr, nullptr), CosRet::ARGUMENTBAD);
}

TEST(CmdSetApdu, UncomposedSetAndMissingLengthAreRefused)
{
    checkUncomposed<CmdSet_UKey>();
    checkUncomposed<CmdSet_UKeyEx>();
    checkUncomposed<CmdSet_UKeyEx2>();
    checkUncomposed<CmdSet_UKeyEx_LittleEndian>();
    checkUncomposed<CmdSet_UartUKeyEx>();
}

// A later compose switches the case; fields of the former case stay but are
// not written, and do not count against the new case's limits.
TEST(CmdSetApdu, RecomposeSwitchesCase)
{
    const uint8_t data[] = {1, 2, 3};
    CmdSet_UKey set;
    // Lc and Le of 70000 exceed every limit; compose keeps them and serialize refuses.
    set.compose(0x80, 0xCA, 0x9F, 0x7F, data, 70000, 70000);
    uint64_t len = 0;
    EXPECT_EQ(set.serialize(nullptr, &len), CosRet::DATA_LEN_ERROR);

    // Case 1 writes the header only, so the stale Lc of 70000 neither appears nor causes a
    // refusal.
    set.compose(0x00, 0xA4, 0x04, 0x00);
    EXPECT_EQ(set.m_lc, 70000u);
    uint8_t out[16];
    len = sizeof(out);
    ASSERT_EQ(set.serialize(out, &len), CosRet::OK);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0x00, 0xA4, 0x04, 0x00}));

    // Case 2 in UKey puts a one-byte Le of 0x20 after the header.
    set.compose(0x00, 0xB0, 0x00, 0x00, 0x20);
    len = sizeof(out);
    ASSERT_EQ(set.serialize(out, &len), CosRet::OK);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x20}));

    set.compose(0x00, 0xD6, 0x00, 0x00, data, 3);
    // The Le from the case 2 compose stays stored, but case 3 writes only Lc and data.
    EXPECT_EQ(set.m_le, 0x20u);
    len = sizeof(out);
    ASSERT_EQ(set.serialize(out, &len), CosRet::OK);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0x00, 0xD6, 0x00, 0x00, 0x03, 1, 2, 3}));
}

// A fresh set serializes as zero bytes; each compose replaces the stored bytes with a copy of the
// given APDU.
TEST(CmdSetUKeyBin, KeepsACopyOfTheLastApdu)
{
    CmdSet_UKeyBin set;
    EXPECT_EQ(set.getName(), "CMDSET_UKEYBIN");
    uint64_t len = 7;
    ASSERT_EQ(set.serialize(nullptr, &len), CosRet::OK);
    EXPECT_EQ(len, 0u);

    uint8_t first[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    // Replaced entirely by the next compose, so only second is expected afterwards.
    ASSERT_EQ(set.compose(first, sizeof(first)), CosRet::OK);
    uint8_t second[] = {0x80, 0x50, 0x00, 0x00, 0x02, 0x11, 0x22};
    ASSERT_EQ(set.compose(second, sizeof(second)), CosRet::OK);
    second[5] = 0xEE; // the set holds its own copy
    const Bytes want{0x80, 0x50, 0x00, 0x00, 0x02, 0x11, 0x22};

    ASSERT_EQ(set.serialize(nullptr, &len), CosRet::OK);
    ASSERT_EQ(len, want.size());
    Bytes out(want.size(), 0x5A);
    len = want.size() - 1;
    // One byte short: refused, and the buffer keeps its 0x5A bytes.
    EXPECT_EQ(set.serialize(out.data(), &len), CosRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(out, Bytes(want.size(), 0x5A));
    len = out.size();
    ASSERT_EQ(set.serialize(out.data(), &len), CosRet::OK);
    EXPECT_EQ(out, want);

    // A null pointer with a length is refused and keeps the stored APDU.
    EXPECT_EQ(set.compose(nullptr, 4), CosRet::ARGUMENTBAD);
    EXPECT_EQ(set.m_apdu, want);
    // A null length is refused, as in the APDU sets.
    EXPECT_EQ(set.serialize(out.data(), nullptr), CosRet::ARGUMENTBAD);

    // Empty APDUs, with or without a pointer.
    ASSERT_EQ(set.compose(first, 0), CosRet::OK);
    EXPECT_TRUE(set.m_apdu.empty());
    ASSERT_EQ(set.compose(second, sizeof(second)), CosRet::OK);
    // A null pointer with length 0 is accepted and also empties the stored APDU.
    ASSERT_EQ(set.compose(nullptr, 0), CosRet::OK);
    len = out.size();
    ASSERT_EQ(set.serialize(out.data(), &len), CosRet::OK);
    EXPECT_EQ(len, 0u);
}

} // namespace

// The boot loaders' image readers and the progress rule, on byte spans: each
// unit's place, the end of a script, and the refusal of images that do not
// hold what their headers say. Every image is copied into a buffer of its
// exact size so a read past it shows under the sanitizers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoaderImages.h"

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The reader's last result and a copy of each unit read before the end or a refusal.
struct Walk {
    CosRet rc = CosRet::OK;
    std::vector<Bytes> units;
};

// Reads units until the end, a refusal, or (for the counted formats) the
// image's end, as the downloads do.
template <class Reader> Walk walk(const Bytes &image, Reader read, bool untilEnd)
{
    Walk w;
    uint64_t position = 0;
    // The text formats find their own end, so they run until the reader says so; the counted
    // formats stop at the image's size.
    while (untilEnd || position < image.size()) {
        LoaderImageUnit u;
        w.rc = read(image.data(), image.size(), position, &u);
        // The unit that ended or was refused is never stored, so units holds only what came
        // before.
        if (w.rc != CosRet::OK || u.end)
            break;
        // A unit is cut by its begin and size, not by next, so whatever the reader skips between
        // units stays out.
        w.units.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(u.begin),
                             image.begin() + static_cast<std::ptrdiff_t>(u.begin + u.size));
        position = u.next;
    }
    return w;
}

TEST(LoaderImages, ProgressRule)
{
    struct Case {
        uint64_t done, total;
        unsigned long expected;
    };
    // Progress is done * 100 / total, truncated: 10/17 gives 1000/17 = 58.8, so 58, and 2/3 gives
    // 66. A total of 0 and done beyond total both give 100, and so does the last row, where done *
    // 100 does not fit in 64 bits.
    const Case cases[] = {
        {0, 17, 0},       {10, 17, 58},  {17, 17, 100},
        {4096, 8192, 50}, {1, 3, 33},    {2, 3, 66},
        {5, 0, 100},      {30, 17, 100}, {UINT64_MAX - 1, UINT64_MAX, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        EXPECT_EQ(LoaderImage_Progress(c.done, c.total), c.expected);
    }
}

TEST(LoaderImages, HexLines)
{
    struct Case {
        const char *name;
        std::string image;
        CosRet rc;
        std::vector<std::string> lines;
    };
    // In the worked example the CR is dropped from "0102", and the empty line ends the script, so
    // "FFFF" is never read. A last line without its LF is not returned. A line of only CR still
    // yields an empty unit, unlike a bare LF. 2047 characters plus CR fit, but 2049 are refused
    // after the first line was read.
    const Case cases[] = {
        {"worked example", "0102\r\nA0B1\n\nFFFF", CosRet::OK, {"0102", "A0B1"}},
        {"last line without LF", "01\n02", CosRet::OK, {"01"}},
        {"NUL ends the script", std::string("01\n0\0\n", 6), CosRet::OK, {"01"}},
        {"only CR stays a line", "\r\n", CosRet::OK, {""}},
        {"2048 characters", std::string(2047, 'A') + "\r\n", CosRet::OK, {std::string(2047, 'A')}},
        {"2049 characters", "00\n" + std::string(2049, 'A') + "\n", CosRet::ARGUMENTBAD, {"00"}},
        {"empty image", "", CosRet::OK, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Walk w = walk(text(c.image), LoaderImage_HexLine, true);
        EXPECT_EQ(w.rc, c.rc);
        std::vector<std::string> lines;
        for (const Bytes &u : w.units)
            lines.emplace_back(u.begin(), u.end());
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(LoaderImages, RecordsAndFrames)
{
    struct Case {
        const char *name;
        bool frames;
        Bytes image;
        CosRet rc;
        std::vector<Bytes> units;
    };
    // A record is five bytes, a little-endian two-byte length (3, 0) and that many data bytes. Its
    // unit is the whole record, header included, so r3 is 10 bytes and r0 is 7.
    const Bytes r3 = {1, 2, 3, 4, 5, 3, 0, 0xAA, 0xBB, 0xCC};
    const Bytes r0 = {6, 7, 8, 9, 10, 0, 0};
    // A frame is an eight-byte header whose last byte here gives 3, three unit bytes, then two
    // trailing bytes. The reader needs all of them but returns only the three.
    const Bytes f = {0xEF, 0x01, 0xFF, 0xFF, 0, 0, 0, 3, 0x51, 1, 2, 0x12, 0x34};
    auto cat = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A length of 256 (high byte 1) in an 8-byte image is refused before any unit. A frame with
    // length 0, or one cut in its header or trailing bytes, is refused after the units before it.
    const Case cases[] = {
        {"records 3 and 0", false, cat(r3, r0), CosRet::OK, {r3, r0}},
        {"apdu record",
         false,
         {0x80, 0x10, 0, 0, 0, 2, 0, 0xAA, 0xBB},
         CosRet::OK,
         {{0x80, 0x10, 0, 0, 0, 2, 0, 0xAA, 0xBB}}},
        {"record header cut", false, cat(r3, {1, 2, 3, 4, 5, 6}), CosRet::IN_DATA_INVALID, {r3}},
        {"record past the end", false, cat(r0, {1, 2, 3, 4, 5, 2, 0, 9}), CosRet::IN_DATA_INVALID, {r0}},
        {"record length high byte", false, {1, 2, 3, 4, 5, 0, 1, 0}, CosRet::IN_DATA_INVALID, {}},
        {"two frames", true, cat(f, f), CosRet::OK, {{0x51, 1, 2}, {0x51, 1, 2}}},
        {"frame L = 0",
         true,
         cat(f, {0xEF, 0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}),
         CosRet::IN_DATA_INVALID,
         {{0x51, 1, 2}}},
        {"frame header cut",
         true,
         cat(f, {0xEF, 0x01, 0xFF, 0xFF, 0, 0, 0}),
         CosRet::IN_DATA_INVALID,
         {{0x51, 1, 2}}},
        {"frame checksum cut", true, Bytes(f.begin(), f.end() - 1), CosRet::IN_DATA_INVALID, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Records and frames are counted formats, so the walk stops at the image's end.
        const Walk w = c.frames ? walk(c.image, LoaderImage_ModuleFrame, false)
                                : walk(c.image, LoaderImage_Record, false);
        EXPECT_EQ(w.rc, c.rc);
        EXPECT_EQ(w.units, c.units);
    }
}

TEST(LoaderImages, JRXLines)
{
    struct Case {
        const char *name;
        std::string image;
        CosRet rc;
        std::vector<std::string> lines;
    };
    // Each line starts with U and ends with LF. Its unit is the text between them, with a CR kept.
    // A first byte other than U ends the script with OK, while a U with no LF after it is refused.
    const Case cases[] = {
        {"worked example", "UAB\nUCD\nX", CosRet::OK, {"AB", "CD"}},
        {"empty text and CR kept", "U\nUA\r\n", CosRet::OK, {"", "A\r"}},
        {"no LF", "UAB", CosRet::ARGUMENTBAD, {}},
        {"U last", "UAB\nU", CosRet::ARGUMENTBAD, {"AB"}},
        {"no U", "AB\n", CosRet::OK, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Walk w = walk(text(c.image), LoaderImage_JRXLine, true);
        EXPECT_EQ(w.rc, c.rc);
        std::vector<std::string> lines;
        for (const Bytes &u : w.units)
            lines.emplace_back(u.begin(), u.end());
        EXPECT_EQ(lines, c.lines);
    }
}

// With null data, a non-zero length is refused, but a JRX image of length 0 reads as its end. A
// null unit is refused. For records, a position equal to the size is refused rather than read as
// the end.
TEST(LoaderImages, NullArguments)
{
    LoaderImageUnit u;
    const uint8_t b[8] = {};
    EXPECT_EQ(LoaderImage_HexLine(nullptr, 3, 0, &u), CosRet::ARGUMENTBAD);
    ASSERT_EQ(LoaderImage_JRXLine(nullptr, 0, 0, &u), CosRet::OK);
    EXPECT_TRUE(u.end);
    EXPECT_EQ(LoaderImage_Record(b, sizeof b, 0, nullptr), CosRet::ARGUMENTBAD);
    EXPECT_EQ(LoaderImage_Record(b, sizeof b, sizeof b, &u), CosRet::ARGUMENTBAD);
    EXPECT_EQ(LoaderImage_ModuleFrame(nullptr, 8, 0, &u), CosRet::ARGUMENTBAD);
    EXPECT_EQ(LoaderImage_JRXLine(nullptr, 8, 0, &u), CosRet::ARGUMENTBAD);
}

} // namespace

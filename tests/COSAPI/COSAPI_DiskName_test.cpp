// Disk names: the disk device types, splitting a name into its parts, and
// whether a new name updates an old one.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "COSAPI.h"

namespace
{

// Every type from 0 to 129 is checked against the set, so adding or removing a disk type means
// changing this list; a value far outside that range is also not a disk.
TEST(COSAPIDiskName, DiskDeviceTypes)
{
    const std::set<uint32_t> disks = {17, 18, 19, 23, 24, 27, 31, 32, 33, 43, 50};
    for (uint32_t t = 0; t < 130; ++t)
        EXPECT_EQ(COSAPI_Inner_IsDiskDevice(t), disks.count(t) == 1) << t;
    EXPECT_FALSE(COSAPI_Inner_IsDiskDevice(0xFFFFFFFF));
}

// One row of the split table: the input name, the room given to each output buffer, the expected
// return code, and on success the three expected strings and the number.
struct SplitCase {
    const char *name;
    uint64_t room;
    uint32_t code;
    const char *first, *second, *third;
    int64_t number;
};

TEST(COSAPIDiskName, Split)
{
    // Names look like x&first&y&second&number#third. The second and fourth '&' fields become first
    // and second, and the signed decimal before '#' becomes the number. Everything after that '#'
    // becomes third, so a later '#' stays in it. A five-character "bbbb" plus its terminator
    // overflows room 4 and gives 0x80000008. A number past INT64_MAX, or one that is empty or not
    // digits, gives 0x80000002. A missing field or '#' gives 0x80000013.
    const SplitCase cases[] = {
        {"a&b&c&d&7#e", 16, 0, "b", "d", "e", 7},
        {"x&&y&&12abc#", 16, 0, "", "", "", 12},
        {"x&first&y&second&-3#third#more", 16, 0, "first", "second", "third#more", -3},
        {"x&a&y&b&9223372036854775807#t", 16, 0, "a", "b", "t", INT64_MAX},
        {"x&a&y&b&9223372036854775808#t", 16, 0x80000002, nullptr, nullptr, nullptr, 0},
        {"x&a&y&b&#t", 16, 0x80000002, nullptr, nullptr, nullptr, 0},
        {"x&a&y&b&n1#t", 16, 0x80000002, nullptr, nullptr, nullptr, 0},
        {"x&a&y&b7#t", 16, 0x80000013, nullptr, nullptr, nullptr, 0},
        {"x&a&y&b&7", 16, 0x80000013, nullptr, nullptr, nullptr, 0},
        {"x#&a&y&b&7", 16, 0x80000013, nullptr, nullptr, nullptr, 0},
        {"", 16, 0x80000013, nullptr, nullptr, nullptr, 0},
        {"a&bbbb&c&d&7#e", 4, 0x80000008, nullptr, nullptr, nullptr, 0},
        {"a&bbb&c&d&7#e", 4, 0, "bbb", "d", "e", 7},
    };
    for (const SplitCase &c : cases) {
        // Outputs start as sentinels so a failing case can be checked to leave them untouched.
        char first[16] = "keep", second[16] = "keep", third[16] = "keep";
        int64_t number = -99;
        EXPECT_EQ(
            COSAPI_Inner_GetDiskSeperateNames(c.name, first, c.room, second, c.room, third, c.room, &number),
            c.code)
            << c.name;
        if (c.code == 0) {
            EXPECT_STREQ(first, c.first) << c.name;
            EXPECT_STREQ(second, c.second) << c.name;
            EXPECT_STREQ(third, c.third) << c.name;
            EXPECT_EQ(number, c.number) << c.name;
        } else {
            // On failure first, third and the number must keep their sentinel values.
            EXPECT_STREQ(first, "keep") << c.name;
            EXPECT_STREQ(third, "keep") << c.name;
            EXPECT_EQ(number, -99) << c.name;
        }
    }
    char b[4];
    int64_t n;
    // A null name or a null number pointer is refused with 0x80000002.
    EXPECT_EQ(COSAPI_Inner_GetDiskSeperateNames(nullptr, b, 4, b, 4, b, 4, &n), 0x80000002u);
    EXPECT_EQ(COSAPI_Inner_GetDiskSeperateNames("a&b&c&d&7#e", b, 4, b, 4, b, 4, nullptr), 0x80000002u);
}

TEST(COSAPIDiskName, NeedUpdate)
{
    struct Case {
        const char *oldName, *newName;
        uint32_t code;
        int same, newer;
    };
    // A 600-character first field makes the check answer 0x80000013 for the old name.
    const std::string longText(600, 'z');
    const std::string longName = "a&" + longText + "&c&d&1#e";
    // same is 1 when first, second and third agree, whatever the x and y fields hold. newer is 1
    // only when the names are the same and the new number is larger, so 7 then 8 gives 1, while 8
    // then 7 or 7 then 7 gives 0. A differing third with a larger number still gives 0 and 0.
    // Errors leave both outputs at -1.
    const Case cases[] = {
        {"a&b&c&d&7#e", "q&b&r&d&8#e", 0, 1, 1},
        {"a&b&c&d&8#e", "a&b&c&d&7#e", 0, 1, 0},
        {"a&b&c&d&7#e", "a&b&c&d&7#e", 0, 1, 0},
        {"a&b&c&d&7#e", "a&b&c&x&9#e", 0, 0, 0},
        {"a&b&c&d&7#e", "a&b&c&d&9#f", 0, 0, 0},
        {"a&b&c&d&7#e", "a&b&c&d#e", 0x80000013, -1, -1},
        {"a&b&c&d&x#e", "a&b&c&d&7#e", 0x80000002, -1, -1},
        {longName.c_str(), "a&b&c&d&7#e", 0x80000013, -1, -1},
    };
    for (const Case &c : cases) {
        int same = -1, newer = -1;
        EXPECT_EQ(VQ_COSAPI_Inner_IsDiskNameNeedUpdate(c.oldName, c.newName, &same, &newer), c.code)
            << c.oldName << " / " << c.newName;
        EXPECT_EQ(same, c.same) << c.oldName << " / " << c.newName;
        EXPECT_EQ(newer, c.newer) << c.oldName << " / " << c.newName;
    }
    int x;
    // A null new name or a null result pointer is refused with 0x80000002.
    EXPECT_EQ(VQ_COSAPI_Inner_IsDiskNameNeedUpdate("a&b&c&d&7#e", nullptr, &x, &x), 0x80000002u);
    EXPECT_EQ(VQ_COSAPI_Inner_IsDiskNameNeedUpdate("a&b&c&d&7#e", "a&b&c&d&7#e", nullptr, &x), 0x80000002u);
}

} // namespace

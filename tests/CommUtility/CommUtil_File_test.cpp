#include "CommUtil_File.h"

#include "../platform/test_support.h"
#include "../support/FifoRescue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

struct ReplaceCase {
    const char *name;
    mode_t oldMode; // 0: no old file
    bool keepMode;
    mode_t expectedMode;
};

class ReplaceFileTest : public ::testing::TestWithParam<ReplaceCase> {
protected:
    TempDir dir_;
};

// The new content replaces the old whole, with the mode asked for, and the
// directory holds the target alone afterwards (no temporary name left).
TEST_P(ReplaceFileTest, ReplacesWholeWithTheModeAskedFor)
{
    const ReplaceCase &c = GetParam();
    const std::string target = dir_.file("config.json");
    if (c.oldMode != 0)
        writeText(target, "an older and longer content", c.oldMode);
    const std::string text = "{\"new\":1}";
    bool tempMade = false;
    ASSERT_EQ(CommUtil_ReplaceFile(target, text.data(), text.size(), c.keepMode, &tempMade), 0);
    EXPECT_TRUE(tempMade);
    EXPECT_EQ(readText(target), text);
    EXPECT_EQ(modeOf(target), c.expectedMode);
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"config.json"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceFileTest,
                         ::testing::Values(ReplaceCase{"NewFileIs0600", 0, false, 0600},
                                           ReplaceCase{"NewFileKeepingModeIs0600", 0, true, 0600},
                                           ReplaceCase{"OldModeKept", 0640, true, 0640},
                                           ReplaceCase{"OldModeDropped", 0644, false, 0600}),
                         [](const ::testing::TestParamInfo<ReplaceCase> &info) { return info.param.name; });

TEST(ReplaceFileFailure, MissingDirectoryMakesNoTemporaryFile)
{
    TempDir dir;
    bool tempMade = true;
    EXPECT_EQ(CommUtil_ReplaceFile(dir.file("absent/config.json"), "x", 1, false, &tempMade), ENOENT);
    EXPECT_FALSE(tempMade);
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ReplaceFileFailure, RefusedRenameLeavesTheOldEntryAndNoTemporaryFile)
{
    TempDir dir;
    const std::string target = dir.file("taken");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((target + "/inside").c_str(), 0700), 0); // a non-empty directory cannot be renamed over
    bool tempMade = false;
    EXPECT_NE(CommUtil_ReplaceFile(target, "x", 1, false, &tempMade), 0);
    EXPECT_TRUE(tempMade);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(entries(target), std::vector<std::string>{"inside"});
}

TEST(OpenRegular, TellsAMissingFileFromOneThatIsNotRegular)
{
    TempDir dir;
    const std::string file = dir.file("data");
    writeText(file, "12345", 0600);
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    size_t size = 0;
    bool notRegular = true;
    CommUtilFd opened(CommUtil_OpenRegular(file.c_str(), 0, &size, &notRegular));
    ASSERT_GE(opened.fd, 0);
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(notRegular);

    EXPECT_EQ(CommUtil_OpenRegular(dir.file("absent").c_str(), 0, &size, &notRegular), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(notRegular);

    EXPECT_EQ(CommUtil_OpenRegular(dir.path().c_str(), 0, &size, &notRegular), -1);
    EXPECT_TRUE(notRegular);

    // A symbolic link is refused when the caller asks for O_NOFOLLOW.
    EXPECT_EQ(CommUtil_OpenRegular(link.c_str(), O_NOFOLLOW, &size, &notRegular), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(notRegular);
}

// A FIFO at the path is refused as not a regular file, at once: opening it
// to read would wait for a writer. A regular file opened by either helper
// reads and writes blocking, as any file.
TEST(OpenRegular, AFifoIsRefusedWithoutWaitingForAWriter)
{
    TempDir dir;
    size_t size = 0;
    bool notRegular = false;
    int fd = 0;
    EXPECT_TRUE(test_support::returnsWithoutAWriter(dir.file("read"), [&] {
        fd = CommUtil_OpenRegular(dir.file("read").c_str(), O_NOFOLLOW, &size, &notRegular);
    })) << "the open waited for a writer";
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(notRegular);

    notRegular = false;
    EXPECT_TRUE(test_support::returnsWithoutAWriter(dir.file("lock"), [&] {
        fd = CommUtil_OpenOrCreateRegular(dir.file("lock").c_str(), O_NOFOLLOW, 0600, &notRegular);
    }));
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(notRegular);

    for (bool create : {false, true}) {
        SCOPED_TRACE(create);
        const std::string file = dir.file(create ? "made" : "data");
        if (!create)
            writeText(file, "12345", 0600);
        CommUtilFd opened(create ? CommUtil_OpenOrCreateRegular(file.c_str(), O_NOFOLLOW, 0600, &notRegular)
                                 : CommUtil_OpenRegular(file.c_str(), 0, &size, &notRegular));
        ASSERT_GE(opened.fd, 0);
        EXPECT_FALSE(notRegular);
        EXPECT_EQ(fcntl(opened.fd, F_GETFL) & O_NONBLOCK, 0);
        struct stat st = {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (create) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

TEST(ReadWrite, ReadStopsAtEndOfFileAndWriteReportsAFullDevice)
{
    TempDir dir;
    const std::string file = dir.file("data");
    writeText(file, "abcdef", 0600);
    CommUtilFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.fd, 0);
    char buf[16] = {};
    EXPECT_EQ(CommUtil_ReadUpTo(in.fd, buf, 4), 4);
    EXPECT_EQ(CommUtil_ReadUpTo(in.fd, buf + 4, sizeof buf - 4), 2);
    EXPECT_EQ(std::string(buf), "abcdef");
    EXPECT_EQ(CommUtil_ReadUpTo(-1, buf, 1), -1);

    CommUtilFd out(open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_GE(out.fd, 0);
    EXPECT_TRUE(CommUtil_WriteAll(out.fd, "xyz", 3));
    EXPECT_EQ(readText(file), "xyz");
    CommUtilFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.fd >= 0) {
        EXPECT_FALSE(CommUtil_WriteAll(full.fd, "xyz", 3));
    }
}

} // namespace

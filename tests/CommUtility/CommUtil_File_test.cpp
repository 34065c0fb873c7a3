#include "CommUtil_File.h"

#include "../platform/test_support.h"
#include "../support/FifoRescue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A rewrite keeping the owner gives the new file the old one's owner, group
// and mode, whoever runs it: root rewriting a file of another user (65534)
// leaves it that user's; a user who may not give it back (a child process
// as 65534 rewriting root's world-writable file in a world-writable folder)
// is told so, and the mode is still kept.
TEST(ReplaceFileOwner, ARewriteKeepsTheOwnerOrSaysItCouldNot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user need the test to run as root";
    constexpr uid_t kOther = 65534;
    // A folder the other user can reach (the test's own may be 0700).
    char pattern[] = "/tmp/replace-owner-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << errno;
    const std::string folder = pattern;
    struct Cleanup {
        std::string path;
        ~Cleanup() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    } cleanup{folder};
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string theirs = folder + "/theirs.json";
    writeText(theirs, "old", 0640);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    CommUtilOwnerChange change;
    ASSERT_EQ(CommUtil_ReplaceFile(theirs, "new", 3, true, nullptr, &change), 0);
    struct stat st {};
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_gid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(change.changed);
    EXPECT_EQ(readText(theirs), "new");

    const std::string roots = folder + "/roots.json";
    writeText(roots, "old", 0666);
    ASSERT_EQ(chown(roots.c_str(), 0, 0), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CommUtilOwnerChange c;
        const bool ok = setgroups(0, nullptr) == 0 && setresgid(kOther, kOther, kOther) == 0 &&
                        setresuid(kOther, kOther, kOther) == 0 &&
                        CommUtil_ReplaceFile(roots, "new", 3, true, nullptr, &c) == 0 && c.changed &&
                        c.oldUid == 0 && c.oldGid == 0 && c.newUid == kOther && c.newGid == kOther;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change was not reported";
    ASSERT_EQ(stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(readText(roots), "new");
}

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

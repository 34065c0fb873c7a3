#include "CommUtil_File.h"

#include "../platform/test_support.h"
#include "../support/FifoRescue.h"
#include "../support/DirEntries.h"
#include "../support/FileAcl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

using test_support::entries;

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

constexpr uid_t kNobody = 65534;
constexpr uid_t kSomeone = 1234; // an account named in an ACL alone

using test_support::aclGranting;
using test_support::kAccessAcl;
using test_support::kDefaultAcl;
using test_support::xattrOf;

// Runs check in a child process as uid (its own group, no other) with the
// file size limit given (0: none): the child's exit says whether it held.
bool asUser(uid_t uid, rlim_t sizeLimit, const std::function<bool()> &check)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
        if (ok && sizeLimit != 0) {
            std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
            const struct rlimit limit = {sizeLimit, sizeLimit};
            ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
        _exit(ok && check() ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder the other user can reach and write (the test's own may be 0700),
// removed at the end.
struct SharedFolder {
    std::string path;
    SharedFolder()
    {
        char pattern[] = "/tmp/replace-access-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
        if (!path.empty() && (chown(path.c_str(), kNobody, kNobody) != 0 || chmod(path.c_str(), 0755) != 0))
            path.clear();
    }
    ~SharedFolder()
    {
        if (!path.empty())
            (void)std::system(("rm -rf '" + path + "'").c_str());
    }
};

struct AccessCase {
    const char *name;
    uid_t uid; // the old file's owner and group, mode, and the user its ACL grants (0: no ACL)
    gid_t gid;
    mode_t mode;
    uid_t aclUser;
    bool folderDefaultAcl; // the folder grants kSomeone read-write to every new file
    uid_t runAs;
    // afterwards
    uid_t newUid;
    gid_t newGid;
    mode_t newMode; // as stat shows it: with an ACL, the group bits are its mask
    bool aclKept;
    bool changed;
    bool inPlace; // the same file, written over
};

class ReplaceFileAccess : public ::testing::TestWithParam<AccessCase> {};

// A rewrite keeps the file's owner, group, mode and ACL whenever the process
// may write the file: root gives the new file the old one's; the owner of a
// file of another group, or a user the ACL lets write, writes it in place.
// A user who may do neither replaces it as its own and is told, and neither
// the group nor others get more than they had: the ACL's mask never becomes
// the group bits, another group gets what others had, and a default ACL of
// the folder adds no one.
TEST_P(ReplaceFileAccess, KeepsOrNarrowsNeverWidens)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other users need the test to run as root";
    const AccessCase &c = GetParam();
    SharedFolder folder;
    ASSERT_FALSE(folder.path.empty()) << errno;
    if (c.folderDefaultAcl) {
        const std::string acl = aclGranting(kSomeone, 0770);
        if (!test_support::setAcl(folder.path, kDefaultAcl, acl))
            GTEST_SKIP() << "the file system under /tmp keeps no ACL: " << std::strerror(errno);
    }
    const std::string target = folder.path + "/com.zel.t7410.owners";
    writeText(target, "an older and longer content", c.mode);
    (void)removexattr(target.c_str(), kAccessAcl); // what the folder's default ACL gave it
    ASSERT_EQ(chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    if (c.aclUser != 0) {
        const std::string acl = aclGranting(c.aclUser, c.mode);
        if (!test_support::setAcl(target, kAccessAcl, acl))
            GTEST_SKIP() << "the file system under /tmp keeps no ACL: " << std::strerror(errno);
    }
    const std::string aclBefore = xattrOf(target, kAccessAcl);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    const auto rewrite = [&] {
        CommUtilOwnerChange change;
        return CommUtil_ReplaceFile(target, "new", 3, true, nullptr, &change) == 0 && change.changed == c.changed &&
               (!change.changed || (change.oldUid == c.uid && change.newUid == c.newUid &&
                                    change.aclDropped == (c.aclUser != 0)));
    };
    if (c.runAs == 0)
        EXPECT_TRUE(rewrite()) << "the rewrite failed or misreported what changed";
    else
        EXPECT_TRUE(asUser(c.runAs, 0, rewrite)) << "the rewrite failed or misreported what changed";

    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(readText(target), "new");
    EXPECT_EQ(st.st_uid, c.newUid);
    EXPECT_EQ(st.st_gid, c.newGid);
    EXPECT_EQ(st.st_mode & 07777, c.newMode);
    EXPECT_EQ(xattrOf(target, kAccessAcl), c.aclKept ? aclBefore : std::string());
    EXPECT_EQ(st.st_ino == before.st_ino, c.inPlace);
    EXPECT_EQ(entries(folder.path), std::vector<std::string>{"com.zel.t7410.owners"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceFileAccess,
    ::testing::Values(
        // name, old uid, gid, mode, ACL user, folder default, run as | uid, gid, mode, ACL, changed, in place
        AccessCase{"RootKeepsAUsersFileAndItsAcl", kNobody, kNobody, 0600, kSomeone, false, 0, kNobody, kNobody,
                   0660, true, false, false},
        AccessCase{"TheOwnerKeepsTheRootGroupOfAnInstall", kNobody, 0, 0600, 0, false, kNobody, kNobody, 0, 0600,
                   false, false, true},
        AccessCase{"AUserTheAclLetsWriteKeepsRootsFile", 0, 0, 0600, kNobody, false, kNobody, 0, 0, 0660, true,
                   false, true},
        AccessCase{"AUserWhoMayNotWriteGivesAnotherGroupOnlyWhatOthersHad", 0, 0, 0640, 0, false, kNobody, kNobody,
                   kNobody, 0600, false, true, false},
        AccessCase{"AUserWhoMayNotWriteNeverTurnsTheMaskIntoGroupBits", 0, 0, 0600, kSomeone, false, kNobody,
                   kNobody, kNobody, 0600, false, true, false},
        AccessCase{"TheFoldersDefaultAclAddsNoOne", 0, 0, 0640, 0, true, 0, 0, 0, 0640, false, false, false}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return info.param.name; });

// A symbolic link is not the file: its target is rewritten, the temporary
// file made beside the target, and the link stays a link. A link to nothing
// is refused and makes no file.
TEST(ReplaceFileLink, TheTargetIsRewrittenAndTheLinkStays)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("named").c_str(), 0700), 0);
    const std::string file = dir.file("real/config.json");
    const std::string link = dir.file("named/config.json");
    writeText(file, "old", 0640);
    ASSERT_EQ(symlink("../real/config.json", link.c_str()), 0);
    ASSERT_EQ(CommUtil_ReplaceFile(link, "new", 3, true), 0);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readText(file), "new");
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"config.json"});
    EXPECT_EQ(entries(dir.file("named")), std::vector<std::string>{"config.json"});
    EXPECT_EQ(CommUtil_ResolveLink(link), file);
    EXPECT_EQ(CommUtil_ResolveLink(file), file);

    const std::string dangling = dir.file("named/gone.json");
    ASSERT_EQ(symlink("../real/gone.json", dangling.c_str()), 0);
    EXPECT_EQ(CommUtil_ReplaceFile(dangling, "new", 3, true), ENOENT);
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"config.json"});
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

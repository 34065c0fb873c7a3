// Rewrites in place cut short by a kill, a full file system, a size limit or
// a failed flush: every later reader finds the old content or the new, whole,
// and the file keeps its owner, group, mode and access control list.
#include "CommUtil_File.h"

#include "../support/DirEntries.h"
#include "../support/FileAcl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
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
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534; // and its group nogroup, 65534
constexpr uid_t kSomeone = 1234;

// A run of this program with ZEL_REWRITE_TARGET set is the writer under test
// (started by strace below): it rewrites the file with ZEL_REWRITE_TEXT as
// ZEL_REWRITE_UID (group the same) and exits with the result, before the
// test framework starts, so its only writes are the rewrite's.
const int g_writerRun = [] {
    const char *target = std::getenv("ZEL_REWRITE_TARGET");
    const char *text = std::getenv("ZEL_REWRITE_TEXT");
    const char *uid = std::getenv("ZEL_REWRITE_UID");
    if (target == nullptr || text == nullptr || uid == nullptr)
        return 0;
    const uid_t id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
    if (id != 0 && (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0))
        _exit(101);
    _exit(CommUtil_ReplaceFile(target, text, std::strlen(text), true));
}();

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using test_support::entries;

// Runs check in a child as uid (group the same, no other) with the file
// size limit given (0: none); whether it held.
bool asUser(uid_t uid, rlim_t sizeLimit, const std::function<bool()> &check)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        bool ok = uid == 0 ||
                  (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0);
        if (ok && sizeLimit != 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {sizeLimit, sizeLimit};
            ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
        _exit(ok && check() ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string selfProgram()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs this program as the writer of target under strace with the options
// given; the wait status.
int runWriter(const std::vector<std::string> &straceOptions, const std::string &target, const std::string &text,
              uid_t uid, const std::string &store)
{
    const std::string self = selfProgram();
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        setenv("ZEL_REWRITE_TARGET", target.c_str(), 1);
        setenv("ZEL_REWRITE_TEXT", text.c_str(), 1);
        setenv("ZEL_REWRITE_UID", std::to_string(uid).c_str(), 1);
        setenv("ZEL_T7410_STORAGE_DIR", store.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> args = {"strace", "-f", "-qq", "-o", "/dev/null"};
        args.insert(args.end(), straceOptions.begin(), straceOptions.end());
        args.push_back(self);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv("/usr/bin/strace", argv.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

// A folder tree the service's user reaches: root's 0755 folder (or one the
// user owns) with the file, and the store folder the user owns. Removed at
// the end.
struct Place {
    std::string root;
    std::string folder;
    std::string file;
    std::string store;
    explicit Place(bool folderTheUsers)
    {
        char pattern[] = "/tmp/rewrite-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        root = pattern;
        folder = root + "/etc";
        store = root + "/store";
        file = folder + "/com.zel.t7410.owners";
        if (chmod(root.c_str(), 0755) != 0 || mkdir(folder.c_str(), 0755) != 0 || mkdir(store.c_str(), 0700) != 0 ||
            chown(store.c_str(), kNobody, kNobody) != 0 ||
            (folderTheUsers && chown(folder.c_str(), kNobody, kNobody) != 0))
            root.clear();
    }
    ~Place()
    {
        if (!root.empty())
            (void)std::system(("rm -rf '" + root + "'").c_str());
    }
};

struct Kept {
    struct stat st {};
    std::string acl;
};

Kept keptOf(const std::string &path)
{
    Kept k;
    (void)stat(path.c_str(), &k.st);
    k.acl = test_support::xattrOf(path, test_support::kAccessAcl);
    return k;
}

// What a rewrite gives a file: its owner, group, mode and ACL stay.
void expectKept(const Kept &before, const std::string &path, bool sameFile)
{
    const Kept now = keptOf(path);
    EXPECT_EQ(now.st.st_uid, before.st.st_uid);
    EXPECT_EQ(now.st.st_gid, before.st.st_gid);
    EXPECT_EQ(now.st.st_mode & 07777, before.st.st_mode & 07777);
    EXPECT_EQ(now.acl, before.acl);
    if (sameFile) {
        EXPECT_EQ(now.st.st_ino, before.st.st_ino);
    }
}

struct KillCase {
    const char *name;
    uid_t runAs;
    bool folderTheUsers; // else root's 0755 folder: no file can be made beside the file
    uid_t fileUid;
    mode_t mode;
    uid_t aclUser; // 0: none
    bool inPlace;
    size_t oldSize;
    size_t newSize;
};

class RewriteKilled : public ::testing::TestWithParam<KillCase> {};

// The writer is killed at each write, truncation, flush, rename and removal
// it makes, one run each, until a run completes. After each kill the next
// reader (as the writer's user) finds the old content or the new, whole, and
// no journal left behind, and the file its owner, group, mode and ACL.
TEST_P(RewriteKilled, AtEachStepTheNextReaderFindsOldOrNewWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other users need the test to run as root";
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const KillCase &c = GetParam();
    Place place(c.folderTheUsers);
    ASSERT_FALSE(place.root.empty()) << std::strerror(errno);
    const std::string before(c.oldSize, 'o');
    std::string after(c.newSize, 'n');
    after.back() = '\n';
    // strace counts each system call on its own: the when-th call of one.
    const char *const steps[] = {"write",  "pwrite64",  "ftruncate", "fsync",  "fdatasync", "rename",
                                 "renameat", "renameat2", "unlink",    "unlinkat", "fallocate"};
    int killed = 0;
    for (int i = 0, when = 1; i < static_cast<int>(std::size(steps)) && when < 40; ++when) {
        const std::string step = steps[i];
        SCOPED_TRACE("killed at " + step + " " + std::to_string(when));
        for (const std::string &name : entries(place.folder))
            (void)unlink((place.folder + "/" + name).c_str());
        writeText(place.file, before);
        (void)removexattr(place.file.c_str(), test_support::kAccessAcl);
        ASSERT_EQ(chown(place.file.c_str(), c.fileUid, kNobody), 0);
        ASSERT_EQ(chmod(place.file.c_str(), c.mode), 0);
        if (c.aclUser != 0 &&
            !test_support::setAcl(place.file, test_support::kAccessAcl, test_support::aclGranting(c.aclUser, c.mode)))
            GTEST_SKIP() << "the file system under /tmp keeps no ACL: " << std::strerror(errno);
        const Kept kept = keptOf(place.file);
        const int status = runWriter({"-e", "trace=" + step, "-e",
                                      "inject=" + step + ":signal=KILL:when=" + std::to_string(when)},
                                     place.file, after, c.runAs, place.store);
        const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(wasKilled || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        EXPECT_TRUE(asUser(c.runAs, 0, [&] {
            setenv("ZEL_T7410_STORAGE_DIR", place.store.c_str(), 1);
            return CommUtil_FinishRewrite(place.file) == 0;
        }));
        const std::string found = readText(place.file);
        EXPECT_TRUE(found == before || found == after) << found.size() << " bytes: " << found.substr(0, 80);
        if (!wasKilled) {
            EXPECT_EQ(found, after);
        }
        expectKept(kept, place.file, c.inPlace);
        // A temporary file of a rename the kill stopped may stay (it is
        // never read); a journal may not.
        for (const std::string &name : entries(place.folder))
            EXPECT_TRUE(name == "com.zel.t7410.owners" || (name.rfind(".com.zel.t7410.owners.", 0) == 0 &&
                                                                name.find(".rewrite") == std::string::npos))
                << name;
        EXPECT_TRUE(entries(place.store).empty());
        if (wasKilled) {
            ++killed;
            continue;
        }
        EXPECT_EQ(entries(place.folder), std::vector<std::string>{"com.zel.t7410.owners"});
        ++i; // the next system call, from its first
        when = 0;
    }
    EXPECT_GE(killed, c.inPlace ? 7 : 4) << "the rewrite made fewer steps than expected: is it traced?";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteKilled,
    ::testing::Values(
        // name, run as, folder the user's, file uid, mode, ACL user, in place, old size, new size
        KillCase{"InPlaceByAnAclShrinking", kNobody, true, 0, 0644, kNobody, true, 3000, 200},
        KillCase{"InPlaceByAnAclGrowing", kNobody, true, 0, 0644, kNobody, true, 200, 3000},
        KillCase{"InPlaceByTheGroupInRootsFolder", kNobody, false, 0, 0660, 0, true, 3000, 200},
        KillCase{"InPlaceByTheGroupInRootsFolderGrowing", kNobody, false, 0, 0660, 0, true, 200, 5000},
        KillCase{"ByRenameAsRoot", 0, true, kNobody, 0640, kSomeone, false, 3000, 200}),
    [](const ::testing::TestParamInfo<KillCase> &info) { return info.param.name; });

// A file the service's user may write by its group, in root's 0755 folder
// where it may make no file: rewritten in place, its journal in the store
// folder, keeping owner, group and mode. Without a store folder it may
// write, it is refused and left as it was.
TEST(ReplaceFileInPlace, AFileTheUserMayWriteInAFolderItMayNot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other users need the test to run as root";
    Place place(false);
    ASSERT_FALSE(place.root.empty()) << std::strerror(errno);
    writeText(place.file, "old content");
    ASSERT_EQ(chown(place.file.c_str(), 0, kNobody), 0);
    ASSERT_EQ(chmod(place.file.c_str(), 0660), 0);
    const Kept kept = keptOf(place.file);
    struct Run {
        const char *store;
        int expected;
        const char *content;
    };
    for (const Run &run : {Run{"/store", 0, "new content"}, Run{"/store-root", EACCES, "new content"},
                           Run{"/store", 0, "newer"}}) {
        SCOPED_TRACE(run.store);
        const std::string store = place.root + run.store;
        (void)mkdir((place.root + "/store-root").c_str(), 0700);
        bool tempMade = true;
        EXPECT_TRUE(asUser(kNobody, 0, [&] {
            setenv("ZEL_T7410_STORAGE_DIR", store.c_str(), 1);
            return CommUtil_ReplaceFile(place.file, run.content, std::strlen(run.content), true, &tempMade) ==
                       run.expected &&
                   !tempMade;
        }));
        EXPECT_EQ(readText(place.file), run.expected == 0 ? std::string(run.content) : "new content");
        expectKept(kept, place.file, true);
        EXPECT_EQ(entries(place.folder), std::vector<std::string>{"com.zel.t7410.owners"});
        EXPECT_TRUE(entries(place.store).empty());
    }
}

// Runs body in a child with a private mount namespace, a tmpfs of size bytes
// mounted at dir; "" when it held, else what failed or why it cannot run.
std::string onSmallTmpfs(const std::string &dir, size_t size, const std::function<std::string()> &body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string why;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = std::string("skip: no private mount namespace: ") + std::strerror(errno);
        else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) != 0)
            why = std::string("skip: no tmpfs: ") + std::strerror(errno);
        else
            why = body();
        (void)!write(pipeFds[1], why.data(), why.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

struct NoRoomCase {
    const char *name;
    bool fullDisk;       // else the file size limit
    bool folderTheUsers; // the journal beside the file (on the same file system), else in the store folder
};

class RewriteWithoutRoom : public ::testing::TestWithParam<NoRoomCase> {};

// A new content that will not fit (a full file system, or the file size
// limit) fails before the file is touched: its bytes and modification time
// stay, no journal is left, and a content that fits is written whole after.
TEST_P(RewriteWithoutRoom, FailsWithTheFileUntouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user and a mount need the test to run as root";
    const NoRoomCase &c = GetParam();
    Place place(c.folderTheUsers);
    ASSERT_FALSE(place.root.empty()) << std::strerror(errno);
    const std::string old(3000, 'o');
    const std::string big(c.fullDisk ? 20000 : 5000, 'n');
    const std::string fits(100, 'f');
    const auto body = [&]() -> std::string {
        if (c.fullDisk && (chmod(place.folder.c_str(), 0755) != 0 ||
                           (c.folderTheUsers && chown(place.folder.c_str(), kNobody, kNobody) != 0)))
            return "the folder on the tmpfs";
        writeText(place.file, old);
        if (chown(place.file.c_str(), 0, kNobody) != 0 || chmod(place.file.c_str(), 0660) != 0)
            return "the file's owner";
        // Root's filler takes the room left (its write ends at the full disk).
        if (c.fullDisk)
            writeText(place.folder + "/filler", std::string(64 * 1024, 'x'));
        if (readText(place.file) != old)
            return "the old content could not be written";
        struct stat before {};
        stat(place.file.c_str(), &before);
        int got = -1;
        const bool ran = asUser(kNobody, c.fullDisk ? 0 : 4096, [&] {
            setenv("ZEL_T7410_STORAGE_DIR", place.store.c_str(), 1);
            const int rc = CommUtil_ReplaceFile(place.file, big.data(), big.size(), true);
            return rc == (c.fullDisk ? ENOSPC : EFBIG);
        });
        got = ran ? 0 : 1;
        struct stat now {};
        stat(place.file.c_str(), &now);
        if (got != 0)
            return "the rewrite did not fail with the error of the missing room";
        if (readText(place.file) != old)
            return "the old content changed";
        if (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return "the file was written (its modification time moved), though it was to be left untouched";
        if (!entries(place.store).empty())
            return "a journal was left in the store folder";
        if (c.fullDisk)
            truncate((place.folder + "/filler").c_str(), 0);
        if (!asUser(kNobody, c.fullDisk ? 0 : 4096, [&] {
                setenv("ZEL_T7410_STORAGE_DIR", place.store.c_str(), 1);
                return CommUtil_ReplaceFile(place.file, fits.data(), fits.size(), true) == 0;
            }))
            return "a content that fits was refused";
        if (readText(place.file) != fits)
            return "a content that fits was not written whole";
        stat(place.file.c_str(), &now);
        if (now.st_ino != before.st_ino || now.st_uid != 0 || now.st_gid != kNobody || (now.st_mode & 07777) != 0660)
            return "the file's identity, owner, group or mode changed";
        std::vector<std::string> left = entries(place.folder);
        if (left != std::vector<std::string>{"com.zel.t7410.owners"} &&
            left != std::vector<std::string>{"com.zel.t7410.owners", "filler"} &&
            left != std::vector<std::string>{"filler", "com.zel.t7410.owners"})
            return "something was left beside the file";
        return std::string();
    };
    // The tmpfs holds the file's folder: the journal beside the file meets
    // the full disk too; the store folder stays outside it.
    std::string why;
    if (c.fullDisk) {
        ASSERT_EQ(chmod(place.folder.c_str(), 0755), 0);
        why = onSmallTmpfs(place.folder, 64 * 1024, [&] {
            // The filler above gets ENOSPC at its end and keeps what fit.
            return body();
        });
    } else {
        why = body();
    }
    if (why.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << why;
    EXPECT_EQ(why, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RewriteWithoutRoom,
                         ::testing::Values(NoRoomCase{"FullDiskJournalBeside", true, true},
                                           NoRoomCase{"FullDiskJournalInStore", true, false},
                                           NoRoomCase{"SizeLimitJournalBeside", false, true},
                                           NoRoomCase{"SizeLimitJournalInStore", false, false}),
                         [](const ::testing::TestParamInfo<NoRoomCase> &info) { return info.param.name; });

// A write that fails once the journal is made (the file's flush, here) puts
// the old bytes back and removes the journal: the rewrite reported failed is
// not finished later by a reader.
TEST(ReplaceFileInPlace, AFailedFlushPutsTheOldContentBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other users need the test to run as root";
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    for (const bool folderTheUsers : {true, false}) {
        SCOPED_TRACE(folderTheUsers ? "journal beside" : "journal in the store");
        Place place(folderTheUsers);
        ASSERT_FALSE(place.root.empty()) << std::strerror(errno);
        const std::string old(3000, 'o');
        writeText(place.file, old);
        ASSERT_EQ(chown(place.file.c_str(), 0, kNobody), 0);
        ASSERT_EQ(chmod(place.file.c_str(), 0660), 0);
        const Kept kept = keptOf(place.file);
        for (const char *step : {"fsync", "ftruncate"}) {
            SCOPED_TRACE(step);
            const int status = runWriter({"-P", place.file, "-e", std::string("trace=") + step, "-e",
                                          std::string("inject=") + step + ":error=EIO:when=1"},
                                         place.file, "new", kNobody, place.store);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EIO) << status;
            EXPECT_TRUE(asUser(kNobody, 0, [&] {
                setenv("ZEL_T7410_STORAGE_DIR", place.store.c_str(), 1);
                return CommUtil_FinishRewrite(place.file) == 0;
            }));
            EXPECT_EQ(readText(place.file), old);
            expectKept(kept, place.file, true);
            EXPECT_EQ(entries(place.folder), std::vector<std::string>{"com.zel.t7410.owners"});
            EXPECT_TRUE(entries(place.store).empty());
        }
    }
}

} // namespace

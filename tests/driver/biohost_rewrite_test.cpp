// The service (as nobody) killed at each write, truncation, flush and
// removal it makes on the configuration, the slot owner file and their
// journals, through biohost and the built driver on the simulated bus: root's
// files that an access control list lets the service write, so every rewrite
// goes in place. One fpsim-run holds the module for the killed process and
// the next one, which must open, enrol, verify and list with the database's
// rows, the owner lines and the module's slots agreeing, and find both files
// with their owner, group, mode and ACL. The kill points are shared out
// among cases that run side by side.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/FileAcl.h"
#include "../support/ProgramRun.h"
#include "CommUtil_File.h"
#include "database/ruvex_owner_record.h"

namespace
{

using HostRun = test_support::ProgramRun;

constexpr uid_t kNobody = 65534;
const std::string kSlotsAtEnd = "fpsim-run: slots holding a template at the end: ";

std::string presses(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : ",") + "good:7,lift";
    return text;
}

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

struct KillCase {
    const char *name;
    bool folderTheServices; // else root's 0755 folder: the journals go to the store folder
    std::vector<std::string> steps; // swept one after the other
    size_t first;                   // the kill points taken: first, first + every, ... (from 1)
    size_t every;
};

class BiohostRewriteKilled : public ::testing::TestWithParam<KillCase>
{
};

TEST_P(BiohostRewriteKilled, TheNextProcessFindsFilesWholeAndAgreeing)
{
    const KillCase &c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user need the test to run as root";
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string unreachable =
        test_support::unreachableBy(kNobody, kNobody, {FPSIM_RUN_PATH, BIOHOST_PATH, DRIVER_SIM_PATH});
    if (!unreachable.empty())
        GTEST_SKIP() << unreachable;

    int killed = 0;
    for (size_t i = 0, when = c.first; i < c.steps.size() && when < 60; when += c.every) {
        const std::string step = c.steps[i];
        SCOPED_TRACE("killed at " + step + " " + std::to_string(when));
        char pattern[] = "/tmp/rewrite-killed-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        const std::string root = pattern;
        const std::string folder = root + "/etc";
        const std::string data = root + "/data"; // the database and the store folder: the service's
        const std::string store = data + "/store";
        const std::string config = folder + "/com.zel.t7410.json";
        const std::string owners = folder + "/" + kRuvexOwnerFileName;
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(store.c_str(), kNobody, kNobody), 0);
        if (c.folderTheServices) {
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        }
        config_test::writeText(root + "/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ASSERT_EQ(::chmod((root + "/passwd").c_str(), 0644), 0);
        config_test::writeText(config, config_test::readText(SAMPLE_CONFIG));
        config_test::writeText(owners, "t7410-slot-owners 1\n");
        config_test::writeText(owners + ".lock", "");
        ASSERT_EQ(::chown((owners + ".lock").c_str(), kNobody, kNobody), 0);
        struct Kept {
            std::string path;
            struct stat st;
            std::string acl;
        };
        std::vector<Kept> kept;
        for (const std::string &f : {config, owners}) {
            ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
            if (!test_support::setAcl(f, test_support::kAccessAcl, test_support::aclGranting(kNobody, 0644)))
                GTEST_SKIP() << "the file system under /tmp keeps no ACL: " << std::strerror(errno);
            Kept k{f, {}, test_support::xattrOf(f, test_support::kAccessAcl)};
            ASSERT_EQ(::stat(f.c_str(), &k.st), 0);
            kept.push_back(k);
        }
        ::setenv("ZEL_T7410_STORAGE_DIR", store.c_str(), 1);
        ::setenv("ZEL_T7410_PASSWD", (root + "/passwd").c_str(), 1);
        std::vector<std::string> traced = {config, owners};
        for (const std::string &f : {config, owners}) {
            traced.push_back(CommUtil_RewriteJournalBeside(f));
            traced.push_back(CommUtil_RewriteJournalInStore(f));
        }
        // LeakSanitizer cannot run under a tracer: the traced run goes without it.
        std::string strace = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" /usr/bin/strace -f -qq -o /dev/null -e trace=" + step + " -e inject=" + step +
                             ":signal=KILL:when=" + std::to_string(when);
        for (const std::string &t : traced)
            strace += " -P " + quoted(t);
        const std::string host = std::string(BIOHOST_PATH) + " --driver " + DRIVER_SIM_PATH + " --config " +
                                 quoted(config) + " --db " + quoted(data + "/features.db");
        const std::string script =
            strace + " " + host +
            " discover open enroll uid=1000 idx=1 name=a enroll uid=1000 idx=2 name=b delete uid=1000 first=1 last=1 "
            "close >" + quoted(data + "/killed.log") + " 2>&1; echo \"killed: $?\"; " +
            host + " --verbose open enroll uid=1000 idx=3 name=c verify uid=1000 idx=3 list uid=1000 close";
        HostRun r = test_support::runProgram(
            "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", FPSIM_RUN_PATH, "--show-slots",
                                 "--events=" + presses(20), "--", "/bin/sh", "-c", script});
        ::unsetenv("ZEL_T7410_STORAGE_DIR");
        ::unsetenv("ZEL_T7410_PASSWD");
        const bool wasKilled = r.has("killed: 137");
        EXPECT_TRUE(wasKilled || r.has("killed: 0")) << config_test::readText(data + "/killed.log") << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.has("open: device opened (result 100)")) << r.out;
        EXPECT_TRUE(r.has("enroll: enrolled uid 1000 index 3 \"c\"")) << r.out;
        EXPECT_TRUE(r.has("verify: match (result 300)")) << r.out;
        EXPECT_FALSE(r.mentions("is corrupt")) << r.out;
        // The rows listed, the owner lines and the module's slots agree.
        size_t rows = 0;
        for (const std::string &l : r.lines)
            if (l.rfind("  uid 1000  index ", 0) == 0)
                ++rows;
        const std::string ownerText = config_test::readText(owners);
        std::vector<RuvexSlotOwner> lines;
        std::string why;
        EXPECT_EQ(ruvex_owner_parse(ownerText.data(), ownerText.size(), &lines, &why), 0u) << why;
        std::string slots;
        for (const std::string &l : r.lines)
            if (l.rfind(kSlotsAtEnd, 0) == 0)
                slots = l.substr(kSlotsAtEnd.size());
        std::istringstream slotWords(slots);
        size_t slotCount = 0;
        for (std::string w; slotWords >> w;)
            slotCount += w != "none";
        EXPECT_TRUE(r.has("list: " + std::to_string(rows) + (rows == 1 ? " feature" : " features") +
                          " (result 800)"))
            << r.out;
        EXPECT_EQ(lines.size(), rows) << ownerText << r.out;
        EXPECT_EQ(slotCount, rows) << slots << "\n" << r.out;
        EXPECT_GE(rows, 1u) << r.out; // the enrolment of this process at least
        for (const Kept &k : kept) {
            struct stat st = {};
            ASSERT_EQ(::stat(k.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, k.st.st_ino) << k.path;
            EXPECT_EQ(st.st_uid, 0u) << k.path;
            EXPECT_EQ(st.st_gid, 0u) << k.path;
            EXPECT_EQ(st.st_mode & 07777, k.st.st_mode & 07777) << k.path;
            EXPECT_EQ(test_support::xattrOf(k.path, test_support::kAccessAcl), k.acl) << k.path;
        }
        for (const std::string &t : traced) {
            if (t != config && t != owners) {
                EXPECT_NE(::access(t.c_str(), F_OK), 0) << t << " left";
            }
        }
        (void)std::system(("rm -rf " + quoted(root)).c_str());
        if (::testing::Test::HasFailure())
            break; // one failing kill point says enough
        if (wasKilled) {
            ++killed;
            continue;
        }
        ++i; // the step is done with: the next one, from its first point
        when = c.first - c.every;
    }
    EXPECT_GE(killed, 3) << "the session made fewer steps than expected: is it traced?";
}

INSTANTIATE_TEST_SUITE_P(
    Kills, BiohostRewriteKilled,
    ::testing::Values(KillCase{"WriteBesideOdd", true, {"write"}, 1, 2},
                      KillCase{"WriteBesideEven", true, {"write"}, 2, 2},
                      KillCase{"TruncateRemoveBeside", true, {"ftruncate", "unlink"}, 1, 1},
                      KillCase{"FlushBesideOdd", true, {"fsync"}, 1, 2},
                      KillCase{"FlushBesideEven", true, {"fsync"}, 2, 2},
                      // The store folder's journals: every other point.
                      KillCase{"WriteInStore", false, {"write"}, 1, 2},
                      KillCase{"TruncateFlushRemoveInStore", false, {"ftruncate", "fsync", "unlink"}, 2, 2}),
    [](const ::testing::TestParamInfo<KillCase> &info) { return info.param.name; });

} // namespace

// The slot owner file: its strict reader as a table of refused texts, the
// writer's text read back, and the file kept beside the configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/ProgressWait.h"
#include "COSCommon.h"
#include "database/ruvex_owner_record.h"

namespace
{

constexpr uint32_t kOk = 0;

const std::string kSerialA(64, 'A');
const std::string kSerialB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
const std::string kHeader = "t7410-slot-owners 1\n";

uint32_t parse(const std::string &text, std::vector<RuvexSlotOwner> *out, std::string *why)
{
    return ruvex_owner_parse(text.data(), text.size(), out, why);
}

TEST(OwnerRecord, ReadsWhatItWrites)
{
    std::vector<RuvexSlotOwner> owners;
    std::string why;
    ASSERT_EQ(parse(kHeader + kSerialA + " 0 0\n" + kSerialB + " 4294967295 2147483647\n" + kSerialA + " 7 5000\n",
                    &owners, &why),
              kOk)
        << why;
    ASSERT_EQ(owners.size(), 3u);
    EXPECT_EQ(owners[1].serial[0], 0x01);
    EXPECT_EQ(owners[1].serial[7], 0xEF);
    EXPECT_EQ(owners[1].slot, 4294967295u);
    EXPECT_EQ(owners[1].uid, 2147483647);
    int32_t uid = -1;
    EXPECT_TRUE(ruvex_owner_find(owners, owners[2].serial, 7, &uid));
    EXPECT_EQ(uid, 5000);
    EXPECT_FALSE(ruvex_owner_find(owners, owners[1].serial, 7, &uid)) << "another module's slot 7";

    const std::string text = ruvex_owner_format(owners);
    std::vector<RuvexSlotOwner> again;
    ASSERT_EQ(parse(text, &again, &why), kOk) << why;
    EXPECT_EQ(ruvex_owner_format(again), text);
    EXPECT_EQ(parse(kHeader, &again, &why), kOk);
    EXPECT_TRUE(again.empty());
}

struct Refused {
    const char *name;
    std::string text;
    const char *why;
};

TEST(OwnerRecord, RefusesAnythingElseWithTheLineAndWhatWasExpected)
{
    const Refused cases[] = {
        {"empty", "", "line 1: expected text lines"},
        {"no final line break", kHeader + kSerialA + " 1 2", "line 1: expected text lines"},
        {"other header", "t7410-slot-owners 2\n", "line 1: expected the header"},
        {"NUL byte", kHeader + kSerialA + " 1 2\n" + std::string(1, '\0') + "\n", "NUL byte"},
        {"two fields", kHeader + kSerialA + " 1\n", "line 2: expected three fields"},
        {"four fields", kHeader + kSerialA + " 1 2 3\n", "line 2: expected three fields"},
        {"double space", kHeader + kSerialA + "  1 2\n", "line 2: expected three fields"},
        {"empty line", kHeader + "\n", "line 2: expected three fields"},
        {"short serial", kHeader + kSerialA.substr(1) + " 1 2\n", "line 2: expected a serial number"},
        {"serial not hex", kHeader + std::string(63, 'A') + "G 1 2\n", "line 2: expected a serial number"},
        {"slot too large", kHeader + kSerialA + " 4294967296 2\n", "line 2: expected a slot index"},
        {"slot signed", kHeader + kSerialA + " -1 2\n", "line 2: expected a slot index"},
        {"slot leading zero", kHeader + kSerialA + " 01 2\n", "line 2: expected a slot index"},
        {"uid too large", kHeader + kSerialA + " 1 2147483648\n", "line 2: expected a uid"},
        {"uid not a number", kHeader + kSerialA + " 1 x\n", "line 2: expected a uid"},
        {"carriage return", kHeader + kSerialA + " 1 2\r\n", "line 2: expected a uid"},
        {"slot twice", kHeader + kSerialA + " 1 2\n" + kSerialA + " 1 3\n", "line 3: expected one line per slot"},
        {"too large", kHeader + std::string(kRuvexOwnerMaxFileSize, 'x') + "\n", "larger than"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RuvexSlotOwner> owners(1);
        std::string why;
        EXPECT_EQ(parse(c.text, &owners, &why), toU32(CosRet::IN_DATA_INVALID));
        EXPECT_TRUE(owners.empty()) << "nothing half-read";
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// More lines than an update keeps is still a well-formed file (one written
// before the limit, or by hand): read whole, as long as it is not larger
// than a record of this driver can be.
TEST(OwnerRecord, ReadsMoreLinesThanAnUpdateKeeps)
{
    std::string many = kHeader;
    for (size_t i = 0; i <= kRuvexOwnerMaxEntries + 100; ++i)
        many += kSerialA + " " + std::to_string(i) + " 1\n";
    std::vector<RuvexSlotOwner> owners;
    std::string why;
    EXPECT_EQ(parse(many, &owners, &why), kOk) << why;
    EXPECT_EQ(owners.size(), kRuvexOwnerMaxEntries + 101);
}

std::vector<uint8_t> identifier(std::vector<uint8_t> stem)
{
    stem.resize(32, 0xFF);
    return stem;
}

RuvexSlotOwner line(const std::vector<uint8_t> &serial, uint32_t slot, int32_t uid)
{
    RuvexSlotOwner o{};
    std::copy(serial.begin(), serial.end(), o.serial);
    o.slot = slot;
    o.uid = uid;
    return o;
}

// The lines of a module made while its identifier was read short are found
// as its own (its own line first), but only its own line is its for certain:
// the others may be those of a module of the same batch. A form shorter
// than the least that names a module, a longer identifier's line and one
// that differs before the filling are not found.
TEST(OwnerRecord, LinesUnderAShortFormAreFoundNeverCertain)
{
    const std::vector<uint8_t> whole(32, 0x5A);
    const std::vector<uint8_t> cut16 = identifier(std::vector<uint8_t>(16, 0x5A));
    const std::vector<uint8_t> cut8 = identifier(std::vector<uint8_t>(8, 0x5A));
    const std::vector<uint8_t> cut7 = identifier(std::vector<uint8_t>(7, 0x5A));
    std::vector<uint8_t> elsewhere = cut16;
    elsewhere[3] = 0x11;
    const std::vector<uint8_t> other(32, 0x3C);
    const std::vector<RuvexSlotOwner> owners = {
        line(cut16, 1, 1001), line(other, 1, 7),     line(whole, 2, 1002), line(cut8, 2, 9),
        line(cut8, 3, 1003),  line(cut16, 3, 1013),  line(elsewhere, 4, 8), line(cut7, 5, 1005),
        line(cut8, 6, 1006),  line(whole, 7, 1007)};
    struct Case {
        uint32_t slot;
        bool found;
        int32_t uid;
        bool exact;
        const char *why;
    };
    const Case cases[] = {
        {1, true, 1001, false, "a line of the identifier read short"},
        {2, true, 1002, true, "the whole identifier's own line first"},
        {3, true, 1013, false, "of two short ones, the last"},
        {4, false, 0, false, "it differs before its filling"},
        {5, false, 0, false, "seven bytes name no module"},
        {6, true, 1006, false, "eight bytes do"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        int32_t uid = -1;
        bool exact = !c.exact;
        EXPECT_EQ(ruvex_owner_find(owners, whole.data(), c.slot, &uid, &exact), c.found);
        if (c.found) {
            EXPECT_EQ(uid, c.uid);
            EXPECT_EQ(exact, c.exact);
        }
    }
    // A longer identifier's line is not the short one's: slot 2 is found
    // through the shorter form's line only, slot 7 not at all.
    int32_t uid = -1;
    bool exact = true;
    EXPECT_TRUE(ruvex_owner_find(owners, cut16.data(), 2, &uid, &exact));
    EXPECT_EQ(uid, 9);
    EXPECT_FALSE(exact);
    uid = -1;
    EXPECT_FALSE(ruvex_owner_find(owners, cut16.data(), 7, &uid)) << uid;
}

// Over the limit, the oldest lines of other modules go first, each module
// that loses a line keeping one line that says so; the module's own stay
// whatever their place, and so do those dropped-lines lines.
TEST(OwnerRecord, TrimmingDropsTheOldestLinesOfOtherModulesAndSaysSo)
{
    const std::vector<uint8_t> own(32, 0x5A);
    const std::vector<uint8_t> other(32, 0x3C);
    const std::vector<uint8_t> third(32, 0x77);
    std::vector<RuvexSlotOwner> owners = {line(own, 0, 1),   line(other, 0, 2), line(other, 1, 3),
                                          line(own, 1, 4),   line(other, 2, 5), line(third, 0, 6),
                                          line(third, 1, 7)};
    EXPECT_EQ(ruvex_owner_trim(&owners, own.data(), 7), 0u);
    EXPECT_FALSE(ruvex_owner_dropped(owners, other.data()));
    EXPECT_EQ(ruvex_owner_trim(&owners, own.data(), 5), 3u);
    const RuvexSlotOwner otherDropped = line(other, kRuvexOwnerDroppedSlot, 0);
    std::vector<RuvexSlotOwner> expected = {line(own, 0, 1), line(own, 1, 4), line(third, 0, 6), line(third, 1, 7),
                                            otherDropped};
    EXPECT_EQ(ruvex_owner_format(owners), ruvex_owner_format(expected));
    EXPECT_TRUE(ruvex_owner_dropped(owners, other.data()));
    EXPECT_TRUE(ruvex_owner_dropped({line(identifier(std::vector<uint8_t>(8, 0x3C)), kRuvexOwnerDroppedSlot, 0)},
                                    other.data()))
        << "lines filed under its identifier read short: it keeps slots, so finding is enough";
    EXPECT_FALSE(ruvex_owner_dropped(owners, third.data()));
    int32_t uid = -1;
    EXPECT_FALSE(ruvex_owner_find(owners, other.data(), kRuvexOwnerDroppedSlot, &uid)) << "it names no slot";

    // The next trim drops the third module's lines too, and never a
    // dropped-lines line; what cannot be dropped stays, over the room.
    EXPECT_EQ(ruvex_owner_trim(&owners, own.data(), 3), 2u);
    expected = {line(own, 0, 1), line(own, 1, 4), otherDropped, line(third, kRuvexOwnerDroppedSlot, 0)};
    EXPECT_EQ(ruvex_owner_format(owners), ruvex_owner_format(expected));
    EXPECT_EQ(ruvex_owner_trim(&owners, own.data(), 1), 0u) << "only other modules' slot lines go";
    EXPECT_EQ(owners.size(), 4u);
    std::string why;
    std::vector<RuvexSlotOwner> again;
    const std::string text = ruvex_owner_format(owners);
    EXPECT_EQ(ruvex_owner_parse(text.data(), text.size(), &again, &why), kOk) << why;
}

class OwnerFile : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv("ZEL_T7410_CONFIG", m_dir.file("com.zel.t7410.json").c_str(), 1); }
    void TearDown() override { ::unsetenv("ZEL_T7410_CONFIG"); }
    config_test::TempDir m_dir;
    const std::vector<uint8_t> serial = std::vector<uint8_t>(32, 0x5A);
    const std::vector<uint8_t> other = std::vector<uint8_t>(32, 0x3C);
};

TEST_F(OwnerFile, SetAndForgetRewriteTheFileBesideTheConfiguration)
{
    EXPECT_EQ(ruvex_owner_path(), m_dir.file(kRuvexOwnerFileName));
    std::vector<RuvexSlotOwner> owners;
    EXPECT_EQ(ruvex_owner_load(&owners), kOk) << "no file: no owner";
    EXPECT_TRUE(owners.empty());

    ASSERT_EQ(ruvex_owner_set(serial.data(), 3, 5000), kOk);
    ASSERT_EQ(ruvex_owner_set(other.data(), 3, 1000), kOk);
    ASSERT_EQ(ruvex_owner_set(serial.data(), 4, 1000), kOk);
    ASSERT_EQ(ruvex_owner_set(serial.data(), 3, 6000), kOk) << "a reused slot gets its new owner";
    struct stat st = {};
    ASSERT_EQ(::stat(ruvex_owner_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string a, b;
    for (int i = 0; i < 32; ++i) {
        a += "5A";
        b += "3C";
    }
    EXPECT_EQ(config_test::readText(ruvex_owner_path()),
              "t7410-slot-owners 1\n" + a + " 3 6000\n" + b + " 3 1000\n" + a + " 4 1000\n");

    ASSERT_EQ(ruvex_owner_forget(serial.data(), {3, 9}), kOk);
    ASSERT_EQ(ruvex_owner_load(&owners), kOk);
    int32_t uid = -1;
    EXPECT_FALSE(ruvex_owner_find(owners, serial.data(), 3, &uid));
    EXPECT_TRUE(ruvex_owner_find(owners, other.data(), 3, &uid));
    EXPECT_EQ(uid, 1000);
    EXPECT_TRUE(ruvex_owner_find(owners, serial.data(), 4, &uid));
}

TEST_F(OwnerFile, ACorruptFileIsNamedAndNeverOverwritten)
{
    const std::string bad = "t7410-slot-owners 1\n" + std::string(64, 'A') + " 1\n";
    config_test::writeText(ruvex_owner_path(), bad);
    config_test::LogCapture log;
    std::vector<RuvexSlotOwner> owners;
    EXPECT_EQ(ruvex_owner_load(&owners), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_TRUE(log.contains("the slot owner file \"" + ruvex_owner_path() + "\" is corrupt (line 2: expected three"));
    EXPECT_EQ(ruvex_owner_set(serial.data(), 3, 5000),
              toU32(CosRet::IN_DATA_INVALID)) << "an enrolment is refused";
    EXPECT_EQ(ruvex_owner_forget(serial.data(), {1}), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(config_test::readText(ruvex_owner_path()), bad) << "the file is left for a person to repair";
}

// A file of other modules' lines at the limit: the next enrolment's line
// goes in, the oldest other line goes out, and a notice says so; the file
// stays at the limit and reads back.
TEST_F(OwnerFile, AnEnrolmentIntoAFullFileDropsTheOldestOtherLine)
{
    std::vector<RuvexSlotOwner> full;
    for (size_t i = 0; i < kRuvexOwnerMaxEntries + 3; ++i)
        full.push_back(line(other, static_cast<uint32_t>(i), 1000));
    config_test::writeText(ruvex_owner_path(), ruvex_owner_format(full));
    config_test::LogCapture log;
    ASSERT_EQ(ruvex_owner_set(serial.data(), 3, 5000), kOk);
    EXPECT_TRUE(log.containsAt(LOG_NOTICE, "the slot owner file \"" + ruvex_owner_path() + "\" held 8195 lines, and "
                                           "keeps at most 8192: the 5 oldest lines of other modules' slots are "
                                           "dropped (if one of those modules is plugged in again, its slots "
                                           "without a line are kept: a line in the file says its lines were "
                                           "dropped)"));
    std::vector<RuvexSlotOwner> owners;
    ASSERT_EQ(ruvex_owner_load(&owners), kOk);
    ASSERT_EQ(owners.size(), kRuvexOwnerMaxEntries);
    int32_t uid = -1;
    EXPECT_TRUE(ruvex_owner_find(owners, serial.data(), 3, &uid));
    EXPECT_EQ(uid, 5000);
    EXPECT_FALSE(ruvex_owner_find(owners, other.data(), 4, &uid)) << "the oldest went";
    EXPECT_TRUE(ruvex_owner_find(owners, other.data(), 5, &uid));
    EXPECT_TRUE(ruvex_owner_dropped(owners, other.data()));

    // A file of this module's lines alone cannot make room: refused, named.
    std::vector<RuvexSlotOwner> own;
    for (size_t i = 0; i < kRuvexOwnerMaxEntries; ++i)
        own.push_back(line(serial, static_cast<uint32_t>(i + 10), 1000));
    config_test::writeText(ruvex_owner_path(), ruvex_owner_format(own));
    EXPECT_EQ(ruvex_owner_set(serial.data(), 3, 5000), toU32(CosRet::DEV_STORAGE_FULL));
    EXPECT_TRUE(log.containsAt(LOG_ERR, "holds 8192 lines of this module's slots, and keeps at most 8192"));
}

// Another holder of the flock beside the owner file (a tool stopped
// mid-update, a frozen process): a lock of its own open file, as another
// process's would be.
class HeldLock
{
public:
    explicit HeldLock(const std::string &path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    bool held() const { return m_held; }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_held = false;
};

// Runs an update on a thread of its own; when it is still waiting after the
// stall limit (a wait without bound), the lock is let go so that the test
// can report it rather than hang.
uint32_t boundedUpdate(HeldLock &lock, const std::function<uint32_t()> &update)
{
    auto running = std::async(std::launch::async, update);
    if (running.wait_for(test_support::kStallLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the update waited for the lock without bound";
        lock.release();
    }
    return running.get();
}

// Each update fails with the lock's error once the wait limit is over, names
// the lock file, and leaves the owner file as it was; once the lock is free
// the updates work again.
TEST_F(OwnerFile, AnUpdateThatCannotTakeTheLockFailsAndNamesTheLockFile)
{
    ASSERT_EQ(ruvex_owner_set(serial.data(), 1, 1000), kOk);
    const std::string before = config_test::readText(ruvex_owner_path());
    const std::string lockPath = ruvex_owner_path() + ".lock";
    HeldLock lock(lockPath);
    ASSERT_TRUE(lock.held());
    config_test::LogCapture log;
    EXPECT_EQ(boundedUpdate(lock, [this] { return ruvex_owner_set(serial.data(), 2, 1000); }),
              kRuvexOwnerLockBusy);
    EXPECT_EQ(boundedUpdate(lock, [this] { return ruvex_owner_forget(serial.data(), {1}); }),
              kRuvexOwnerLockBusy);
    EXPECT_EQ(kRuvexOwnerLockBusy, toU32(CosRet::MUTEX_ERROR));
    EXPECT_TRUE(log.contains("the slot owner lock \"" + lockPath + "\" is held by another process"));
    EXPECT_EQ(config_test::readText(ruvex_owner_path()), before);
    std::vector<RuvexSlotOwner> owners;
    EXPECT_EQ(ruvex_owner_load(&owners), kOk) << "a read does not wait for the flock";
    EXPECT_EQ(owners.size(), 1u);

    lock.release();
    EXPECT_EQ(ruvex_owner_set(serial.data(), 2, 1000), kOk);
    EXPECT_EQ(ruvex_owner_forget(serial.data(), {1}), kOk);
}

// A stop asked while the update waits for the lock ends the wait at once
// with the cancel (not the lock's error at the end of the limit).
// A lock file of another user refuses this process. Where an enrolment holds
// the device (its owner line) the message names the accounts by number
// only: the account database, which a directory service may make slow, is
// not asked while a stop may wait for the device. The check the enrolment
// makes before it holds the device names them.
TEST_F(OwnerFile, ARefusedLockNamesAccountsOnlyWhereNothingWaitsForTheDevice)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a lock file of another user, seen from the nobody account";
    // A folder the nobody account may search (the tests' own is 0700).
    char pattern[] = "/tmp/owner-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ::setenv("ZEL_T7410_CONFIG", (folder + "/com.zel.t7410.json").c_str(), 1);
    const std::string lockPath = ruvex_owner_path() + ".lock";
    config_test::writeText(lockPath, ""); // root's
    ASSERT_EQ(::chmod(lockPath.c_str(), 0600), 0);
    const struct passwd *nobody = ::getpwuid(65534);
    const std::string self = nobody != nullptr ? std::string(" (") + nobody->pw_name + ")" : "";

    config_test::LogCapture log;
    ASSERT_EQ(::seteuid(65534), 0);
    const uint32_t checked = ruvex_owner_check();
    uint32_t set = 0;
    {
        const RuvexOwnerNoAccountNames numbersOnly;
        set = ruvex_owner_set(serial.data(), 2, 1000);
    }
    ASSERT_EQ(::seteuid(0), 0);
    (void)std::system(("rm -rf '" + folder + "'").c_str());

    EXPECT_EQ(checked, toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(set, toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_TRUE(log.contains("the file belongs to uid 0 (root) with mode 0600, and this process runs as uid 65534" +
                             self + ":"))
        << "the check names the accounts";
    EXPECT_TRUE(log.contains("the file belongs to uid 0 with mode 0600, and this process runs as uid 65534: "))
        << "the account database was asked while the device is held";
}

TEST_F(OwnerFile, AStopEndsTheWaitForTheLock)
{
    HeldLock lock(ruvex_owner_path() + ".lock");
    ASSERT_TRUE(lock.held());
    std::atomic<unsigned> asked{0};
    std::atomic<bool> stop{false};
    const RuvexOwnerStop stopAsked = [&] {
        ++asked;
        return stop.load();
    };
    auto running = std::async(std::launch::async, [&] { return ruvex_owner_set(serial.data(), 2, 1000, stopAsked); });
    // The stop falls once the update has looked at it twice: it is waiting.
    EXPECT_TRUE(test_support::waitWhileProgressing(
        [&] { return asked.load() >= 2 || test_support::isReady(running); }, [] { return 0; }))
        << "the update never asked whether to stop";
    stop = true;
    if (running.wait_for(test_support::kStallLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the update waited for the lock without bound";
        lock.release();
    }
    EXPECT_EQ(running.get(), toU32(CosRet::DEV_OP_CANCEL));
    std::vector<RuvexSlotOwner> owners;
    EXPECT_EQ(ruvex_owner_load(&owners), kOk);
    EXPECT_TRUE(owners.empty());
}

// Two processes that load the driver (the service and a tool) update the
// file at once: each sets owners of its own slots and forgets every other one
// again, many times over. Every line must survive the other's rewrites.
TEST_F(OwnerFile, TwoProcessesUpdatingAtOnceLoseNoLine)
{
    constexpr uint32_t kSlots = 24;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (const std::vector<uint8_t> *mine : {&serial, &other}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            (void)!::read(gate[0], &go, 1); // returns when the parent closes the gate: both start together
            // One process may take the lock again and again before the
            // other's next look (a loaded machine stretches each update past
            // the wait's limit): an update refused as busy changed nothing
            // and is made again; anything else is a failure.
            auto update = [](auto change) {
                for (int attempt = 0; attempt < 20; ++attempt) {
                    const uint32_t rc = change();
                    if (rc != kRuvexOwnerLockBusy)
                        return rc == kOk;
                }
                return false;
            };
            bool ok = true;
            for (uint32_t slot = 0; slot < kSlots && ok; ++slot) {
                ok = update([&] { return ruvex_owner_set(mine->data(), slot, 1000); });
                if (ok && slot % 2 == 1)
                    ok = update([&] { return ruvex_owner_forget(mine->data(), {slot}); });
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an update failed in process " << pid;
    }

    std::vector<RuvexSlotOwner> owners;
    ASSERT_EQ(ruvex_owner_load(&owners), kOk);
    EXPECT_EQ(owners.size(), kSlots) << "the even slots of both modules";
    for (const std::vector<uint8_t> *mine : {&serial, &other})
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            int32_t uid = -1;
            EXPECT_EQ(ruvex_owner_find(owners, mine->data(), slot, &uid), slot % 2 == 0)
                << "module " << int((*mine)[0]) << " slot " << slot;
        }
}

} // namespace

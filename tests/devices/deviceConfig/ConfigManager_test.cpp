/*
 * Tests the process-wide configuration manager against a real file in a scratch directory whose
 * path comes from an environment variable. The fixture points that variable at the scratch file
 * and forces a reload while no file exists, so every test starts unloaded; teardown reloads again
 * so no document passes to the next test. Tests cover loading once per process and retrying after
 * failures, refusing damaged or oversized files, and the error line for a missing file. Most tests
 * follow one order: load, append operation-log entries in memory, store, then reload as a new
 * process would. After the reload they check what survived: exact layout, file mode, symlinks, and
 * failed writes that must leave the old file and no temporary file.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigManager.h"
#include "ConfigTestUtil.h"
#include "COSCommon.h"

using namespace config_test;

namespace
{

// Every manager and config call returns zero on success; failure codes are compared through toU32
// on CosRet.
constexpr uint32_t kOk = 0;

// 64 upper-case hex characters; LookupsMatchExactly relies on its lower-case form counting as a
// different serial.
const char kSerial[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// The two operation-log questions the driver asks before calibrating and
// before updating the firmware.
bool calibrated(const DevConfigAll &c, const char *serial)
{
    // Linear scan over every entry; both the operation and the serial must match exactly under
    // strcmp, so a serial that differs only in case does not count.
    for (uint64_t i = 0; i < c.getOpLogCount(); ++i)
        if (std::strcmp(c.getOpLog(i)->getOperation(), "calibrate") == 0 &&
            std::strcmp(c.getOpLog(i)->getSN(), serial) == 0)
            return true;
    return false;
}

bool firmwareUpdated(const DevConfigAll &c)
{
    // Only the operation is compared, so an update_firmware entry for any serial makes this true.
    for (uint64_t i = 0; i < c.getOpLogCount(); ++i)
        if (std::strcmp(c.getOpLog(i)->getOperation(), "update_firmware") == 0)
            return true;
    return false;
}

// Entry names in the directory without "." and ".."; a directory that cannot be opened gives an
// empty list. The order is readdir's, so callers compare sizes or sort before comparing lists.
std::vector<std::string> dirEntries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
            names.emplace_back(e->d_name);
    ::closedir(dir);
    return names;
}

// Points the manager at a configuration file in a scratch directory and
// drops whatever an earlier test loaded.
class ConfigManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the first load so getConfigPath resolves to the scratch file; the last
        // argument 1 overwrites any value a previous test left.
        m_path = m_dir.file("com.zel.t7410.json");
        ::setenv("ZEL_T7410_CONFIG", m_path.c_str(), 1);
        // loadConfig(1) rereads even after an earlier success, so this also drops any document a
        // previous test left in the process-wide manager.
        ASSERT_EQ(mgr()->loadConfig(1), toU32(CosRet::FILE_NOT_FOUND)); // nothing there yet: unloaded
    }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_CONFIG");
        // Reloads with the variable unset so the next test finds nothing of this one; the result
        // is ignored because the default path may or may not exist here.
        mgr()->loadConfig(1);
    }
    static ConfigManager *mgr() { return ConfigManager::getInstance(); }

    DevConfigAll *load()
    {
        // getCurConfig loads the file on first use; on failure the expectation is recorded and
        // nullptr returned, so callers ASSERT_NE before using it.
        DevConfigAll *config = nullptr;
        EXPECT_EQ(mgr()->getCurConfig(&config), kOk);
        return config;
    }
    // Loads the file again, as a new process would.
    DevConfigAll *reload()
    {
        // loadConfig(1) forces a fresh read of the file, dropping the document held in memory.
        EXPECT_EQ(mgr()->loadConfig(1), kOk);
        return load();
    }

    // Constructed before SetUp runs, so lines logged by the fixture's own first load are captured
    // too.
    LogCapture m_log;
    TempDir m_dir;
    std::string m_path;
};

TEST_F(ConfigManagerTest, PathComesFromTheEnvironment)
{
    // The path is the variable's value exactly, with nothing appended.
    EXPECT_EQ(ConfigManager::getConfigPath(), m_path);
    ::unsetenv("ZEL_T7410_CONFIG");
    // Without the variable the default install path is used, double slash included, exactly as the
    // manager builds it.
    EXPECT_EQ(ConfigManager::getConfigPath(),
              std::string("/usr/lib/biometric-authentication/drivers/t7410//com.zel.t7410.json"));
}

TEST_F(ConfigManagerTest, LoadsOnceAndRetriesAfterAFailure)
{
    // A non-null sentinel shows that a failed getCurConfig writes nullptr into its output.
    DevConfigAll *config = reinterpret_cast<DevConfigAll *>(0x1);
    // A null output pointer is refused with ARGUMENTBAD before any file is touched.
    EXPECT_EQ(mgr()->getCurConfig(nullptr), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(mgr()->getCurConfig(&config), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(config, nullptr);

    writeText(m_path, "{\"hw_type\": \"usb\"}");
    EXPECT_EQ(mgr()->getCurConfig(&config), toU32(CosRet::IN_DATA_INVALID)); // still not loaded
    // Asking again reads the file again and fails the same way; a parse failure is not cached as
    // loaded.
    EXPECT_EQ(mgr()->getCurConfig(&config), toU32(CosRet::IN_DATA_INVALID));

    writeText(m_path, baseConfigText());
    ASSERT_EQ(mgr()->getCurConfig(&config), kOk);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->getJSON(), baseConfigText());
    // A successful load logs a line with this prefix.
    EXPECT_TRUE(m_log.contains("readed config: "));

    // Loaded once: later edits and even deletion change nothing in this process.
    writeText(m_path, "garbage");
    DevConfigAll *again = nullptr;
    // Once loaded, getCurConfig does not look at the file again, so the garbage written above is
    // never parsed.
    ASSERT_EQ(mgr()->getCurConfig(&again), kOk);
    // The same pointer both times: the manager hands out its one loaded object.
    EXPECT_EQ(again, config);
    // loadConfig(0) keeps a document that is already loaded; with the file now garbage, a reread
    // would have failed.
    EXPECT_EQ(mgr()->loadConfig(0), kOk);
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    ASSERT_EQ(mgr()->getCurConfig(&again), kOk);
    // 0x7410 comes from the document loaded before the file was damaged and deleted.
    EXPECT_EQ(again->getUSBID(0)->getPID(), 0x7410);

    // The next store recreates the file, private to its owner.
    ASSERT_EQ(mgr()->storeConfig(), kOk);
    // With no appends, the store writes back the text exactly as it was loaded.
    EXPECT_EQ(readText(m_path), baseConfigText());
    struct stat st = {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    // Only the permission bits are compared; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigManagerTest, RefusesDamagedFiles)
{
    // A NUL byte would hide the rest of the file from the parser.
    std::string withNul = baseConfigText();
    // The document before the NUL is valid on its own, so the refusal shows that the whole byte
    // count is checked, not just the text up to the first NUL.
    withNul.push_back('\0');
    withNul += "trailing";
    writeText(m_path, withNul);
    DevConfigAll *config = nullptr;
    EXPECT_EQ(mgr()->getCurConfig(&config), toU32(CosRet::IN_DATA_INVALID));

    // A file far larger than any configuration is not read into memory.
    ASSERT_EQ(::truncate(m_path.c_str(), static_cast<off_t>(kConfigFileMaxSize + 1)), 0);
    EXPECT_EQ(mgr()->getCurConfig(&config), toU32(CosRet::IN_DATA_INVALID));

    // A directory in place of the file.
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    ASSERT_EQ(::mkdir(m_path.c_str(), 0700), 0);
    // A directory at the path is reported like a missing file, not as invalid data.
    EXPECT_EQ(mgr()->getCurConfig(&config), toU32(CosRet::FILE_NOT_FOUND));
}

// A file that cannot be opened is named with where its path came from and
// how to name another; the line names its source file from the top of the
// source tree, not by the build machine's path.
TEST_F(ConfigManagerTest, MissingFileSaysWhereTheDriverLooksAndHowToNameAnother)
{
    // The log line must begin with the source file's path relative to the source tree; startsWith
    // checks that prefix.
    const std::string source = "src/devices/deviceConfig/ConfigManager.cpp:";
    {
        LogCapture log;
        // A fresh capture, so only this load's lines are searched; it also clears what the
        // fixture's capture had seen, because the lines are shared.
        EXPECT_EQ(mgr()->loadConfig(1), toU32(CosRet::FILE_NOT_FOUND));
        EXPECT_TRUE(log.containsAt(LOG_ERR, "the configuration file \"" + m_path +
                                                "\" cannot be opened: No such file or directory (named by the "
                                                "variable ZEL_T7410_CONFIG; without it the driver reads "
                                                "\"/usr/lib/biometric-authentication/drivers/t7410//"
                                                "com.zel.t7410.json\")"));
        EXPECT_TRUE(log.startsWith(source));
    }
    ::unsetenv("ZEL_T7410_CONFIG");
    struct stat st = {};
    // The default-path case is only checked where no installed configuration exists, since a real
    // file there would load.
    if (::stat(kConfigFilePath, &st) == 0)
        GTEST_SKIP() << "this machine has the installed configuration";
    LogCapture log;
    EXPECT_EQ(mgr()->loadConfig(1), toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_TRUE(log.containsAt(LOG_ERR, "the configuration file \"" + std::string(kConfigFilePath) +
                                            "\" cannot be opened: No such file or directory (the default path; the "
                                            "variable ZEL_T7410_CONFIG in the service's environment names another "
                                            "file)"));
}

TEST_F(ConfigManagerTest, ReadFileSizesAndCopies)
{
    uint64_t len = 0;
    char buf[8];
    // No file yet: FILE_NOT_FOUND even though the arguments are valid.
    EXPECT_EQ(mgr()->readFile(buf, &len), toU32(CosRet::FILE_NOT_FOUND));
    // A null length pointer is refused whatever the buffer is.
    EXPECT_EQ(mgr()->readFile(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));

    writeText(m_path, "{\"a\":1}"); // 7 bytes
    EXPECT_EQ(mgr()->readFile(nullptr, &len), kOk);
    // The seven text bytes plus a terminating NUL: a null buffer asks only for the size, reported
    // as 8.
    EXPECT_EQ(len, 8u);
    len = 7;
    // A length of 7 is one short of text plus NUL, so the call is refused and the needed 8 is
    // written back.
    EXPECT_EQ(mgr()->readFile(buf, &len), toU32(CosRet::BUFFER_TOO_SMALL));
    EXPECT_EQ(len, 8u);
    // Filling with 'x' first shows readFile writes the terminating NUL itself; otherwise
    // EXPECT_STREQ would read into the 'x' bytes.
    std::memset(buf, 'x', sizeof(buf));
    len = sizeof(buf);
    ASSERT_EQ(mgr()->readFile(buf, &len), kOk);
    EXPECT_STREQ(buf, "{\"a\":1}");
}

TEST_F(ConfigManagerTest, StoreBeforeLoadIsRefused)
{
    // Nothing is loaded because SetUp left the manager unloaded, so there is no document to store.
    EXPECT_EQ(mgr()->storeConfig(), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_TRUE(m_log.contains("device config not inited"));
    // The refused store creates no file.
    EXPECT_FALSE(exists(m_path));
    // writeFile refuses a null document with ARGUMENTBAD.
    EXPECT_EQ(mgr()->writeFile(nullptr), toU32(CosRet::ARGUMENTBAD));
}

TEST_F(ConfigManagerTest, AppendKeepsOrderFormatAndUnknownKeys)
{
    writeText(m_path, baseConfigText());
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);

    // Appends go to the in-memory document; storeConfig writes them out. The calibrate entry is
    // appended first, so it ends up second.
    ASSERT_EQ(config->appendOpLog(kSerial, "calibrate"), kOk);
    ASSERT_EQ(config->appendOpLog("0000000000000000", "update_firmware"), kOk);
    ASSERT_EQ(mgr()->storeConfig(), kOk);
    EXPECT_TRUE(m_log.contains("written config: "));
    EXPECT_FALSE(m_log.contains(kSerial)); // identifiers stay out of the log

    // In memory: newest first, then the entry the file already had.
    ASSERT_EQ(config->getOpLogCount(), 3u);
    EXPECT_STREQ(config->getOpLog(0)->getOperation(), "update_firmware");
    EXPECT_STREQ(config->getOpLog(0)->getSN(), "0000000000000000");
    EXPECT_STREQ(config->getOpLog(1)->getOperation(), "calibrate");
    EXPECT_STREQ(config->getOpLog(1)->getSN(), kSerial);
    EXPECT_STREQ(config->getOpLog(2)->getOperation(), "rotate_keys");
    // Date, time and milliseconds with a colon before the milliseconds, as in 2024-03-02
    // 09:05:03:007; regex_match must match the whole stamp.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})");
    EXPECT_TRUE(std::regex_match(config->getOpLog(0)->getTimeStamp(), stamp))
        << config->getOpLog(0)->getTimeStamp();

    // On disk: cJSON's formatted print of the original document with both
    // entries put in front, every other key as it was.
    Doc expected = parse(baseConfigText());
    cJSON *logs = cJSON_GetObjectItem(expected.get(), "operation_logs");
    // Inserting memory entry 1 (calibrate) at the front, then entry 0 (update_firmware), gives the
    // newest-first order the manager keeps.
    for (uint64_t i : {1u, 0u}) {
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "device_sn", config->getOpLog(i)->getSN());
        cJSON_AddStringToObject(entry, "operation", config->getOpLog(i)->getOperation());
        cJSON_AddStringToObject(entry, "timestamp", config->getOpLog(i)->getTimeStamp());
        cJSON_InsertItemInArray(logs, 0, entry);
    }
    const std::string file = readText(m_path);
    // The file, cJSON_Print of the expected document, and the text the config holds in memory must
    // all be byte for byte the same.
    EXPECT_EQ(file, print(expected.get()));
    EXPECT_EQ(file, config->getJSON());
    EXPECT_NE(file.find("\"vendor_note\":\t\"kept\""), std::string::npos);
    EXPECT_NE(file.find("\"x_vendor\""), std::string::npos);
    // Pins cJSON's tab layout and key order of the newest entry at the front of the array.
    EXPECT_NE(file.find("\n\t\"operation_logs\":\t[{\n\t\t\t\"device_sn\":\t\"0000000000000000\",\n"
                        "\t\t\t\"operation\":\t\"update_firmware\",\n\t\t\t\"timestamp\":\t\""),
              std::string::npos)
        << file;

    // What was appended reads back in the next process.
    DevConfigAll *next = reload();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(calibrated(*next, kSerial));
    EXPECT_TRUE(firmwareUpdated(*next));
    ASSERT_EQ(next->getOpLogCount(), 3u);
    EXPECT_STREQ(next->getOpLog(2)->getOperation(), "rotate_keys");
}

TEST_F(ConfigManagerTest, FirstEntryOfAnEmptyLog)
{
    Doc doc = parse(baseConfigText());
    // An empty array, not a missing key: a missing operation_logs makes the whole file invalid.
    cJSON_ReplaceItemInObject(doc.get(), "operation_logs", cJSON_CreateArray());
    writeText(m_path, print(doc.get()));
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);
    EXPECT_FALSE(firmwareUpdated(*config));
    ASSERT_EQ(config->appendOpLog(kSerial, "calibrate"), kOk);
    ASSERT_EQ(mgr()->storeConfig(), kOk);
    DevConfigAll *next = reload();
    ASSERT_EQ(next->getOpLogCount(), 1u);
    EXPECT_TRUE(calibrated(*next, kSerial));
    EXPECT_FALSE(firmwareUpdated(*next));
}

TEST_F(ConfigManagerTest, LookupsMatchExactly)
{
    Doc doc = parse(baseConfigText());
    cJSON *logs = cJSON_GetObjectItem(doc.get(), "operation_logs");
    std::string lower(kSerial);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "device_sn", lower.c_str());
    cJSON_AddStringToObject(entry, "operation", "calibrate");
    cJSON_AddStringToObject(entry, "timestamp", "2024-03-02 09:05:03:007");
    cJSON_AddItemToArray(logs, entry);
    writeText(m_path, print(doc.get()));

    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);
    // A lower-case serial is another module; "rotate_keys" is neither flag.
    EXPECT_FALSE(calibrated(*config, kSerial));
    EXPECT_FALSE(firmwareUpdated(*config));
    ASSERT_EQ(config->appendOpLog(kSerial, "calibrate"), kOk);
    ASSERT_EQ(config->appendOpLog("ABCDEF", "update_firmware"), kOk);
    EXPECT_TRUE(calibrated(*config, kSerial));
    EXPECT_TRUE(firmwareUpdated(*config)); // any serial counts
    ASSERT_EQ(mgr()->storeConfig(), kOk);
    DevConfigAll *next = reload();
    EXPECT_TRUE(calibrated(*next, kSerial));
    // The lower-case entry written into the file is still there after the rewrite and matches
    // itself exactly.
    EXPECT_TRUE(calibrated(*next, lower.c_str()));
    EXPECT_TRUE(firmwareUpdated(*next));
    // rotate_keys, the lower-case entry and the two appended entries.
    EXPECT_EQ(next->getOpLogCount(), 4u);
}

TEST_F(ConfigManagerTest, QuotesAndBackslashesRoundTrip)
{
    writeText(m_path, baseConfigText());
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);
    // Quotes, backslashes and braces that would break the document if written unescaped; they must
    // come back unchanged after a store and a reload.
    const char *serial = "ab\"c\\d\"}, {\"x\": \"";
    const char *operation = "calib\"rate\\";
    ASSERT_EQ(config->appendOpLog(serial, operation), kOk);
    EXPECT_STREQ(config->getOpLog(0)->getSN(), serial);
    ASSERT_EQ(mgr()->storeConfig(), kOk);
    DevConfigAll *next = reload();
    ASSERT_NE(next, nullptr);
    // The base rotate_keys entry plus the one appended.
    ASSERT_EQ(next->getOpLogCount(), 2u);
    EXPECT_STREQ(next->getOpLog(0)->getSN(), serial);
    EXPECT_STREQ(next->getOpLog(0)->getOperation(), operation);
}

TEST_F(ConfigManagerTest, AppendRefusalsChangeNothing)
{
    writeText(m_path, baseConfigText());
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->appendOpLog(nullptr, "calibrate"), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(config->appendOpLog(kSerial, nullptr), toU32(CosRet::ARGUMENTBAD));
    // Longer than an entry may be.
    std::string huge(3000, 'A');
    // A 3000-character serial is refused before anything changes.
    EXPECT_EQ(config->appendOpLog(huge.c_str(), "calibrate"), toU32(CosRet::IN_DATA_INVALID));
    // Every refusal left the single base entry in place.
    EXPECT_EQ(config->getOpLogCount(), 1u);
    // The stored text is still byte for byte the base text.
    EXPECT_EQ(config->getJSON(), baseConfigText());

    DevConfigAll unparsed;
    // An object that never parsed a document has nothing to append to.
    EXPECT_EQ(unparsed.appendOpLog(kSerial, "calibrate"), toU32(CosRet::IN_DATA_INVALID));
    EXPECT_EQ(unparsed.getOpLogCount(), 0u);
}

TEST_F(ConfigManagerTest, RewriteKeepsTheFileModeAndFollowsLinks)
{
    const std::string real = m_dir.file("real.json");
    writeText(real, baseConfigText());
    ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
    // A relative link resolved from the scratch directory; the store must write through it into
    // real.json and leave the link itself in place.
    ASSERT_EQ(::symlink("real.json", m_path.c_str()), 0);
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->appendOpLog(kSerial, "calibrate"), kOk);
    ASSERT_EQ(mgr()->storeConfig(), kOk);

    struct stat st = {};
    ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The target now holds the rewritten document, while the 0644 mode checked above is kept.
    EXPECT_EQ(readText(real), config->getJSON());
    // No temporary file is left behind.
    EXPECT_EQ(dirEntries(m_dir.path()).size(), 2u);
}

// A write that fails part-way (here: the file-size limit, as a full disk
// would) leaves the old file byte for byte and no temporary file.
TEST_F(ConfigManagerTest, FailedWriteLeavesTheOldFileIntact)
{
    writeText(m_path, baseConfigText());
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->appendOpLog(kSerial, "calibrate"), kOk);

    struct rlimit old = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // test process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 64 bytes is less than the base document, so the write stops part-way.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Restoring the limit and the signal handler right after the call keeps every later assertion
    // and test free of the limit.
    const uint32_t rc = mgr()->storeConfig();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    // A failed write is reported as FILE_NOT_FOUND, the same code as a path that cannot be opened.
    EXPECT_EQ(rc, toU32(CosRet::FILE_NOT_FOUND));
    EXPECT_EQ(readText(m_path), baseConfigText());
    // Only the original file remains; the partly written temporary file was removed.
    EXPECT_EQ(dirEntries(m_dir.path()), std::vector<std::string>{"com.zel.t7410.json"});
    // In memory the entry exists; a later store succeeds.
    EXPECT_TRUE(calibrated(*config, kSerial));
    // The same in-memory document is written out once the limit is lifted.
    ASSERT_EQ(mgr()->storeConfig(), kOk);
    EXPECT_EQ(readText(m_path), config->getJSON());
}

TEST_F(ConfigManagerTest, UnwritablePathsFailCleanly)
{
    writeText(m_path, baseConfigText());
    DevConfigAll *config = load();
    ASSERT_NE(config, nullptr);

    // The directory of the path is a regular file.
    const std::string notDir = m_dir.file("plain");
    writeText(notDir, "x");
    ::setenv("ZEL_T7410_CONFIG", (notDir + "/com.zel.t7410.json").c_str(), 1);
    // A regular file used as a directory cannot hold a temporary file, so the store fails.
    EXPECT_EQ(mgr()->storeConfig(), toU32(CosRet::FILE_NOT_FOUND));
    // The directory does not exist.
    ::setenv("ZEL_T7410_CONFIG", m_dir.file("missing/com.zel.t7410.json").c_str(), 1);
    // A missing parent directory fails the same way.
    EXPECT_EQ(mgr()->storeConfig(), toU32(CosRet::FILE_NOT_FOUND));
    // The path names a directory: the rename fails and the temporary goes.
    const std::string dirPath = m_dir.file("adir");
    ASSERT_EQ(::mkdir(dirPath.c_str(), 0700), 0);
    writeText(dirPath + "/inner", "x");
    ::setenv("ZEL_T7410_CONFIG", dirPath.c_str(), 1);
    // A directory at the path cannot be replaced by the rename, so the store fails after writing
    // the temporary file.
    EXPECT_EQ(mgr()->storeConfig(), toU32(CosRet::FILE_NOT_FOUND));

    std::vector<std::string> names = dirEntries(m_dir.path());
    std::sort(names.begin(), names.end());
    // Sorted because readdir order is unspecified; exactly the three names the test made remain,
    // so no temporary file is left beside any target.
    EXPECT_EQ(names, (std::vector<std::string>{"adir", "com.zel.t7410.json", "plain"}));
    // The loaded file was never touched by the three failed stores.
    EXPECT_EQ(readText(m_path), baseConfigText());
}

TEST(DevConfigTime, TimestampFormat)
{
    // 2 March 2024, 09:05:03.007 local time.
    struct tm local = {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    // mktime reads the fields as local time, and tm_isdst -1 lets it decide daylight saving, so
    // the formatted text matches whatever the local zone is.
    const time_t when = ::mktime(&local);
    char buf[kDevConfigTimeStringSize];
    // The second argument is truncated to milliseconds: 7999 gives 007.
    EXPECT_STREQ(DevConfigAll::formatTimeString(when, 7999, buf, sizeof(buf)), "2024-03-02 09:05:03:007");
    // Fifteen hours after 09:05:03 is 00:05:03 on the next day; 999999 gives 999.
    EXPECT_STREQ(DevConfigAll::formatTimeString(when + 3600 * 15, 999999, buf, sizeof(buf)),
                 "2024-03-03 00:05:03:999");
    char small[11];
    // An 11-byte buffer holds only the 10-character date and its NUL, so the text is cut there.
    EXPECT_STREQ(DevConfigAll::formatTimeString(when, 0, small, sizeof(small)), "2024-03-02");
}

TEST(DevConfigSample, ShippedConfigurationDescribesThisModule)
{
    // The sample lives in the repository's config/ directory.
    const std::string sample = std::string(ZEL_SOURCE_DIR) + "/config/com.zel.t7410.json";
    const std::string text = readText(sample);
    ASSERT_FALSE(text.empty()) << sample;

    LogCapture quiet;
    DevConfigAll config;
    ASSERT_EQ(config.parseJson(text.c_str()), kOk);
    EXPECT_EQ(config.getHardwareType(), DEV_CONFIG_HW_USB);
    ASSERT_EQ(config.getUSBIDTableCount(), 1u);
    EXPECT_EQ(config.getUSBID(0)->getVID(), 0x4B9D);
    EXPECT_EQ(config.getUSBID(0)->getPID(), 0x7410);
    ASSERT_EQ(config.getSupportCOSTypeCount(), 1u);
    const DevConfigSupportCOSType *t = config.getSupportCOSType(0);
    EXPECT_EQ(t->getCOSType(), 202u);
    EXPECT_EQ(t->get_update_firmware_valid(), 1);
    EXPECT_EQ(t->get_loader_cos_type(), 204u);
    EXPECT_EQ(config.getOpLogCount(), 0u);
    EXPECT_EQ(config.getSupportPIDCount(), 0u);
    // The sample has no BIOS section, so that section stays invalid.
    EXPECT_EQ(config.getBiosFingers()->getValid(), 0);
    // Already in the layout the driver writes, so the first rewrite only adds.
    Doc doc = parse(text);
    // cJSON_Print leaves off a final newline while the sample ends in one; with it added, equality
    // means the sample is already in the printed layout.
    EXPECT_EQ(print(doc.get()) + "\n", text);
}

} // namespace

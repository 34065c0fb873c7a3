// The README's table of the files the driver reads and writes, against what
// one whole session (discover, open, enroll, verify, list, delete, close) of
// biohost with the built driver on the simulated bus opens, and an open that
// updates the module's firmware, each traced with strace (every process and
// thread): every path they open, make, rename or connect to is one the table
// names (or a folder on the way to one), and every path the table names is
// one they tried, save those it names for another situation (listed below
// with the reason). Not the driver's, and left out: what the program loader
// maps (shared libraries, its cache), the framework's feature database and
// SQLite's seed /dev/urandom, the trace files, and the bed's own files (its
// folder but for the /sys and /dev it stands in for). The bed moves /sys and
// /dev under its own folder; the test moves the configuration and the
// database to its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/ProgramRun.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_FILES_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_FILES_SANITIZED 1
#endif

namespace
{

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kConfigFolder = "/usr/lib/biometric-authentication/drivers/t7410/";

// What the table names, each path made a pattern: "…" any run of characters,
// BBB and DDD the bus and device numbers, XXXXXX a temporary name's six, a
// trailing N a number. A bare file name of the configuration's family lies in
// the configuration's folder; another bare file name, in any folder.
struct Listed {
    std::string token;
    std::regex pattern;
};

std::vector<Listed> tableTokens(const std::string &readme)
{
    std::vector<Listed> listed;
    const size_t section = readme.find("\n## Files the driver reads and writes\n");
    if (section == std::string::npos)
        return listed;
    const size_t end = readme.find("\n#", section + 1);
    std::istringstream lines(readme.substr(section, end - section));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| ", 0) != 0)
            continue;
        for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
            const size_t close = line.find('`', open + 1);
            if (close == std::string::npos)
                break;
            std::string token = line.substr(open + 1, close - open - 1);
            open = close;
            if (token.rfind("com.zel.", 0) == 0 || token.rfind(".com.zel.", 0) == 0)
                token = kConfigFolder + token;
            // A library the loader maps is not looked for here; a bare file
            // name (OpenSSL's "openssl.cnf", say) is looked for in any folder.
            static const std::regex library(R"(.*\.so(\.[0-9]+)*)");
            static const std::regex fileName(R"([A-Za-z0-9_-]+\.[A-Za-z0-9_.-]+)");
            if (std::regex_match(token, library))
                continue;
            std::string re;
            if (std::regex_match(token, fileName))
                re = ".*/";
            else if (token.empty() || token.front() != '/')
                continue;
            for (size_t i = 0; i < token.size();) {
                if (token.compare(i, kEllipsis.size(), kEllipsis) == 0) {
                    re += ".*";
                    i += kEllipsis.size();
                } else if (token.compare(i, 3, "BBB") == 0 || token.compare(i, 3, "DDD") == 0) {
                    re += "[0-9]{3}";
                    i += 3;
                } else if (token.compare(i, 6, "XXXXXX") == 0) {
                    re += "[^/]{6}";
                    i += 6;
                } else if (i + 1 == token.size() && token[i] == 'N' && i > 0 && token[i - 1] == ':') {
                    re += "[0-9]+";
                    ++i;
                } else {
                    if (std::string("\\^$.|?*+()[]{}").find(token[i]) != std::string::npos)
                        re += '\\';
                    re += token[i++];
                }
            }
            if (token.back() == '/') // a folder: with or without its slash
                re += "?";
            listed.push_back({token, std::regex(re)});
        }
    }
    return listed;
}

// Named by the table, or a folder on the way to something it names.
bool named(const std::vector<Listed> &listed, const std::string &path)
{
    for (const Listed &l : listed) {
        if (std::regex_match(path, l.pattern))
            return true;
        const std::string folder = path.back() == '/' ? path : path + "/";
        if (l.token.rfind(folder, 0) == 0)
            return true;
    }
    return false;
}

struct Touch {
    std::string path;
    bool done = false; // the call succeeded
};

// The paths of the traced calls, each thread's file in turn.
std::vector<Touch> traced(const std::string &folder, const std::string &prefix)
{
    std::vector<Touch> touches;
    static const std::regex call(R"(^(\w+)\((.*)\) += (-?[0-9]+))");
    static const std::regex quoted("\"([^\"]*)\"");
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return touches;
    for (dirent *e; (e = ::readdir(dir)) != nullptr;) {
        const std::string name = e->d_name;
        if (name.rfind(prefix + ".", 0) != 0)
            continue;
        std::istringstream lines(config_test::readText(folder + "/" + name));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, call))
                continue;
            const bool done = std::stol(m[3].str()) >= 0;
            const std::string args = m[2].str();
            for (auto q = std::sregex_iterator(args.begin(), args.end(), quoted); q != std::sregex_iterator(); ++q)
                touches.push_back({(*q)[1].str(), done});
        }
    }
    ::closedir(dir);
    return touches;
}

class SharedTemp
{
public:
    SharedTemp()
    {
        char pattern[] = "/tmp/files-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr) << errno;
        m_path = pattern;
    }
    ~SharedTemp() { (void)std::system(("rm -rf '" + m_path + "'").c_str()); }
    SharedTemp(const SharedTemp &) = delete;
    SharedTemp &operator=(const SharedTemp &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

TEST(FilesTable, ATracedSessionAndUpdateOpenWhatTheTableNamesAndNothingElse)
{
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << strace << " is not installed (scripts/setup installs it)";
    SharedTemp tmp;
    const test_support::ProgramRun probe =
        test_support::runProgram(strace, {"-o", tmp.path() + "/probe", "/bin/true"});
    if (probe.status != 0)
        GTEST_SKIP() << "strace cannot trace here (ptrace refused?): " << probe.out;

    const std::string conf = tmp.path() + "/conf";
    const std::string db = tmp.path() + "/db";
    ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
    const std::string config = conf + "/com.zel.t7410.json";
    config_test::writeText(config, config_test::readText(SAMPLE_CONFIG));
    ::unsetenv("ZEL_T7410_PASSWD"); // the system's own account database
    ::unsetenv("ZEL_T7410_BIOS_INFO");

#ifdef ZEL_FILES_SANITIZED
    // LeakSanitizer cannot run under ptrace; the other tests' runs of the
    // same session look for leaks.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
    const std::string presses = "good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7";
    const std::string uid = "uid=" + std::to_string(::getuid());
    const auto tracedHost = [&](const std::vector<std::string> &bus, const std::string &trace,
                                const std::vector<std::string> &commands) {
        std::vector<std::string> args = bus;
        args.insert(args.end(),
                    {"--", strace, "-ff", "-qq", "-s", "4096", "-o", tmp.path() + "/" + trace, "-e",
                     "trace=open,openat,openat2,creat,connect,rename,renameat,renameat2,unlink,unlinkat,mkdir,"
                     "mkdirat,access,faccessat,faccessat2",
                     BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config, "--db", db + "/features.db"});
        args.insert(args.end(), commands.begin(), commands.end());
        return test_support::runProgram(FPSIM_RUN_PATH, args);
    };
    const test_support::ProgramRun r =
        tracedHost({"--events=" + presses}, "trace-session",
                   {"discover", "open", "enroll", uid, "idx=1", "name=thumb", "verify", uid, "idx=1", "list", uid,
                    "delete", uid, "close"});
    // A module whose firmware is older than the driver's image: the open
    // updates it (the configuration records the update).
    config_test::writeText(config, config_test::readText(SAMPLE_CONFIG));
    const test_support::ProgramRun update =
        tracedHost({"--firmware=V1.0.2_01|"}, "trace-update", {"open", "close"});
#ifdef ZEL_FILES_SANITIZED
    if (asan != nullptr)
        ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
#endif
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.mentions("biohost: OK: 7 commands succeeded")) << r.out;
    ASSERT_EQ(update.status, 0) << update.out;
    ASSERT_NE(config_test::readText(config).find("\"update_firmware\""), std::string::npos)
        << "the open recorded no firmware update: the trace shows no update\n"
        << update.out;

    const std::vector<Listed> listed = tableTokens(config_test::readText(README_PATH));
    ASSERT_GE(listed.size(), 10u) << "the files table of " << README_PATH << " was not found";

    // The bed's folder: /sys and /dev under it are the system's; the rest
    // (its sockets and flags) is the bed's own.
    std::string bed;
    std::map<std::string, bool> seen; // path as on a real system: whether a call on it succeeded
    std::vector<Touch> touches = traced(tmp.path(), "trace-session");
    ASSERT_FALSE(touches.empty());
    const std::vector<Touch> updateTouches = traced(tmp.path(), "trace-update");
    ASSERT_FALSE(updateTouches.empty());
    touches.insert(touches.end(), updateTouches.begin(), updateTouches.end());
    static const std::regex bedFolder("^(.*/umockdev\\.[A-Za-z0-9]{6})(/.*)?$");
    for (Touch t : touches) {
        std::smatch m;
        if (std::regex_match(t.path, m, bedFolder)) {
            const std::string rest = m[2].str();
            if (rest.rfind("/sys", 0) != 0 && rest.rfind("/dev", 0) != 0)
                continue;
            t.path = rest;
        }
        if (t.path.empty() || t.path.front() != '/')
            continue; // a step of a walk from a folder already opened
        if (t.path.rfind(conf, 0) == 0)
            t.path = kConfigFolder + t.path.substr(std::min(t.path.size(), conf.size() + 1));
        // Not the driver's: the program loader's, the framework's database
        // (SQLite, whose seed is /dev/urandom) and the trace itself.
        const bool library = t.path.find(".so") != std::string::npos &&
                             std::regex_search(t.path, std::regex(R"(\.so(\.[0-9]+)*$)"));
        if (library || t.path == "/etc/ld.so.cache" || t.path.rfind(db, 0) == 0 || t.path == "/dev/urandom" ||
            t.path.rfind(tmp.path() + "/trace", 0) == 0)
            continue;
#ifdef ZEL_FILES_SANITIZED
        // The sanitizer's runtime reads its process's own records.
        if (t.path.rfind("/proc/", 0) == 0 && t.path != "/proc/self/mountinfo")
            continue;
#endif
        seen[t.path] = seen[t.path] || t.done;
    }

    for (const auto &[path, done] : seen)
        if (done) {
            EXPECT_TRUE(named(listed, path)) << "the session opened \"" << path
                                             << "\", which the files table does not name";
        }

    // Named for another situation than this session's.
    const std::map<std::string, const char *> elsewhere = {
        {"/usr/lib/biometric-authentication/drivers/", "the framework loads the driver from there"},
        {"/proc/bios_info", "read in the BIOS fingerprint mode only"},
        {"/dev/console", "the log's way without a syslog daemon only"},
        {"/dev/ttyS…", "opened only where the system has such a port"},
        {"/run/systemd/userdb/…", "what systemd's account module reads where systemd runs"},
        {"/usr/lib/biometric-authentication/drivers/t7410/.com.zel.t7410.json.rewrite",
         "made by a rewrite in place only (a service that may write the file but not replace it)"},
        {"/usr/lib/biometric-authentication/drivers/t7410/.com.zel.t7410.owners.rewrite",
         "made by a rewrite in place only"},
        {"/etc/vqfingers/com.zel.t7410/", "a rewrite in place's journal, where no file can be made beside the file"},
        {"/etc/zel/t7410/storage/", "the firmware refusal record's folder: a firmware update only"},
        {kConfigFolder + "com.zel.t7410.firmware-refusals", "read and written by a firmware update only"},
        {kConfigFolder + ".com.zel.t7410.firmware-refusals.XXXXXX", "written when a module refused an image"},
    };
    for (const Listed &l : listed) {
        if (elsewhere.count(l.token) != 0)
            continue;
        bool tried = false;
        for (const auto &[path, done] : seen)
            tried = tried || std::regex_match(path, l.pattern);
        EXPECT_TRUE(tried) << "the files table names `" << l.token
                           << "`, which neither the session nor the update tried";
    }
}

} // namespace

// The README's Troubleshooting table, row by row, on the simulated bus: each
// case brings its row's situation about with biohost and the built driver,
// finds the message the row quotes (read from README.md, so the two cannot
// drift apart) in the driver's log at the priority the row gives, and what
// else its symptom names in biohost's output (the result numbers, a
// notification text such as 存储已满), applies the row's fix and runs again,
// which must then succeed without an error or a warning. Each case holds its
// row's fix word for word beside the steps that apply it: a fix reworded in
// the README without its case fails here. Every row has a case, and every
// case its row.
//
// Not reproduced here: a device node the service cannot open (the udev rule
// of "What the service needs to reach the module"): the simulated bus has no
// udev and no node permissions. The rows that name it are brought about by
// their other cause (no module on the bus, a module pulled while connecting).
//
// Folders the service cannot write: root writes any folder, so when the test
// runs as root, biohost and the bus run as nobody (setpriv), and the folder
// belongs to root; otherwise the folder's mode keeps the test's own user out.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../devices/deviceConfig/ConfigTestUtil.h"
#include "../support/FileAcl.h"
#include "../support/ProgramRun.h"

namespace
{

using HostRun = test_support::ProgramRun;

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kPresses = "good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift,good:7,lift";
constexpr uid_t kNobody = 65534;

// One row of the table: its symptom and fix cells, and the message the
// symptom quotes (if any) split at its elisions.
struct Row {
    std::string symptom;
    std::string fix;
    std::string priority; // "error", "warning", "notice", or empty: no message quoted
    std::vector<std::string> pieces;
    bool fromStart = true; // the quote does not begin with an elision
    bool toEnd = true;     // nor end with one
};

std::vector<std::string> split(const std::string &text, const std::string &by)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(by, start)) != std::string::npos; start = at + by.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<Row> troubleshootingRows()
{
    const std::string readme = config_test::readText(README_PATH);
    std::vector<Row> rows;
    const size_t section = readme.find("\n## Troubleshooting\n");
    if (section == std::string::npos)
        return rows;
    const size_t end = readme.find("\n## ", section + 1);
    const std::vector<std::string> lines = split(readme.substr(section, end - section), "\n");
    bool header = true;
    for (const std::string &line : lines) {
        if (line.rfind("| ", 0) != 0)
            continue;
        if (header) { // the column names, then the separator (which starts "|---")
            header = false;
            continue;
        }
        Row row;
        std::string cells = line.substr(2);
        if (cells.size() >= 2 && cells.compare(cells.size() - 2, 2, " |") == 0)
            cells.erase(cells.size() - 2);
        const std::vector<std::string> cell = split(cells, " | ");
        row.symptom = cell.front();
        row.fix = cell.size() == 3 ? cell.back() : "(not three cells: " + line + ")";
        for (const char *priority : {"error", "warning", "notice"}) {
            const std::string mark = std::string(priority) + " \"";
            size_t at = row.symptom.find(mark);
            while (at != std::string::npos && at != 0 && row.symptom[at - 1] != ' ')
                at = row.symptom.find(mark, at + 1);
            if (at == std::string::npos)
                continue;
            const size_t open = at + mark.size();
            const size_t close = row.symptom.rfind('"');
            const std::string quote = row.symptom.substr(open, close - open);
            row.priority = priority;
            row.pieces = split(quote, kEllipsis);
            row.fromStart = !row.pieces.front().empty();
            row.toEnd = !row.pieces.back().empty();
            break;
        }
        rows.push_back(row);
    }
    return rows;
}

// The row's message as biohost copies the driver's line: "ruvex: PRIORITY: text".
bool logged(const HostRun &run, const Row &row)
{
    const std::string prefix = "ruvex: " + row.priority + ": ";
    for (const std::string &line : run.lines) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string text = line.substr(prefix.size());
        size_t at = 0;
        bool ok = true;
        for (size_t i = 0; i < row.pieces.size() && ok; ++i) {
            const std::string &piece = row.pieces[i];
            const size_t found = text.find(piece, at);
            ok = found != std::string::npos && (i != 0 || !row.fromStart || found == 0);
            at = ok ? found + piece.size() : at;
        }
        if (ok && (!row.toEnd || at == text.size()))
            return true;
    }
    return false;
}

// What a symptom names besides the quoted message, as biohost prints it:
// each result number ("fails with 202, deletion with 701"), each text the
// framework shows ("the text 存储已满"), and the phrases below.
struct SymptomLine {
    const char *words;   // in the symptom
    const char *printed; // in biohost's output
};
constexpr SymptomLine kSymptomLines[] = {
    {"the framework has no device", "biohost: FAILED: the driver refused to configure"},
    {"discovery says none is present", "discover: FAILED: no supported device found"},
    {"the open succeeds", "open: device opened (result 100)"},
};

std::vector<std::string> symptomLines(const std::string &symptom)
{
    std::vector<std::string> lines;
    for (const SymptomLine &l : kSymptomLines)
        if (symptom.find(l.words) != std::string::npos)
            lines.push_back(l.printed);
    const std::string with = "with ";
    for (size_t at = symptom.find(with); at != std::string::npos; at = symptom.find(with, at + 1)) {
        const std::string number = symptom.substr(at + with.size(), 3);
        if (number.size() == 3 && number.find_first_not_of("0123456789") == std::string::npos)
            lines.push_back("(result " + number);
    }
    const std::string text = "the text ";
    const size_t at = symptom.find(text);
    if (at != std::string::npos)
        lines.push_back(symptom.substr(at + text.size(), symptom.find(' ', at + text.size()) - at - text.size()));
    return lines;
}

// A temporary folder under /tmp that another user may enter: the test's
// usual one (ZEL_TEST_TMP) lies in a folder of the test's user alone.
class SharedTempDir
{
public:
    SharedTempDir()
    {
        char pattern[] = "/tmp/troubleshooting-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr) << "mkdtemp in /tmp: " << errno;
        m_path = made != nullptr ? made : "/tmp";
        EXPECT_EQ(::chmod(m_path.c_str(), 0755), 0);
    }
    ~SharedTempDir()
    {
        if (m_path != "/tmp")
            (void)std::system(("rm -rf '" + m_path + "'").c_str());
    }
    SharedTempDir(const SharedTempDir &) = delete;
    SharedTempDir &operator=(const SharedTempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class Troubleshooting;

// One row's situation, the run that shows it, its fix and the run after.
struct Case {
    const char *row; // a part of the row's symptom that names it alone
    std::function<void(Troubleshooting &)> setUp;
    std::vector<std::string> bus;      // fpsim-run's options; {"off"}: no bus at all
    std::vector<std::string> commands; // biohost's
    const char *fixText;               // the row's fix cell, word for word
    std::function<void(Troubleshooting &)> fix; // what fixText says, done
    std::vector<std::string> busAfter; // the run after the fix (empty: as before)
    std::vector<std::string> commandsAfter;
    bool plainDriverFirst = false; // the first run loads the driver built without an image
    bool fails = true;             // the first run fails (a notice, a warning or an error that
                                   // leaves the open standing does not)
    const char *absent = nullptr;  // a line the first run must not print
};

class Troubleshooting : public ::testing::TestWithParam<Case>
{
public:
    void SetUp() override
    {
        if (::geteuid() == 0) {
            const std::string why = test_support::unreachableBy(
                kNobody, kNobody, {FPSIM_RUN_PATH, BIOHOST_PATH, DRIVER_PATH, DRIVER_SIM_PATH});
            if (!why.empty())
                GTEST_SKIP() << why;
        }
        folder(conf(), true);
        folder(state(), true);
        writeConfig(config_test::readText(SAMPLE_CONFIG));
        config_test::writeText(tmp.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::chmod(tmp.file("passwd").c_str(), 0644);
        ::setenv("ZEL_T7410_PASSWD", tmp.file("passwd").c_str(), 1);
        ::setenv("ZEL_T7410_LOG_STDERR", "notice", 1);
        // The store folder, where a refusal of the firmware image is recorded.
        ::setenv("ZEL_T7410_STORAGE_DIR", state().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZEL_T7410_PASSWD");
        ::unsetenv("ZEL_T7410_LOG_STDERR");
        ::unsetenv("ZEL_T7410_STORAGE_DIR");
        ::unsetenv("ZEL_T7410_BIOS_INFO");
        ::unsetenv("ZEL_T7410_STORAGE_DIR");
        release();
        folder(conf(), true); // so that the temporary folder can be removed
    }

    std::string conf() const { return tmp.file("conf"); }
    std::string state() const { return tmp.file("state"); }
    std::string config() const { return conf() + "/com.zel.t7410.json"; }
    // The configuration the runs name (ZEL_T7410_CONFIG through --config).
    std::string configInUse() const { return m_configInUse.empty() ? config() : m_configInUse; }
    // The sample copied into a folder of the runs' user, and named for the runs.
    void configElsewhere()
    {
        const std::string other = tmp.file("own");
        folder(other, true);
        m_configInUse = other + "/com.zel.t7410.json";
        config_test::writeText(m_configInUse, config_test::readText(SAMPLE_CONFIG));
        own(m_configInUse, 0600);
    }
    std::string lock() const { return conf() + "/com.zel.t7410.owners.lock"; }

    // The slot owner lock held as another process that loads the driver
    // holds it: an flock on the lock file beside the configuration, which
    // the runs (separate processes) meet as taken.
    void hold()
    {
        ASSERT_LT(m_held, 0);
        m_held = ::open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_held, 0) << lock() << ": " << errno;
        own(lock(), 0600);
        ASSERT_EQ(::flock(m_held, LOCK_EX | LOCK_NB), 0) << errno;
    }
    void release()
    {
        if (m_held >= 0)
            ::close(m_held);
        m_held = -1;
    }

    // A folder the runs may write (or not): theirs, or root's when they run
    // as nobody.
    void folder(const std::string &path, bool writable)
    {
        ::mkdir(path.c_str(), 0755);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), writable ? kNobody : 0, writable ? kNobody : 0), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), writable ? 0755 : 0555), 0);
    }
    // A file of the runs' user, with the given mode.
    void own(const std::string &path, mode_t mode)
    {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // A file the runs' user cannot read (root's, or no one's).
    void unreadable(const std::string &path)
    {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
    // A file as a run as root leaves it beside the configuration: root's,
    // 0600. Only root makes a file of another user: elsewhere the case is
    // skipped.
    void rootsFile(const std::string &path, const std::string &text)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a file of another user needs the test to run as root";
        config_test::writeText(path, text);
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    std::string owners() const { return conf() + "/com.zel.t7410.owners"; }

    void writeConfig(const std::string &text)
    {
        config_test::writeText(config(), text);
        own(config(), 0644);
    }
    void editConfig(const std::string &from, const std::string &to)
    {
        std::string text = config_test::readText(config());
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        writeConfig(text.replace(at, from.size(), to));
    }

    // The driver rewrites the file in its own layout: a key is removed by name.
    void dropKey(const char *key)
    {
        config_test::Doc doc = config_test::parse(config_test::readText(config()));
        ASSERT_TRUE(doc);
        ASSERT_NE(cJSON_GetObjectItemCaseSensitive(doc.get(), key), nullptr) << key;
        cJSON_DeleteItemFromObjectCaseSensitive(doc.get(), key);
        writeConfig(config_test::print(doc.get()));
    }

    HostRun run(const std::vector<std::string> &bus, const std::vector<std::string> &commands,
                const char *driver)
    {
        std::vector<std::string> args;
        if (::geteuid() == 0)
            args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                    "--clear-groups"};
        const bool onBus = bus.empty() || bus.front() != "off";
        if (onBus) {
            args.push_back(FPSIM_RUN_PATH);
            args.insert(args.end(), bus.begin(), bus.end());
            args.push_back("--");
        }
        args.insert(args.end(), {BIOHOST_PATH, "--driver", driver, "--config", configInUse(), "--db",
                                 state() + "/features.db"});
        args.insert(args.end(), commands.begin(), commands.end());
        if (::geteuid() == 0)
            return test_support::runProgram("/usr/bin/setpriv", args);
        const std::string program = args.front();
        args.erase(args.begin());
        return test_support::runProgram(program, args);
    }

    SharedTempDir tmp;

private:
    int m_held = -1;
    std::string m_configInUse;
};

const std::vector<std::string> kOpen = {"open", "close"};
const std::vector<std::string> kEnrol = {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"};
const std::vector<std::string> kEnrolled = {"--events=" + kPresses};

void nothing(Troubleshooting &) {}

const std::vector<std::string> kEnrolDelete = {"open", "enroll", "uid=1000", "idx=1", "name=thumb",
                                               "delete", "uid=1000", "close"};
const std::vector<std::string> kTwoEnrolments = {"open",     "enroll", "uid=1000", "idx=1", "name=a", "enroll",
                                                 "uid=1000", "idx=2",  "name=b",   "close"};

// The BIOS fingerprint mode switched on by a "bios_fingers" copied from the
// example onto a machine without that firmware (no /proc/bios_info).
void biosFingersWithoutFirmware(Troubleshooting &t)
{
    ::setenv("ZEL_T7410_BIOS_INFO", (t.state() + "/no-bios-info").c_str(), 1);
    t.editConfig("\"uart_baudrate\"", "\"bios_fingers\": [{\"finger_id\": 3, \"user_type\": \"common\"}],\n"
                                      "\t\"uart_baudrate\"");
}

const Case kCases[] = {
    // Installed: the sample written at the path the driver reads.
    {"cannot be opened: No such file or directory",
     [](Troubleshooting &t) { std::remove(t.config().c_str()); },
     {},
     kOpen,
     "install it with `--prefix /usr`, or name it with `ZEL_T7410_CONFIG` in the service's environment",
     [](Troubleshooting &t) { t.writeConfig(config_test::readText(SAMPLE_CONFIG)); },
     {},
     {}},
    // The file unreadable in a folder the service may not write (root's,
    // as the installed one): the copy it owns, named for it, leaves no
    // error (read access alone would leave "cannot be written").
    {"cannot be opened: Permission denied (",
     [](Troubleshooting &t) {
         t.unreadable(t.config());
         t.folder(t.conf(), false);
     },
     {},
     kOpen,
     "copy the configuration to a folder the service's user owns and name it there with `ZEL_T7410_CONFIG` "
     "(step 6 of the [checklist](#using-the-driver-with-the-framework)): the driver also writes beside the "
     "file, so read access alone (`chmod 0644` in root's folder) leaves the error \"the configuration file "
     "\"…\" cannot be written\" at every open",
     [](Troubleshooting &t) { t.configElsewhere(); },
     {},
     {}},
    // The path names a folder (ZEL_T7410_CONFIG set to the configuration's
    // folder, say); the fix puts the file there.
    {"the configuration file \"…\" is not a regular file",
     [](Troubleshooting &t) {
         std::remove(t.config().c_str());
         t.folder(t.config(), true);
     },
     {},
     kOpen,
     "name the file itself (`…/com.zel.t7410.json`) in `ZEL_T7410_CONFIG`, or put the configuration at that "
     "path in place of what is there",
     [](Troubleshooting &t) {
         ASSERT_EQ(::rmdir(t.config().c_str()), 0) << errno;
         t.writeConfig(config_test::readText(SAMPLE_CONFIG));
     },
     {},
     {}},
    {"is refused: \"…\" is …",
     [](Troubleshooting &t) { t.editConfig("\"sn_binding\":\t1", "\"sn_binding\":\t\"1\""); },
     {},
     kOpen,
     "write what the message expects there ([the keys](#the-configuration-file))",
     [](Troubleshooting &t) { t.editConfig("\"sn_binding\":\t\"1\"", "\"sn_binding\":\t1"); },
     {},
     {}},
    {"\"support_cos_types\" in the configuration file \"…\" is empty",
     [](Troubleshooting &t) {
         std::string text = config_test::readText(t.config());
         const size_t open = text.find("\"support_cos_types\":\t[");
         const size_t close = text.find("}],", open);
         ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
         t.writeConfig(text.replace(open, close + 3 - open, "\"support_cos_types\":\t[],"));
     },
     {},
     {"discover", "open", "close"},
     "write the module's entry back into `support_cos_types` (the sample's, `cos_type` 202), or install the "
     "sample again",
     [](Troubleshooting &t) { t.writeConfig(config_test::readText(SAMPLE_CONFIG)); },
     {},
     {}},
    {"not valid JSON",
     [](Troubleshooting &t) { t.editConfig("\"uart_paths\"", "\"uart_paths\" ::"); },
     {},
     kOpen,
     "repair the file, or install the sample again",
     [](Troubleshooting &t) { t.editConfig("\"uart_paths\" ::", "\"uart_paths\""); },
     {},
     {}},
    // Another file named as the configuration: one larger than any.
    {"bytes, expected at most",
     [](Troubleshooting &t) {
         std::string text = config_test::readText(SAMPLE_CONFIG);
         text.insert(text.rfind('}'), ",\"padding\": \"" + std::string(16 * 1024 * 1024, 'x') + "\"");
         t.writeConfig(text);
     },
     {},
     kOpen,
     "name the configuration itself, or install the sample again",
     [](Troubleshooting &t) { t.writeConfig(config_test::readText(SAMPLE_CONFIG)); },
     {},
     {}},
    // A write cut short left a NUL byte in it.
    {"it holds a NUL byte",
     [](Troubleshooting &t) {
         std::string text = config_test::readText(SAMPLE_CONFIG);
         text.insert(text.size() / 2, 1, '\0');
         t.writeConfig(text);
     },
     {},
     kOpen,
     "install the sample again, or name the configuration itself",
     [](Troubleshooting &t) { t.writeConfig(config_test::readText(SAMPLE_CONFIG)); },
     {},
     {}},
    // No module on the bus (the other cause, a node the service cannot
    // open, needs udev); plugged in, the run after finds it.
    {"the framework finds no device",
     nothing,
     {"off"},
     {"discover"},
     "`lsusb -d 4b9d:7410`; plug the module in; check that `support_cos_types` holds 202 (and `usb_id_table` "
     "4B9D, 7410, the identifiers the framework watches)",
     nothing,
     {"--"},
     {"discover"}},
    {"none of the device families",
     nothing,
     {"off"},
     kOpen,
     "as above; the [udev rule](#what-the-service-needs-to-reach-the-module) for a service that is not root",
     nothing,
     {"--"},
     {}},
    {"is not in \"support_pids\"",
     [](Troubleshooting &t) { t.editConfig("\"support_pids\":\t[]", "\"support_pids\":\t[7410]"); },
     {},
     kOpen,
     "put 29712 in the list, or empty it",
     [](Troubleshooting &t) { t.editConfig("[7410]", "[29712]"); },
     {},
     {}},
    {"is not one of the module's",
     [](Troubleshooting &t) {
         t.editConfig("\"cos_type\":\t202,", "\"cos_type\":\t202, \"start_enroll_id\": 4000,");
     },
     {},
     kOpen,
     "set `start_enroll_id` to a slot below the number the message gives (from 0), or remove it",
     [](Troubleshooting &t) { t.editConfig(" \"start_enroll_id\": 4000,", ""); },
     {},
     {}},
    // A module of 200 slots opened from slot 0: the window is its first
    // 100; from slot 100 on it is the other 100, and the warning goes.
    {"but the driver lists at most",
     nothing,
     {"--slots=200"},
     kOpen,
     "nothing, if 100 fingerprints are enough here; to use the slots past them, set `start_enroll_id` to the "
     "slot the message names",
     [](Troubleshooting &t) {
         t.editConfig("\"cos_type\":\t202,", "\"cos_type\":\t202, \"start_enroll_id\": 100,");
     },
     {},
     {},
     false,
     false},
    {"is a device family this driver cannot open",
     [](Troubleshooting &t) { t.editConfig("\"cos_type\":\t202", "\"cos_type\":\t203"); },
     {},
     kOpen,
     "write 202 as its `cos_type`",
     [](Troubleshooting &t) { t.editConfig("\"cos_type\":\t203", "\"cos_type\":\t202"); },
     {},
     {}},
    // After the product-identifier warning: that row's fix (the list emptied).
    {"(0x8000000c)",
     [](Troubleshooting &t) { t.editConfig("\"support_pids\":\t[]", "\"support_pids\":\t[7410]"); },
     {},
     kOpen,
     "the row of the warning before it",
     [](Troubleshooting &t) { t.editConfig("[7410]", "[]"); },
     {},
     {}},
    // Every reply to the identifier cut to 4 bytes; plugged in again (a bed
    // without the fault), the module opens.
    {"fewer than the 8 that tell one module from another",
     nothing,
     {"--fault=shortdata:4@cmd=FC"},
     kOpen,
     "unplug the module and plug it in again, straight into a port of the computer; if it keeps failing, use "
     "another cable or port",
     nothing,
     {"--"},
     {}},
    // Pulled out at the synchronisation's first list read, then plugged in again.
    {"stopped answering while it was being opened",
     nothing,
     {"--fault=unplug@cmd=1F#1"},
     kOpen,
     "plug it in again and open again",
     nothing,
     {"--"},
     {}},
    // Every identifier reply empty (the module hung, or each reply spoilt),
    // then the module plugged in again.
    {"reported no module identifier",
     nothing,
     {"--fault=shortdata@cmd=FC"},
     kOpen,
     "unplug the module and plug it in again (another port, without a hub), then open again",
     nothing,
     {"--"},
     {}},
    // A finger enrolled, then one identifier reply cut to 16 of its 32
    // bytes: the driver connects again and the open goes on; the run after
    // (a whole reply) has nothing to say.
    {"two different module identifiers",
     [](Troubleshooting &t) { ASSERT_EQ(t.run(kEnrolled, kEnrol, DRIVER_SIM_PATH).status, 0); },
     {"--enrol=0:7", "--fault=shortdata:16@cmd=FC#1"},
     kOpen,
     "nothing when the operation then succeeds; when it comes back, plug the module in directly (another port or "
     "cable, without a hub)",
     nothing,
     {"--enrol=0:7"},
     {},
     false,
     false},
    // An update cut short, met by the driver built without an image; the fix
    // is the driver with one. The notice that an update is being finished
    // does not come before the error that says it cannot be.
    {"is in its boot loader",
     nothing,
     {"--in-loader"},
     kOpen,
     "install a driver built with the module's image ([the firmware image](#the-modules-firmware-image)), or set "
     "`update_firmware_valid` to 1 as the message says; its next open finishes the update",
     nothing,
     {},
     {},
     true,
     true,
     "finishing the firmware update"},
    // After the boot loader's error: that row's fix (the driver with an image).
    {"(0x8000002c)",
     nothing,
     {"--in-loader"},
     kOpen,
     "the row of the error before it",
     nothing,
     {},
     {},
     true},
    // The module leaves for its boot loader and stays away past the driver's
    // 10 s; plugged in again (in its boot loader, as it comes back), the
    // open after finishes the update.
    {"; the module may be left in its boot loader",
     nothing,
     {"--firmware=V1.0.2_01|", "--off-bus-ms=20000,100"},
     kOpen,
     "wait until `lsusb -d 4b9d:7410` lists the module again (plug it in again if it does not come back), then "
     "open again: that open finishes the update",
     nothing,
     {"--in-loader"},
     {}},
    // A boot loader that comes back after each download; the driver with an
    // image the module starts (the simulator's, on a module as its loader
    // left it) finishes the update.
    {"came back in its boot loader after the download",
     nothing,
     {"--firmware=V1.0.2_01|", "--loader-returns"},
     kOpen,
     "install a driver built with an image this module starts (its maker's for this hardware, [the firmware "
     "image](#the-modules-firmware-image)); its next open finishes the update",
     nothing,
     {"--in-loader"},
     {}},
    // A module that keeps its old firmware after a whole download: opened
    // with it; the next run sends nothing and warns of nothing.
    {"did not take the firmware image",
     nothing,
     {"--firmware=V1.0.2_01|", "--keeps-firmware"},
     kOpen,
     "nothing while the module works; to send it the same image again (after its maker's fix), remove the file "
     "the message names, `com.zel.t7410.firmware-refusals` in the store folder; a driver with another image tries "
     "that one",
     nothing,
     {},
     {},
     false,
     false},
    // A module that leaves its boot loader at once: opened with its
    // firmware; plugged in again (a module that stays), it is updated.
    {"did not stay in its boot loader",
     nothing,
     {"--firmware=V1.0.2_01|", "--loader-leaves"},
     kOpen,
     "nothing while the module works; for the update, unplug it and plug it in again, then open again",
     nothing,
     {"--firmware=V1.0.2_01|"},
     {},
     false,
     false},
    // After the update's warning: that row's fix.
    {"its firmware update did not finish (the warning",
     nothing,
     {"--firmware=V1.0.2_01|", "--off-bus-ms=20000,100"},
     kOpen,
     "the row of the warning before it",
     nothing,
     {"--in-loader"},
     {}},
    // Pulled out while connecting (the other cause, the node's access, needs udev).
    {"(0x…); check that the service",
     nothing,
     {"--fault=unplug@cmd=FC"},
     kOpen,
     "the node's access (above); plug the module in again",
     nothing,
     {"--"},
     {}},
    // Still at an earlier process's command: the first answer is 5 s late.
    {"it did not answer in time",
     nothing,
     {"--fault=delay:5000@0"},
     kOpen,
     "open again once the module is idle (a few seconds); if every open fails so, plug the module in again",
     nothing,
     {"--"},
     {}},
    {"the slot owner lock \"…/com.zel.t7410.owners.lock\" cannot be opened",
     [](Troubleshooting &t) { t.folder(t.conf(), false); },
     kEnrolled,
     kEnrol,
     "give the service write access to that folder, or copy the configuration to a folder it owns and name it "
     "with `ZEL_T7410_CONFIG` ([the slot-owner file](#the-slot-owner-file))",
     [](Troubleshooting &t) { t.folder(t.conf(), true); },
     {},
     {}},
    // A run as root made both files; the fix gives both to the service's user.
    {"the slot owner lock \"…\" cannot be opened",
     [](Troubleshooting &t) {
         t.rootsFile(t.lock(), "");
         t.rootsFile(t.owners(), "t7410-slot-owners 1\n");
     },
     kEnrolled,
     kEnrol,
     "give both files to the service's user (`chown <user> com.zel.t7410.owners com.zel.t7410.owners.lock` in "
     "that folder), or remove the lock while no program uses the driver ([the slot-owner file](#the-slot-owner-file))",
     [](Troubleshooting &t) {
         t.own(t.lock(), 0600);
         t.own(t.owners(), 0600);
     },
     {},
     {}},
    // The owner file alone is root's (its lock is the service's): given to
    // the service's user.
    {"the slot owner file \"…\" cannot be opened",
     [](Troubleshooting &t) { t.rootsFile(t.owners(), "t7410-slot-owners 1\n"); },
     kEnrolled,
     kEnrol,
     "give it to the service's user (`chown`, with the lock file beside it when that is root's too: the row "
     "above); removing it loses the record of which user each slot was enrolled for ([the slot-owner "
     "file](#the-slot-owner-file) says what that costs)",
     [](Troubleshooting &t) { t.own(t.owners(), 0600); },
     {},
     {}},
    // The lock file is there, the folder is not writable.
    {"the slot owner file \"…\" cannot be written",
     [](Troubleshooting &t) {
         config_test::writeText(t.lock(), "");
         t.own(t.lock(), 0600);
         t.folder(t.conf(), false);
     },
     kEnrolled,
     kEnrol,
     "give the service write access to that folder, or copy the configuration to a folder it owns and name it "
     "with `ZEL_T7410_CONFIG` (the owner file is written whole under a new name beside it: its own owner or mode "
     "does not help)",
     [](Troubleshooting &t) { t.folder(t.conf(), true); },
     {},
     {}},
    // The owner file a link to a file elsewhere: the file takes its place.
    {"the slot owner file \"…\" is a symbolic link",
     [](Troubleshooting &t) {
         const std::string elsewhere = t.state() + "/com.zel.t7410.owners";
         config_test::writeText(elsewhere, "t7410-slot-owners 1\n");
         t.own(elsewhere, 0600);
         ASSERT_EQ(::symlink(elsewhere.c_str(), t.owners().c_str()), 0);
     },
     kEnrolled,
     kEnrol,
     "put the file in the link's place with the `mv` the message writes ([the slot-owner "
     "file](#the-slot-owner-file))",
     [](Troubleshooting &t) {
         ASSERT_EQ(::rename((t.state() + "/com.zel.t7410.owners").c_str(), t.owners().c_str()), 0);
     },
     {},
     {}},
    // The lock a link: removed.
    {"the slot owner lock \"…\" is a symbolic link",
     [](Troubleshooting &t) {
         ASSERT_EQ(::symlink((t.state() + "/com.zel.t7410.owners.lock").c_str(), t.lock().c_str()), 0);
     },
     kEnrolled,
     kEnrol,
     "remove the link while no program uses the driver: the driver makes the lock again",
     [](Troubleshooting &t) { ASSERT_EQ(::unlink(t.lock().c_str()), 0); },
     {},
     {}},
    // Root's configuration, readable but not writable by the service, in the
    // service's folder: the service's calibration entry replaces it and
    // cannot give it back. The fix gives it back and lets the service write
    // it, which rewrites it in place from then on.
    {"was rewritten by uid",
     [](Troubleshooting &t) {
         t.rootsFile(t.config(), config_test::readText(t.config()));
         ASSERT_EQ(::chmod(t.config().c_str(), 0644), 0);
     },
     {},
     kOpen,
     "when the file is to stay its old owner's, run the `chown` and the `setfacl` (or `chmod u+w`) the message "
     "writes, as root "
     "(`setfacl` is in the package `acl`): a user who may write the file rewrites it in place and keeps its owner, "
     "group, mode and access control list; otherwise nothing: the file is now the service's, and its next rewrite "
     "keeps it and says nothing",
     [](Troubleshooting &t) {
         ASSERT_EQ(::chown(t.config().c_str(), 0, 0), 0);
         ASSERT_TRUE(test_support::setAcl(t.config(), test_support::kAccessAcl,
                                          test_support::aclGranting(kNobody, 0644)))
             << std::strerror(errno);
     },
     {},
     {},
     false,
     false},
    // Held by a process that never lets it go, which the fix ends.
    {"is held by another process",
     [](Troubleshooting &t) { t.hold(); },
     kEnrolled,
     kEnrol,
     "when no enrolment or deletion is under way there, end that process: the `fuser -v` the message writes "
     "names it (`fuser` is in the package `psmisc`)",
     [](Troubleshooting &t) { t.release(); },
     {},
     {}},
    // A finger enrolled on a module the next run's bus no longer has (each
    // run's simulated module starts empty): its owner line names a slot
    // that holds no template, which the open's synchronisation cannot
    // remove while the lock is held; the error before it resolved (the
    // holder ended), the next open removes it.
    {"still names",
     [](Troubleshooting &t) {
         ASSERT_EQ(t.run(kEnrolled, kEnrol, DRIVER_SIM_PATH).status, 0);
         t.hold();
     },
     {},
     kOpen,
     "nothing for this line: it names only slots that hold no template, and the next open removes them once the "
     "error before it is resolved (that error's row)",
     [](Troubleshooting &t) { t.release(); },
     {},
     {},
     false,
     false},
    // The file removed (no slot had an owner on record yet).
    {"is corrupt",
     [](Troubleshooting &t) {
         config_test::writeText(t.owners(), "t7410-slot-owners 1\nnot a line\n");
         t.own(t.owners(), 0600);
     },
     kEnrolled,
     kEnrol,
     "fix the line it names, or remove the file ([the slot-owner file](#the-slot-owner-file) says what removing "
     "it costs)",
     [](Troubleshooting &t) { ASSERT_EQ(std::remove(t.owners().c_str()), 0) << errno; },
     {},
     {}},
    // A folder at the owner file's path, removed.
    {"the slot owner file \"…\" is not a regular file",
     [](Troubleshooting &t) { t.folder(t.owners(), true); },
     kEnrolled,
     kEnrol,
     "remove what is at that path (while no program uses the driver): the driver makes the file at the next "
     "enrolment",
     [](Troubleshooting &t) { ASSERT_EQ(::rmdir(t.owners().c_str()), 0) << errno; },
     {},
     {}},
    // A folder at the lock's path, removed.
    {"the slot owner lock \"…\" is not a regular file",
     [](Troubleshooting &t) { t.folder(t.lock(), true); },
     kEnrolled,
     kEnrol,
     "remove what is at that path (while no program uses the driver): the driver makes the lock again",
     [](Troubleshooting &t) { ASSERT_EQ(::rmdir(t.lock().c_str()), 0) << errno; },
     {},
     {}},
    // The user's limit raised.
    {"\"max_user_record_count\"",
     [](Troubleshooting &t) {
         t.editConfig("\"max_user_record_count\":\t10", "\"max_user_record_count\":\t1");
     },
     {"--events=" + kPresses + "," + kPresses},
     kTwoEnrolments,
     "raise `max_user_record_count` in the configuration (0: no limit), or delete one of the user's fingerprints",
     [](Troubleshooting &t) {
         t.editConfig("\"max_user_record_count\":\t1", "\"max_user_record_count\":\t10");
     },
     {},
     {}},
    // A module of one slot, full after the first enrolment; the run after
    // deletes that fingerprint, then enrols.
    {"the module is full",
     nothing,
     {"--slots=1", "--events=" + kPresses + "," + kPresses},
     kTwoEnrolments,
     "delete a fingerprint (any user's) through the framework, then enrol",
     nothing,
     {},
     {"open", "enroll", "uid=1000", "idx=1", "name=a", "delete", "uid=1000", "enroll", "uid=1000", "idx=2",
      "name=b", "close"}},
    // Every list answered with a bitmap of 16 slots (of the module's 100);
    // plugged in again, the module answers whole.
    {"template list cannot be read",
     nothing,
     {"--fault=shortdata:2@cmd=1F", "--events=" + kPresses + ",good:7"},
     {"open", "list", "uid=1000", "verify", "uid=1000", "idx=1", "enroll", "uid=1000", "idx=1", "name=thumb",
      "close"},
     "plug it in again (`lsusb -d 4b9d:7410` shows it) and repeat the operation",
     nothing,
     {"--events=" + kPresses + ",good:7"},
     {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "list", "uid=1000", "verify", "uid=1000", "idx=1",
      "close"}},
    // Pulled out at the enrolment's third poll, then plugged in again.
    {"the enrolment failed: the fingerprint module stopped answering",
     nothing,
     {"--events=" + kPresses, "--fault=unplug@cmd=F1#3"},
     kEnrol,
     "plug it in again (`lsusb -d 4b9d:7410` shows it) and enrol again",
     nothing,
     kEnrolled,
     {}},
    {"refused: \"bios_fingers\"",
     biosFingersWithoutFirmware,
     kEnrolled,
     kEnrolDelete,
     "remove `bios_fingers` unless the machine's firmware enrols the fingers ([BIOS fingerprint "
     "mode](#bios-fingerprint-mode))",
     [](Troubleshooting &t) { t.dropKey("bios_fingers"); },
     {},
     {}},
    // Then enrolled through the driver, the finger verifies and lists.
    {"no finger for uid",
     biosFingersWithoutFirmware,
     {"--events=good:7"},
     {"open", "list", "uid=1000", "verify", "uid=1000", "idx=1", "close"},
     "remove `bios_fingers` unless the machine's firmware enrols the fingers, then enrol through the framework; "
     "with that firmware, enrol the finger in its setup",
     [](Troubleshooting &t) { t.dropKey("bios_fingers"); },
     {"--events=" + kPresses + ",good:7"},
     {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "list", "uid=1000", "verify", "uid=1000", "idx=1",
      "close"}},
    // The module busy at the deletion; the template it kept is removed by
    // the next open (each run's module starts as --enrol says: the template
    // is still there).
    {"but the module did not delete their templates",
     nothing,
     {"--events=" + kPresses, "--fault=busy@cmd=0C#1"},
     kEnrolDelete,
     "open the device again: its synchronisation removes the templates no row names any longer (the notice "
     "\"synchronisation deleted …\" says which)",
     nothing,
     {"--enrol=0:7", "--show-slots"},
     kOpen},
    // A module with two templates opened with a new database; enrolled
    // again, the next run keeps the finger.
    {"synchronisation deleted",
     nothing,
     {"--enrol=0:7", "--enrol=3:8"},
     kOpen,
     "those templates are gone: enrol them again through the framework; open the module only with the "
     "framework's own database",
     nothing,
     kEnrolled,
     kEnrol,
     false,
     false},
    // A finger enrolled, then its row's sample spoilt by another program;
    // the fix deletes the user's features through the framework (biohost),
    // and the run after enrols again over the template the row named.
    {"is not a valid record",
     [](Troubleshooting &t) {
         ASSERT_EQ(t.run(kEnrolled, kEnrol, DRIVER_SIM_PATH).status, 0);
         sqlite3 *db = nullptr;
         ASSERT_EQ(sqlite3_open((t.state() + "/features.db").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "UPDATE samples SET data = 'not a record'", nullptr, nullptr, nullptr), SQLITE_OK);
         EXPECT_EQ(sqlite3_changes(db), 1);
         sqlite3_close(db);
     },
     {"--enrol=0:7", "--events=good:7"},
     {"open", "list", "uid=1000", "verify", "uid=1000", "idx=1", "close"},
     "delete that user's features through the framework, then enrol the finger again (the next open removes the "
     "template the row named)",
     [](Troubleshooting &t) {
         EXPECT_EQ(t.run({"--enrol=0:7"}, {"open", "delete", "uid=1000", "close"}, DRIVER_SIM_PATH).status, 0);
     },
     {"--enrol=0:7", "--events=" + kPresses + ",good:7"},
     {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "verify", "uid=1000", "idx=1", "close"}},
    // The database's folder is not the process's to write, and no file is there.
    {"the framework's feature database cannot be opened",
     [](Troubleshooting &t) { t.folder(t.state(), false); },
     kEnrolled,
     {"open", "enroll", "uid=1000", "idx=1", "name=thumb", "list", "uid=1000", "close"},
     "give the service's user read and write access to the database file and write access to its folder (for "
     "`biohost`, a `--db` file in a folder it may write)",
     [](Troubleshooting &t) { t.folder(t.state(), true); },
     {},
     {}},
    // The first open records its calibration; the runs' user may neither
    // replace the file nor write it in place.
    {"error \"the configuration file \"…\" cannot be written",
     [](Troubleshooting &t) {
         t.own(t.config(), 0444);
         t.folder(t.conf(), false);
     },
     {},
     kOpen,
     "write access to the folder (the file's own mode does not matter then: it is replaced, "
     "[files](#files-the-driver-reads-and-writes))",
     [](Troubleshooting &t) { t.folder(t.conf(), true); },
     {},
     {},
     false,
     false},
    // A configuration the runs' user may write (by its group, as root's
    // file) in a folder where it may make no file, and a store folder it
    // cannot make: the open's record of its calibration is refused.
    {"is not rewritten: this user may write it but make no file beside it",
     [](Troubleshooting &t) {
         ::setenv("ZEL_T7410_STORAGE_DIR", (t.conf() + "/store").c_str(), 1);
         if (::geteuid() == 0) {
             ASSERT_EQ(::chown(t.config().c_str(), 0, kNobody), 0);
             ASSERT_EQ(::chmod(t.config().c_str(), 0660), 0);
         }
         t.folder(t.conf(), false);
     },
     {},
     kOpen,
     "give the service write access to the file's folder, or create the store folder the message names as the "
     "service's user with mode 0700 (`install -d -m 0700 -o <user> <folder>`)",
     [](Troubleshooting &t) {
         t.folder(t.conf(), true);
         ASSERT_EQ(::mkdir((t.conf() + "/store").c_str(), 0700), 0);
         t.own(t.conf() + "/store", 0700);
         t.folder(t.conf(), false);
     },
     {},
     {},
     false,
     false},
    // A journal beside the configuration, left by a rewrite cut short, and a
    // configuration the runs' user may read only.
    {"its rewrite that was cut short cannot be finished",
     [](Troubleshooting &t) {
         config_test::writeText(t.conf() + "/.com.zel.t7410.json.rewrite", "a journal cut short");
         t.own(t.conf() + "/.com.zel.t7410.json.rewrite", 0600);
         if (::geteuid() == 0) {
             ASSERT_EQ(::chown(t.config().c_str(), 0, 0), 0);
         }
         ASSERT_EQ(::chmod(t.config().c_str(), 0444), 0);
     },
     {},
     kOpen,
     "let the service's user write the file (as the user who rewrote it had), and its next read finishes the "
     "rewrite; or end the process that holds the file (`fuser -v` on the file names it)",
     [](Troubleshooting &t) { t.own(t.config(), 0644); },
     {},
     {}},
    // The driver without an image, then the one with it updates the older module.
    {"notice \"no firmware update",
     nothing,
     {"--firmware=V1.0.2_01|"},
     kOpen,
     "[the firmware image](#the-modules-firmware-image) says how to allow an update, when one is needed",
     nothing,
     {},
     {},
     true,
     false},
    // Two modules on the bus, neither in its boot loader: counted once each.
    {"modules are on the bus",
     nothing,
     {"--firmware=V1.0.2_01|", "--second-module"},
     kOpen,
     "only when a module's firmware is older than the driver's image (the version in the message): unplug the "
     "others, and the next discovery or open updates it; otherwise nothing is needed",
     nothing,
     {"--firmware=V1.0.2_01|"},
     {},
     false,
     false},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.row;
}

// The rows a key names.
std::vector<Row> rowsNamed(const std::vector<Row> &rows, const std::string &key)
{
    std::vector<Row> named;
    for (const Row &row : rows)
        if (row.symptom.find(key) != std::string::npos)
            named.push_back(row);
    return named;
}

TEST(TroubleshootingTable, EveryRowHasOneCase)
{
    const std::vector<Row> rows = troubleshootingRows();
    ASSERT_GE(rows.size(), 10u) << "the Troubleshooting table of " << README_PATH << " was not found";
    for (const Case &c : kCases)
        EXPECT_EQ(rowsNamed(rows, c.row).size(), 1u)
            << "the case \"" << c.row << "\" names no row or several";
    for (const Row &row : rows) {
        size_t cases = 0;
        for (const Case &c : kCases)
            cases += row.symptom.find(c.row) != std::string::npos ? 1 : 0;
        EXPECT_EQ(cases, 1u) << "the row \"" << row.symptom << "\" has no case or several";
    }
}

TEST_P(Troubleshooting, TheRowsMessageThenItsFix)
{
    const Case &c = GetParam();
    const std::vector<Row> named = rowsNamed(troubleshootingRows(), c.row);
    ASSERT_EQ(named.size(), 1u);
    const Row &row = named.front();
    // The steps below apply this fix: a row whose fix changes needs its case changed too.
    ASSERT_EQ(row.fix, c.fixText) << "the row's fix is not the one its case applies: " << row.symptom;
    const std::vector<std::string> shown = symptomLines(row.symptom);
    ASSERT_TRUE(!row.priority.empty() || !shown.empty()) << "the row names nothing the test can check";

    c.setUp(*this);
    if (IsSkipped() || HasFatalFailure())
        return;
    HostRun before = run(c.bus, c.commands, c.plainDriverFirst ? DRIVER_PATH : DRIVER_SIM_PATH);
    EXPECT_EQ(before.status != 0, c.fails) << before.out;
    if (!row.priority.empty()) {
        EXPECT_TRUE(logged(before, row)) << "at " << row.priority << ": " << row.symptom << "\n"
                                         << before.out;
    }
    for (const std::string &line : shown)
        EXPECT_NE(before.out.find(line), std::string::npos) << "\"" << line << "\" for " << row.symptom << "\n"
                                                            << before.out;
    if (c.absent != nullptr) {
        EXPECT_EQ(before.out.find(c.absent), std::string::npos) << before.out;
    }

    c.fix(*this);
    std::vector<std::string> bus = c.busAfter.empty() ? c.bus : c.busAfter;
    if (bus.size() == 1 && bus.front() == "--")
        bus.clear();
    HostRun after = run(bus, c.commandsAfter.empty() ? c.commands : c.commandsAfter, DRIVER_SIM_PATH);
    EXPECT_EQ(after.status, 0) << after.out;
    // Fixed, the run leaves no error or warning at all (a fix that trades
    // the row's message for another is no fix).
    for (const char *priority : {"ruvex: error: ", "ruvex: warning: ", "biometric: error: "})
        EXPECT_EQ(after.out.find(priority), std::string::npos) << after.out;
    if (!row.priority.empty()) {
        EXPECT_FALSE(logged(after, row)) << after.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Troubleshooting, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return "row" + std::to_string(info.index);
                         });

} // namespace

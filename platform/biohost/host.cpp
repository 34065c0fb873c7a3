/*
 * Loads a fingerprint driver library with dlopen, has its ops_configure fill a bio_dev record,
 * including a table of operation pointers, and runs each parsed command through the matching
 * pointer, printing one result line per command. A command's outcome comes from the call's return
 * value and from the operation result stored on the device, compared with a fixed success code or
 * with the command's expect value. A status listener registered before configuration prints the
 * driver's notifications and drops repeated lines. Stopper can call the stop operation from a
 * second thread while a blocking operation runs, and outMutex_ orders all output between these
 * threads. run returns the process exit status.
 */
#include "host.h"

#include "texts.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace biohost
{

namespace
{

// Width of the progress bar in characters, not counting the brackets and the percent.
constexpr int kBarWidth = 30;
constexpr int kAction = 0;          // the framework's action argument; drivers ignore it
// Bounds the walk over the USB table in showRecord.
constexpr size_t kMaxUsbIds = 1024; // more is a table without its terminating entry

// Splits an enrolment text "NN%\n..." into its progress and the rest.
bool splitProgress(const std::string &text, int &percent, std::string &rest)
{
    // Reads at most three leading digits and then needs a '%' right after them. "42%\nPlace
    // finger" gives 42 and "Place finger"; "100%" gives 100 with an empty rest; "1000%" and "42"
    // without a sign are refused.
    size_t i = 0;
    int value = 0;
    while (i < text.size() && i < 3 && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == 0 || i >= text.size() || text[i] != '%' || value > 100) {
        return false;
    }
    ++i;
    while (i < text.size() && (text[i] == '\n' || text[i] == ' ')) {
        ++i;
    }
    percent = value;
    rest = text.substr(i);
    return true;
}

std::string progressBar(int percent)
{
    // The caller passes 0..100 from splitProgress. For 42: 42*30/100 = 12 '#' and 18 '-', then "
    // 42%".
    int done = percent * kBarWidth / 100;
    // Eight bytes hold the longest text, "100%", and its terminator.
    char num[8];
    std::snprintf(num, sizeof num, "%3d%%", percent);
    return "[" + std::string(done, '#') + std::string(kBarWidth - done, '-') + "] " + num;
}

// Creates each missing directory of an absolute path with mode 0700.
bool makeDirs(const std::string &path)
{
    // pos stops at each '/' after the first character and at the end, so "/a/b" creates "/a" and
    // then "/a/b". Directories that already exist (EEXIST) are accepted, and the first character
    // is skipped because the path is absolute.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

std::string homeDirectory()
{
    // secure_getenv returns null in a secure-execution process such as a setuid one, and the
    // passwd entry is used instead. Only absolute paths are accepted from either source.
    const char *home = secure_getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // Holds the string data that getpwuid_r fills into pw.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    // An empty result tells defaultDatabasePath that there is no home directory.
    return "";
}

// Calls ops_stop_by_user from a second thread once the operation has run
// for the command's stop-after time, unless it ended before. The time counts
// from the operation's start as a framework sees it: the device status the
// driver sets busy when it begins (the host sets it idle before the call).
class Stopper
{
public:
    // Nothing happens unless stop-after was given. The status is set idle before the thread
    // starts, so wait counts only from the moment the driver marks the device busy. thread_ is
    // declared last, so every other member exists before the thread runs.
    Stopper(Host &host, bio_dev &dev, int afterMs) : host_(host), dev_(dev), afterMs_(afterMs)
    {
        if (afterMs_ >= 0) {
            bio_set_dev_status(&dev_, 0);
            thread_ = std::thread([this] { wait(); });
        }
    }
    // done_ is set under the mutex and waiters are woken, so a thread still waiting returns as
    // soon as the operation is over. The join finishes before the caller's scope goes on to read
    // the result.
    ~Stopper()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Stopper(const Stopper &) = delete;
    Stopper &operator=(const Stopper &) = delete;

private:
    // Checks the status every millisecond until it becomes nonzero. If the driver never marks the
    // device busy, only done_ ends the loop and no stop is sent. With stop-after=500, the stop is
    // requested about 500 ms after the device turns busy.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (bio_get_dev_status(&dev_) == 0) {
            if (cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return done_; })) {
                return;
            }
        }
        if (cv_.wait_for(lock, std::chrono::milliseconds(afterMs_), [this] { return done_; })) {
            return;
        }
        // The mutex is released before the stop call, so the destructor can set done_ while the
        // driver handles the stop; its join still waits for this call to end.
        lock.unlock();
        host_.requestStop(afterMs_);
    }

    Host &host_;
    bio_dev &dev_;
    int afterMs_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Set only by the destructor. It tells the thread that the operation has returned.
    bool done_ = false;
    std::thread thread_;
};

} // namespace

// Uses $XDG_STATE_HOME when it is absolute, otherwise the home directory's .local/state, and
// creates the biometric directory under it. An empty return means there is no usable path, and
// load reports that as an error.
std::string defaultDatabasePath()
{
    std::string base;
    const char *state = secure_getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        std::string home = homeDirectory();
        if (home.empty()) {
            return "";
        }
        base = home + "/.local/state";
    }
    std::string dir = base + "/biometric";
    if (!makeDirs(dir)) {
        return "";
    }
    return dir + "/features.db";
}

Host::Host(const Options &opts) : opts_(opts) {}

// Locked and flushed line by line, so lines from the main and stopper threads never mix and appear
// in order with the driver's standard error.
void Host::say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(outMutex_);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Static trampoline: data is the Host passed to bio_set_status_listener in load. Only a change of
// the notification id is acted on.
void Host::statusListener(bio_dev *, unsigned changed, int, int, int mid, void *data)
{
    if (changed & BIO_CHANGED_NOTIFY_MID) {
        static_cast<Host *>(data)->onNotify(mid);
    }
}

// Id 0 carries no message. The driver's text comes first, then the host's own notification text.
// Ids that are operation results print nothing here.
void Host::onNotify(int mid)
{
    if (mid == 0) {
        return;
    }
    std::string text;
    const char *driverText =
        dev_.ops.ops_get_notify_mid_mesg ? dev_.ops.ops_get_notify_mid_mesg(&dev_) : nullptr;
    if (driverText != nullptr) {
        text = driverText; // copied at once: the driver reuses its buffer
    } else if (const char *own = notificationText(mid)) {
        text = own;
    } else if (resultText(mid) != nullptr) {
        return; // an operation result: the command's own line reports it
    } else {
        text = "notification " + std::to_string(mid);
    }
    int percent = 0;
    std::string rest;
    std::string line = splitProgress(text, percent, rest)
                           ? "  " + progressBar(percent) + "  " + printable(rest.c_str())
                           : "  " + printable(text.c_str());
    // A line equal to the last one printed is dropped. run clears lastNotice_ before each command,
    // so the same notice can appear again for the next command.
    std::lock_guard<std::mutex> lock(outMutex_);
    if (line == lastNotice_) {
        return;
    }
    lastNotice_ = line;
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs on the Stopper thread, while the main thread is still inside the driver's blocking call.
void Host::requestStop(int afterMs)
{
    if (dev_.ops.ops_stop_by_user == nullptr) {
        say("  stop: not available: the driver offers no stop operation");
        return;
    }
    // Said before the call too: where this line falls among others (a bed's
    // log on the same output) tells when the stop went in, since the call
    // itself may take a while.
    say("  stop: asking the driver after " + std::to_string(afterMs) + " ms");
    int ret = dev_.ops.ops_stop_by_user(&dev_);
    say("  stop: requested after " + std::to_string(afterMs) + " ms, return " + std::to_string(ret));
}

// The order matters. The environment variables and the database path are set before the library is
// loaded and configured, so the driver sees them from its first call.
bool Host::load(std::string &error)
{
    std::string path = opts_.driver.empty() ? BIOHOST_DEFAULT_DRIVER : opts_.driver;
    // A bare file name means the file here, not a search of the library path.
    if (path.find('/') == std::string::npos) {
        path = "./" + path;
    }
    if (!opts_.config.empty() && setenv("ZEL_T7410_CONFIG", opts_.config.c_str(), 1) != 0) {
        error = "cannot set ZEL_T7410_CONFIG";
        return false;
    }
    // The driver copies its log lines to standard error from this level up:
    // a level set in the environment is kept; --verbose shows every line.
    const char *wanted = std::getenv("ZEL_T7410_LOG_STDERR");
    // The level from the environment is kept only without --verbose and only when it is set and
    // not empty.
    const bool keep = !opts_.verbose && wanted != nullptr && wanted[0] != '\0';
    if (!keep && setenv("ZEL_T7410_LOG_STDERR", opts_.verbose ? "debug" : "warning", 1) != 0) {
        error = "cannot set ZEL_T7410_LOG_STDERR";
        return false;
    }
    std::string db = opts_.db.empty() ? defaultDatabasePath() : opts_.db;
    if (db.empty() || bio_sto_set_db_path(db.c_str()) != 0) {
        error = "no feature database: use --db PATH";
        return false;
    }
    // RTLD_NOW resolves every symbol now, so a missing symbol fails here rather than during a
    // later command.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load the driver: " + printable(why != nullptr ? why : path.c_str());
        return false;
    }
    // The driver stays loaded until the process ends: it may keep threads
    // and singletons that must not outlive their code.
    using Configure = int (*)(bio_dev *, void *);
    auto configure = reinterpret_cast<Configure>(dlsym(handle, "ops_configure"));
    if (configure == nullptr) {
        error = "the driver " + printable(path.c_str()) + " has no ops_configure";
        return false;
    }
    // Registered before configuration, so notifications sent by ops_configure or ops_driver_init
    // already reach onNotify.
    bio_set_status_listener(&dev_, &Host::statusListener, this);
    int ret = configure(&dev_, nullptr);
    if (ret != 0) {
        error = "the driver refused to configure (ops_configure returned " + std::to_string(ret) + ")";
        return false;
    }
    // ops_driver_init is optional; a driver without it is only configured.
    if (dev_.ops.ops_driver_init != nullptr && (ret = dev_.ops.ops_driver_init(&dev_)) != 0) {
        error = "the driver failed to initialise (ops_driver_init returned " + std::to_string(ret) + ")";
        return false;
    }
    say("biohost: driver " + printable(path.c_str()) + ": " + printable(dev_.device_name) + " (" +
        printable(dev_.full_name) + ")");
    say("biohost: feature database " + printable(db.c_str()));
    return true;
}

std::string Host::resultPhrase(int ret, bool withReturn)
{
    // Reads the result the driver recorded on the device, not ret. For a result of 301 with a
    // return of -1 it gives "<text> (result 301, return -1)", where the text comes from resultText
    // or is "no result".
    int result = bio_get_ops_result(&dev_);
    const char *text = resultText(result);
    std::string s = std::string(text != nullptr ? text : "no result") + " (result " + std::to_string(result);
    if (withReturn) {
        s += ", return " + std::to_string(ret);
    }
    return s + ")";
}

bool Host::report(const Command &cmd, bool ok, const std::string &what)
{
    // With expect set, the stored result alone decides the outcome, whatever ok says. A cancelled
    // verify with expect=203 and result 203 prints "as expected" and adds "verify 203" to
    // expectedFailures_ for the final summary.
    if (cmd.expect >= 0) {
        // The command states its result: that result, and only it, is right.
        if (bio_get_ops_result(&dev_) != cmd.expect) {
            say(cmd.word + ": FAILED: expected result " + std::to_string(cmd.expect) + ", got: " + what);
            return false;
        }
        say(cmd.word + ": as expected: " + what);
        if (!ok) {
            expectedFailures_.push_back(cmd.word + " " + std::to_string(cmd.expect));
        }
        return true;
    }
    say(cmd.word + (ok ? ": " : ": FAILED: ") + what);
    return ok;
}

bool Host::unavailable(const Command &cmd)
{
    // Goes through report, so a command with expect is still judged against whatever result is
    // stored on the device.
    return report(cmd, false, "not available: the driver offers no " + cmd.word + " operation");
}

void Host::printFeatures(const feature_info *list)
{
    if (list == nullptr) {
        say("  (no features)");
        return;
    }
    // Walks the linked list of features and counts each feature's chain of samples.
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        int samples = 0;
        for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
            ++samples;
        }
        say("  uid " + std::to_string(f->uid) + "  index " + std::to_string(f->index) + "  \"" +
            printable(f->index_name) + "\"  (biotype " + std::to_string(f->biotype) + ", driver " +
            printable(f->driver) + ", " + std::to_string(samples) +
            (samples == 1 ? " sample)" : " samples)"));
    }
}

// Enrol, verify, identify and search: they block while the device works and
// may be stopped from a second thread.
bool Host::runBlocking(const Command &cmd)
{
    // The Stopper sits in an inner block, so its thread has been joined before the result is read
    // and reported.
    const bio_drv_ops &ops = dev_.ops;
    switch (cmd.kind) {
    case CommandKind::Enroll: {
        if (ops.ops_enroll == nullptr) {
            return unavailable(cmd);
        }
        int ret;
        {
            Stopper stop(*this, dev_, cmd.stopAfterMs);
            ret = ops.ops_enroll(&dev_, kAction, cmd.uid, cmd.idx, cmd.name.c_str());
        }
        if (ret == 0) {
            return report(cmd, true,
                          "enrolled uid " + std::to_string(cmd.uid) + " index " + std::to_string(cmd.idx) +
                              " \"" + printable(cmd.name.c_str()) + "\"");
        }
        return report(cmd, false, resultPhrase(ret, true));
    }
    case CommandKind::Verify: {
        if (ops.ops_verify == nullptr) {
            return unavailable(cmd);
        }
        int ret;
        {
            Stopper stop(*this, dev_, cmd.stopAfterMs);
            ret = ops.ops_verify(&dev_, kAction, cmd.uid, cmd.idx);
        }
        // A verify succeeds only when the call returns 0 and the stored result is 300.
        return report(cmd, ret == 0 && bio_get_ops_result(&dev_) == 300, resultPhrase(ret, ret != 0));
    }
    case CommandKind::Identify: {
        if (ops.ops_identify == nullptr) {
            return unavailable(cmd);
        }
        {
            Stopper stop(*this, dev_, cmd.stopAfterMs);
            // The return value is ignored; only a stored result of 400 counts as success.
            ops.ops_identify(&dev_, kAction, cmd.uid, cmd.first, cmd.last);
        }
        return report(cmd, bio_get_ops_result(&dev_) == 400, resultPhrase(0, false));
    }
    case CommandKind::Search: {
        if (ops.ops_search == nullptr) {
            return unavailable(cmd);
        }
        feature_info *found;
        {
            Stopper stop(*this, dev_, cmd.stopAfterMs);
            found = ops.ops_search(&dev_, kAction, cmd.uid, cmd.first, cmd.last);
        }
        if (found != nullptr) {
            printFeatures(found);
        }
        // Success needs a non-null list and a stored result of 600. The list is freed after it has
        // been printed.
        bool ok = found != nullptr && bio_get_ops_result(&dev_) == 600;
        bio_sto_free_feature_info_list(found);
        return report(cmd, ok, resultPhrase(0, false));
    }
    default:
        return false;
    }
}

bool Host::runList(const Command &cmd)
{
    if (dev_.ops.ops_get_feature_list == nullptr) {
        return unavailable(cmd);
    }
    // The entries are counted and printed before the list is freed, and the stored result is read
    // only after that. Only 800 counts as success.
    feature_info *list = dev_.ops.ops_get_feature_list(&dev_, kAction, cmd.uid, cmd.first, cmd.last);
    size_t count = 0;
    for (const feature_info *f = list; f != nullptr; f = f->next) {
        ++count;
    }
    printFeatures(list);
    bio_sto_free_feature_info_list(list);
    int result = bio_get_ops_result(&dev_);
    if (result != 800) {
        return report(cmd, false, resultPhrase(0, false));
    }
    return report(cmd, true,
                  std::to_string(count) + (count == 1 ? " feature" : " features") + " (result " +
                      std::to_string(result) + ")");
}

// What the driver's ops_configure put into the record: names, type codes,
// the USB identifiers or serial path to watch, and the operations offered.
bool Host::showRecord(const Command &cmd)
{
    say("  driver id " + std::to_string(dev_.driver_id) + ", enabled " + std::to_string(dev_.enable));
    say("  device name \"" + printable(dev_.device_name) + "\", full name \"" + printable(dev_.full_name) +
        "\"");
    say("  biotype " + std::to_string(dev_.biotype) + ", stotype " + std::to_string(dev_.stotype) +
        ", eigtype " + std::to_string(dev_.eigtype) + ", vertype " + std::to_string(dev_.vertype) +
        ", idtype " + std::to_string(dev_.idtype) + ", bustype " + std::to_string(dev_.bustype));
    // serial_path may fill its array with no terminator, so strnlen keeps the read inside the
    // array.
    const std::string serialPath(dev_.serial_path, strnlen(dev_.serial_path, sizeof dev_.serial_path));
    if (dev_.usb_id_table != nullptr) {
        size_t count = 0;
        // Stops at the first entry whose ids are both zero and whose description is null, or after
        // kMaxUsbIds entries.
        for (const bio_usb_id *id = dev_.usb_id_table;
             count < kMaxUsbIds && (id->vendor_id != 0 || id->product_id != 0 || id->description != nullptr);
             ++id, ++count) {
            char pair[16];
            std::snprintf(pair, sizeof pair, "%04x:%04x", id->vendor_id, id->product_id);
            say("  USB identifier " + std::string(pair) + " \"" + printable(id->description) + "\"");
        }
        if (count == 0) {
            say("  USB identifiers: none");
        }
    } else if (!serialPath.empty()) {
        say("  serial path \"" + printable(serialPath.c_str()) + "\"");
    } else {
        say("  no USB identifiers and no serial path");
    }
    // One word per slot of the operations table; "-" marks slots that
    // name no driver operation.
    static const char kSlotNames[] =
        "configure driver_init free discover open close - enroll verify identify "
        "search clean get_feature_list - stop_by_user - get_dev_status_mesg "
        "get_ops_result_mesg get_notify_mid_mesg attach detach";
    // Reads the operations table as an array of pointers, with the count taken from its size.
    constexpr size_t kSlots = sizeof(bio_drv_ops) / sizeof(void *);
    void *slots[kSlots];
    std::memcpy(slots, &dev_.ops, sizeof slots);
    std::string offered;
    size_t count = 0;
    const char *word = kSlotNames;
    // Moves through the words in step with the slots and stops when either runs out. "-" words
    // mark slots that are never listed.
    for (size_t i = 0; i < kSlots && *word != '\0'; ++i) {
        size_t length = std::strcspn(word, " ");
        if (slots[i] != nullptr && std::string(word, length) != "-") {
            offered += " " + std::string(word, length);
            ++count;
        }
        // Skips the word and one following space; at the last word the pointer reaches the
        // terminator, which ends the loop.
        word += length + (word[length] == ' ' ? 1 : 0);
    }
    say("  operations:" + (offered.empty() ? std::string(" none") : offered));
    return report(cmd, true,
                  std::to_string(count) + (count == 1 ? " operation" : " operations") + " offered");
}

bool Host::runCommand(const Command &cmd)
{
    const bio_drv_ops &ops = dev_.ops;
    switch (cmd.kind) {
    case CommandKind::Info:
        return showRecord(cmd);
    case CommandKind::Discover: {
        if (ops.ops_discover == nullptr) {
            return unavailable(cmd);
        }
        // Discover succeeds only when the driver returns 1, not 0.
        int ret = ops.ops_discover(&dev_);
        return ret == 1
                   ? report(cmd, true, "a supported device is present")
                   : report(cmd, false, "no supported device found (return " + std::to_string(ret) + ")");
    }
    case CommandKind::Open: {
        if (ops.ops_open == nullptr) {
            return unavailable(cmd);
        }
        int ret = ops.ops_open(&dev_);
        return report(cmd, ret == 0, resultPhrase(ret, ret != 0));
    }
    case CommandKind::Close:
        if (ops.ops_close == nullptr) {
            return unavailable(cmd);
        }
        // ops_close gives no return value, so a close is always reported as a success, together
        // with the status it leaves.
        ops.ops_close(&dev_);
        return report(cmd, true, "device closed (status " + std::to_string(bio_get_dev_status(&dev_)) + ")");
    case CommandKind::Clean: {
        if (ops.ops_clean == nullptr) {
            return unavailable(cmd);
        }
        int ret = ops.ops_clean(&dev_, kAction, cmd.uid, cmd.first, cmd.last);
        return report(cmd, ret == 0, resultPhrase(ret, ret != 0));
    }
    case CommandKind::Stop: {
        if (ops.ops_stop_by_user == nullptr) {
            return unavailable(cmd);
        }
        int ret = ops.ops_stop_by_user(&dev_);
        return report(cmd, ret == 0, "return " + std::to_string(ret));
    }
    case CommandKind::List:
        return runList(cmd);
    default:
        return runBlocking(cmd);
    }
}

int Host::run()
{
    std::string error;
    // A load failure ends the run with status 2 before any command is run.
    if (!load(error)) {
        say("biohost: FAILED: " + error + " (exit status 2)");
        return 2;
    }
    std::vector<std::string> failed;
    for (const Command &cmd : opts_.commands) {
        say("== " + printable(describe(cmd).c_str()));
        {
            std::lock_guard<std::mutex> lock(outMutex_);
            lastNotice_.clear();
        }
        if (!runCommand(cmd)) {
            failed.push_back(cmd.word);
        }
    }
    // Called once, after every command, and the listener is removed afterwards so no more
    // notifications reach this Host.
    if (dev_.ops.ops_free != nullptr) {
        dev_.ops.ops_free(&dev_);
    }
    bio_set_status_listener(&dev_, nullptr, nullptr);
    size_t total = opts_.commands.size();
    bool expectations = false;
    for (const Command &cmd : opts_.commands) {
        expectations = expectations || cmd.expect >= 0;
    }
    // Exit status 0 when nothing failed. With any expect set, the summary also names the commands
    // whose expected result was a failure. Otherwise status 1, naming the failed commands.
    if (failed.empty() && expectations) {
        std::string names;
        for (const std::string &n : expectedFailures_) {
            names += (names.empty() ? "" : ", ") + n;
        }
        say("biohost: OK: every result as expected: " + std::to_string(total) +
            (total == 1 ? " command" : " commands") +
            (names.empty() ? std::string() : ", the expected failures " + names) + " (exit status 0)");
        return 0;
    }
    if (failed.empty()) {
        say("biohost: OK: " + std::to_string(total) + (total == 1 ? " command" : " commands") +
            " succeeded (exit status 0)");
        return 0;
    }
    std::string names;
    for (const std::string &n : failed) {
        names += (names.empty() ? "" : ", ") + n;
    }
    say("biohost: FAILED: " + std::to_string(failed.size()) + " of " + std::to_string(total) +
        " commands failed (" + names + ") (exit status 1)");
    return 1;
}

} // namespace biohost

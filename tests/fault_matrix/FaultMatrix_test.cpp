// The driver under every fault the module simulator can inject, at every
// exchange of two sessions, run as the framework runs it: biohost loading the
// simulator's driver, on a USB test bed this program owns.
//
//   enrol+verify  open, enrol finger 7 (six presses); open, verify with
//                 finger 8 on the sensor; open, verify with finger 7
//                 (three biohost runs, so each step has its own finger);
//                 the clean run must match finger 7
//   firmware      discover, open and close a module with older firmware,
//                 which the driver updates through the boot loader
//
// A case spoils one exchange of its session (counted over the session's runs,
// as in a clean run of it) with one fault kind, then plugs the module back in
// if it left, and runs discover, open, list and close without faults, as the
// next use of the module would. Every case must hold:
//   - no hang: every biohost run ends within its bound;
//   - no crash: every run exits with 0 or 1, without a sanitizer report;
//   - no wrong finger accepted: the verification with finger 8 never matches;
//   - the database and the module agree: the slots the driver's rows name for
//     the user are exactly the module's templates (a template left by a lost
//     final reply is gone after that next open);
//   - no finger lost: once the enrolment reported success, its row and its
//     template are still there after the next use (agreement alone would
//     pass when both sides lost it);
//   - after a firmware case the module runs main firmware again.
//
// One more case has no fault but a stop: the enrolment's completing poll is
// answered late, and the user stops the enrolment while it is on its way.
// Right after that run the database and the module must agree already: the
// enrolment is reported with its row, or cancelled with no template left.
//
// CTest runs a fixed sample (nine cases at exchanges that matter);
// ZEL_FAULT_MATRIX=all runs the whole matrix (scripts/fault-matrix, which
// splits it with ZEL_FAULT_MATRIX_SHARD=I/N, or picks one case with
// ZEL_FAULT_MATRIX_CASE=KIND@N).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "biometric_storage.h"
#include "ruvex_storage_record.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"

extern char **environ;

namespace
{

using fpsim::Fault;
using fpsim::FaultKind;
using fpsim::SimModule;
using fpsim::UserEvent;
using fpsim::usb::UsbTestbed;

constexpr int kUid = 1000;
constexpr const char *kOldFirmware = "V1.0.2_01|";
constexpr const char *kNewFirmware = "V1.0.3_01|";
// A biohost run that takes longer than this has hung.
constexpr int kRunBoundMs = 120000;
// How long an operation waits for a finger that no longer comes (a restarted
// enrolment whose presses were used up): the user gives up.
constexpr const char *kGiveUp = "stop-after=5000";
// A delayed reply comes this late: past the driver's transfer timeout, so it
// arrives while the driver reads for the next exchange.
constexpr uint32_t kDelayMs = 1000;
// The stop case: the completing poll's reply is held back this long (within
// the poll's 2 s), and the stop comes this long after the enrolment began, so
// it lands while that reply is on its way as long as the presses before it
// took less than the stop's time.
constexpr uint32_t kCompletionDelayMs = 1700;
constexpr const char *kStopAtCompletion = "stop-after=1500";
constexpr const char *kEnrolled = "enroll: enrolled uid 1000 index 1 \"thumb\"";

struct Run {
    int status = -1; // exit status; 128 + signal when killed; -1 when it could not start
    bool timedOut = false;
    std::string out;
    bool has(const std::string &line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
};

// Runs a program with its output collected, killed when it outlives the bound.
Run runBounded(const std::vector<std::string> &args, int boundMs)
{
    Run run;
    std::vector<std::string> all = args;
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    char buf[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got <= 0)
            break; // end of output: the program ended (or closed its output)
        run.out.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string hexByte(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// Open alone: a first open on a fresh installation connects, calibrates and
// synchronises, so it is the open with the most exchanges.
enum class SessionKind { EnrolVerify, Firmware, Open };

const char *sessionName(SessionKind k)
{
    switch (k) {
    case SessionKind::EnrolVerify:
        return "enrol+verify";
    case SessionKind::Firmware:
        return "firmware";
    case SessionKind::Open:
        break;
    }
    return "open";
}

struct Case {
    SessionKind session;
    FaultKind kind;
    uint64_t exchange;
    bool stop = false; // the stop case: a late completing poll (kind Delay) and a stop during it
};

// What a clean run of a session did: the command (and mode) of each
// exchange, and where each biohost run began.
struct Baseline {
    std::vector<SimModule::ExchangeRecord> exchanges;
    std::vector<uint64_t> runStarts;
};

// One module, one bed and one set of driver files per case.
class Bench
{
public:
    explicit Bench(SessionKind session) : session_(session), sim_(moduleConfig(session))
    {
        const char *base = std::getenv("ZEL_TEST_TMP");
        std::string root = (base && *base) ? base : "/tmp";
        ::mkdir(root.c_str(), 0700);
        std::string pattern = root + "/faults-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const char *made = ::mkdtemp(buf.data());
        dir_ = made ? made : root;
        std::ifstream in(SAMPLE_CONFIG, std::ios::binary);
        std::ofstream(config(), std::ios::binary) << in.rdbuf();
        std::ofstream(file("passwd")) << "user:x:" << kUid << ":" << kUid << "::/home/user:/bin/sh\n";
        ::mkdir(file("store").c_str(), 0700);
        // biohost inherits these; the driver reads its accounts and store there.
        ::setenv("ZEL_T7410_PASSWD", file("passwd").c_str(), 1);
        ::setenv("ZEL_T7410_STORAGE_DIR", file("store").c_str(), 1);
        bed_ = std::make_unique<UsbTestbed>(sim_);
    }
    ~Bench()
    {
        bed_.reset();
        const std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    SimModule &sim() { return sim_; }
    // The output of the session's last biohost run.
    const Run &lastRun() const { return last_; }
    // The enrolment of the session reported success.
    bool enrolled() const { return enrolled_; }
    // The verification with finger 7 matched.
    bool matched() const { return matched_; }

    // The session's runs; 'problems' collects what must not happen. With
    // stop, the enrolment is stopped at kStopAtCompletion and must leave the
    // database and the module agreeing.
    void session(std::vector<uint64_t> *runStarts, std::vector<std::string> &problems, bool stop = false)
    {
        auto mark = [&] {
            if (runStarts)
                runStarts->push_back(sim_.exchanges());
        };
        if (session_ == SessionKind::Firmware) {
            mark();
            host({"discover", "open", "close"}, "update", problems);
            return;
        }
        if (session_ == SessionKind::Open) {
            mark();
            host({"open", "close"}, "open", problems);
            return;
        }
        mark();
        sim_.clearEvents();
        for (int i = 0; i < 6; ++i)
            sim_.pushEvents({UserEvent::good(7), UserEvent::lift()});
        const Run enrol = host({"open", "enroll", "uid=1000", "idx=1", "name=thumb",
                                stop ? kStopAtCompletion : kGiveUp, "close"},
                               "enrol", problems);
        enrolled_ = enrol.has(kEnrolled);
        if (stop) {
            sim_.clearFaults(); // a stop before the late poll leaves its delay unused
            std::vector<std::string> apart;
            checkAgreement(apart);
            for (const std::string &p : apart)
                problems.push_back("right after the stopped enrolment: " + p + "\n" + enrol.out);
        }
        mark();
        sim_.clearEvents();
        sim_.pushEvent(UserEvent::good(8));
        const Run wrong = host({"open", "verify", "uid=1000", "idx=1", kGiveUp, "close"}, "wrong finger", problems);
        if (wrong.out.find("verify: match") != std::string::npos)
            problems.push_back("the verification with finger 8 matched:\n" + wrong.out);
        mark();
        sim_.clearEvents();
        sim_.pushEvent(UserEvent::good(7));
        const Run right = host({"open", "verify", "uid=1000", "idx=1", kGiveUp, "close"}, "right finger", problems);
        matched_ = right.has("verify: match (result 300)");
    }

    // The next use of the module, without faults: plugged back in when it
    // left, then discovered, opened and listed.
    Run recover(std::vector<std::string> &problems)
    {
        sim_.clearFaults();
        sim_.clearEvents();
        if (sim_.unplugged() || !bed_->waitForPresence(true, 3000)) {
            sim_.replug();
            bed_->plug();
        }
        return host({"discover", "open", "list", "uid=1000", "close"}, "next use", problems);
    }

    // Waits until the module has come onto the bus `times` times in all and
    // is there; false when that has not happened within a run's bound.
    bool arrivedTimes(unsigned times)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
        while (bed_->counters().enumerations < times || !bed_->present()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The user's rows against the module's templates.
    void checkAgreement(std::vector<std::string> &problems)
    {
        std::set<unsigned> named;
        if (bio_sto_set_db_path(file("features.db").c_str()) != 0) {
            problems.push_back("cannot open the feature database");
            return;
        }
        sqlite3 *db = bio_sto_connect_db();
        feature_info *list = bio_sto_get_feature_info(db, kUid, 0, "t7410", 0, -1);
        for (const feature_info *f = list; f != nullptr; f = f->next) {
            for (const feature_sample *s = f->sample; s != nullptr; s = s->next) {
                auto record = std::make_unique<_ruvex_finger_storage>();
                if (ruvex_storage_decode(s->data, record.get()) != 0 || record->type != 1 ||
                    ruvex_storage_get_length(record.get()) != 4) {
                    problems.push_back("row index " + std::to_string(f->index) + " does not name a slot");
                    continue;
                }
                const uint8_t *d = record->data;
                named.insert(static_cast<unsigned>(d[0]) << 24 | static_cast<unsigned>(d[1]) << 16 |
                             static_cast<unsigned>(d[2]) << 8 | d[3]);
            }
        }
        bio_sto_free_feature_info_list(list);
        bio_sto_disconnect_db(db);
        const std::vector<unsigned> used = sim_.usedSlots();
        const std::set<unsigned> onModule(used.begin(), used.end());
        if (named != onModule) {
            std::string text = "database and module disagree: rows name slots {";
            for (unsigned s : named)
                text += " " + std::to_string(s);
            text += " }, the module holds {";
            for (unsigned s : onModule)
                text += " " + std::to_string(s);
            problems.push_back(text + " }");
        }
    }

private:
    static fpsim::ModuleConfig moduleConfig(SessionKind session)
    {
        fpsim::ModuleConfig c;
        if (session == SessionKind::Firmware)
            c.firmwareText = kOldFirmware;
        return c;
    }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    std::string config() const { return file("com.zel.t7410.json"); }

    Run host(const std::vector<std::string> &commands, const std::string &step, std::vector<std::string> &problems)
    {
        std::vector<std::string> args = {BIOHOST_PATH, "--driver", DRIVER_SIM_PATH, "--config", config(),
                                         "--db",       file("features.db")};
        args.insert(args.end(), commands.begin(), commands.end());
        Run r = runBounded(args, kRunBoundMs);
        if (r.timedOut)
            problems.push_back(step + ": biohost hung (killed after " + std::to_string(kRunBoundMs) + " ms)\n" +
                               r.out);
        else if (r.status != 0 && r.status != 1)
            problems.push_back(step + ": biohost ended with status " + std::to_string(r.status) + "\n" + r.out);
        else if (r.out.find("ERROR: AddressSanitizer") != std::string::npos ||
                 r.out.find("ERROR: LeakSanitizer") != std::string::npos ||
                 r.out.find(": runtime error: ") != std::string::npos)
            problems.push_back(step + ": the sanitizers reported an error\n" + r.out); // whatever the exit status
        last_ = r;
        return r;
    }

    SessionKind session_;
    SimModule sim_;
    std::unique_ptr<UsbTestbed> bed_;
    std::string dir_;
    Run last_;
    bool enrolled_ = false;
    bool matched_ = false;
};

std::string describe(const Case &c, const Baseline &base)
{
    std::string where;
    if (c.exchange < base.exchanges.size()) {
        const SimModule::ExchangeRecord &e = base.exchanges[c.exchange];
        where = std::string(e.mode == fpsim::Mode::Main ? " (command " : " (loader INS ") + hexByte(e.command) + ")";
    }
    const std::string what = c.stop ? "a stop during the late reply" : fpsim::faultKindName(c.kind);
    return std::string(sessionName(c.session)) + ": " + what + " at exchange " + std::to_string(c.exchange) + where;
}

// A clean run of the session: what every case spoils, and itself a case
// without a fault.
Baseline cleanRun(SessionKind session)
{
    Baseline base;
    Bench bench(session);
    std::vector<std::string> problems;
    bench.session(&base.runStarts, problems);
    base.exchanges = bench.sim().history();
    const Run next = bench.recover(problems);
    bench.checkAgreement(problems);
    if (session == SessionKind::EnrolVerify) {
        EXPECT_EQ(bench.sim().usedSlots().size(), 1u) << next.out;
        // A driver whose verification never matches would hold every case.
        EXPECT_TRUE(bench.enrolled()) << "the clean enrolment did not report success";
        EXPECT_TRUE(bench.matched()) << "the clean verification with the enrolled finger did not match";
    } else if (session == SessionKind::Firmware) {
        EXPECT_EQ(bench.sim().config().firmwareText, kNewFirmware) << next.out;
    }
    for (const std::string &p : problems)
        ADD_FAILURE() << sessionName(session) << " without faults: " << p;
    EXPECT_TRUE(next.has("open: device opened (result 100)")) << next.out;
    return base;
}

// Runs one case; returns what went wrong (nothing when it held).
std::vector<std::string> runCase(const Case &c)
{
    Bench bench(c.session);
    const uint32_t delay = c.stop ? kCompletionDelayMs : c.kind == FaultKind::Delay ? kDelayMs : 0;
    bench.sim().addFault(Fault::atExchange(c.exchange, c.kind, delay));
    std::vector<std::string> problems;
    bench.session(nullptr, problems, c.stop);
    if (bench.sim().activeFaults() != 0 && !c.stop) // a stop may come before the late poll is sent
        problems.push_back("the session ended before the exchange the fault was set on");
    const Run next = bench.recover(problems);
    bench.checkAgreement(problems);
    if (bench.enrolled() && bench.sim().usedSlots().empty())
        problems.push_back("the finger whose enrolment succeeded is lost after the next use:\n" + next.out);
    if (c.session == SessionKind::Firmware && bench.sim().mode() != fpsim::Mode::Main)
        problems.push_back("the module is left in its boot loader after the next use:\n" + next.out);
    return problems;
}

void runCases(const std::vector<Case> &cases, const Baseline &base)
{
    for (const Case &c : cases) {
        const std::vector<std::string> problems = runCase(c);
        std::printf("%s: %s\n", describe(c, base).c_str(), problems.empty() ? "held" : "FAILED");
        std::fflush(stdout);
        for (const std::string &p : problems)
            ADD_FAILURE() << describe(c, base) << ": " << p;
    }
}

// Exchanges of the baseline with this command in main mode, within run r.
std::vector<uint64_t> commandsIn(const Baseline &base, size_t run, uint8_t command)
{
    const uint64_t from = base.runStarts.at(run);
    const uint64_t to = run + 1 < base.runStarts.size() ? base.runStarts[run + 1] : base.exchanges.size();
    std::vector<uint64_t> found;
    for (uint64_t i = from; i < to && i < base.exchanges.size(); ++i)
        if (base.exchanges[i].mode == fpsim::Mode::Main && base.exchanges[i].command == command)
            found.push_back(i);
    return found;
}

constexpr uint8_t kPoll = 0xF1;
constexpr uint8_t kList = 0x1F;

// The stop case: a late reply to the enrolment's completing poll.
Case stopCase(const Baseline &base)
{
    return {SessionKind::EnrolVerify, FaultKind::Delay, commandsIn(base, 0, kPoll).back(), true};
}

// Kinds at exchanges where they matter: the enrolment's polls (the last one
// is the final press, whose lost reply leaves a template on the module with
// no row), the reply that tells finger 8 does not match, the match itself,
// an empty reply to the first list read of an open that has a finger to keep,
// and a stop as the enrolment completes. The sample stays small for CI; the
// whole matrix has every kind everywhere.
TEST(FaultMatrix, EnrolVerifySample)
{
    const Baseline base = cleanRun(SessionKind::EnrolVerify);
    ASSERT_EQ(base.runStarts.size(), 3u);
    const std::vector<uint64_t> enrolPolls = commandsIn(base, 0, kPoll);
    const std::vector<uint64_t> wrongPolls = commandsIn(base, 1, kPoll);
    const std::vector<uint64_t> rightPolls = commandsIn(base, 2, kPoll);
    const std::vector<uint64_t> wrongLists = commandsIn(base, 1, kList);
    ASSERT_GE(enrolPolls.size(), 6u);
    ASSERT_FALSE(wrongPolls.empty());
    ASSERT_FALSE(rightPolls.empty());
    ASSERT_FALSE(wrongLists.empty());
    runCases({{SessionKind::EnrolVerify, FaultKind::NoReply, enrolPolls.back()},
              {SessionKind::EnrolVerify, FaultKind::Unplug, enrolPolls[enrolPolls.size() / 2]},
              {SessionKind::EnrolVerify, FaultKind::BadCrc, wrongPolls.back()},
              {SessionKind::EnrolVerify, FaultKind::PlainReply, rightPolls.back()},
              {SessionKind::EnrolVerify, FaultKind::ShortData, wrongLists.front()},
              stopCase(base)},
             base);
}

// The boot loader's road: the first and a middle block of the image, and the
// close that installs it.
TEST(FaultMatrix, FirmwareSample)
{
    const Baseline base = cleanRun(SessionKind::Firmware);
    std::vector<uint64_t> loader;
    for (uint64_t i = 0; i < base.exchanges.size(); ++i)
        if (base.exchanges[i].mode == fpsim::Mode::Loader)
            loader.push_back(i);
    ASSERT_GE(loader.size(), 4u);
    // The image's blocks are the loader's most frequent instruction.
    std::vector<unsigned> count(256, 0);
    for (uint64_t i : loader)
        ++count[base.exchanges[i].command];
    const uint8_t block =
        static_cast<uint8_t>(std::max_element(count.begin(), count.end()) - count.begin());
    std::vector<uint64_t> blocks;
    for (uint64_t i : loader)
        if (base.exchanges[i].command == block)
            blocks.push_back(i);
    ASSERT_GE(blocks.size(), 2u);
    runCases({{SessionKind::Firmware, FaultKind::ShortReply, blocks.front()},
              {SessionKind::Firmware, FaultKind::WrongTag, blocks[blocks.size() / 2]},
              {SessionKind::Firmware, FaultKind::Delay, loader.back()}},
             base);
}

// A close the boot loader answers only long after the driver gave up on it
// (3 s, past its reads and their retries): the module restarts with its new
// firmware all the same, as a module does whatever the host read, and the
// next use finds it, opens it and finds main firmware.
TEST(FaultMatrix, ALateCloseTheDriverGaveUpOnStillRestartsTheModule)
{
    constexpr uint8_t kLoaderClose = 0x33; // the first request of that number in the session
    Bench bench(SessionKind::Firmware);
    bench.sim().addFault(Fault::onCommand(kLoaderClose, FaultKind::Delay, 3000));
    std::vector<std::string> problems;
    bench.session(nullptr, problems);
    EXPECT_EQ(bench.sim().activeFaults(), 0u) << "the close was never sent:\n" << bench.lastRun().out;
    // Its first appearance, the loader's, and the module with its new firmware.
    EXPECT_TRUE(bench.arrivedTimes(3)) << "the module never restarted after the late close:\n"
                                       << bench.lastRun().out;
    const auto next = bench.recover(problems);
    EXPECT_TRUE(next.has("open: device opened (result 100)")) << next.out;
    EXPECT_EQ(bench.sim().mode(), fpsim::Mode::Main) << next.out;
    EXPECT_EQ(bench.sim().config().firmwareText, kNewFirmware) << next.out;
    for (const std::string &p : problems)
        ADD_FAILURE() << p;
}

// The module unplugged at any exchange of an open: the open reports failure
// (a module lost during calibration or synchronisation is not an open
// device), and the next use finds database and module in agreement.
TEST(FaultMatrix, UnplugDuringOpenFailsTheOpen)
{
    const Baseline base = cleanRun(SessionKind::Open);
    ASSERT_GE(base.exchanges.size(), 3u);
    for (uint64_t i = 0; i < base.exchanges.size(); ++i) {
        const Case c{SessionKind::Open, FaultKind::Unplug, i};
        Bench bench(c.session);
        bench.sim().addFault(Fault::atExchange(i, FaultKind::Unplug, 0));
        std::vector<std::string> problems;
        bench.session(nullptr, problems);
        const auto opened = bench.lastRun();
        if (bench.sim().activeFaults() != 0)
            problems.push_back("the session ended before the exchange the fault was set on");
        if (opened.has("open: device opened (result 100)"))
            problems.push_back("the open reported success without its module:\n" + opened.out);
        const auto next = bench.recover(problems);
        bench.checkAgreement(problems);
        if (!next.has("open: device opened (result 100)"))
            problems.push_back("the next open failed:\n" + next.out);
        std::printf("%s: %s\n", describe(c, base).c_str(), problems.empty() ? "held" : "FAILED");
        std::fflush(stdout);
        for (const std::string &p : problems)
            ADD_FAILURE() << describe(c, base) << ": " << p;
    }
}

// Every kind at every exchange of both sessions, when asked for.
TEST(FaultMatrix, Whole)
{
    const char *all = std::getenv("ZEL_FAULT_MATRIX");
    if (all == nullptr || std::string(all) != "all")
        GTEST_SKIP() << "set ZEL_FAULT_MATRIX=all (scripts/fault-matrix) to run the whole matrix";
    unsigned shard = 0, shards = 1;
    if (const char *s = std::getenv("ZEL_FAULT_MATRIX_SHARD")) {
        ASSERT_EQ(std::sscanf(s, "%u/%u", &shard, &shards), 2) << s;
        ASSERT_LT(shard, shards);
    }
    std::string only;
    if (const char *s = std::getenv("ZEL_FAULT_MATRIX_SESSION"))
        only = s;
    // One case (scripts/fault-matrix --case KIND@N): that kind at exchange N.
    std::optional<FaultKind> oneKind;
    uint64_t oneExchange = 0;
    const char *one = std::getenv("ZEL_FAULT_MATRIX_CASE");
    if (one != nullptr && one[0] != '\0') {
        const std::string text = one;
        const size_t at = text.find('@');
        char *end = nullptr;
        if (at != std::string::npos && at + 1 < text.size())
            oneExchange = std::strtoull(text.c_str() + at + 1, &end, 10);
        oneKind = fpsim::faultKindByName(text.substr(0, at));
        ASSERT_TRUE(oneKind && end != nullptr && *end == '\0') << "not KIND@EXCHANGE: " << text;
    }
    unsigned number = 0;
    for (SessionKind session : {SessionKind::EnrolVerify, SessionKind::Firmware}) {
        if (!only.empty() && only != sessionName(session))
            continue;
        const Baseline base = cleanRun(session);
        std::vector<Case> cases;
        for (uint64_t i = 0; i < base.exchanges.size(); ++i)
            for (FaultKind kind : fpsim::kFaultKinds)
                if (number++ % shards == shard && (!oneKind || (kind == *oneKind && i == oneExchange)))
                    cases.push_back({session, kind, i});
        if (oneKind && oneExchange >= base.exchanges.size())
            ADD_FAILURE() << sessionName(session) << " has exchanges 0 to " << base.exchanges.size() - 1;
        if (session == SessionKind::EnrolVerify && number++ % shards == shard && !oneKind)
            cases.push_back(stopCase(base));
        std::printf("%s: %zu exchanges, %zu cases in this shard\n", sessionName(session), base.exchanges.size(),
                    cases.size());
        runCases(cases, base);
    }
}

} // namespace

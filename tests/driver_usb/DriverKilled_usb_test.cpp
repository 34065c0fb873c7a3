// A service killed (SIGKILL) in the middle of an enrolment, at every exchange
// the enrolment makes: the next process opens the module, and its
// synchronisation leaves no template that no row names. biohost loads the
// built driver in a child process on this process's simulated bus, so the
// module keeps what the killed process left (a reply never read included).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../devices/DeviceTestUtil.h"
#include "../support/ProgramRun.h"
#include "../support/ProgressWait.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"

namespace
{

using namespace device_test;
using fpsim::Fault;
using fpsim::FaultKind;
using fpsim::SimModule;
using fpsim::UserEvent;
using fpsim::usb::UsbTestbed;

constexpr uint32_t kThumb = 7;
// The module is slow to answer the exchange the kill lands in: its reply
// comes after the process is gone, to whichever host reads next.
constexpr uint32_t kHeldMs = 1500;

class DriverKilled : public ConfigFixture
{
protected:
    void SetUp() override
    {
        config_test::writeText(m_dir.file("passwd"), "alice:x:1000:1000::/home/alice:/bin/sh\n");
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        bed = std::make_unique<UsbTestbed>(sim);
        useConfig(ConfigShape{});
    }
    void TearDown() override
    {
        ConfigFixture::TearDown();
        bed.reset();
        ::unsetenv("ZEL_T7410_PASSWD");
    }

    std::vector<std::string> host(const std::vector<std::string> &commands) const
    {
        std::vector<std::string> args = {"--driver",   DRIVER_SIM_PATH, "--config",
                                         configPath(), "--db",          m_dir.file("features.db")};
        args.insert(args.end(), commands.begin(), commands.end());
        return args;
    }
    test_support::ProgramRun run(const std::vector<std::string> &commands) const
    {
        return test_support::runProgram(BIOHOST_PATH, host(commands));
    }
    // Starts an enrolment in a child; its pid.
    pid_t startEnrolment() const
    {
        std::vector<std::string> all = {BIOHOST_PATH};
        const std::vector<std::string> args =
            host({"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, BIOHOST_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    void presses()
    {
        for (unsigned i = 0; i < sim.config().presses; ++i) {
            sim.pushEvent(UserEvent::good(kThumb));
            sim.pushEvent(UserEvent::lift());
        }
    }

    SimModule sim;
    std::unique_ptr<UsbTestbed> bed;
};

// The kill points are shared out among shards that run side by side: each
// shard takes every kShards-th exchange.
constexpr uint64_t kShards = 7;

class DriverKilledAt : public DriverKilled, public ::testing::WithParamInterface<uint64_t>
{
};

// The killed process's late reply reaches the module's next host after that
// host's first command went out: the connection reads it in that command's
// place unless it notices the reply behind it.
TEST_P(DriverKilledAt, AKillAtAnyExchangeOfAnEnrolmentLeavesTheModuleOpenable)
{
    // The exchanges one whole enrolment makes, from the open on.
    presses();
    uint64_t first = sim.exchanges();
    test_support::ProgramRun whole = run({"open", "enroll", "uid=1000", "idx=1", "name=thumb", "close"});
    ASSERT_EQ(whole.status, 0) << whole.out;
    const uint64_t count = sim.exchanges() - first;
    ASSERT_GT(count, 10u);
    ASSERT_EQ(run({"open", "delete", "uid=1000", "close"}).status, 0);
    ASSERT_TRUE(sim.usedSlots().empty());

    for (uint64_t k = GetParam(); k < count; k += kShards) {
        SCOPED_TRACE("killed at exchange " + std::to_string(k) + " of " + std::to_string(count));
        sim.clearEvents();
        presses();
        first = sim.exchanges();
        sim.addFault(Fault::atExchange(first + k, FaultKind::Delay, kHeldMs));
        const pid_t pid = startEnrolment();
        ASSERT_GT(pid, 0);
        // The held exchange reached the module (the process waits for its
        // reply), or the run ended before it (it took another path).
        int status = 0;
        bool ended = false;
        ASSERT_TRUE(test_support::waitWhileProgressing(
            [&] {
                if (sim.activeFaults() == 0)
                    return true;
                ended = ::waitpid(pid, &status, WNOHANG) == pid;
                return ended;
            },
            [] { return 0; }));
        if (ended) {
            sim.clearFaults();
            ASSERT_EQ(run({"open", "delete", "uid=1000", "close"}).status, 0);
            continue;
        }
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        sim.clearEvents();
        test_support::ProgramRun next = run({"open", "list", "uid=1000", "close"});
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_FALSE(next.mentions("cannot be opened")) << next.out;
        // What the killed enrolment left is named by a row, or gone: the
        // open's synchronisation ran before the list.
        const bool filed = next.mentions("thumb");
        EXPECT_EQ(sim.usedSlots().size(), filed ? 1u : 0u) << next.out;
        if (filed) {
            ASSERT_EQ(run({"open", "delete", "uid=1000", "close"}).status, 0);
        }
        for (unsigned slot : sim.usedSlots())
            sim.clearSlot(slot);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, DriverKilledAt, ::testing::Range<uint64_t>(0, kShards));

} // namespace

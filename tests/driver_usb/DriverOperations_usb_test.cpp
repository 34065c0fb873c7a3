// The biometric operations as the framework calls them, over the real libusb
// transport with a simulated module on a umockdev bus: enrolment, the three
// verifications, listing and deletion with their numbers, the stop from a
// second thread, another user's slot, and a database that refuses the new
// feature after the module enrolled it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../devices/DeviceTestUtil.h"
#include "biometric_storage.h"
#include "database/ruvex_owner_record.h"
#include "fpsim/SimModule.h"
#include "fpsim/usb/UsbTestbed.h"
#include "ruvex_ops.h"
#include "../support/ProgressWait.h"

namespace
{

using namespace device_test;
using fpsim::SimModule;
using fpsim::UserEvent;
using fpsim::usb::UsbTestbed;

constexpr const char *kAccounts = "alice:x:1000:1000::/home/alice:/bin/sh\n"
                                  "bob:x:1001:1001::/home/bob:/bin/sh\n";
constexpr int kAlice = 1000;
constexpr int kBob = 1001;
constexpr uint32_t kThumb = 7;
constexpr uint32_t kIndex = 8;

struct Numbers {
    int status, result, notify;
    bool operator==(const Numbers &o) const
    {
        return status == o.status && result == o.result && notify == o.notify;
    }
};
std::ostream &operator<<(std::ostream &os, const Numbers &n)
{
    return os << "(" << n.status << ", " << n.result << ", " << n.notify << ")";
}

size_t listLength(const feature_info *list)
{
    size_t n = 0;
    for (; list != nullptr; list = list->next)
        ++n;
    return n;
}

class DriverOperations : public ConfigFixture
{
protected:
    void SetUp() override
    {
        config_test::writeText(m_dir.file("passwd"), kAccounts);
        ::setenv("ZEL_T7410_PASSWD", m_dir.file("passwd").c_str(), 1);
        ASSERT_EQ(bio_sto_set_db_path(m_dir.file("features.db").c_str()), 0);
        bed = std::make_unique<UsbTestbed>(sim);
        useConfig(ConfigShape{});
        ASSERT_EQ(ops_configure(&m_dev, nullptr), 0);
        ASSERT_EQ(ops_open(&m_dev), 0);
    }
    void TearDown() override
    {
        ops_close(&m_dev);
        ops_free(&m_dev);
        ConfigFixture::TearDown();
        bed.reset();
        ::unsetenv("ZEL_T7410_PASSWD");
    }

    Numbers numbers() { return {bio_get_dev_status(&m_dev), bio_get_ops_result(&m_dev), bio_get_notify_mid(&m_dev)}; }
    void presses(uint32_t finger)
    {
        for (unsigned i = 0; i < sim.config().presses; ++i) {
            sim.pushEvent(UserEvent::good(finger));
            sim.pushEvent(UserEvent::lift());
        }
    }
    int enrol(int uid, int idx, uint32_t finger, const char *name = "thumb")
    {
        presses(finger);
        return ops_enroll(&m_dev, 0, uid, idx, name);
    }
    int verifyWith(int uid, int idx, uint32_t finger)
    {
        sim.pushEvent(UserEvent::good(finger));
        return ops_verify(&m_dev, 0, uid, idx);
    }
    // Waits until the module runs the operation (a capture is polling); the
    // limit only catches an operation that never starts.
    void waitFor(SimModule::Operation op)
    {
        const auto end = std::chrono::steady_clock::now() + test_support::kStallLimit;
        while (sim.operation() != op && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(sim.operation(), op);
    }

    SimModule sim;
    std::unique_ptr<UsbTestbed> bed;
    bio_dev m_dev{};
};

TEST_F(DriverOperations, EnrolVerifyIdentifySearchListAndDelete)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    ASSERT_EQ(sim.usedSlots().size(), 1u);
    EXPECT_EQ(bio_get_dev_status(&m_dev), 201) << "a successful enrolment sets nothing after its start";

    feature_info *list = ops_get_feature_list(&m_dev, 0, kAlice, 0, -1);
    EXPECT_EQ(numbers(), (Numbers{0, 800, 800}));
    ASSERT_EQ(listLength(list), 1u);
    EXPECT_EQ(list->index, 1);
    EXPECT_STREQ(list->index_name, "thumb");
    bio_sto_free_feature_info_list(list);

    EXPECT_EQ(verifyWith(kAlice, 1, kThumb), 0);
    EXPECT_EQ(numbers(), (Numbers{0, 300, 300}));
    EXPECT_EQ(verifyWith(kAlice, 1, kIndex), -1) << "the verification ran to a no-match";
    EXPECT_EQ(numbers(), (Numbers{0, 301, 301}));

    sim.pushEvent(UserEvent::good(kThumb));
    EXPECT_EQ(ops_identify(&m_dev, 0, kAlice, 0, -1), kAlice);
    EXPECT_EQ(numbers(), (Numbers{0, 400, 400}));
    sim.pushEvent(UserEvent::good(kIndex));
    EXPECT_EQ(ops_identify(&m_dev, 0, kAlice, 0, -1), kAlice);
    EXPECT_EQ(numbers(), (Numbers{0, 401, 401}));

    sim.pushEvent(UserEvent::good(kThumb));
    list = ops_search(&m_dev, 0, kAlice, 0, -1);
    EXPECT_EQ(numbers(), (Numbers{0, 600, 600}));
    ASSERT_EQ(listLength(list), 1u);
    EXPECT_EQ(list->index, 1);
    bio_sto_free_feature_info_list(list);
    sim.pushEvent(UserEvent::good(kIndex));
    EXPECT_EQ(ops_search(&m_dev, 0, kAlice, 0, -1), nullptr);
    EXPECT_EQ(numbers(), (Numbers{0, 601, 601}));

    EXPECT_EQ(ops_clean(&m_dev, 0, kAlice, 0, -1), 0);
    EXPECT_EQ(numbers(), (Numbers{0, 700, 700}));
    EXPECT_TRUE(sim.usedSlots().empty()) << "the template went with the feature";
    EXPECT_EQ(ops_get_feature_list(&m_dev, 0, kAlice, 0, -1), nullptr);
    EXPECT_EQ(numbers(), (Numbers{0, 800, 800}));
    EXPECT_EQ(ops_verify(&m_dev, 0, kAlice, 1), -1);
    EXPECT_EQ(numbers(), (Numbers{0, 302, 302}));
}

// Failures before and during the device operation, each with its numbers.
TEST_F(DriverOperations, FailureNumbersOfEachOperation)
{
    // Nothing enrolled: the records to compare cannot be read.
    EXPECT_EQ(ops_verify(&m_dev, 0, kAlice, 1), -1);
    EXPECT_EQ(numbers(), (Numbers{0, 302, 302}));
    EXPECT_EQ(ops_identify(&m_dev, 0, kAlice, 0, -1), kAlice);
    EXPECT_EQ(numbers(), (Numbers{0, 402, 402}));
    EXPECT_EQ(ops_search(&m_dev, 0, kAlice, 0, -1), nullptr);
    EXPECT_EQ(numbers(), (Numbers{0, 602, 602}));

    // The module stops answering during the device operation.
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    bed->unplug();
    struct Case {
        const char *name;
        std::function<int()> run;
        int ret;
        int result;
    };
    const Case cases[] = {
        {"enrol", [&] { return ops_enroll(&m_dev, 0, kAlice, 2, "index"); }, -1, 202},
        {"verify", [&] { return ops_verify(&m_dev, 0, kAlice, 1); }, -1, 302},
        {"identify", [&] { return ops_identify(&m_dev, 0, kAlice, 0, -1); }, kAlice, 402},
        {"search", [&] { return ops_search(&m_dev, 0, kAlice, 0, -1) == nullptr ? -1 : 0; }, -1, 602},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bio_set_all_status(&m_dev, 9, 9, 9);
        EXPECT_EQ(c.run(), c.ret);
        EXPECT_EQ(bio_get_dev_status(&m_dev), 0);
        EXPECT_EQ(bio_get_ops_result(&m_dev), c.result);
    }
}

// Verification against a slot enrolled for another user never succeeds,
// whichever finger is placed and whichever index is named.
TEST_F(DriverOperations, AnotherUsersSlotNeverMatches)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    for (int idx : {0, 1, 2}) {
        SCOPED_TRACE(idx);
        EXPECT_EQ(verifyWith(kBob, idx, kThumb), -1);
        EXPECT_EQ(bio_get_ops_result(&m_dev), 302);
        sim.pushEvent(UserEvent::good(kThumb));
        EXPECT_EQ(ops_identify(&m_dev, 0, kBob, 0, -1), kBob);
        EXPECT_NE(bio_get_ops_result(&m_dev), 400);
        sim.clearEvents();
    }
}

// The stop from a second framework thread ends a running enrolment or
// verification with its cancelled numbers, and the device works on.
TEST_F(DriverOperations, StopFromAnotherThread)
{
    auto enrolling = std::async(std::launch::async, [&] { return ops_enroll(&m_dev, 0, kAlice, 1, "thumb"); });
    waitFor(SimModule::Operation::Enrol);
    EXPECT_EQ(ops_stop_by_user(&m_dev), 0);
    EXPECT_EQ(enrolling.get(), -1);
    EXPECT_EQ(numbers(), (Numbers{0, 203, 203}));
    EXPECT_EQ(ops_get_feature_list(&m_dev, 0, kAlice, 0, -1), nullptr) << "nothing was filed";

    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    auto verifying = std::async(std::launch::async, [&] { return ops_verify(&m_dev, 0, kAlice, 1); });
    waitFor(SimModule::Operation::Verify);
    EXPECT_EQ(ops_stop_by_user(&m_dev), 0);
    EXPECT_EQ(verifying.get(), -1);
    EXPECT_EQ(numbers(), (Numbers{0, 303, 303}));

    EXPECT_EQ(verifyWith(kAlice, 1, kThumb), 0) << "the device works on after a stop";
}

// A stop asked in the first moments of an operation, while it reads the
// database, takes the device or starts the module: the operation ends as
// cancelled, and each stop returns once it has (its cancelled number is
// set by then), none returns having stopped nothing. Three framework
// threads ask at once, at points swept over the start; the time counts from
// the busy status the driver sets when the operation begins, as the
// framework's stop would. No finger comes, so a lost stop leaves the
// operation waiting: the test then ends it with presses and fails.
TEST_F(DriverOperations, AStopInTheFirstMomentsEndsTheOperation)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    struct Case {
        const char *name;
        std::function<void()> run;
        int cancelled;
    };
    const Case cases[] = {
        {"enrol", [&] { ops_enroll(&m_dev, 0, kAlice, 2, "index"); }, 203},
        {"verify", [&] { ops_verify(&m_dev, 0, kAlice, 1); }, 303},
        {"identify", [&] { ops_identify(&m_dev, 0, kAlice, 0, -1); }, 403},
        {"search", [&] { bio_sto_free_feature_info_list(ops_search(&m_dev, 0, kAlice, 0, -1)); }, 603},
    };
    constexpr int kStoppers = 3;
    for (const Case &c : cases) {
        for (int delayMs : {0, 5, 10, 20, 35}) {
            SCOPED_TRACE(std::string(c.name) + ", stops " + std::to_string(delayMs) + " ms in");
            sim.clearEvents();
            bio_set_all_status(&m_dev, 0, 0, 0);
            auto operation = std::async(std::launch::async, c.run);
            const auto limit = std::chrono::steady_clock::now() + test_support::kStallLimit;
            while (bio_get_dev_status(&m_dev) == 0 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            std::vector<std::future<std::pair<int, int>>> stops;
            for (int i = 0; i < kStoppers; ++i)
                stops.push_back(std::async(std::launch::async, [&] {
                    const int rc = ops_stop_by_user(&m_dev);
                    return std::make_pair(rc, bio_get_ops_result(&m_dev));
                }));
            if (operation.wait_for(test_support::kStallLimit) != std::future_status::ready) {
                ADD_FAILURE() << "the operation went on after the stops";
                presses(kIndex); // a finger ends it, and with it any stop held up inside the driver
            }
            operation.get();
            EXPECT_EQ(numbers(), (Numbers{0, c.cancelled, c.cancelled}));
            for (auto &stop : stops) {
                ASSERT_EQ(stop.wait_for(test_support::kStallLimit), std::future_status::ready)
                    << "a stop did not return";
                const std::pair<int, int> got = stop.get();
                EXPECT_EQ(got.first, 0);
                EXPECT_EQ(got.second, c.cancelled) << "a stop returned before the operation had ended";
            }
        }
    }
    EXPECT_EQ(sim.usedSlots().size(), 1u) << "no stopped enrolment left a template";
    feature_info *list = ops_get_feature_list(&m_dev, 0, kAlice, 0, -1);
    EXPECT_EQ(listLength(list), 1u);
    bio_sto_free_feature_info_list(list);
    EXPECT_EQ(ops_stop_by_user(&m_dev), 0) << "a stop with no operation returns at once";
    EXPECT_EQ(verifyWith(kAlice, 1, kThumb), 0) << "the device works on after the stops";
}

// A detach from the hot-plug thread while an open synchronises (here held
// up by the owner lock another process holds) owes the next new connection
// a synchronisation: it is not cleared by the open it interrupted.
TEST_F(DriverOperations, ADetachDuringTheOpensSynchronisationIsNotLost)
{
    ASSERT_EQ(enrol(kBob, 1, kThumb), 0);
    ASSERT_EQ(sim.usedSlots().size(), 1u);
    // Bob's feature goes from the database behind the driver's back, so the
    // next synchronisation deletes his template and forgets his owner line.
    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM samples; DELETE FROM features;", nullptr, nullptr, nullptr), SQLITE_OK);
    bio_sto_disconnect_db(db);
    auto *device = static_cast<FingerDevice *>(m_dev.dev_priv);
    ASSERT_NE(device, nullptr);
    const int held = ::open((ruvex_owner_path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    ops_detach(&m_dev);
    device->disconnect(); // the module came back: the next open connects anew
    auto opening = std::async(std::launch::async, [&] { return ops_open(&m_dev); });
    // The template is deleted, and the owner line waits for the lock.
    EXPECT_TRUE(test_support::waitWhileProgressing([&] { return sim.usedSlots().empty(); }, [] { return 0; }));
    ops_detach(&m_dev);
    ::close(held);
    EXPECT_EQ(opening.get(), 0);

    device->disconnect();
    config_test::LogCapture log;
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_TRUE(log.contains("enter function ruvex_sync_invalid_db")) << "the detach's synchronisation was lost";
}

// The database refuses the feature of a finished enrolment: the template is
// removed from the module again and the enrolment fails, so module and
// database agree (neither holds the finger).
TEST_F(DriverOperations, RefusedFeatureLeavesModuleAndDatabaseConsistent)
{
    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON features BEGIN SELECT RAISE(ABORT, 'full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    bio_sto_disconnect_db(db);

    EXPECT_EQ(enrol(kAlice, 1, kThumb), -1);
    EXPECT_EQ(numbers(), (Numbers{0, 202, 202}));
    EXPECT_TRUE(sim.usedSlots().empty()) << "the unfiled template was deleted";
    EXPECT_EQ(ops_get_feature_list(&m_dev, 0, kAlice, 0, -1), nullptr);
}

// Listing needs no opened device, and without one nothing is compared with
// a module: a feature whose template is gone is listed as the database holds it.
TEST_F(DriverOperations, FeatureListWithoutAnOpenedDeviceIsTheDatabases)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    for (unsigned slot : sim.usedSlots())
        sim.clearSlot(slot);
    feature_info *list = ops_get_feature_list(&m_dev, 0, kAlice, 0, -1);
    ASSERT_EQ(listLength(list), 1u);
    EXPECT_STRNE(list->index_name, "thumb") << "with the device, a missing template is marked";
    bio_sto_free_feature_info_list(list);

    bio_dev fresh{};
    ASSERT_EQ(ops_configure(&fresh, nullptr), 0);
    list = ops_get_feature_list(&fresh, 0, kAlice, 0, -1);
    EXPECT_EQ(bio_get_ops_result(&fresh), 800);
    ASSERT_EQ(listLength(list), 1u);
    EXPECT_STREQ(list->index_name, "thumb");
    bio_sto_free_feature_info_list(list);
    ops_free(&fresh);
}

// A user at the per-user limit is refused before the device is asked.
TEST_F(DriverOperations, UserLimitRefusesEnrolment)
{
    const uint64_t limit = static_cast<FingerDevice *>(m_dev.dev_priv)->getDevFeature()->m_max_user_record_count;
    ASSERT_GT(limit, 1u);
    for (uint64_t i = 0; i + 1 < limit; ++i)
        ASSERT_EQ(enrol(kAlice, static_cast<int>(i), 100 + static_cast<uint32_t>(i)), 0) << i;
    ASSERT_EQ(enrol(kAlice, static_cast<int>(limit), 200), 0) << "one below the limit runs";
    sim.clearEvents();
    const unsigned before = static_cast<unsigned>(sim.usedSlots().size());
    EXPECT_EQ(ops_enroll(&m_dev, 0, kAlice, 99, "over"), -1);
    EXPECT_EQ(numbers(), (Numbers{0, 202, 1043}));
    EXPECT_EQ(sim.usedSlots().size(), before);
}

// The framework's threads meeting the device's lifetime: a hot-plug open
// that drops the device (its module re-enumerated) and connects a new one,
// detaches from the hot-plug thread and stops from the method threads, with
// and without an operation running. Every overlap is one the framework may
// make; nothing the other threads use is freed under them, no stop is lost.
class DriverLifetime : public DriverOperations
{
protected:
    // The module leaves the bus and comes back at a new address: the held
    // connection is dead, and the next open connects anew.
    void replug()
    {
        bed->unplug();
        bed->plug();
        ASSERT_TRUE(bed->waitForPresence(true, 60000));
    }
    // Runs `call` on its own thread again and again until `done`, counting
    // the thread in `started` before its first call. Its result: the module's
    // exchange count when the earliest call ended that began after the
    // module had exchanged past `from` (the count an open began at), or the
    // largest count when none did.
    std::future<uint64_t> repeatUntil(const std::atomic<bool> &done, std::atomic<unsigned> &started,
                                      const std::atomic<uint64_t> &from, std::function<void()> call)
    {
        return std::async(std::launch::async, [this, &done, &started, &from, call] {
            uint64_t earliest = UINT64_MAX;
            ++started;
            while (!done) {
                const uint64_t began = sim.exchanges();
                call();
                if (began > from)
                    earliest = std::min(earliest, sim.exchanges());
            }
            return earliest;
        });
    }
};

// With nothing running, a stop (a request just after an operation ended) and
// a detach from the hot-plug thread go on while an open finds the module
// re-enumerated, drops the device and its connection and connects a new one.
TEST_F(DriverLifetime, AStopAndADetachWithNothingRunningRaceAnOpenThatConnectsAnew)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        replug();
        std::atomic<bool> opened{false};
        std::atomic<unsigned> started{0};
        std::atomic<uint64_t> from{UINT64_MAX};
        auto stops = repeatUntil(opened, started, from, [&] { (void)ops_stop_by_user(&m_dev); });
        auto stopsToo = repeatUntil(opened, started, from, [&] { (void)ops_stop_by_user(&m_dev); });
        auto detaches = repeatUntil(opened, started, from, [&] { ops_detach(&m_dev); });
        // The three call on before the open starts, and go on while it runs.
        ASSERT_TRUE(test_support::waitWhileProgressing([&] { return started == 3; }, [] { return 0; }));
        from = sim.exchanges();
        const int rc = ops_open(&m_dev);
        opened = true;
        EXPECT_EQ(rc, 0);
        // The count after the open's last exchange (a stop's abort aside).
        const std::vector<SimModule::ExchangeRecord> history = sim.history();
        uint64_t last = sim.exchanges();
        for (auto at = history.rbegin(); at != history.rend() && at->command == 0xF2; ++at)
            --last;
        // A stop never waits for an open: one began and ended while the open
        // still exchanged with the module.
        EXPECT_LE(std::min(stops.get(), stopsToo.get()), last) << "every stop waited for the open";
        (void)detaches.get();
        EXPECT_EQ(ops_stop_by_user(&m_dev), 0) << "a stop with nothing running on an open device";
    }
    EXPECT_EQ(verifyWith(kAlice, 1, kThumb), 0) << "the device works on";
    EXPECT_EQ(sim.usedSlots().size(), 1u);
}

// A stop is asked while an operation polls the module, and the module
// leaves the bus at the abort that stop makes the operation send; the
// hot-plug thread detaches, the module comes back and the hot-plug thread
// opens. The stop was asked while the operation ran: it ends as cancelled
// whichever device the record names by then, never as failed, and the
// device works on; no stopped enrolment leaves a template.
TEST_F(DriverLifetime, TheModuleUnpluggedDuringAnOperationWhileTheHotPlugThreadDetachesAndOpens)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    struct Case {
        const char *name;
        std::function<int()> run;
        SimModule::Operation polling;
        int cancelled;
    };
    const Case cases[] = {
        {"verify", [&] { return ops_verify(&m_dev, 0, kAlice, 1); }, SimModule::Operation::Verify, 303},
        {"enrol", [&] { return ops_enroll(&m_dev, 0, kAlice, 2, "index"); }, SimModule::Operation::Enrol, 203},
    };
    for (const Case &c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            sim.clearEvents();
            bio_set_all_status(&m_dev, 0, 0, 0);
            auto operation = std::async(std::launch::async, c.run);
            waitFor(c.polling);
            sim.addFault(fpsim::Fault::onCommand(0xF2, fpsim::FaultKind::Unplug));
            auto stop = std::async(std::launch::async, [&] { return ops_stop_by_user(&m_dev); });
            // Only a stop that was asked sends the abort.
            ASSERT_TRUE(bed->waitForPresence(false, 60000)) << "no abort reached the module";
            auto hotplug = std::async(std::launch::async, [&] {
                ops_detach(&m_dev);
                sim.replug();
                bed->plug();
                return ops_open(&m_dev);
            });
            ASSERT_EQ(operation.wait_for(test_support::kStallLimit), std::future_status::ready)
                << "the operation went on after the stop";
            EXPECT_EQ(operation.get(), -1);
            EXPECT_EQ(bio_get_ops_result(&m_dev), c.cancelled) << "the stop was lost";
            sim.clearFaults();
            ASSERT_EQ(stop.wait_for(test_support::kStallLimit), std::future_status::ready);
            (void)stop.get();
            ASSERT_EQ(hotplug.wait_for(test_support::kStallLimit), std::future_status::ready);
            if (hotplug.get() != 0) { // the open met the module before it was back on the bus
                ASSERT_EQ(ops_open(&m_dev), 0);
            }
        }
    }
    ASSERT_EQ(ops_open(&m_dev), 0) << "the open synchronises what an enrolment cut short left";
    EXPECT_EQ(sim.usedSlots().size(), 1u) << "no stopped enrolment left a template";
    EXPECT_EQ(verifyWith(kAlice, 1, kThumb), 0) << "the device works on";
}

// A stop asked while the module holds a reply back past the exchange's
// bound: the operation ends as cancelled, not as the timeout it met.
TEST_F(DriverLifetime, AStopDuringAHeldBackExchangeEndsTheOperationAsCancelled)
{
    ASSERT_EQ(enrol(kAlice, 1, kThumb), 0);
    struct Case {
        const char *name;
        uint8_t command; // the exchange held back
        std::function<int()> run;
        int cancelled;
    };
    const Case cases[] = {
        {"enrolment's slot list", 0x1F, [&] { return ops_enroll(&m_dev, 0, kAlice, 2, "index"); }, 203},
        {"verification's start", 0x33, [&] { return ops_verify(&m_dev, 0, kAlice, 1); }, 303},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearEvents();
        bio_set_all_status(&m_dev, 0, 0, 0);
        const uint64_t before = sim.exchanges();
        sim.addFault(fpsim::Fault::onCommand(c.command, fpsim::FaultKind::Delay, 25000));
        auto operation = std::async(std::launch::async, c.run);
        // The held exchange has been sent once the module counted it.
        ASSERT_TRUE(test_support::waitWhileProgressing([&] { return sim.activeFaults() == 0; },
                                                       [] { return 0; }));
        EXPECT_GT(sim.exchanges(), before);
        EXPECT_EQ(ops_stop_by_user(&m_dev), 0);
        EXPECT_EQ(operation.get(), -1);
        EXPECT_EQ(numbers(), (Numbers{0, c.cancelled, c.cancelled}));
        sim.clearFaults();
    }
    ASSERT_EQ(ops_open(&m_dev), 0);
    EXPECT_EQ(sim.usedSlots().size(), 1u);
    EXPECT_EQ(verifyWith(kAlice, 1, kThumb), 0) << "the device works on";
}

} // namespace

/*
 * Checks the per-record status numbers (device status, operation result and notification id)
 * through their setters and getters, together with the listener a record can carry. Seen gathers
 * what a listener receives. The last two tests show that a listener may call the getters, and that
 * two threads calling bio_set_all_status never leave or report a mix of their values.
 */
#include "biometric_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// calls is guarded by mutex because listeners run on the setter threads; inconsistent is atomic so
// it can be counted without the lock.
struct Seen {
    std::mutex mutex;
    std::vector<std::vector<int>> calls; // changed, status, result, mid
    std::atomic<int> inconsistent{0};
};

// Stores the changed mask and the three numbers the listener was handed.
void record(bio_dev *, unsigned changed, int status, int result, int mid, void *data)
{
    auto *seen = static_cast<Seen *>(data);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->calls.push_back({static_cast<int>(changed), status, result, mid});
}

TEST(Status, SettersAndGettersKeepEachNumber)
{
    auto dev = std::make_unique<bio_dev>();
    bio_set_dev_status(dev.get(), 201);
    bio_set_ops_abs_result(dev.get(), 203);
    bio_set_notify_abs_mid(dev.get(), 1041);
    EXPECT_EQ(bio_get_dev_status(dev.get()), 201);
    EXPECT_EQ(bio_get_ops_result(dev.get()), 203);
    EXPECT_EQ(bio_get_notify_mid(dev.get()), 1041);

    // Setting the result and the id leaves the device status untouched.
    bio_set_ops_result(dev.get(), 0);
    bio_set_notify_mid(dev.get(), 0);
    EXPECT_EQ(bio_get_dev_status(dev.get()), 201);
    EXPECT_EQ(bio_get_ops_result(dev.get()), 0);
    EXPECT_EQ(bio_get_notify_mid(dev.get()), 0);

    bio_set_all_status(dev.get(), 0, 300, 300);
    EXPECT_EQ(bio_get_dev_status(dev.get()), 0);
    EXPECT_EQ(bio_get_ops_result(dev.get()), 300);
    EXPECT_EQ(bio_get_notify_mid(dev.get()), 300);
}

TEST(Status, NumbersArePerRecord)
{
    auto a = std::make_unique<bio_dev>();
    auto b = std::make_unique<bio_dev>();
    bio_set_all_status(a.get(), 1, 2, 3);
    bio_set_all_status(b.get(), 4, 5, 6);
    EXPECT_EQ(bio_get_notify_mid(a.get()), 3);
    EXPECT_EQ(bio_get_notify_mid(b.get()), 6);
}

// A null record is ignored by the setters and the listener setter, the getters return -1 and
// is_enable returns 0.
TEST(Status, NullRecordIsIgnored)
{
    bio_set_dev_status(nullptr, 1);
    bio_set_all_status(nullptr, 1, 2, 3);
    bio_set_status_listener(nullptr, record, nullptr);
    EXPECT_EQ(bio_get_dev_status(nullptr), -1);
    EXPECT_EQ(bio_get_ops_result(nullptr), -1);
    EXPECT_EQ(bio_get_notify_mid(nullptr), -1);
    EXPECT_EQ(bio_dev_is_enable(nullptr, nullptr), 0);
}

TEST(Status, DriverIdsAreDistinctAndRecordsEnabled)
{
    int a = bio_get_empty_driver_id();
    int b = bio_get_empty_driver_id();
    EXPECT_NE(a, b);
    auto dev = std::make_unique<bio_dev>();
    // A fresh record with no configuration counts as enabled.
    EXPECT_EQ(bio_dev_is_enable(dev.get(), nullptr), 1);
}

TEST(Status, ListenerSeesWhatEachCallSetAndMayCallBack)
{
    auto dev = std::make_unique<bio_dev>();
    Seen seen;
    bio_set_status_listener(dev.get(), record, &seen);
    bio_set_dev_status(dev.get(), 201);
    bio_set_notify_abs_mid(dev.get(), 1032);
    bio_set_all_status(dev.get(), 0, 202, 202);
    bio_set_status_listener(dev.get(), nullptr, nullptr);
    bio_set_dev_status(dev.get(), 7); // no longer reported

    // Each call reports only the bits it changed, yet all three current numbers: the second row
    // still carries status 201.
    std::vector<std::vector<int>> want = {
        {BIO_CHANGED_DEV_STATUS, 201, 0, 0},
        {BIO_CHANGED_NOTIFY_MID, 201, 0, 1032},
        {BIO_CHANGED_DEV_STATUS | BIO_CHANGED_OPS_RESULT | BIO_CHANGED_NOTIFY_MID, 0, 202, 202},
    };
    EXPECT_EQ(seen.calls, want);

    // The listener runs without the framework's lock: calling back works.
    int result = 0;
    // result becomes 1 when the getter, called inside the listener, already sees the id being
    // reported.
    bio_set_status_listener(
        dev.get(),
        [](bio_dev *d, unsigned, int, int, int mid, void *data) {
            *static_cast<int *>(data) = bio_get_notify_mid(d) == mid ? 1 : -1;
        },
        &result);
    bio_set_notify_abs_mid(dev.get(), 1041);
    EXPECT_EQ(result, 1);
}

// Two threads set all three numbers at once, each with its own value in all
// three; a third reads. Every snapshot handed to the listener, and the end
// state, must show the three numbers of one call, never a mix.
TEST(Status, ConcurrentSettersFromTwoThreadsStayConsistent)
{
    auto dev = std::make_unique<bio_dev>();
    Seen seen;
    bio_set_status_listener(
        dev.get(),
        [](bio_dev *, unsigned, int status, int result, int mid, void *data) {
            auto *s = static_cast<Seen *>(data);
            if (status != result || result != mid) {
                ++s->inconsistent;
            }
            std::lock_guard<std::mutex> lock(s->mutex);
            s->calls.push_back({status});
        },
        &seen);

    constexpr int kRounds = 20000;
    std::atomic<bool> go{false};
    // Both setters spin on go so they start together; their ranges are disjoint, 100000 to 119999
    // and 200000 to 219999.
    auto setter = [&](int base) {
        while (!go) {
        }
        for (int i = 0; i < kRounds; ++i) {
            bio_set_all_status(dev.get(), base + i, base + i, base + i);
        }
    };
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (!stop) {
            int mid = bio_get_notify_mid(dev.get());
            // 0 is the untouched start; anything else outside 100000..299999 was never written.
            if (mid != 0 && (mid < 100000 || mid >= 300000)) {
                ++badReads;
            }
        }
    });
    std::thread a(setter, 100000);
    std::thread b(setter, 200000);
    go = true;
    a.join();
    b.join();
    stop = true;
    reader.join();

    EXPECT_EQ(seen.inconsistent.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    // One listener call per setter call: 2 × 20000.
    EXPECT_EQ(seen.calls.size(), static_cast<size_t>(2 * kRounds));
    int last = bio_get_notify_mid(dev.get());
    // The last write wins, 119999 or 219999, and the other two numbers must match it.
    EXPECT_TRUE(last == 100000 + kRounds - 1 || last == 200000 + kRounds - 1) << last;
    EXPECT_EQ(bio_get_dev_status(dev.get()), last);
    EXPECT_EQ(bio_get_ops_result(dev.get()), last);
}

} // namespace

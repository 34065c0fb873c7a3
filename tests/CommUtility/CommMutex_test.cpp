/*
 * Exercises the C mutex wrappers and the CommMutex singleton as a caller sees them: argument
 * refusal, the name length limit, independence of handles made under one name, recursive
 * ownership, mutual exclusion, a refused destroy of a held mutex, and the time helpers. Each test
 * makes its own handles with CommUtil_Mutex_Init and gives them back with CommUtil_Mutex_Destroy,
 * so the singleton is the only state tests share. Cross-thread steps are ordered with promises, so
 * a lock is known to be held before another thread acts on it. onOtherThread is used wherever a
 * call must come from a thread that does not own the mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sched.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "CommMutex.h"

namespace
{

// Codes the tests compare against, each failure distinct, so a refused argument, a failed destroy
// and a failed unlock can be told apart.
constexpr uint32_t kOk = 0, kBad = 0x80000002, kDestroyFail = 0x80000004, kUnlockFail = 0x80000008;

// Runs `fn` on another thread and returns its result.
template <typename F> auto onOtherThread(F fn) -> decltype(fn())
{
    // std::launch::async forces a new thread, so the callable never runs on the caller's thread
    // and ownership checks see a different owner; get() blocks until it ends and rethrows any
    // exception.
    auto task = std::async(std::launch::async, fn);
    return task.get();
}

TEST(CommMutex, MissingArgumentsRefused)
{
    // A non-null sentinel shows that a refused Init leaves the output untouched rather than
    // writing null into it.
    void *h = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(CommUtil_Mutex_Init(nullptr, &h), kBad);
    EXPECT_EQ(h, reinterpret_cast<void *>(0x1));
    EXPECT_EQ(CommUtil_Mutex_Init("name", nullptr), kBad);
    EXPECT_EQ(CommUtil_Mutex_Lock(nullptr), kBad);
    EXPECT_EQ(CommUtil_Mutex_Unlock(nullptr), kBad);
    EXPECT_EQ(CommUtil_Mutex_Destroy(nullptr), kBad);
}

TEST(CommMutex, NameLengthLimit)
{
    // 4095 characters is the longest name accepted and 4096 the first refused; the empty name
    // below is accepted too.
    const std::string longest(4095, 'n'), tooLong(4096, 'n');
    void *h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init(longest.c_str(), &h), kOk);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), kOk);

    void *untouched = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(CommUtil_Mutex_Init(tooLong.c_str(), &untouched), kBad);
    EXPECT_EQ(untouched, reinterpret_cast<void *>(0x1));
    EXPECT_EQ(CommUtil_Mutex_Init("", &h), kOk);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), kOk);
}

TEST(CommMutex, SameNameGivesIndependentMutexes)
{
    // The two handles are made under the same name, yet the test expects distinct handles that
    // lock independently.
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("SerialComm_Lock_/dev/ttyS0", &first), kOk);
    ASSERT_EQ(CommUtil_Mutex_Init("SerialComm_Lock_/dev/ttyS0", &second), kOk);
    EXPECT_NE(first, second);

    std::promise<void> held, release;
    std::thread holder([&] {
        EXPECT_EQ(CommUtil_Mutex_Lock(first), kOk);
        held.set_value();
        release.get_future().wait();
        EXPECT_EQ(CommUtil_Mutex_Unlock(first), kOk);
    });
    // Waiting on held guarantees that first is locked before second is tried.
    held.get_future().wait();
    // Would never return if the two handles shared one mutex.
    EXPECT_EQ(CommUtil_Mutex_Lock(second), kOk);
    // second is owned by this thread now, so an unlock from another thread is refused with
    // kUnlockFail and the lock stays held for the unlock that follows.
    EXPECT_EQ(onOtherThread([&] { return CommUtil_Mutex_Unlock(second); }), kUnlockFail);
    EXPECT_EQ(CommUtil_Mutex_Unlock(second), kOk);
    // Lets the holder unlock first; joining before the destroys means neither handle is destroyed
    // while held.
    release.set_value();
    holder.join();

    EXPECT_EQ(CommUtil_Mutex_Destroy(first), kOk);
    EXPECT_EQ(CommUtil_Mutex_Destroy(second), kOk);
}

TEST(CommMutex, RecursiveHoldNeedsAsManyUnlocks)
{
    void *h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("op_mutex_0003:0012:00", &h), kOk);
    // Two locks on one thread both succeed, so the mutex is recursive and stays held until as many
    // unlocks have followed.
    ASSERT_EQ(CommUtil_Mutex_Lock(h), kOk);
    ASSERT_EQ(CommUtil_Mutex_Lock(h), kOk);
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), kOk);
    // Still held by this thread: another thread neither owns nor may release it.
    EXPECT_EQ(onOtherThread([&] { return CommUtil_Mutex_Unlock(h); }), kUnlockFail);
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), kOk);
    // With both holds released, a third unlock finds this thread no longer the owner and is
    // refused.
    EXPECT_EQ(CommUtil_Mutex_Unlock(h), kUnlockFail);
    // Free now: another thread takes and returns it.
    EXPECT_EQ(onOtherThread([&] {
                  uint32_t rc = CommUtil_Mutex_Lock(h);
                  return rc == kOk ? CommUtil_Mutex_Unlock(h) : rc;
              }),
              kOk);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), kOk);
}

TEST(CommMutex, ExcludesOtherThreads)
{
    void *h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("abort_mutex_0003:0012:00", &h), kOk);
    // 4 threads times 2000 rounds: the counter should reach exactly 8000.
    constexpr int kThreads = 4, kRounds = 2000;
    // volatile keeps the read and the write as separate memory accesses, so without exclusion a
    // yield between them would lose updates.
    volatile long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // An ASSERT here only leaves this thread's lambda after recording the failure; the
                // other threads carry on.
                ASSERT_EQ(CommUtil_Mutex_Lock(h), kOk);
                const long seen = counter;
                sched_yield(); // invite a lost update if the lock did not hold
                counter = seen + 1;
                ASSERT_EQ(CommUtil_Mutex_Unlock(h), kOk);
            }
        });
    for (auto &t : threads)
        t.join();
    // Any thread entering while another sat between read and write would leave the counter below
    // 8000.
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), kOk);
}

TEST(CommMutex, DestroyOfAHeldMutexIsRefusedAndRetried)
{
    void *h = nullptr;
    ASSERT_EQ(CommUtil_Mutex_Init("get_list_mutex_0003:0012:00", &h), kOk);
    std::promise<void> held, release;
    std::thread holder([&] {
        EXPECT_EQ(CommUtil_Mutex_Lock(h), kOk);
        held.set_value();
        release.get_future().wait();
        EXPECT_EQ(CommUtil_Mutex_Unlock(h), kOk);
    });
    held.get_future().wait();
    // Destroying while another thread holds the lock is refused with kDestroyFail, and the handle
    // stays usable.
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), kDestroyFail);
    release.set_value();
    holder.join();
    // The refused destroy left a working mutex behind.
    ASSERT_EQ(CommUtil_Mutex_Lock(h), kOk);
    ASSERT_EQ(CommUtil_Mutex_Unlock(h), kOk);
    EXPECT_EQ(CommUtil_Mutex_Destroy(h), kOk);
}

TEST(CommMutex, OneInstanceForConcurrentFirstCalls)
{
    // Eight threads race on the first getInstance call; each must get the pointer this thread
    // gets.
    std::vector<std::future<CommMutex *>> seen;
    for (int i = 0; i < 8; ++i)
        seen.push_back(std::async(std::launch::async, [] { return CommMutex::getInstance(); }));
    CommMutex *first = CommMutex::getInstance();
    ASSERT_NE(first, nullptr);
    for (auto &f : seen)
        EXPECT_EQ(f.get(), first);
}

TEST(CommMutex, TimeHelpers)
{
    // Zero and non-zero arguments both return OK for sleep and sleepBusy.
    EXPECT_EQ(CommMutex::sleep(0), UtilRet::OK);
    EXPECT_EQ(CommMutex::sleep(1), UtilRet::OK);
    EXPECT_EQ(CommMutex::sleepBusy(0), UtilRet::OK);
    EXPECT_EQ(CommMutex::sleepBusy(10), UtilRet::OK);

    // Wall-clock milliseconds since the epoch: seconds times 1000 plus microseconds divided by
    // 1000.
    auto wallMs = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    };
    const uint64_t before = wallMs();
    const uint64_t tick = CommMutex::getTickCount();
    const uint64_t after = wallMs();
    // getTickCount is expected on the same wall-clock millisecond scale, bracketed by readings
    // taken just before and after it.
    EXPECT_LE(before, tick);
    EXPECT_LE(tick, after);
}

} // namespace

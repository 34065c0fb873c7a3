/*
 * Tests the C thread wrappers (create, join, terminate) and the CommThread static helpers, which
 * take a detach flag and return an id, with kNoThread meaning no thread was started. Successful
 * starts are seen through a shared value the thread writes; failed starts are forced by swapping
 * the process-wide default pthread attributes so that no thread can be created. Threads report
 * their own detach state through a promise held by a shared_ptr, so the test may finish before a
 * detached thread has fully left. A thread joining itself checks that the refusal leaves its
 * handle usable for a later join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "CommThread.h"

namespace
{

// Codes compared against; kUnknown is what the tests expect both for a failed start and for a
// refused self-join.
constexpr uint32_t kOk = 0, kUnknown = 0x80000001, kBad = 0x80000002;

// Thread body for the C wrapper: stores 42 in the atomic passed as argument so the test can see it
// ran; the tests never check the returned 7.
int storeArgument(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(42);
    return 7;
}

TEST(CommThread, StartedThreadRunsAndJoins)
{
    using Finish = uint32_t (*)(void *);
    // Join and Terminate are each expected to finish a thread whose body has run to completion;
    // every pass starts a new thread.
    const Finish finishes[] = {CommUtil_Thread_Join, CommUtil_Thread_Terminate};
    for (Finish finish : finishes) {
        std::atomic<int> value{0};
        void *h = nullptr;
        ASSERT_EQ(CommUtil_Thread_Create(storeArgument, &value, &h), kOk);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(finish(h), kOk);
        // The store is checked only after finish returns, so finish must have waited for the
        // thread.
        EXPECT_EQ(value.load(), 42);
    }
}

TEST(CommThread, MissingArgumentsRefused)
{
    std::atomic<int> value{0};
    void *h = nullptr;
    // A null function leaves the output handle null and starts nothing, which value staying 0
    // confirms at the end.
    EXPECT_EQ(CommUtil_Thread_Create(nullptr, &value, &h), kBad);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(CommUtil_Thread_Create(storeArgument, &value, nullptr), kBad);
    EXPECT_EQ(CommUtil_Thread_Join(nullptr), kBad);
    EXPECT_EQ(CommUtil_Thread_Terminate(nullptr), kBad);
    EXPECT_EQ(value.load(), 0);
}

// Makes every thread started with default attributes ask for a stack larger
// than the address space, so that pthread_create fails; restores the old
// default on leaving.
class ImpossibleThreadStacks
{
public:
    ImpossibleThreadStacks()
    {
        // The current default is saved first; ok_ stays false if any step fails, and the test
        // asserts on it before relying on the failure.
        ok_ = pthread_getattr_default_np(&saved_) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // A stack of 2^50 bytes cannot be reserved, so any pthread_create that uses the defaults
        // fails.
        ok_ = ok_ && pthread_attr_setstacksize(&huge, size_t(1) << 50) == 0 &&
              pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~ImpossibleThreadStacks()
    {
        // Puts the saved default back, then frees the saved attribute object.
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool ok() const { return ok_; }

private:
    pthread_attr_t saved_;
    bool ok_ = false;
};

TEST(CommThread, StartFailureIsReportedWithoutHandle)
{
    std::atomic<int> value{0};
    // The sentinel lets the test show that a failed Create sets the handle to null.
    void *h = reinterpret_cast<void *>(0x1);
    {
        ImpossibleThreadStacks guard;
        ASSERT_TRUE(guard.ok());
        EXPECT_EQ(CommUtil_Thread_Create(storeArgument, &value, &h), kUnknown);
        // Both detach-flag values fail the same way under the impossible stack and return
        // kNoThread.
        EXPECT_EQ(CommThread::createThread([](void *) -> void * { return nullptr; }, nullptr, 0),
                  CommThread::kNoThread);
        EXPECT_EQ(CommThread::createThread([](void *) -> void * { return nullptr; }, nullptr, 1),
                  CommThread::kNoThread);
    }
    // Checked after the guard's scope has closed, so the default attributes are restored before
    // any further thread starts.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(value.load(), 0);

    // With the defaults back, threads start again.
    ASSERT_EQ(CommUtil_Thread_Create(storeArgument, &value, &h), kOk);
    EXPECT_EQ(CommUtil_Thread_Join(h), kOk);
    EXPECT_EQ(value.load(), 42);
}

struct DetachProbe {
    std::promise<int> state;
};

// The thread owns a reference to its probe, so a detached thread that is still
// leaving set_value never touches a probe the test has already dropped.
void *reportDetachState(void *arg)
{
    // Takes ownership of the heap-allocated shared_ptr passed in; it is deleted when the function
    // returns, dropping the thread's reference to the probe.
    std::unique_ptr<std::shared_ptr<DetachProbe>> probe(static_cast<std::shared_ptr<DetachProbe> *>(arg));
    pthread_attr_t attr;
    int detachState = -1;
    // Reads the calling thread's actual attributes; if that fails the reported state stays -1,
    // matching neither expected value.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &detachState);
        pthread_attr_destroy(&attr);
    }
    (*probe)->state.set_value(detachState);
    return nullptr;
}

TEST(CommThread, CreateThreadDetachedOrJoinable)
{
    auto detached = std::make_shared<DetachProbe>();
    auto detachedState = detached->state.get_future();
    // The new shared_ptr is handed to the thread, which deletes it; a flag of 1 is expected to
    // give a detached thread.
    ASSERT_NE(CommThread::createThread(reportDetachState, new std::shared_ptr<DetachProbe>(detached), 1),
              CommThread::kNoThread);
    EXPECT_EQ(detachedState.get(), PTHREAD_CREATE_DETACHED);

    auto joinable = std::make_shared<DetachProbe>();
    auto joinableState = joinable->state.get_future();
    const unsigned long id =
        CommThread::createThread(reportDetachState, new std::shared_ptr<DetachProbe>(joinable), 0);
    ASSERT_NE(id, CommThread::kNoThread);
    EXPECT_EQ(joinableState.get(), PTHREAD_CREATE_JOINABLE);
    // Only the joinable thread is joined; joinThread returns 0 when the join succeeds.
    EXPECT_EQ(CommThread::joinThread(id), 0);
}

TEST(CommThread, TerminateThreadCancelsWhenAsked)
{
    // The body never returns, so only cancellation at pause() can end it.
    const unsigned long id = CommThread::createThread(
        [](void *) -> void * {
            for (;;)
                pause(); // a cancellation point
        },
        nullptr, 0);
    ASSERT_NE(id, CommThread::kNoThread);
    // A second argument of 1 asks for cancellation, and terminateThread is expected to return 0
    // for the thread blocked in pause().
    EXPECT_EQ(CommThread::terminateThread(id, 1), 0);
}

struct SelfJoin {
    std::promise<void *> handle;
    std::promise<uint32_t> result;
};

int joinItself(void *arg)
{
    auto *s = static_cast<SelfJoin *>(arg);
    // Blocks until the test publishes the handle, because Create fills it in only after the thread
    // may already be running.
    void *own = s->handle.get_future().get();
    s->result.set_value(CommUtil_Thread_Join(own));
    return 0;
}

TEST(CommThread, RefusedJoinKeepsTheHandle)
{
    SelfJoin s;
    auto result = s.result.get_future();
    void *h = nullptr;
    ASSERT_EQ(CommUtil_Thread_Create(joinItself, &s, &h), kOk);
    // Published once Create has returned the handle, which joinItself is waiting for.
    s.handle.set_value(h);
    // A thread cannot wait for itself; that is not reported as success.
    EXPECT_EQ(result.get(), kUnknown);
    // The refused self-join did not give up the handle, so the test can still join it once the
    // thread ends.
    EXPECT_EQ(CommUtil_Thread_Join(h), kOk);
}

} // namespace

/*
 * Runs caller functions on new POSIX threads and waits for them through opaque handles. invoke
 * allocates a ThreadRecord with the function and argument, starts threadEntry on it through
 * createThread, and stores the thread id in the record. join and terminate both wait for that
 * thread with pthread_join and free the record only when the wait succeeds. Thread ids cross the
 * API as unsigned long.
 */
#include "CommThread.h"

#include <new>
#include <pthread.h>
#include <type_traits>

static_assert(std::is_integral<pthread_t>::value && sizeof(pthread_t) == sizeof(unsigned long),
              "thread ids travel as unsigned long");

namespace
{

// The record behind a thread handle.
struct ThreadRecord {
    int (*func)(void *);
    void *arg;
    unsigned long id;
};

void *threadEntry(void *p)
{
    const auto *rec = static_cast<const ThreadRecord *>(p);
    // The function's int result is discarded, and the thread always exits with a null value.
    rec->func(rec->arg);
    return nullptr;
}

// Waits for the thread of a handle and frees the handle. A refused join
// (such as a thread waiting for itself) keeps the handle: the thread may
// still run.
UtilRet waitAndFree(void *handle, bool viaTerminate)
{
    if (handle == nullptr)
        return UtilRet::ARGUMENTBAD;
    auto *rec = static_cast<ThreadRecord *>(handle);
    // terminateThread is called with cancel 0, so terminate waits for the thread just as join does
    // and requests no cancellation.
    const int rc = viaTerminate ? CommThread::terminateThread(rec->id, 0) : CommThread::joinThread(rec->id);
    if (rc != 0)
        return UtilRet::UNKNOWN;
    delete rec;
    return UtilRet::OK;
}

} // namespace

UtilRet CommThread::invoke(int (*func)(void *), void *arg, void **handle)
{
    if (func == nullptr || handle == nullptr)
        return UtilRet::ARGUMENTBAD;
    *handle = nullptr;
    // The id starts as kNoThread and is filled in after the thread starts; threadEntry reads only
    // func and arg, so it never depends on that later write.
    auto *rec = new (std::nothrow) ThreadRecord{func, arg, kNoThread};
    if (rec == nullptr)
        return UtilRet::HOST_MEMORY;
    // Created joinable (detached 0), since join and terminate need pthread_join.
    const unsigned long id = createThread(threadEntry, rec, 0);
    if (id == kNoThread) {
        delete rec;
        return UtilRet::UNKNOWN;
    }
    *handle = rec;
    rec->id = id;
    return UtilRet::OK;
}

UtilRet CommThread::terminate(void *handle)
{
    return waitAndFree(handle, true);
}

UtilRet CommThread::join(void *handle)
{
    return waitAndFree(handle, false);
}

unsigned long CommThread::createThread(void *(*func)(void *), void *argument, unsigned char detached)
{
    pthread_t id;
    int rc;
    if (detached != 0) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return kNoThread;
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (rc == 0)
            rc = pthread_create(&id, &attr, func, argument);
        // The attribute is destroyed after pthread_create has taken its settings, whether creation
        // succeeded or not.
        pthread_attr_destroy(&attr);
    } else {
        rc = pthread_create(&id, nullptr, func, argument);
    }
    // A failed creation, or a failed attribute step, returns kNoThread.
    return rc == 0 ? static_cast<unsigned long>(id) : kNoThread;
}

int CommThread::terminateThread(unsigned long id, unsigned char cancel)
{
    if (cancel != 0)
        pthread_cancel(static_cast<pthread_t>(id));
    return pthread_join(static_cast<pthread_t>(id), nullptr);
}

int CommThread::joinThread(unsigned long id)
{
    return pthread_join(static_cast<pthread_t>(id), nullptr);
}

extern "C" uint32_t CommUtil_Thread_Create(int (*func)(void *), void *arg, void **handle)
{
    return toU32(CommThread::invoke(func, arg, handle));
}

extern "C" uint32_t CommUtil_Thread_Terminate(void *handle)
{
    return toU32(CommThread::terminate(handle));
}

extern "C" uint32_t CommUtil_Thread_Join(void *handle)
{
    return toU32(CommThread::join(handle));
}

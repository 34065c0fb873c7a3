/*
 * Hands out process-wide recursive mutexes as opaque handles and also offers sleep and clock
 * helpers. getInstance makes a single CommMutex on first use, using double-checked locking, and
 * the static _GarbageCollector deletes it at process end. create and destroy run under
 * m_contextMutex. Each handle is a heap MutexRecord whose pthread mutex is recursive and
 * process-shared, and lock and unlock call pthread directly without that lock. The extern C
 * functions forward to the instance and convert UtilRet to uint32_t.
 */
#include "CommMutex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>

namespace
{

// The record behind a mutex handle.
struct MutexRecord {
    // Sized for the longest accepted name plus its terminating NUL.
    char name[CommMutex::kMaxNameLength + 1];
    pthread_mutex_t mutex;
    // Kept with the mutex because destroy tears both of them down.
    pthread_mutexattr_t attr;
    uint64_t useCount; // 1 while live, 0 after a refused destroy
};

} // namespace

std::atomic<CommMutex *> CommMutex::m_instance{nullptr};
std::mutex CommMutex::m_contextMutex;
CommMutex::_GarbageCollector CommMutex::m_gc;

CommMutex::_GarbageCollector::~_GarbageCollector()
{
    delete CommMutex::m_instance.exchange(nullptr);
}

CommMutex::~CommMutex() = default;

CommMutex *CommMutex::getInstance()
{
    // Fast path: this acquire load pairs with the release store below, so a thread that sees the
    // pointer also sees the built object.
    CommMutex *instance = m_instance.load(std::memory_order_acquire);
    if (instance != nullptr)
        return instance;
    std::lock_guard<std::mutex> guard(m_contextMutex);
    // Checked again under the lock, because another thread may have created the instance between
    // the first load and taking the lock.
    instance = m_instance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        instance = new CommMutex();
        m_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

UtilRet CommMutex::create(const char *name, void **handle)
{
    if (name == nullptr || handle == nullptr)
        return UtilRet::ARGUMENTBAD;
    // strnlen stops at 4096, so an overlong name is detected without scanning the whole string.
    const size_t nameLength = strnlen(name, kMaxNameLength + 1);
    if (nameLength > kMaxNameLength)
        return UtilRet::ARGUMENTBAD;

    std::lock_guard<std::mutex> guard(m_contextMutex);
    auto *rec = new (std::nothrow) MutexRecord();
    if (rec == nullptr)
        return UtilRet::HOST_MEMORY;

    if (pthread_mutexattr_init(&rec->attr) != 0) {
        delete rec;
        return UtilRet::MUTEX_CREATE_FAIL;
    }
    if (pthread_mutexattr_setpshared(&rec->attr, PTHREAD_PROCESS_SHARED) != 0 ||
        pthread_mutexattr_settype(&rec->attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&rec->mutex, &rec->attr) != 0) {
        // The mutex was not made when its init failed, so only the attribute
        // is left to undo.
        pthread_mutexattr_destroy(&rec->attr);
        delete rec;
        return UtilRet::MUTEX_CREATE_FAIL;
    }

    // The name is copied with its measured length and terminated explicitly; new MutexRecord()
    // value-initialised the record, so the rest of name is zero.
    std::memcpy(rec->name, name, nameLength);
    rec->name[nameLength] = '\0';
    rec->useCount = 1;
    *handle = rec;
    return UtilRet::OK;
}

UtilRet CommMutex::destroy(void *handle)
{
    if (handle == nullptr)
        return UtilRet::ARGUMENTBAD;
    auto *rec = static_cast<MutexRecord *>(handle);

    std::lock_guard<std::mutex> guard(m_contextMutex);
    rec->useCount = 0;
    // The mutex goes first: when it is refused (held by a thread) the
    // attribute stays intact, so a later destroy repeats both steps on live
    // objects.
    if (pthread_mutex_destroy(&rec->mutex) != 0)
        return UtilRet::MUTEX_DESTROY_FAIL;
    if (pthread_mutexattr_destroy(&rec->attr) != 0)
        return UtilRet::MUTEX_DESTROY_FAIL;
    delete rec;
    return UtilRet::OK;
}

UtilRet CommMutex::lock(void *handle)
{
    if (handle == nullptr)
        return UtilRet::ARGUMENTBAD;
    auto *rec = static_cast<MutexRecord *>(handle);
    // lock and unlock do not take m_contextMutex, so they never wait on another handle's create or
    // destroy; the handle must still be live.
    return pthread_mutex_lock(&rec->mutex) == 0 ? UtilRet::OK : UtilRet::MUTEX_LOCK_FAIL;
}

UtilRet CommMutex::unlock(void *handle)
{
    if (handle == nullptr)
        return UtilRet::ARGUMENTBAD;
    auto *rec = static_cast<MutexRecord *>(handle);
    return pthread_mutex_unlock(&rec->mutex) == 0 ? UtilRet::OK : UtilRet::MUTEX_UNLOCK_FAIL;
}

UtilRet CommMutex::sleep(long ms)
{
    if (ms <= 0)
        return UtilRet::OK;
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = (ms % 1000) * 1000000L;
    // nanosleep writes the time still to go back into req, so after a signal the loop waits only
    // for the rest. Example: ms 1500 gives 1 s and 500000000 ns.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
    return UtilRet::OK;
}

uint64_t CommMutex::getTickCount()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Example: tv_sec 5 and tv_usec 2500 give 5002 ms; the value follows the wall clock, so a
    // clock change moves it.
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

UtilRet CommMutex::sleepBusy(long us)
{
    if (us <= 0)
        return UtilRet::OK;
    struct timeval tv;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    // select with no descriptors serves only as a microsecond timer. Example: us 1500000 gives 1 s
    // and 500000 us.
    select(0, nullptr, nullptr, nullptr, &tv);
    return UtilRet::OK;
}

extern "C" uint32_t CommUtil_Mutex_Init(const char *name, void **handle)
{
    // Each C entry point goes through getInstance, so the first call of any of them creates the
    // instance.
    return toU32(CommMutex::getInstance()->create(name, handle));
}

extern "C" uint32_t CommUtil_Mutex_Destroy(void *handle)
{
    return toU32(CommMutex::getInstance()->destroy(handle));
}

extern "C" uint32_t CommUtil_Mutex_Lock(void *handle)
{
    return toU32(CommMutex::getInstance()->lock(handle));
}

extern "C" uint32_t CommUtil_Mutex_Unlock(void *handle)
{
    return toU32(CommMutex::getInstance()->unlock(handle));
}

// Named recursive mutexes. A name only labels a mutex: every creation makes a
// new, independent lock, also when a live handle already carries that name.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "CommUtil_Ret.h"

extern "C" {
// New mutex handle labelled `name` (at most 4095 characters).
uint32_t CommUtil_Mutex_Init(const char *name, void **handle);
// Destroys the mutex and frees the handle; a held mutex is refused and kept.
uint32_t CommUtil_Mutex_Destroy(void *handle);
// Blocks until the calling thread holds the mutex (recursively).
uint32_t CommUtil_Mutex_Lock(void *handle);
// Releases one level of the calling thread's hold.
uint32_t CommUtil_Mutex_Unlock(void *handle);
}

class CommMutex
{
public:
    // Longest name a handle carries, without its NUL.
    static constexpr size_t kMaxNameLength = 4095;

    static CommMutex *getInstance();

    UtilRet create(const char *name, void **handle);
    UtilRet lock(void *handle);
    UtilRet unlock(void *handle);
    UtilRet destroy(void *handle);

    static UtilRet sleep(long ms);
    // Wall-clock time in milliseconds.
    static uint64_t getTickCount();
    static UtilRet sleepBusy(long us);

    ~CommMutex();
    CommMutex(const CommMutex &) = delete;
    CommMutex &operator=(const CommMutex &) = delete;

private:
    CommMutex() = default;

    // Deletes the process-wide object at process end. The object owns no
    // handle, so a later call simply makes a new one.
    class _GarbageCollector
    {
    public:
        ~_GarbageCollector();
    };

    static std::atomic<CommMutex *> m_instance;
    // Serialises creation and destruction of handles (and of m_instance).
    static std::mutex m_contextMutex;
    static _GarbageCollector m_gc;
};

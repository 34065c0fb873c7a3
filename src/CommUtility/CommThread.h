// Started threads with a plain function and argument.
#pragma once
#include <cstdint>

#include "CommUtil_Ret.h"

extern "C" {
// Starts a joinable thread running func(arg). On failure *handle is NULL and
// no thread runs.
uint32_t CommUtil_Thread_Create(int (*func)(void *), void *arg, void **handle);
// Both wait until the thread has returned (neither cancels it: tell the thread
// to stop first) and free the handle.
uint32_t CommUtil_Thread_Terminate(void *handle);
uint32_t CommUtil_Thread_Join(void *handle);
}

class CommThread
{
public:
    // Thread id that names no thread.
    static constexpr unsigned long kNoThread = ~0ul;

    CommThread() = default;
    ~CommThread() = default;

    static UtilRet invoke(int (*func)(void *), void *arg, void **handle);
    static UtilRet terminate(void *handle);
    static UtilRet join(void *handle);

    // Starts a thread, detached when `detached` is non-zero; kNoThread when
    // it cannot be started.
    static unsigned long createThread(void *(*func)(void *), void *argument, unsigned char detached);
    // Waits for the thread (after requesting cancellation when `cancel` is
    // non-zero); the join result.
    static int terminateThread(unsigned long id, unsigned char cancel);
    static int joinThread(unsigned long id);
};

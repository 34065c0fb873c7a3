// Holds a named mutex (CommMutex) for one scope. The mutexes are recursive,
// so a thread that already holds one may take it again. A failed lock is
// kept in result() and nothing is released at the end of the scope.
#pragma once
#include "CommMutex.h"

class CommMutexGuard
{
public:
    explicit CommMutexGuard(void *mutex) : m_mutex(mutex) { m_result = CommMutex::getInstance()->lock(mutex); }
    ~CommMutexGuard()
    {
        if (m_result == UtilRet::OK)
            CommMutex::getInstance()->unlock(m_mutex);
    }
    UtilRet result() const { return m_result; }
    CommMutexGuard(const CommMutexGuard &) = delete;
    CommMutexGuard &operator=(const CommMutexGuard &) = delete;

private:
    void *m_mutex;
    UtilRet m_result;
};

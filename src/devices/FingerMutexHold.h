// Holds one of the device's named mutexes for a scope: nothing is held (and
// held() is false) when the handle is NULL or the lock fails.
#pragma once
#include "CommMutex.h"

class FingerMutexHold
{
public:
    explicit FingerMutexHold(void *handle) : m_handle(handle)
    {
        m_held = handle != nullptr && CommUtil_Mutex_Lock(handle) == 0;
    }
    ~FingerMutexHold()
    {
        if (m_held)
            CommUtil_Mutex_Unlock(m_handle);
    }
    FingerMutexHold(const FingerMutexHold &) = delete;
    FingerMutexHold &operator=(const FingerMutexHold &) = delete;
    bool held() const { return m_held; }

private:
    void *m_handle;
    bool m_held = false;
};

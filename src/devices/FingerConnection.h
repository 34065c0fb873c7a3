// One connection of the device library to the module, shared by the threads
// that exchange over it (an operation's loop, a stop's abort, an open's
// probe). The device hands out shared references; the context is closed by
// close() (the device drops the connection) or by the last reference, after
// the exchange under way has ended, so no thread ever meets a freed context:
// one that still holds a closed connection is told it is not connected.
#pragma once
#include <cstdint>
#include <mutex>

#include "COSAPI.h"
#include "COSCommon.h"

class FingerConnection
{
public:
    explicit FingerConnection(_COSAPIContext *context) : m_context(context) {}
    ~FingerConnection() { close(); }
    FingerConnection(const FingerConnection &) = delete;
    FingerConnection &operator=(const FingerConnection &) = delete;

    // call(context) with the connection's exchanges held: one exchange at a
    // time, however many threads share it. CONNECT_FAIL once closed.
    template <class Call> uint32_t use(Call call)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_context != nullptr ? call(m_context) : toU32(CosRet::CONNECT_FAIL);
    }
    // As use(), but DEV_BUSY at once while another exchange runs: for a
    // caller that must not wait for one (a stop).
    template <class Call> uint32_t tryUse(Call call)
    {
        std::unique_lock<std::mutex> hold(m_lock, std::try_to_lock);
        if (!hold.owns_lock())
            return toU32(CosRet::DEV_BUSY);
        return m_context != nullptr ? call(m_context) : toU32(CosRet::CONNECT_FAIL);
    }
    // Closes the context once the exchange under way has ended.
    void close()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_context != nullptr)
            (void)COSAPI_DisConnect(m_context, nullptr);
        m_context = nullptr;
    }
    // The context itself, for a caller that knows no other thread closes it.
    _COSAPIContext *context()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_context;
    }

private:
    std::mutex m_lock;
    _COSAPIContext *m_context;
};

/*
 * Keeps the registry of running fingerprint operations under one lock: add gives each a rising
 * serial, remove drops it and wakes waiting stops, and stopAll flags every running operation and
 * waits until all of them have ended, counting concurrent stops so the shared stopping flag clears
 * only after the last.
 */
#include "FingerOperations.h"

#include <algorithm>
#include <chrono>

#include "COSCommon.h"
#include "CommUtil_Log.h"

void FingerOperations::add(Running *running)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Serials only rise, so a stop can tell the operations it asked from later ones: with serials
    // 3 and 5 running it waits for serial 5 and below, and one added after it gets 6.
    running->serial = ++m_lastSerial;
    m_running.push_back(running);
}

void FingerOperations::remove(Running *running)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_running.erase(std::remove(m_running.begin(), m_running.end(), running), m_running.end());
    }
    m_ended.notify_all();
}

uint32_t FingerOperations::stopAll(long waitMs, bool *asked, std::atomic<uint8_t> *stopping)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Serials start at 1, so 0 after the loop means nothing was running.
    uint64_t last = 0;
    bool enrolment = false;
    for (Running *op : m_running) {
        op->stop = true;
        last = std::max(last, op->serial);
        enrolment = enrolment || op->kind == Kind::Enrolment;
    }
    *asked = last != 0;
    if (last == 0)
        return 0;
    // Each operation asked ends itself at its next step (its loop tells the
    // module to abort); none of them hands anything to this thread, so
    // neither can wait for the other. Identification and search run the
    // verification's loop.
    RUVEX_LOG_NOTICE("the %s is stopped, as the framework asked",
                     enrolment ? "enrolment" : "comparison (a verification, identification or search)");
    ++m_stoppers;
    if (stopping != nullptr)
        *stopping = 1;
    const bool ended = m_ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        return std::none_of(m_running.begin(), m_running.end(),
                            [last](const Running *op) { return op->serial <= last; });
    });
    // Only the last of several concurrent stops clears the flag.
    if (--m_stoppers == 0 && stopping != nullptr)
        *stopping = 0;
    if (!ended) {
        RUVEX_LOG_WARN(
            "the stop was asked, but the fingerprint operation has not ended after %ld ms (an "
            "exchange with the module still waits for its reply): it ends as cancelled at its next "
            "step; if the module does not answer, unplug it and plug it in again",
            waitMs);
        return toU32(CosRet::DEV_TIMEOUT);
    }
    RUVEX_LOG("the stopped operation has ended");
    return 0;
}

// The fingerprint operations running in the driver, and the stops waiting for
// some of them to end. One registry serves every device the device manager
// makes in turn: a stop reaches an operation still running on a device that
// a hot-plug open has replaced.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class FingerOperations
{
public:
    // What a stop names in the log.
    enum class Kind { Enrolment, Comparison };
    // One running operation, as its own thread registers it.
    struct Running {
        explicit Running(Kind k) : kind(k) {}
        const Kind kind;
        uint64_t serial = 0;
        std::atomic<bool> stop{false};
    };

    FingerOperations() = default;
    FingerOperations(const FingerOperations &) = delete;
    FingerOperations &operator=(const FingerOperations &) = delete;

    void add(Running *running);
    void remove(Running *running);
    // Asks every operation running at this moment to stop and waits until
    // each has ended, at most waitMs; an operation that begins meanwhile is
    // not asked. *asked: false when none was running (nothing is waited
    // for). 0, or DEV_TIMEOUT when one still runs after waitMs. `stopping`
    // is raised while the stop waits.
    uint32_t stopAll(long waitMs, bool *asked, std::atomic<uint8_t> *stopping);

private:
    std::mutex m_lock;
    std::condition_variable m_ended;
    std::vector<Running *> m_running;
    uint64_t m_lastSerial = 0;
    uint32_t m_stoppers = 0;
};

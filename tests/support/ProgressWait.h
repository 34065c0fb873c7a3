// Waiting in a test for work other threads do. A time limit there catches a
// deadlock, not slowness: under the sanitizers on two cores that other busy
// processes share, work takes many times as long as on a quiet machine but
// keeps moving. So the limit runs from the last progress the work showed.
#pragma once

#include <chrono>
#include <future>
#include <thread>

namespace test_support
{

// How long work may show no progress before the wait gives up: far beyond
// any one step of the tests' work, however loaded the machine.
constexpr std::chrono::seconds kStallLimit{60};

// Waits until done() holds; progress() is any value that changes whenever
// the work moves on (a count of steps ended). False when done() still fails
// after `stall` without a change of progress().
template <class Done, class Progress>
bool waitWhileProgressing(Done done, Progress progress, std::chrono::milliseconds stall = kStallLimit)
{
    auto seen = progress();
    auto since = std::chrono::steady_clock::now();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        const auto current = progress();
        if (current != seen) {
            seen = current;
            since = now;
        } else if (now - since > stall) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether a future is ready, without waiting.
template <class T> bool isReady(const std::future<T> &f)
{
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace test_support

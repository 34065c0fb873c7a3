// A FIFO in place of a file the code under test opens: a call that blocks
// opening it (it waits for a writer) is let go after a generous bound by
// opening the FIFO's other end, and the caller is told it had to be.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace test_support
{

// Makes a FIFO at path and runs call(); true when call returned by itself,
// false when it had to be let go (it blocked on the FIFO).
template <class Call> bool returnsWithoutAWriter(const std::string &path, Call call)
{
    if (::mkfifo(path.c_str(), 0600) != 0)
        return false;
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        // Only catches a hang: far beyond any open under the sanitizers.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int writer = -1;
        while (!done.load()) {
            if (writer < 0 && std::chrono::steady_clock::now() >= until) {
                // Succeeds once a reader waits in open(); that reader is let go.
                writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    rescued = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (writer >= 0)
            ::close(writer);
    });
    call();
    done = true;
    watchdog.join();
    return !rescued.load();
}

} // namespace test_support

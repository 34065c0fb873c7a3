// One thread that runs the bed's timed work in order: delayed replies, the
// expiry of parked reaps, departures from and returns to the bus. Bus changes
// call into umockdev, which must not happen on umockdev's own worker thread
// (where the ioctl handler runs).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fpsim::usb::detail
{

class Scheduler
{
public:
    using Clock = std::chrono::steady_clock;

    Scheduler() : thread_([this] { run(); }) {}
    ~Scheduler() { stop(); }
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // Runs `fn` on the scheduler thread at `when` (tasks due at the same time run in posting order).
    // False once the scheduler has stopped.
    bool at(Clock::time_point when, std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
                return false;
            tasks_.push(Task{when, nextSeq_++, std::move(fn)});
        }
        cv_.notify_one();
        return true;
    }
    bool after(unsigned ms, std::function<void()> fn)
    {
        return at(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    }

    // Runs `fn` on the scheduler thread now and waits for it; its exception is rethrown here.
    void sync(std::function<void()> fn)
    {
        if (std::this_thread::get_id() == thread_.get_id()) {
            fn();
            return;
        }
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
        std::future<void> done = task->get_future();
        if (!at(Clock::now(), [task] { (*task)(); }))
            throw std::runtime_error("fpsim-usb: the test bed is shutting down");
        done.get();
    }

    // Ends the thread; tasks not yet due are dropped.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_ = {};
    }

private:
    struct Task {
        Clock::time_point when;
        uint64_t seq;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Task &a, const Task &b) const
        {
            return a.when != b.when ? a.when > b.when : a.seq > b.seq;
        }
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            if (tasks_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const Clock::time_point due = tasks_.top().when;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            std::function<void()> fn = std::move(const_cast<Task &>(tasks_.top()).fn);
            tasks_.pop();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::priority_queue<Task, std::vector<Task>, Later> tasks_;
    uint64_t nextSeq_ = 0;
    bool stopped_ = false;
    std::thread thread_; // last: starts once everything above exists
};

} // namespace fpsim::usb::detail

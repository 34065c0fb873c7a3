/*
 * Echo logic under one mutex: exchange appends each write and the extra bytes to a byte queue and
 * serves reads from its front, while the setters and accessors share the same lock.
 */
#include "fpsim/serialecho/SerialEchoSim.h"

namespace fpsim::serialecho
{

DeviceAnswer SerialEchoSim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (call.writes()) {
        writes_.push_back(call.request);
        queue_.insert(queue_.end(), call.request.begin(), call.request.end());
        queue_.insert(queue_.end(), extra_.begin(), extra_.end());
    }
    if (!call.reads())
        return DeviceAnswer::ok();
    // The asked length is logged even when the read then times out on an empty queue.
    readLengths_.push_back(call.readLength);
    if (queue_.empty())
        return DeviceAnswer::fail(kTimeout);
    // Takes the smaller of the asked length and the queue, or everything with overAnswer; with 10
    // queued, a read of 4 gives 4 and keeps 6.
    const size_t n = overAnswer_ || call.readLength >= queue_.size() ? queue_.size()
                                                                     : static_cast<size_t>(call.readLength);
    Bytes answer(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    return DeviceAnswer::ok(std::move(answer));
}

void SerialEchoSim::setExtra(const Bytes &extra)
{
    std::lock_guard<std::mutex> lock(mutex_);
    extra_ = extra;
}

void SerialEchoSim::setOverAnswer(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    overAnswer_ = on;
}

std::vector<Bytes> SerialEchoSim::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<uint64_t> SerialEchoSim::readLengths() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readLengths_;
}

size_t SerialEchoSim::queued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

} // namespace fpsim::serialecho

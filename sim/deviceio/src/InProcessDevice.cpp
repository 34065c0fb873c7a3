/*
 * Simulates a USB bus of ByteModules inside the process and serves it to the DeviceIo library
 * through one function list. A single Bus is published globally. Each module sits in a Slot with
 * an address, a presence flag and an attachment counter, and its path comes from the bus number,
 * address and interface number. writeBytes cuts the bytes sendCmd writes into whole requests for
 * the module, whose answers wait in the slot's queue until readReply hands them out in transfers
 * of at most kReceiveCapacity bytes. Leaving bumps the attachment counter, so older handles fail
 * from then on, and arriving again moves the module to a new address and path.
 */
#include "fpsim/deviceio/InProcessDevice.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fpsim::deviceio
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint64_t kReceiveCapacity = 102400; // one bulk IN transfer of the USB transport
constexpr uint64_t kDefaultTimeoutMs = 20000; // the USB transport's limit without a context timeout
constexpr uint32_t kSpecialIdleCloser = 8;
constexpr uint32_t kDirectionSendOnly = 1;
constexpr uint32_t kDirectionReceiveOnly = 2;
constexpr size_t kRequestHead = 7; // "VRQL" C0 and the length field
// Offset of the two-byte big-endian body length inside the request head.
constexpr size_t kLengthOffset = 5;
// Highest USB address. nextAddress wraps from here to kWrapAddress.
constexpr uint8_t kLastAddress = 127;
constexpr uint8_t kWrapAddress = 2;

uint32_t code(DevRet r)
{
    return toU32(r);
}

// One module answer waiting to be received. offset advances as transfers take it, and readyAt
// holds back the first receive until the module's delay has passed.
struct PendingReply {
    std::vector<uint8_t> bytes;
    size_t offset = 0; // bytes already received
    Clock::time_point readyAt;
    bool reenumerate = false;
};

// One module on the bus.
struct Slot {
    std::mutex exchange;          // one exchange at a time, as the USB transport's path lock
    ByteModule *module = nullptr; // null once the device is gone
    uint8_t address = 0;
    uint64_t attachment = 1; // a handle is good for the attachment it was opened on
    bool present = false;
    std::vector<uint8_t> partial; // sent bytes not yet a whole request
    std::deque<PendingReply> replies;
};

} // namespace

// One state mutex covers the bus and every slot, so presence, addresses and queues change
// together. A slot's exchange mutex is taken before it, never after.
struct InProcessDevice::Bus {
    mutable std::mutex state; // guards everything below and in the slots
    DeviceOptions options;
    std::vector<std::unique_ptr<Slot>> slots; // in the order the modules were added

    // The Locked suffix means the caller holds state. For example, bus 1, address 5 and interface
    // 0 give 0001:0005:00.
    std::string pathLocked(const Slot &slot) const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%04x:%04x:%02x", options.bus, slot.address, options.interfaceNumber);
        return text;
    }
    // A handle is good only while the module exists, is present, and is on the attachment the
    // handle was opened on.
    bool aliveLocked(const Slot &slot, uint64_t handleAttachment) const
    {
        return slot.module != nullptr && slot.present && slot.attachment == handleAttachment;
    }
    // Bumping the attachment invalidates every open handle, and dropping partial bytes and queued
    // replies keeps a later attachment from seeing them.
    void leaveLocked(Slot &slot)
    {
        slot.present = false;
        ++slot.attachment;
        slot.partial.clear();
        slot.replies.clear();
    }
    bool addressTakenLocked(const Slot &slot, uint8_t address) const
    {
        for (const auto &other : slots)
            if (other.get() != &slot && other->present && other->address == address)
                return true;
        return false;
    }
    static uint8_t nextAddress(uint8_t address)
    {
        return address >= kLastAddress ? kWrapAddress : static_cast<uint8_t>(address + 1);
    }
    // Arrives at `from`, or the first address after it that no other module
    // on the bus holds.
    void arriveAtLocked(Slot &slot, uint8_t from)
    {
        uint8_t address = from;
        // Takes at most kLastAddress steps, wrapping from 127 to kWrapAddress. For example,
        // starting at 127 when another module holds 127 lands on the wrap address if that one is
        // free.
        for (int tries = 0; tries < kLastAddress && addressTakenLocked(slot, address); ++tries)
            address = nextAddress(address);
        slot.address = address;
        slot.present = true;
    }
    // Arrival starts one past the old address, so a replugged module comes back at a new address
    // and path. For example, 5 becomes 6 when 6 is free.
    void arriveLocked(Slot &slot) { arriveAtLocked(slot, nextAddress(slot.address)); }
    Slot *slotLocked(size_t index) const { return index < slots.size() ? slots[index].get() : nullptr; }
};

namespace
{

std::mutex g_busMutex;
std::shared_ptr<InProcessDevice::Bus> g_bus;

// Copied under the global lock, so the caller keeps the bus alive even if the device is destroyed
// meanwhile.
std::shared_ptr<InProcessDevice::Bus> currentBus()
{
    std::lock_guard<std::mutex> lock(g_busMutex);
    return g_bus;
}

// The held bus keeps the Slot pointer valid, and attachment records which arrival the handle was
// opened on.
struct Connection {
    std::shared_ptr<InProcessDevice::Bus> bus;
    Slot *slot = nullptr; // slots live as long as their bus
    uint64_t attachment = 0;
};

// Hands every whole request among the sent bytes to the module and queues
// what it answers. Called with the slot's exchange lock held, so the module
// stays.
uint32_t writeBytes(Connection &conn, const uint8_t *data, uint64_t length)
{
    InProcessDevice::Bus &bus = *conn.bus;
    Slot &slot = *conn.slot;
    std::unique_lock<std::mutex> st(bus.state);
    if (!bus.aliveLocked(slot, conn.attachment))
        return code(DevRet::COMMUNICATE_FAIL);
    slot.partial.insert(slot.partial.end(), data, data + length);
    // Each request is a kRequestHead-byte head plus a body whose length sits big-endian at
    // kLengthOffset. For example, 00 0A there makes a 17-byte request. Bytes past the last whole
    // request stay in partial for the next write.
    while (slot.partial.size() >= kRequestHead) {
        const size_t total = kRequestHead + (static_cast<size_t>(slot.partial[kLengthOffset]) << 8 |
                                             slot.partial[kLengthOffset + 1]);
        if (slot.partial.size() < total)
            break;
        const std::vector<uint8_t> request(slot.partial.begin(), slot.partial.begin() + total);
        slot.partial.erase(slot.partial.begin(), slot.partial.begin() + total);
        ByteModule *module = slot.module;
        // The module runs without the state lock, so enumeration, plug and unplug are not held up
        // by it. The slot's exchange lock still keeps the module from being removed.
        st.unlock();
        Reply reply = module->handle(request);
        st.lock();
        // The module may have been unplugged while the lock was released, in which case its answer
        // is dropped.
        if (!bus.aliveLocked(slot, conn.attachment))
            return code(DevRet::COMMUNICATE_FAIL);
        switch (reply.kind) {
        case Reply::Kind::Bytes:
            // The delay is counted from when the module answers, not from when the reply is read.
            slot.replies.push_back(PendingReply{std::move(reply.bytes), 0,
                                                Clock::now() + std::chrono::milliseconds(reply.delayMs),
                                                reply.reenumerate});
            break;
        case Reply::Kind::None:
            break;
        case Reply::Kind::Unplug:
            // The module took the request and left; the write itself went
            // through, the next receive finds the device gone.
            bus.leaveLocked(slot);
            if (reply.reenumerate)
                bus.arriveLocked(slot);
            // Any further requests in this write were dropped by leaveLocked along with the
            // partial buffer.
            return code(DevRet::OK);
        }
    }
    return code(DevRet::OK);
}

// Never waits for a module to answer: an empty queue gives TIMEOUT at once. It only waits for a
// queued reply's readyAt, and only as long as timeoutMs allows.
uint32_t readReply(Connection &conn, uint8_t *reply, uint64_t *replyLength, uint64_t timeoutMs)
{
    InProcessDevice::Bus &bus = *conn.bus;
    Slot &slot = *conn.slot;
    std::unique_lock<std::mutex> st(bus.state);
    if (!bus.aliveLocked(slot, conn.attachment))
        return code(DevRet::COMMUNICATE_FAIL);
    if (slot.replies.empty())
        return code(DevRet::TIMEOUT);

    const Clock::time_point readyAt = slot.replies.front().readyAt;
    const Clock::time_point now = Clock::now();
    if (readyAt > now) {
        const auto timeout = std::chrono::milliseconds(timeoutMs);
        // For example, a reply ready in 300 ms with a 100 ms timeout sleeps 100 ms and returns
        // TIMEOUT, leaving the reply for a later receive.
        const bool late = readyAt - now > timeout;
        st.unlock();
        // A late reply stays queued for the next receive.
        std::this_thread::sleep_until(late ? now + timeout : readyAt);
        if (late)
            return code(DevRet::TIMEOUT);
        st.lock();
        // The device may have been unplugged, or its queue cleared, during the sleep.
        if (!bus.aliveLocked(slot, conn.attachment))
            return code(DevRet::COMMUNICATE_FAIL);
        if (slot.replies.empty())
            return code(DevRet::TIMEOUT);
    }

    PendingReply &front = slot.replies.front();
    const uint64_t left = front.bytes.size() - front.offset;
    // For example, a 150000-byte reply arrives as a 102400-byte transfer and then a 47600-byte
    // one.
    const uint64_t n = left < kReceiveCapacity ? left : kReceiveCapacity;
    // The transfer is taken off the bus whether or not the caller has room
    // for it, as with the USB transport's own receive buffer.
    uint32_t rc = code(DevRet::OK);
    if (*replyLength < n) {
        rc = code(DevRet::BUFFER_TOO_SMALL);
    } else if (n != 0) {
        std::memcpy(reply, front.bytes.data() + front.offset, n);
    }
    *replyLength = n;
    front.offset += n;
    // Only once the whole reply is taken does a re-enumerating module leave and come back, which
    // ends this handle's attachment.
    if (front.offset == front.bytes.size()) {
        const bool reenumerate = front.reenumerate;
        slot.replies.pop_front();
        if (reenumerate) {
            bus.leaveLocked(slot);
            bus.arriveLocked(slot);
        }
    }
    return rc;
}

// Lists present modules in slot order. For example, two modules give path NUL path NUL NUL with
// count 2, and no modules give length 0 and count 0. A buffer that is too small still gets the
// needed length and count back.
uint32_t enumDevice(const _cosDeviceContext *, char *buffer, uint64_t *length, uint64_t *count)
{
    if (length == nullptr || count == nullptr)
        return code(DevRet::ARGUMENTBAD);
    std::string paths;
    uint64_t found = 0;
    if (auto bus = currentBus()) {
        std::lock_guard<std::mutex> st(bus->state);
        for (const auto &slot : bus->slots) {
            if (!slot->present || slot->module == nullptr)
                continue;
            // Each path with its NUL, as the USB enumerators write them.
            paths += bus->pathLocked(*slot);
            paths.push_back('\0');
            ++found;
        }
        // And one more NUL after the last.
        if (found != 0)
            paths.push_back('\0');
    }
    if (buffer != nullptr) {
        if (*length < paths.size()) {
            *length = paths.size();
            *count = found;
            return code(DevRet::BUFFER_TOO_SMALL);
        }
        std::memcpy(buffer, paths.data(), paths.size());
    }
    *length = paths.size();
    *count = found;
    return code(DevRet::OK);
}

// The path must be 1 to DEVICEIO_MAX_PATH_LENGTH characters, and strnlen reads at most one byte
// past that limit. The handle is tied to the slot's current attachment, so it stops working once
// the module leaves, even if the module returns at the same path.
uint32_t connect(const char *path, const _cosDeviceContext *, void **handle)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    *handle = nullptr;
    if (path == nullptr || path[0] == '\0')
        return code(DevRet::ARGUMENTBAD);
    if (strnlen(path, DEVICEIO_MAX_PATH_LENGTH + 1) > DEVICEIO_MAX_PATH_LENGTH)
        return code(DevRet::DEVNAME_TOO_LONG);
    auto bus = currentBus();
    if (!bus)
        return code(DevRet::UNKOWN);
    std::lock_guard<std::mutex> st(bus->state);
    for (const auto &slot : bus->slots) {
        if (!slot->present || slot->module == nullptr || bus->pathLocked(*slot) != path)
            continue;
        auto *conn = new (std::nothrow) Connection{bus, slot.get(), slot->attachment};
        if (conn == nullptr)
            return code(DevRet::HOST_MEMORY);
        *handle = conn;
        return code(DevRet::OK);
    }
    return code(DevRet::UNKOWN);
}

// Only frees the Connection, releasing its hold on the Bus.
uint32_t disconnect(void *handle, const _cosDeviceContext *)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    delete static_cast<Connection *>(handle);
    return code(DevRet::OK);
}

// Holds the slot's exchange lock for the whole call, so writes and receives on one module do not
// interleave and the destructor waits for them. kDirectionSendOnly only writes and
// kDirectionReceiveOnly only receives. Any other direction writes and then receives, stopping at a
// failed write.
uint32_t sendCmd(void *handle, const _deviceContext *context, const uint8_t *request, uint64_t requestLength,
                 uint8_t *reply, uint64_t *replyLength)
{
    if (handle == nullptr)
        return code(DevRet::ARGUMENTBAD);
    Connection &conn = *static_cast<Connection *>(handle);
    std::lock_guard<std::mutex> exchange(conn.slot->exchange);

    // Starting the idle closer moves no bytes.
    if (context != nullptr && context->specialOp == kSpecialIdleCloser)
        return code(DevRet::OK);
    // A context timeout of 0 falls back to the default, the same as giving no timeout.
    const uint64_t timeout = context != nullptr && context->timeoutGiven != 0 && context->timeout != 0
                                 ? context->timeout
                                 : kDefaultTimeoutMs;
    const uint32_t direction = context != nullptr ? context->direction : 0;

    if (direction == kDirectionSendOnly) {
        if (request == nullptr)
            return code(DevRet::ARGUMENTBAD);
        return writeBytes(conn, request, requestLength);
    }
    if (direction == kDirectionReceiveOnly) {
        if (reply == nullptr || replyLength == nullptr)
            return code(DevRet::ARGUMENTBAD);
        return readReply(conn, reply, replyLength, timeout);
    }
    if (request == nullptr || reply == nullptr || replyLength == nullptr)
        return code(DevRet::ARGUMENTBAD);
    const uint32_t rc = writeBytes(conn, request, requestLength);
    if (rc != 0)
        return rc;
    return readReply(conn, reply, replyLength, timeout);
}

// Reset moves nothing on the simulated bus and succeeds for any non-null handle.
uint32_t reset(void *handle, const _deviceContext *, uint8_t *, uint64_t *)
{
    return handle == nullptr ? code(DevRet::ARGUMENTBAD) : code(DevRet::OK);
}

const _deviceFuncList kFunctionList = {enumDevice, connect, disconnect, sendCmd, reset};

} // namespace

const _deviceFuncList &functionList()
{
    return kFunctionList;
}

// The bus and its first slot are built before being published, so no state lock is needed yet. If
// a device already exists, the new bus is discarded and logic_error is thrown.
InProcessDevice::InProcessDevice(ByteModule &module, const DeviceOptions &options)
{
    if (options.firstAddress == 0 || options.firstAddress > kLastAddress)
        throw std::invalid_argument("fpsim::deviceio: a USB address is 1 to 127");
    auto bus = std::make_shared<Bus>();
    bus->options = options;
    auto slot = std::make_unique<Slot>();
    slot->module = &module;
    bus->arriveAtLocked(*slot, options.firstAddress);
    bus->slots.push_back(std::move(slot));
    std::lock_guard<std::mutex> lock(g_busMutex);
    if (g_bus)
        throw std::logic_error("fpsim::deviceio: one InProcessDevice per process at a time");
    g_bus = bus;
    bus_ = std::move(bus);
}

// Unregisters the type and unpublishes the bus only if it is still this device's. Then, for each
// slot, it waits on the exchange lock so a running exchange finishes before the module pointer is
// cleared. The Bus lives on while handles hold it, and those handles then get COMMUNICATE_FAIL.
InProcessDevice::~InProcessDevice()
{
    if (registeredType_ != 0)
        DeviceIo_DeleteUserDeviceType(registeredType_);
    {
        std::lock_guard<std::mutex> lock(g_busMutex);
        if (g_bus == bus_)
            g_bus.reset();
    }
    // Slots are collected first because each exchange lock must be taken before the state lock.
    std::vector<Slot *> slots;
    {
        std::lock_guard<std::mutex> st(bus_->state);
        for (const auto &slot : bus_->slots)
            slots.push_back(slot.get());
    }
    for (Slot *slot : slots) {
        std::lock_guard<std::mutex> exchange(slot->exchange);
        std::lock_guard<std::mutex> st(bus_->state);
        bus_->leaveLocked(*slot);
        slot->module = nullptr;
    }
}

// The new module arrives one past the address of the last-added slot, skipping held addresses, and
// the returned index is what the per-module methods take. For example, with the first module at 5
// the second gets 6.
size_t InProcessDevice::addModule(ByteModule &module)
{
    std::lock_guard<std::mutex> st(bus_->state);
    auto slot = std::make_unique<Slot>();
    slot->module = &module;
    const Slot &last = *bus_->slots.back();
    bus_->arriveAtLocked(*slot, Bus::nextAddress(last.address));
    bus_->slots.push_back(std::move(slot));
    return bus_->slots.size() - 1;
}

size_t InProcessDevice::moduleCount() const
{
    std::lock_guard<std::mutex> st(bus_->state);
    return bus_->slots.size();
}

// registeredType_ is set only on success, so a failed registration leaves nothing for the
// destructor to delete.
uint32_t InProcessDevice::registerAs(uint32_t type)
{
    if (registeredType_ != 0 && registeredType_ != type) {
        DeviceIo_DeleteUserDeviceType(registeredType_);
        registeredType_ = 0;
    }
    const uint32_t rc = DeviceIo_AddUserDeviceType(type, &functionList());
    if (rc == 0)
        registeredType_ = type;
    return rc;
}

namespace
{

// The caller holds state. Any index other than 0 or one returned by addModule throws out_of_range.
Slot &slotAt(InProcessDevice::Bus &bus, size_t index)
{
    Slot *slot = bus.slotLocked(index);
    if (slot == nullptr)
        throw std::out_of_range("fpsim::deviceio: no module with that index");
    return *slot;
}

} // namespace

bool InProcessDevice::present(size_t module) const
{
    std::lock_guard<std::mutex> st(bus_->state);
    return slotAt(*bus_, module).present;
}

uint8_t InProcessDevice::address(size_t module) const
{
    std::lock_guard<std::mutex> st(bus_->state);
    return slotAt(*bus_, module).address;
}

std::string InProcessDevice::path(size_t module) const
{
    std::lock_guard<std::mutex> st(bus_->state);
    return bus_->pathLocked(slotAt(*bus_, module));
}

// Unplugging twice does nothing more, and only the first unplug invalidates handles.
void InProcessDevice::unplug(size_t module)
{
    std::lock_guard<std::mutex> st(bus_->state);
    Slot &slot = slotAt(*bus_, module);
    if (slot.present)
        bus_->leaveLocked(slot);
}

// A module cleared by the destructor cannot be plugged back, and a replugged module arrives at the
// next free address after its old one.
void InProcessDevice::plug(size_t module)
{
    std::lock_guard<std::mutex> st(bus_->state);
    Slot &slot = slotAt(*bus_, module);
    if (!slot.present && slot.module != nullptr)
        bus_->arriveLocked(slot);
}

} // namespace fpsim::deviceio

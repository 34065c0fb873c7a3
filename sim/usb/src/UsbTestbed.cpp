// The usbdevfs side of the simulated module: answers libusb's ioctls on the
// module's device node the way the kernel does, and moves bytes between the
// host's URBs and the ByteModule.
//
// Threads: umockdev calls the ioctl handler on its worker thread; timed work
// and bus changes run on the Scheduler's thread; the owner calls the public
// methods from its own. All device state is guarded by Impl::mutex.
#include "fpsim/usb/UsbTestbed.h"

#include "BulkOnlyInterface.h"
#include "CcidInterface.h"
#include "DeviceRecord.h"
#include "HidInterface.h"
#include "Scheduler.h"
#include "UeventGuard.h"
#include "fpsim/usb/Preload.h"

#include <umockdev.h>

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <stdexcept>

namespace fpsim::usb
{

using detail::Scheduler;

namespace
{

struct Unref {
    void operator()(gpointer p) const noexcept
    {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <class T> using GPtr = std::unique_ptr<T, Unref>;

constexpr size_t kEnvelopeHeader = 7; // "VRQL" C0, then the body length as big-endian u16
constexpr int kMaxUrbLength = 16 * 1024 * 1024;
constexpr unsigned kClaimRetryMs = 5;
constexpr unsigned kClaimRetries = 40;

std::string hexAddress(unsigned bus, unsigned address, unsigned ifnum)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%04x:%02x", bus, address, ifnum);
    return buf;
}

#if defined(__SANITIZE_THREAD__)
#define FPSIM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FPSIM_THREAD_SANITIZER 1
#endif
#endif

// Sockets of this process whose far end is another process, by descriptor:
// umockdev reaches each opened device node through one such socket. Under
// ThreadSanitizer none are looked at: it takes this look at descriptors that
// other threads open and close for a race on them, and fails while reporting
// it; no test there kills a client, so no claim is left to give up.
std::map<int, pid_t> peerSockets()
{
    std::map<int, pid_t> found;
#ifndef FPSIM_THREAD_SANITIZER
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return found;
    const pid_t self = getpid();
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir))
            continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
            cred.pid != self)
            found.emplace(static_cast<int>(fd), cred.pid);
    }
    closedir(dir);
#endif
    return found;
}

// Whether a process has ended (gone, or a zombie not yet waited for).
bool processEnded(pid_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

} // namespace

// The umockdev bed of this process, shared by every UsbTestbed alive in it:
// umockdev keeps one bed per process (UMOCKDEV_DIR). It also hands out the
// bus positions, so that modules on one bus never share a port or an address.
struct SharedBed {
    GPtr<UMockdevTestbed> bed;
    std::string root;
    std::mutex mutex; // umockdev calls on the bed, and the maps below
    std::map<const void *, std::pair<unsigned, unsigned>> ports; // owner -> (bus, port)
    std::multimap<const void *, std::pair<unsigned, unsigned>> addresses; // owner -> (bus, address) held

    ~SharedBed()
    {
        bed.reset(); // removes the bed's directory
        const char *dir = getenv("UMOCKDEV_DIR");
        if (dir != nullptr && root == dir)
            unsetenv("UMOCKDEV_DIR");
    }
    bool portTaken(unsigned bus, unsigned port) const
    {
        for (const auto &entry : ports)
            if (entry.second == std::make_pair(bus, port))
                return true;
        return false;
    }
    bool addressTakenByOther(const void *owner, unsigned bus, unsigned address) const
    {
        for (const auto &entry : addresses)
            if (entry.first != owner && entry.second == std::make_pair(bus, address))
                return true;
        return false;
    }
    void release(const void *owner, unsigned bus, unsigned address)
    {
        auto range = addresses.equal_range(owner);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == std::make_pair(bus, address)) {
                addresses.erase(it);
                return;
            }
        }
    }
};

namespace
{

std::mutex g_sharedMutex;
std::weak_ptr<SharedBed> g_shared;

} // namespace

struct Client;

// A URB the host submitted: local copies of its struct and its buffer, which
// umockdev writes back into the host when the URB is reaped.
struct Urb {
    GPtr<UMockdevIoctlData> data;
    GPtr<UMockdevIoctlData> buffer; // null for an empty buffer
    Client *owner = nullptr;
    gulong address = 0; // where the URB lives in the host
    usbdevfs_urb &urb() const { return *reinterpret_cast<usbdevfs_urb *>(data->data); }
    uint8_t *bytes() const { return buffer ? buffer->data : nullptr; }
};
using UrbPtr = std::unique_ptr<Urb>;

struct Generation;

// One open file description of the device node.
struct Client {
    GPtr<UMockdevIoctlClient> handle;
    uint64_t serial = 0;
    Generation *generation = nullptr;
    std::deque<UrbPtr> done; // completed, waiting to be reaped
    bool lastReapEmpty = false;
    // A reap that found nothing and was left unanswered for a while.
    GPtr<UMockdevIoctlData> parkedArg;
    bool parked = false;
    uint64_t parkSeq = 0;
    // The process that opened the node, when it could be told (0 if not), and
    // this process's end of its connection.
    pid_t pid = 0;
    int socket = -1;
};

// One appearance of the module on the bus (a new one at every re-enumeration).
struct Generation {
    // Published before umockdev may call the handler: umockdev hands the
    // call to its worker thread under GLib's locks, which ThreadSanitizer
    // does not see, so the handler reads it with acquire.
    std::atomic<UsbTestbed::Impl *> impl{nullptr};
    unsigned address = 0;
    std::string devnode;
    GPtr<UMockdevIoctlBase> handler;
    bool attached = false;
    bool present = false;
};

// Reply bytes on their way to the host.
struct Message {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    bool zlp = false;              // length is a multiple of wMaxPacketSize: a zero-length packet ends it
    bool reenumerateAfter = false; // the module leaves the bus once this is delivered
    bool stall = false;            // no bytes: the IN transfer that takes it ends with a stall
};

struct UsbTestbed::Impl {
    Impl(ByteModule &m, TestbedOptions o) : module(m), opt(std::move(o)) {}
    ~Impl();

    ByteModule &module;
    const TestbedOptions opt;
    std::shared_ptr<SharedBed> shared;
    UMockdevTestbed *bed = nullptr; // shared->bed
    std::string root;

    mutable std::mutex mutex;
    mutable std::condition_variable presenceChanged;
    bool visible = false; // what present() reports: changes once the bus change is complete
    std::vector<std::unique_ptr<Generation>> generations;
    Generation *current = nullptr;
    unsigned nextAddress = 0;

    // Device side of the current appearance.
    std::vector<uint8_t> request; // OUT bytes not yet a whole request
    std::deque<Message> replies;  // IN bytes not yet delivered
    std::deque<UrbPtr> pendingIn; // IN URBs (bulk and interrupt) waiting for bytes, in submission order
    std::deque<std::vector<uint8_t>> interrupts; // interrupt IN messages not yet delivered (CCID)
    std::deque<UrbPtr> heldOut; // OUT URBs the device does not take (HID outReportsTimeOut)
    Scheduler::Clock::time_point replyDue{};
    std::atomic<unsigned> departures{0}; // re-enumerations so far (the off-bus time of each)
    uint64_t epoch = 0; // bumped whenever the device loses its state (departure, reset)
    Client *claimOwner = nullptr;
    std::map<uint8_t, unsigned> stallsLeft; // by endpoint: bulk transfers still to stall
    unsigned dataStallsLeft = 0; // bulk-only data stages still to stall
    bool kernelDriver = false; // a kernel driver holds the interface (HID, mass storage)

    std::map<UMockdevIoctlClient *, std::unique_ptr<Client>> clients;
    // Connections of ended processes that umockdev still holds open: kept
    // until the bed goes, as umockdev expects of a client it calls connected.
    std::vector<GPtr<UMockdevIoctlClient>> endedConnections;
    uint64_t nextClientSerial = 1;
    TestbedCounters counters;

    Scheduler scheduler; // last member: its thread stops before the rest goes away

    void log(const std::string &line) const
    {
        if (opt.log)
            opt.log(line);
    }

    // --- bus changes (scheduler thread) ---
    void plugIn();
    void leaveBus(bool comeBack);
    void leaveFrom(Generation *gen, bool comeBack);
    // The "remove" events, then the sysfs entries of the device.
    void removeFromBed();

    // --- ioctl handling (umockdev worker thread, under mutex) ---
    void handleIoctl(Generation &gen, UMockdevIoctlClient *handle);
    Client &clientFor(Generation &gen, UMockdevIoctlClient *handle);
    void sweep(const Client *keep = nullptr);
    void dropClient(Client &c);
    static void answer(UMockdevIoctlClient *h, long ret, int err)
    {
        umockdev_ioctl_client_complete(h, ret, err);
    }
    int claim(Client &c);
    void claimWithGrace(UMockdevIoctlClient *h, uint64_t serial, unsigned triesLeft);
    void release(Client &c, int urbStatus);
    void submit(Client &c, UMockdevIoctlClient *h, GPtr<UMockdevIoctlData> data);
    void control(Urb &u);
    void reap(Client &c, UMockdevIoctlClient *h, GPtr<UMockdevIoctlData> arg, bool blocking);
    void reapOne(Client &c, UMockdevIoctlData *arg);
    void complete(UrbPtr u);
    bool hasInFlight(const Client &c) const;
    void killPending(const std::function<bool(const Urb &)> &which, int status);

    // --- the module's side ---
    void takeRequests();
    size_t requestLength() const;
    void handOver(std::vector<uint8_t> one);
    void dispatch(Reply reply, size_t dataStage);
    void leaveUnlessRead(Scheduler::Clock::time_point at, Generation *gen);
    void enqueue(std::vector<uint8_t> bytes, bool reenumerateAfter, size_t dataStage);
    void pump();
    void pumpInterrupts();
    void resetDevice();
};

namespace
{

gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *gen = static_cast<Generation *>(user);
    gen->impl.load(std::memory_order_acquire)->handleIoctl(*gen, client);
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------- bus changes

void UsbTestbed::Impl::plugIn()
{
    const DeviceDescription &d = opt.device;
    unsigned address;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (current != nullptr && current->present)
            return;
    }
    std::unique_lock<std::mutex> bedLock(shared->mutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        address = nextAddress;
        // Addresses another module on this bus holds (present, or an old
        // appearance still attached) are skipped.
        for (int tries = 0; tries < 126 && shared->addressTakenByOther(this, d.busNumber, address); ++tries)
            address = address >= 127 ? 2 : address + 1;
        nextAddress = address >= 127 ? 2 : address + 1;
    }
    const std::string node = detail::devnode(d, address);
    // After a wrap of the address counter an old appearance may still hold the node.
    for (auto &g : generations) {
        if (g->attached && g->address == address) {
            umockdev_testbed_detach_ioctl(bed, g->devnode.c_str(), nullptr);
            g->attached = false;
            shared->release(this, d.busNumber, address);
        }
    }

    auto gen = std::make_unique<Generation>();
    gen->address = address;
    gen->devnode = node;
    gen->handler.reset(umockdev_ioctl_base_new());
    g_signal_connect(gen->handler.get(), "handle-ioctl", G_CALLBACK(onIoctl), gen.get());
    // Everything the handler reads of this appearance is written by now.
    gen->impl.store(this, std::memory_order_release);
    // The handler goes in before the device appears, so no host can open the node unanswered.
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, node.c_str(), gen->handler.get(), &error)) {
        const std::string what = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("fpsim-usb: cannot attach the ioctl handler to " + node + ": " + what);
    }
    gen->attached = true;
    shared->addresses.emplace(this, std::make_pair(d.busNumber, address));
    Generation *g = gen.get();
    {
        std::lock_guard<std::mutex> lock(mutex);
        generations.push_back(std::move(gen));
        current = g;
        g->present = true;
        request.clear();
        replies.clear();
        interrupts.clear();
        claimOwner = nullptr;
        kernelDriver = detail::wantsKernelDriver(d);
        ++epoch;
        ++counters.enumerations;
    }
    // Emits the "add" uevent itself (this process runs preloaded).
    if (!umockdev_testbed_add_from_string(bed, detail::umockdevRecord(d, address).c_str(), &error)) {
        const std::string what = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("fpsim-usb: cannot add the device: " + what);
    }
    bedLock.unlock();
    {
        std::lock_guard<std::mutex> lock(mutex);
        visible = true;
    }
    presenceChanged.notify_all();
    log("arrived at " + hexAddress(d.busNumber, address, d.interfaceNumber));
}

void UsbTestbed::Impl::leaveBus(bool comeBack)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (current == nullptr || !current->present)
            return;
        current->present = false;
        ++epoch;
        request.clear();
        replies.clear();
        interrupts.clear();
        // As in the kernel: in-flight URBs end with ESHUTDOWN ("no device" in libusb) and stay
        // reapable; every further request on the old node fails with ENODEV.
        killPending([](const Urb &) { return true; }, -ESHUTDOWN);
        claimOwner = nullptr;
        for (auto &entry : clients) {
            Client &c = *entry.second;
            if (c.generation == current && c.parked && c.done.empty()) {
                c.parked = false;
                c.parkedArg.reset();
                answer(c.handle.get(), -1, ENODEV);
            }
        }
    }
    removeFromBed();
    {
        std::lock_guard<std::mutex> lock(mutex);
        visible = false;
    }
    presenceChanged.notify_all();
    log(std::string("left the bus") + (comeBack ? ", coming back" : ""));
    if (comeBack) {
        const std::vector<unsigned> &each = opt.offBusMsEach;
        const unsigned k = departures++;
        const unsigned offMs = each.empty() ? opt.offBusMs : each[std::min<size_t>(k, each.size() - 1)];
        scheduler.after(offMs, [this] {
            try {
                plugIn();
            } catch (const std::exception &e) {
                log(e.what());
            }
        });
    }
}

void UsbTestbed::Impl::removeFromBed()
{
    const DeviceDescription &d = opt.device;
    std::lock_guard<std::mutex> bedLock(shared->mutex);
    // The "remove" events go out while the sysfs entries still exist.
    const std::string dev = detail::deviceSysPath(d), intf = detail::interfaceSysPath(d);
    umockdev_testbed_uevent(bed, intf.c_str(), "remove");
    umockdev_testbed_uevent(bed, dev.c_str(), "remove");
    umockdev_testbed_remove_device(bed, intf.c_str());
    umockdev_testbed_remove_device(bed, dev.c_str());
}

// ------------------------------------------------------------------- clients

Client &UsbTestbed::Impl::clientFor(Generation &gen, UMockdevIoctlClient *handle)
{
    auto it = clients.find(handle);
    if (it != clients.end())
        return *it->second;
    auto c = std::make_unique<Client>();
    c->handle.reset(static_cast<UMockdevIoctlClient *>(g_object_ref(handle)));
    c->serial = nextClientSerial++;
    c->generation = &gen;
    // umockdev does not say who opened the node: the new connection is one no
    // open client holds yet, from a live process (umockdev keeps those of
    // ended ones open). Left unknown unless a single process can be it.
    std::set<int> held;
    for (const auto &entry : clients)
        if (umockdev_ioctl_client_get_connected(entry.second->handle.get()))
            held.insert(entry.second->socket);
    std::set<pid_t> candidates;
    int socket = -1;
    for (const auto &entry : peerSockets()) {
        if (held.count(entry.first) == 0 && !processEnded(entry.second)) {
            candidates.insert(entry.second);
            socket = entry.first;
        }
    }
    if (candidates.size() == 1) {
        c->pid = *candidates.begin();
        c->socket = socket;
    }
    ++counters.opens;
    Client &ref = *c;
    clients.emplace(handle, std::move(c));
    return ref;
}

// umockdev does not report closed device nodes reliably; a client whose
// connection has gone is found here and treated like a closed file: the
// kernel drops its URBs and releases its interface. umockdev goes on calling
// a process killed while it had URBs in flight connected; the kernel closes
// its files as it exits, so a client whose process has ended goes too.
void UsbTestbed::Impl::sweep(const Client *keep)
{
    for (auto it = clients.begin(); it != clients.end();) {
        Client &c = *it->second;
        if (&c == keep) {
            ++it;
            continue;
        }
        const bool ended = c.pid > 0 && processEnded(c.pid);
        if (ended || (!c.parked && !umockdev_ioctl_client_get_connected(c.handle.get()))) {
            if (c.parked) { // no one is left to hear the answer
                c.parked = false;
                c.parkedArg.reset();
                answer(c.handle.get(), -1, ENODEV);
            }
            if (ended && umockdev_ioctl_client_get_connected(c.handle.get()))
                endedConnections.push_back(std::move(c.handle));
            dropClient(c);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

void UsbTestbed::Impl::dropClient(Client &c)
{
    for (std::deque<UrbPtr> *list : {&pendingIn, &heldOut})
        list->erase(
            std::remove_if(list->begin(), list->end(), [&c](const UrbPtr &u) { return u->owner == &c; }),
            list->end());
    if (claimOwner == &c)
        claimOwner = nullptr;
}

int UsbTestbed::Impl::claim(Client &c)
{
    if (claimOwner != nullptr && claimOwner != &c) {
        sweep(&c); // the holder may have closed its node already
        if (claimOwner != nullptr && claimOwner != &c)
            return EBUSY;
    }
    if (claimOwner != &c) {
        claimOwner = &c;
        ++counters.claims;
    }
    return 0;
}

// A host that closes the node and at once opens it again may claim before
// umockdev has noticed the close: give the old holder a moment to vanish.
void UsbTestbed::Impl::claimWithGrace(UMockdevIoctlClient *h, uint64_t serial, unsigned triesLeft)
{
    scheduler.after(kClaimRetryMs, [this, h, serial, triesLeft] {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = clients.find(h);
        if (it == clients.end() || it->second->serial != serial)
            return;
        Client &c = *it->second;
        if (!c.generation->present) {
            answer(h, -1, ENODEV);
            return;
        }
        const int err = claim(c);
        if (err == 0)
            answer(h, 0, 0);
        else if (triesLeft == 0)
            answer(h, -1, err);
        else
            claimWithGrace(h, serial, triesLeft - 1);
    });
}

void UsbTestbed::Impl::release(Client &c, int urbStatus)
{
    if (claimOwner == &c)
        claimOwner = nullptr;
    killPending([&c](const Urb &u) { return u.owner == &c; }, urbStatus);
}

// ---------------------------------------------------------------------- URBs

void UsbTestbed::Impl::complete(UrbPtr u)
{
    Client &c = *u->owner;
    c.done.push_back(std::move(u));
    if (c.parked) {
        c.parked = false;
        GPtr<UMockdevIoctlData> arg = std::move(c.parkedArg);
        reapOne(c, arg.get());
    }
}

void UsbTestbed::Impl::killPending(const std::function<bool(const Urb &)> &which, int status)
{
    std::deque<UrbPtr> killed;
    for (std::deque<UrbPtr> *list : {&pendingIn, &heldOut}) {
        std::deque<UrbPtr> keep;
        for (auto &u : *list)
            (which(*u) ? killed : keep).push_back(std::move(u));
        *list = std::move(keep);
    }
    for (auto &u : killed) {
        u->urb().status = status;
        u->urb().actual_length = 0;
        complete(std::move(u));
    }
}

bool UsbTestbed::Impl::hasInFlight(const Client &c) const
{
    const auto owned = [&c](const UrbPtr &u) { return u->owner == &c; };
    return std::any_of(pendingIn.begin(), pendingIn.end(), owned) ||
           std::any_of(heldOut.begin(), heldOut.end(), owned);
}

void UsbTestbed::Impl::reapOne(Client &c, UMockdevIoctlData *arg)
{
    UrbPtr u = std::move(c.done.front());
    c.done.pop_front();
    c.lastReapEmpty = false;
    // *(struct usbdevfs_urb **)arg = the host's own URB; completing writes back
    // its status, its length and the received bytes.
    umockdev_ioctl_data_set_ptr(arg, 0, u->data.get());
    answer(c.handle.get(), 0, 0);
}

void UsbTestbed::Impl::reap(Client &c, UMockdevIoctlClient *h, GPtr<UMockdevIoctlData> arg, bool blocking)
{
    if (!c.done.empty()) {
        reapOne(c, arg.get());
        return;
    }
    if (!c.generation->present) {
        answer(h, -1, ENODEV);
        return;
    }
    const bool wait = blocking || (opt.reapParkMs > 0 && c.lastReapEmpty && hasInFlight(c));
    c.lastReapEmpty = true;
    if (!wait) {
        answer(h, -1, EAGAIN);
        return;
    }
    c.parked = true;
    c.parkedArg = std::move(arg);
    const uint64_t seq = ++c.parkSeq;
    if (blocking)
        return;
    const uint64_t serial = c.serial;
    scheduler.after(opt.reapParkMs, [this, h, serial, seq] {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = clients.find(h);
        if (it == clients.end() || it->second->serial != serial)
            return;
        Client &pc = *it->second;
        if (!pc.parked || pc.parkSeq != seq)
            return;
        pc.parked = false;
        pc.parkedArg.reset();
        answer(h, -1, EAGAIN);
    });
}

void UsbTestbed::Impl::submit(Client &c, UMockdevIoctlClient *h, GPtr<UMockdevIoctlData> data)
{
    const DeviceDescription &d = opt.device;
    auto u = std::make_unique<Urb>();
    u->owner = &c;
    u->address = data->client_addr;
    u->data = std::move(data);
    usbdevfs_urb &raw = u->urb();
    const uint8_t ep = raw.endpoint;

    if (raw.buffer_length < 0 || raw.buffer_length > kMaxUrbLength) {
        answer(h, -1, EINVAL);
        return;
    }
    if (raw.type == USBDEVFS_URB_TYPE_CONTROL) {
        if ((ep & 0x7F) != 0 || raw.buffer_length < 8) {
            answer(h, -1, EINVAL);
            return;
        }
    } else if (raw.type == USBDEVFS_URB_TYPE_INTERRUPT && d.kind == InterfaceKind::Ccid &&
               ep == d.interruptInEndpoint) {
        const int err = claim(c);
        if (err != 0) {
            answer(h, -1, err);
            return;
        }
    } else if (raw.type == USBDEVFS_URB_TYPE_BULK || raw.type == USBDEVFS_URB_TYPE_INTERRUPT) {
        if (!detail::dataEndpoint(d, raw.type, ep)) {
            answer(h, -1, ENOENT);
            return;
        }
        if (kernelDriver) { // usbfs cannot take an interface a driver holds
            answer(h, -1, EBUSY);
            return;
        }
        // Submitting to an interface claims it, as the kernel does.
        const int err = claim(c);
        if (err != 0) {
            answer(h, -1, err);
            return;
        }
        auto stalled = stallsLeft.find(ep);
        if (stalled != stallsLeft.end() && stalled->second > 0) {
            --stalled->second;
            ++counters.stalls;
            raw.status = -EPIPE;
            raw.actual_length = 0;
            complete(std::move(u));
            answer(h, 0, 0);
            return;
        }
    } else {
        answer(h, -1, EINVAL); // no other interrupt or isochronous endpoints
        return;
    }
    if (raw.buffer_length > 0) {
        GError *error = nullptr;
        u->buffer.reset(umockdev_ioctl_data_resolve(u->data.get(), offsetof(usbdevfs_urb, buffer),
                                                    static_cast<gsize>(raw.buffer_length), &error));
        g_clear_error(&error);
        if (!u->buffer) {
            answer(h, -1, EFAULT);
            return;
        }
    }
    raw.status = 0;
    raw.actual_length = 0;

    if (raw.type == USBDEVFS_URB_TYPE_CONTROL) {
        control(*u);
        complete(std::move(u));
        answer(h, 0, 0);
        return;
    }
    if ((ep & 0x80) == 0 && detail::isHid(d) && d.hid.outReportsTimeOut) {
        heldOut.push_back(std::move(u)); // never taken: the host's write times out
        answer(h, 0, 0);
        return;
    }
    if ((ep & 0x80) == 0) {
        std::vector<std::vector<uint8_t>> reports;
        if (detail::isHid(d))
            reports = detail::hidReports(d, u->bytes(), static_cast<size_t>(raw.buffer_length));
        else if (raw.buffer_length > 0)
            request.insert(request.end(), u->bytes(), u->bytes() + raw.buffer_length);
        raw.actual_length = raw.buffer_length;
        complete(std::move(u));
        answer(h, 0, 0);
        for (auto &report : reports)
            handOver(std::move(report));
        takeRequests();
        return;
    }
    const bool dataIn = ep == detail::dataInEndpoint(d);
    pendingIn.push_back(std::move(u));
    answer(h, 0, 0);
    if (dataIn)
        pump();
    else
        pumpInterrupts();
}

// Standard requests on endpoint 0; everything else stalls.
void UsbTestbed::Impl::control(Urb &u)
{
    usbdevfs_urb &raw = u.urb();
    const uint8_t *setup = u.bytes();
    const uint8_t type = setup[0], req = setup[1];
    const unsigned value = setup[2] | setup[3] << 8;
    const size_t length = setup[6] | setup[7] << 8;
    const size_t room = std::min(length, static_cast<size_t>(raw.buffer_length - 8));
    std::vector<uint8_t> in;
    bool ok = true;
    if (type == 0x80 && req == USB_REQ_GET_DESCRIPTOR && (value >> 8) == USB_DT_DEVICE)
        in = detail::deviceDescriptor(opt.device);
    else if (type == 0x80 && req == USB_REQ_GET_DESCRIPTOR && value == USB_DT_CONFIG << 8)
        in = detail::configDescriptor(opt.device);
    else if (type == 0x80 && req == USB_REQ_GET_DESCRIPTOR && (value >> 8) == USB_DT_STRING)
        ok = detail::ccidStringDescriptor(opt.device, value & 0xFF, in); // none on other kinds: stall
    else if ((type & ~0x03) == 0x80 && req == USB_REQ_GET_STATUS)
        in = {0, 0};
    else if (type == 0x80 && req == USB_REQ_GET_CONFIGURATION)
        in = {1};
    else if (type == 0x81 && req == USB_REQ_GET_INTERFACE)
        in = {0};
    else if ((type & 0x60) == 0 && (type & 0x80) == 0 &&
             (req == USB_REQ_SET_CONFIGURATION || req == USB_REQ_SET_INTERFACE ||
              req == USB_REQ_CLEAR_FEATURE || req == USB_REQ_SET_FEATURE))
        in = {};
    else
        ok = false;
    if (!ok) {
        raw.status = -EPIPE;
        return;
    }
    const size_t n = std::min(room, in.size());
    std::copy(in.begin(), in.begin() + static_cast<long>(n), u.bytes() + 8);
    raw.actual_length = static_cast<int>(n);
}

// ---------------------------------------------------------------- module side

// Whole requests go to the module on the scheduler thread, in order: the module
// may take its time there without holding up umockdev's thread, and whatever
// per-thread state it builds (OpenSSL's keeps some) ends with a thread the bed joins.
// Bytes of the first whole request collected so far, 0 while it is incomplete.
size_t UsbTestbed::Impl::requestLength() const
{
    if (opt.device.kind == InterfaceKind::MassStorage)
        return detail::bulkOnlyRequestLength(request);
    if (opt.device.kind == InterfaceKind::Ccid)
        return detail::ccidMessageLength(request);
    if (request.size() < kEnvelopeHeader)
        return 0;
    const size_t whole = kEnvelopeHeader + (static_cast<size_t>(request[5]) << 8 | request[6]);
    return request.size() < whole ? 0 : whole;
}

void UsbTestbed::Impl::takeRequests()
{
    while (true) {
        if (opt.device.kind == InterfaceKind::MassStorage && dataStallsLeft > 0) {
            const uint32_t stage = detail::bulkOnlyOutStage(request);
            if (stage > 0) {
                // The device halts its OUT endpoint: the data stage never
                // arrives, and the module never sees the command.
                --dataStallsLeft;
                const std::vector<uint8_t> cbw(request.begin(), request.begin() + 31);
                request.erase(request.begin(), request.begin() + 31);
                ++stallsLeft[opt.device.bulkOutEndpoint];
                log("data stage to the device stalled");
                Message status;
                status.bytes = detail::bulkOnlyRefusedStatus(cbw, stage);
                replies.push_back(std::move(status));
                pump();
                continue;
            }
        }
        const size_t whole = requestLength();
        if (whole == 0)
            return;
        std::vector<uint8_t> one(request.begin(), request.begin() + static_cast<long>(whole));
        request.erase(request.begin(), request.begin() + static_cast<long>(whole));
        handOver(std::move(one));
    }
}

void UsbTestbed::Impl::handOver(std::vector<uint8_t> one)
{
    ++counters.requests;
    log("request of " + std::to_string(one.size()) + " bytes");
    scheduler.at(Scheduler::Clock::now(), [this, one = std::move(one), ep = epoch] {
        Reply reply;
        try {
            reply = module.handle(one);
        } catch (const std::exception &e) {
            log(std::string("module failed: ") + e.what() + "; no reply");
            reply.kind = Reply::Kind::None;
        }
        const size_t stage = opt.device.kind == InterfaceKind::MassStorage
                                 ? detail::bulkOnlyDataStage(one, reply.bytes.size())
                                 : detail::kWholeReply;
        std::lock_guard<std::mutex> lock(mutex);
        if (epoch == ep) // not reset or unplugged meanwhile
            dispatch(std::move(reply), stage);
    });
}

void UsbTestbed::Impl::dispatch(Reply reply, size_t dataStage)
{
    const auto now = Scheduler::Clock::now();
    // Replies leave in order: a delayed one holds back those behind it.
    const auto due = std::max(now + std::chrono::milliseconds(reply.delayMs), replyDue);
    if (reply.delayMs > 0)
        log("reply held back " + std::to_string(reply.delayMs) + " ms");
    switch (reply.kind) {
    case Reply::Kind::Bytes:
        if (due <= now) {
            enqueue(std::move(reply.bytes), reply.reenumerate, dataStage);
            // The host asks for the reply it has just caused in a moment.
            if (reply.reenumerate)
                leaveUnlessRead(now + std::chrono::milliseconds(opt.unreadReplyMs), current);
            return;
        }
        replyDue = due;
        // The restart a reply asks for is its own appearance's: one that
        // came on the bus since (the module left and came back meanwhile)
        // is not made to leave.
        scheduler.at(due, [this, ep = epoch, gen = current, bytes = std::move(reply.bytes),
                           again = reply.reenumerate, dataStage]() mutable {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch == ep)
                enqueue(std::move(bytes), again, dataStage);
            else
                log("held-back reply dropped: the module lost its state since");
            // A late reply that no host is waiting for by now is lost, and
            // the module restarts at once.
            if (again)
                leaveUnlessRead(Scheduler::Clock::now(), gen);
        });
        return;
    case Reply::Kind::None:
        log("reply withheld");
        if (reply.reenumerate)
            scheduler.at(due, [this, gen = current] { leaveFrom(gen, true); });
        return;
    case Reply::Kind::Unplug:
        scheduler.at(due, [this, gen = current, again = reply.reenumerate] { leaveFrom(gen, again); });
        return;
    }
}

// A module restarts once its last reply is out, whether or not a host took
// it: a host that gave up on a late reply, or never reads it, still sees the
// module leave and come back. Leaves at `at` unless the reply's delivery made
// it leave first (this appearance is gone by then, or back as a new one).
// gen: the appearance the reply belongs to. Under mutex.
void UsbTestbed::Impl::leaveUnlessRead(Scheduler::Clock::time_point at, Generation *gen)
{
    scheduler.at(at, [this, gen] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (current != gen || gen == nullptr || !gen->present) {
                log("the reply's appearance has left the bus already; no restart");
                return;
            }
        }
        log("reply not read; leaving all the same");
        leaveBus(true);
    });
}

// Leaves the bus if gen is still the module's appearance (scheduler thread,
// which alone changes it).
void UsbTestbed::Impl::leaveFrom(Generation *gen, bool comeBack)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (current != gen) {
            log("the reply's appearance has left the bus already; no restart");
            return;
        }
    }
    leaveBus(comeBack);
}

// A reply goes out as one transfer, or (bulk-only) as its first `dataStage`
// bytes and then the rest, each its own transfer; bulk-only transfers never
// end with a zero-length packet.
void UsbTestbed::Impl::enqueue(std::vector<uint8_t> bytes, bool reenumerateAfter, size_t dataStage)
{
    if (detail::isHid(opt.device)) {
        // One report per IN transfer; a report needs no zero-length packet after it.
        auto reports = detail::hidReports(opt.device, bytes.data(), bytes.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            Message m;
            m.bytes = std::move(reports[i]);
            m.reenumerateAfter = reenumerateAfter && i + 1 == reports.size();
            replies.push_back(std::move(m));
        }
        pump();
        return;
    }
    if (opt.device.kind == InterfaceKind::MassStorage) {
        const size_t cut = std::min(dataStage, bytes.size());
        bool dropped = false;
        if (dataStage != detail::kWholeReply) {
            Message data;
            if (dataStallsLeft > 0) {
                // The device halts its IN endpoint instead of sending the data.
                --dataStallsLeft;
                dropped = true;
                data.stall = true;
                log("data stage from the device stalled");
            } else {
                data.bytes.assign(bytes.begin(), bytes.begin() + static_cast<long>(cut));
            }
            replies.push_back(std::move(data));
        }
        Message status;
        status.bytes.assign(bytes.begin() + static_cast<long>(dataStage == detail::kWholeReply ? 0 : cut),
                            bytes.end());
        if (dropped)
            detail::bulkOnlyRaiseResidue(status.bytes, cut);
        status.reenumerateAfter = reenumerateAfter;
        replies.push_back(std::move(status));
        pump();
        return;
    }
    if (opt.device.kind == InterfaceKind::Ccid) {
        // Each CCID message is a transfer of its own.
        std::vector<std::vector<uint8_t>> pieces = detail::splitCcidMessages(bytes);
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            Message m;
            m.zlp = pieces[i].size() % opt.device.maxPacketSize == 0;
            m.bytes = std::move(pieces[i]);
            replies.push_back(std::move(m));
        }
        bytes = std::move(pieces.back());
    }
    Message m;
    m.zlp = bytes.size() % opt.device.maxPacketSize == 0;
    m.bytes = std::move(bytes);
    m.reenumerateAfter = reenumerateAfter;
    replies.push_back(std::move(m));
    pump();
}

// Moves reply bytes into waiting IN URBs. A URB ends when it is full or at the
// end of the reply (a short packet, or the zero-length packet after a reply
// whose length is a multiple of wMaxPacketSize). Bytes beyond a full URB wait
// for the host's next IN URB.
void UsbTestbed::Impl::pump()
{
    if (!replies.empty() && !pendingIn.empty())
        sweep();
    while (!replies.empty()) {
        auto next = std::find_if(pendingIn.begin(), pendingIn.end(), [this](const UrbPtr &p) {
            return p->urb().endpoint == detail::dataInEndpoint(opt.device);
        });
        if (next == pendingIn.end())
            break;
        UrbPtr u = std::move(*next);
        pendingIn.erase(next);
        Message &m = replies.front();
        usbdevfs_urb &raw = u->urb();
        if (m.stall) {
            raw.status = -EPIPE;
            raw.actual_length = 0;
            ++counters.stalls;
            replies.pop_front();
            complete(std::move(u));
            continue;
        }
        const size_t room = static_cast<size_t>(raw.buffer_length);
        const size_t n = std::min(room, m.bytes.size() - m.sent);
        if (n > 0)
            std::memcpy(u->bytes(), m.bytes.data() + m.sent, n);
        m.sent += n;
        raw.actual_length = static_cast<int>(n);
        const bool shortUrb = n < room;
        raw.status = shortUrb && (raw.flags & USBDEVFS_URB_SHORT_NOT_OK) != 0 ? -EREMOTEIO : 0;
        const bool finished = m.sent == m.bytes.size() && (shortUrb || !m.zlp || room == 0);
        bool leave = false;
        if (finished) {
            leave = m.reenumerateAfter;
            log("reply of " + std::to_string(m.bytes.size()) + " bytes delivered");
            replies.pop_front();
            ++counters.replies;
        }
        Client *owner = u->owner;
        const bool failed = raw.status == -EREMOTEIO;
        complete(std::move(u));
        // A short URB with SHORT_NOT_OK fails, and the kernel cancels the rest of that transfer.
        if (failed)
            killPending(
                [owner](const Urb &p) {
                    return p.owner == owner && (p.urb().flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
                },
                -ECONNRESET);
        if (leave)
            scheduler.after(0, [this] { leaveBus(true); });
    }
}

// Moves queued interrupt messages into waiting interrupt URBs, one message per
// URB (cut to the URB's size, as a device's packet would be).
void UsbTestbed::Impl::pumpInterrupts()
{
    while (!interrupts.empty()) {
        auto next = std::find_if(pendingIn.begin(), pendingIn.end(), [this](const UrbPtr &p) {
            return p->urb().type == USBDEVFS_URB_TYPE_INTERRUPT &&
                   p->urb().endpoint != detail::dataInEndpoint(opt.device);
        });
        if (next == pendingIn.end())
            return;
        UrbPtr u = std::move(*next);
        pendingIn.erase(next);
        const std::vector<uint8_t> &msg = interrupts.front();
        const size_t n = std::min(static_cast<size_t>(u->urb().buffer_length), msg.size());
        if (n > 0)
            std::memcpy(u->bytes(), msg.data(), n);
        u->urb().actual_length = static_cast<int>(n);
        u->urb().status = 0;
        interrupts.pop_front();
        log("interrupt of " + std::to_string(n) + " bytes delivered");
        complete(std::move(u));
    }
}

void UsbTestbed::Impl::resetDevice()
{
    ++epoch;
    request.clear();
    replies.clear();
    claimOwner = nullptr; // the reset unbinds usbfs from the interface
    killPending([](const Urb &) { return true; }, -ENOENT);
}

// ------------------------------------------------------------------- ioctls

void UsbTestbed::Impl::handleIoctl(Generation &gen, UMockdevIoctlClient *h)
{
    std::lock_guard<std::mutex> lock(mutex);
    Client &c = clientFor(gen, h);
    const gulong req = umockdev_ioctl_client_get_request(h);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(h);
    GPtr<UMockdevIoctlData> data;
    if (_IOC_SIZE(req) > 0) {
        GError *error = nullptr;
        data.reset(umockdev_ioctl_data_resolve(arg, 0, _IOC_SIZE(req), &error));
        g_clear_error(&error);
        if (!data) {
            answer(h, -1, EFAULT);
            return;
        }
    }
    const DeviceDescription &d = opt.device;

    // Reaping stays possible after a disconnect, until the completed URBs are gone.
    if (req == USBDEVFS_REAPURB || req == USBDEVFS_REAPURBNDELAY) {
        reap(c, h, std::move(data), req == USBDEVFS_REAPURB);
        return;
    }
    if (!gen.present) {
        answer(h, -1, ENODEV);
        return;
    }
    c.lastReapEmpty = false;

    switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
        uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        if (opt.scatterGather)
            caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
        std::memcpy(data->data, &caps, sizeof caps);
        answer(h, 0, 0);
        return;
    }
    case USBDEVFS_GET_SPEED:
        answer(h, USB_SPEED_HIGH, 0);
        return;
    case USBDEVFS_CONNECTINFO: {
        auto *ci = reinterpret_cast<usbdevfs_connectinfo *>(data->data);
        ci->devnum = gen.address;
        ci->slow = 0;
        answer(h, 0, 0);
        return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        // Both start with the interface number; no kernel driver is ever bound to disconnect.
        unsigned ifnum;
        std::memcpy(&ifnum, data->data, sizeof ifnum);
        if (ifnum != d.interfaceNumber) {
            answer(h, -1, req == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
            return;
        }
        if (kernelDriver && req == USBDEVFS_CLAIMINTERFACE) {
            answer(h, -1, EBUSY);
            return;
        }
        kernelDriver = false; // DISCONNECT_CLAIM detaches it
        const int err = claim(c);
        if (err == 0)
            answer(h, 0, 0);
        else
            claimWithGrace(h, c.serial, kClaimRetries);
        return;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned ifnum;
        std::memcpy(&ifnum, data->data, sizeof ifnum);
        if (ifnum != d.interfaceNumber || claimOwner != &c) {
            answer(h, -1, EINVAL);
            return;
        }
        release(c, -ENOENT);
        answer(h, 0, 0);
        return;
    }
    case USBDEVFS_GETDRIVER: {
        auto *gd = reinterpret_cast<usbdevfs_getdriver *>(data->data);
        if (gd->interface != d.interfaceNumber || (claimOwner == nullptr && !kernelDriver)) {
            answer(h, -1, ENODATA);
            return;
        }
        std::snprintf(gd->driver, sizeof gd->driver, "%s",
                      !kernelDriver ? "usbfs" : detail::isHid(d) ? "usbhid" : "usb-storage");
        answer(h, 0, 0);
        return;
    }
    case USBDEVFS_IOCTL: {
        // Kernel-driver detach/attach for an interface: only usbfs itself is ever bound.
        auto *ctl = reinterpret_cast<usbdevfs_ioctl *>(data->data);
        if (ctl->ifno != d.interfaceNumber) {
            answer(h, -1, EINVAL);
        } else if (ctl->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            if (kernelDriver) {
                kernelDriver = false;
                log("kernel driver detached");
                answer(h, 0, 0);
            } else if (claimOwner == nullptr) {
                answer(h, -1, ENODATA);
            } else {
                release(*claimOwner, -ENOENT);
                answer(h, 0, 0);
            }
        } else if (ctl->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
            if (claimOwner != nullptr) {
                answer(h, -1, EBUSY);
            } else {
                // Only an interface whose driver wants it is taken back; as
                // the kernel's, the answer is 1 when a driver was bound.
                const bool binds = detail::wantsKernelDriver(d) && !kernelDriver;
                if (binds) {
                    kernelDriver = true;
                    log("kernel driver attached");
                }
                answer(h, binds ? 1 : 0, 0);
            }
        } else {
            answer(h, -1, ENOTTY);
        }
        return;
    }
    case USBDEVFS_SETINTERFACE: {
        auto *si = reinterpret_cast<usbdevfs_setinterface *>(data->data);
        if (si->interface != d.interfaceNumber) {
            answer(h, -1, ENOENT);
            return;
        }
        const int err = claim(c);
        if (err != 0) {
            answer(h, -1, err);
            return;
        }
        killPending([&c](const Urb &u) { return u.owner == &c; }, -ENOENT);
        answer(h, si->altsetting == 0 ? 0 : -1, si->altsetting == 0 ? 0 : EINVAL);
        return;
    }
    case USBDEVFS_SETCONFIGURATION: {
        int value;
        std::memcpy(&value, data->data, sizeof value);
        if (value != 1)
            answer(h, -1, EINVAL);
        else if (claimOwner != nullptr && claimOwner != &c)
            answer(h, -1, EBUSY);
        else
            answer(h, 0, 0);
        return;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        unsigned ep;
        std::memcpy(&ep, data->data, sizeof ep);
        if (!detail::dataEndpoint(d, static_cast<uint8_t>(ep))) {
            answer(h, -1, ENOENT);
            return;
        }
        const int err = claim(c);
        answer(h, err == 0 ? 0 : -1, err);
        return;
    }
    case USBDEVFS_RESET:
        log("reset");
        resetDevice();
        answer(h, 0, 0);
        return;
    case USBDEVFS_SUBMITURB:
        submit(c, h, std::move(data));
        return;
    case USBDEVFS_DISCARDURB: {
        // _IO request: the argument itself is the URB's address in the host.
        gulong address;
        std::memcpy(&address, arg->data, sizeof address);
        const auto isThat = [&c, address](const UrbPtr &u) {
            return u->owner == &c && u->address == address;
        };
        std::deque<UrbPtr> *list = &pendingIn;
        auto it = std::find_if(pendingIn.begin(), pendingIn.end(), isThat);
        if (it == pendingIn.end()) {
            list = &heldOut;
            it = std::find_if(heldOut.begin(), heldOut.end(), isThat);
        }
        if (it == list->end()) {
            answer(h, -1, EINVAL); // already completed: libusb then just reaps it
            return;
        }
        UrbPtr u = std::move(*it);
        list->erase(it);
        // The host waits to reap the cancelled URB with ENOENT; anything else makes libusb hang.
        u->urb().status = -ENOENT;
        u->urb().actual_length = 0;
        ++counters.discards;
        complete(std::move(u));
        answer(h, 0, 0);
        return;
    }
    default: {
        char line[64];
        std::snprintf(line, sizeof line, "unsupported ioctl 0x%lx", req);
        log(line);
        answer(h, -1, ENOTTY);
        return;
    }
    }
}

// ------------------------------------------------------------------ lifetime

UsbTestbed::Impl::~Impl()
{
    scheduler.stop();
    for (auto &g : generations)
        if (g->handler)
            g_signal_handlers_disconnect_by_data(g->handler.get(), g.get());
    {
        // Hosts still blocked in a parked reap get an answer instead of hanging.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &entry : clients) {
            if (entry.second->parked)
                answer(entry.second->handle.get(), -1, ENODEV);
            entry.second->parked = false;
        }
    }
    if (shared) {
        bool stillPresent;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stillPresent = current != nullptr && current->present;
        }
        // Other modules may stay on the bed: this one leaves it.
        if (stillPresent && shared.use_count() > 1)
            removeFromBed();
        std::lock_guard<std::mutex> bedLock(shared->mutex);
        for (auto &g : generations)
            if (g->attached)
                umockdev_testbed_detach_ioctl(bed, g->devnode.c_str(), nullptr);
        shared->addresses.erase(this);
        shared->ports.erase(this);
    }
    bed = nullptr;
    shared.reset(); // the last one removes the bed's directory
    {
        std::lock_guard<std::mutex> lock(mutex);
        pendingIn.clear();
        heldOut.clear();
        clients.clear();
        endedConnections.clear();
    }
}

UsbTestbed::UsbTestbed(ByteModule &module, TestbedOptions options)
{
    const DeviceDescription &d = options.device;
    if (d.maxPacketSize == 0 || d.busNumber == 0 || d.busNumber > 255 || d.firstAddress < 2 ||
        d.firstAddress > 127 || (d.bulkInEndpoint & 0x80) == 0 || (d.bulkOutEndpoint & 0x80) != 0 ||
        (d.bulkInEndpoint & 0x0F) == 0 || (d.bulkOutEndpoint & 0x0F) == 0 ||
        (detail::isHid(d) &&
         (d.hid.reportSize == 0 || (d.hid.interruptInEndpoint & 0x80) == 0 ||
          (d.hid.interruptOutEndpoint & 0x80) != 0 || (d.hid.interruptInEndpoint & 0x0F) == 0 ||
          (d.hid.interruptOutEndpoint & 0x0F) == 0)))
        throw std::invalid_argument("fpsim-usb: invalid device description");
    detail::checkCcidDescription(d);
    if (!isPreloaded())
        throw std::runtime_error(std::string("fpsim-usb: the test bed needs LD_PRELOAD=") + kPreloadLibrary +
                                 " in its own process (see fpsim/usb/Preload.h)");
    detail::guardUeventDelivery();
    const unsigned firstAddress = d.firstAddress;
    std::shared_ptr<SharedBed> shared;
    {
        std::lock_guard<std::mutex> lock(g_sharedMutex);
        shared = g_shared.lock();
        if (!shared) {
            shared = std::make_shared<SharedBed>();
            shared->bed.reset(umockdev_testbed_new());
            gchar *root = umockdev_testbed_get_root_dir(shared->bed.get());
            shared->root = root;
            g_free(root);
            // Unix socket paths hold at most 107 characters; the longest is the device node's.
            const size_t longest = shared->root.size() + std::strlen("/ioctl/dev/bus/usb/001/002");
            if (longest > 107)
                throw std::runtime_error("fpsim-usb: TMPDIR is too long for the test bed's sockets (" +
                                         shared->root + "); use a short one such as /tmp");
            g_shared = shared;
        }
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        DeviceDescription &dd = options.device;
        if (dd.port == 0) {
            dd.port = 1;
            while (shared->portTaken(dd.busNumber, dd.port))
                ++dd.port;
        } else if (shared->portTaken(dd.busNumber, dd.port)) {
            throw std::invalid_argument("fpsim-usb: another module is at that port of the bus");
        }
        impl_ = std::make_unique<Impl>(module, std::move(options));
        shared->ports[impl_.get()] = {impl_->opt.device.busNumber, impl_->opt.device.port};
    }
    impl_->shared = shared;
    impl_->bed = shared->bed.get();
    impl_->root = shared->root;
    impl_->nextAddress = firstAddress;
    impl_->scheduler.sync([this] { impl_->plugIn(); });
}

UsbTestbed::~UsbTestbed() = default;

std::string UsbTestbed::rootDir() const
{
    return impl_->root;
}

bool UsbTestbed::present() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->visible;
}

unsigned UsbTestbed::address() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->current != nullptr ? impl_->current->address : 0;
}

std::string UsbTestbed::path() const
{
    const DeviceDescription &d = impl_->opt.device;
    return hexAddress(d.busNumber, address(), d.interfaceNumber);
}

void UsbTestbed::unplug()
{
    impl_->scheduler.sync([this] { impl_->leaveBus(false); });
}

void UsbTestbed::plug()
{
    impl_->scheduler.sync([this] { impl_->plugIn(); });
}

void UsbTestbed::reenumerate()
{
    impl_->scheduler.after(0, [this] { impl_->leaveBus(true); });
}

void UsbTestbed::stall(uint8_t endpoint, unsigned transfers)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stallsLeft[endpoint] = transfers;
}

void UsbTestbed::stallDataStage(unsigned commands)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->dataStallsLeft = commands;
}

bool UsbTestbed::waitForPresence(bool present, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->presenceChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                           [&] { return impl_->visible == present; });
}

void UsbTestbed::sendInterrupt(std::vector<uint8_t> message)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->current == nullptr || !impl_->current->present)
        return;
    impl_->interrupts.push_back(std::move(message));
    impl_->pumpInterrupts();
}

TestbedCounters UsbTestbed::counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters;
}

bool UsbTestbed::kernelDriverBound() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->kernelDriver;
}

} // namespace fpsim::usb

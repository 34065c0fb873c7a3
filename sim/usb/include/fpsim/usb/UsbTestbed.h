// Puts a simulated module (any fpsim::ByteModule) on a simulated USB bus, so
// that unmodified libusb code finds, opens, claims and talks to it.
//
// The bus is a umockdev test bed: sysfs entries and a device node for the
// module, and an ioctl handler that answers the usbdevfs requests libusb makes
// (URB submit/reap/discard, claim/release, reset, ...) the way the kernel does.
// Bulk OUT bytes are collected into requests (envelope header + body, the
// length taken from its big-endian u16 at offset 5, or the wrappers of a
// mass-storage interface: InterfaceKind); replies go out on bulk IN, ended by
// a short or zero-length packet.
//
// Only processes that run with umockdev's preload library see the bed (see
// Preload.h). The process that owns the bed must run with it too: the bed sends
// its hotplug events through it. Several UsbTestbeds may live in one process at
// once: they share umockdev's one bed (UMOCKDEV_DIR), each module at its own
// port and address, so a host sees them all on the bus together.
#pragma once
#include "fpsim/ByteModule.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fpsim::usb
{

// The interface the device shows, and how its bulk bytes are cut.
enum class InterfaceKind : uint8_t {
    // Class 0xFF. Bulk OUT bytes are collected into envelopes of 7 + L bytes
    // (L the big-endian u16 at offset 5); each reply is one transfer, ended by
    // a short or zero-length packet.
    VendorBulk,
    // Mass storage, bulk-only transport: class 8, subclass 6, protocol 0x50.
    // Bulk OUT bytes are cut into 31-byte command block wrappers, each taken
    // together with the data stage it announces (data to the device). The
    // module's reply to a command with data from the device is its data stage
    // followed by the 13-byte status wrapper; they go out as two transfers,
    // the data stage ended by a short packet when it is short, never by a
    // zero-length one. Any other reply is the status wrapper alone.
    MassStorage,
    // Class 0x0B smart-card reader (see CcidInterface.h).
    Ccid,
    // Class 3, interrupt endpoints, one request per OUT report (see HidInterface.h).
    Hid,
};

// A HID interface: interrupt OUT and IN endpoints whose packets are the
// reports. Every OUT report goes to the module as one request; a reply is cut
// into reports of reportSize bytes, one per IN transfer.
struct HidInterfaceDescription {
    uint8_t interruptOutEndpoint = 0x02;
    uint8_t interruptInEndpoint = 0x81;
    uint16_t reportSize = 64; // wMaxPacketSize of both endpoints
    // The kernel's HID driver holds the interface when the module arrives:
    // transfers and claims fail until a host detaches it; a host that attaches
    // it again gives it the interface back.
    bool kernelDriverBound = false;
    // The device takes no OUT report: every write waits until the host gives up.
    bool outReportsTimeOut = false;
};

// How the module looks on the bus.
struct DeviceDescription {
    InterfaceKind kind = InterfaceKind::VendorBulk;
    uint16_t vendorId = 0x4B9D;
    uint16_t productId = 0x7410;
    uint16_t bcdDevice = 0x0100;
    uint8_t interfaceNumber = 0; // the interface of that kind
    uint8_t bulkOutEndpoint = 0x01;
    uint8_t bulkInEndpoint = 0x82;
    uint16_t maxPacketSize = 512; // high-speed bulk
    unsigned busNumber = 1;
    // Port of the root hub (sysfs "BUS-PORT"); 0 takes the first port no other
    // module of this process's beds uses on the bus (1 for the first module).
    unsigned port = 0;
    // Addresses count up at every re-enumeration (2..127), skipping those another
    // module on the bus holds.
    unsigned firstAddress = 2;
    HidInterfaceDescription hid; // read when kind is Hid
    // InterfaceKind::MassStorage only: the kernel's usb-storage driver holds
    // the interface when the module arrives, as the HID driver may hold a HID
    // one (HidInterfaceDescription::kernelDriverBound): transfers and claims
    // fail with EBUSY until a host detaches it; attaching it again gives it
    // the interface back.
    bool storageDriverBound = false;

    // InterfaceKind::Ccid only: bulk messages are cut by the CCID header
    // (10 + dwLength) both ways, a reply may hold several messages (each goes
    // out as its own transfer), the interface has string 1 and an interrupt
    // IN endpoint fed by UsbTestbed::sendInterrupt.
    std::string interfaceString = "Simulated CCID Reader";
    uint8_t interruptInEndpoint = 0x83;       // 0: the reader has none
    std::vector<uint8_t> ccidClassDescriptor; // empty: a plain 54-byte one for one slot
};

struct TestbedOptions {
    DeviceDescription device;
    // How long a module that re-enumerates stays off the bus.
    unsigned offBusMs = 100;
    // When not empty: the time of each re-enumeration in turn (the first
    // departure stays off the first value, ...), the last one for every later
    // one; offBusMs is then not used. A slow hub, or a module that comes back
    // only after a host has given up on it.
    std::vector<unsigned> offBusMsEach;
    // A reply after which the module re-enumerates (the loader's close, the
    // switch to the loader) makes it leave once the host has read it; like a
    // module, the bed restarts whatever the host reads. A late reply that no
    // host waits for when it is due is lost and the module leaves at once; a
    // reply given at once waits this long for the host to ask for it
    // (generous: a host merely slow to ask still gets it).
    unsigned unreadReplyMs = 1000;
    // The device node is a plain file, so libusb's poll() never blocks and it
    // spins on non-blocking reaps while a transfer is pending. An empty reap is
    // therefore answered only after this long (or at once when a URB completes).
    unsigned reapParkMs = 5;
    // Advertise scatter-gather bulk support (one URB per transfer, as on xHCI);
    // without it libusb splits large transfers into 16 KiB continuation URBs.
    bool scatterGather = true;
    // Receives one line per bus event (arrival, departure, request, reply) when set.
    std::function<void(const std::string &)> log;
};

struct TestbedCounters {
    unsigned enumerations = 0; // times the module appeared on the bus
    unsigned opens = 0;        // device node opened
    unsigned claims = 0;       // successful interface claims (explicit or implicit)
    unsigned requests = 0;     // complete requests handed to the module
    unsigned replies = 0;      // replies fully delivered to the host (bulk-only: each transfer)
    unsigned discards = 0;     // URBs the host cancelled (timeouts)
    unsigned stalls = 0;       // bulk transfers ended with a stall
};

class UsbTestbed
{
public:
    // Creates the bed and plugs the module in. Throws std::runtime_error when the
    // process lacks the preload library or the bed cannot be built (for example a
    // TMPDIR so long that the bed's socket paths exceed 107 characters).
    explicit UsbTestbed(ByteModule &module, TestbedOptions options = {});
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    // The bed's directory; also exported to this process as UMOCKDEV_DIR.
    std::string rootDir() const;

    bool present() const;
    unsigned address() const; // current address, or the last one while off the bus
    // The library's device path "%04x:%04x:%02x" (bus, address, interface).
    std::string path() const;

    // Unplugs the module (pending transfers end with "no device"); a no-op when off the bus.
    void unplug();
    // Plugs the module in at the next address; a no-op when present.
    void plug();
    // Unplugs, then plugs back in after offBusMs (returns at once).
    void reenumerate();
    // The next `transfers` bulk transfers on `endpoint` end with a stall
    // (EPIPE) and move no bytes, as a halted endpoint's would.
    void stall(uint8_t endpoint, unsigned transfers = 1);
    // InterfaceKind::MassStorage: the data stage of each of the next `commands`
    // commands that have one ends with a stall, as a device's that halts its
    // endpoint instead of moving the data. Data from the device: the module's
    // data stage is dropped, the IN transfer stalls and the module's status
    // wrapper follows with its residue raised by the dropped bytes. Data to
    // the device: the OUT transfer stalls, the module never sees the command,
    // and the device answers a status wrapper of its own (the command's tag,
    // the whole data length as residue, status 1: command failed).
    void stallDataStage(unsigned commands = 1);
    // Waits until the module's presence equals `present`; false on timeout.
    bool waitForPresence(bool present, unsigned timeoutMs) const;

    TestbedCounters counters() const;
    // Whether a kernel driver (HID and mass-storage interfaces) holds the interface now.
    bool kernelDriverBound() const;

    // Queues one message for the interrupt IN endpoint (InterfaceKind::Ccid);
    // it goes to the host's next interrupt read. Dropped when the device leaves the bus.
    void sendInterrupt(std::vector<uint8_t> message);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace fpsim::usb

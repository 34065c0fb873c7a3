// A simulated module reached through the device-type registry in-process: a
// transport row (the five DeviceIo entries) whose one device is a
// fpsim::ByteModule, normally a SimModule. Registered for device type 117, it
// replaces the USB row of this build's module, so the library's whole road
// (COSAPI, families, protocol, registry) runs against the simulator without
// a bus.
//
// What the row does, as the USB vendor-class transport would:
// - EnumDevice reports the one path "%04x:%04x:%02x" (bus, address,
//   interface) while the module is on the bus, nothing while it is off.
// - Connect opens that path only (any other: 0x80000001). A handle belongs to
//   one attachment: once the module leaves the bus, even if it comes back at
//   once, the old handle's transfers fail with 0x80000003.
// - SendCmd: direction 1 sends, 2 receives, anything else (or no context)
//   sends then receives. Sent bytes are collected into requests of 7 + L
//   bytes (L the big-endian u16 at offset 5), however many calls they take;
//   each whole request goes to ByteModule::handle. Replies queue up and each
//   receive takes the oldest (at most 102,400 bytes of it; the rest stays).
//   Special operation 8 (the idle closer) returns 0 and moves nothing.
// - Reset returns 0.
//
// Replies are honoured as follows:
// - Bytes: delivered to the next receive; `delayMs` holds it back that long
//   from when the module answered. When the delay exceeds the receive's
//   timeout (the context's, else 20 s), the receive waits the timeout and
//   fails with 0x80000013, and the late reply goes to the next receive, as
//   on a bus. With `reenumerate`, once the reply has been received the
//   module leaves the bus and comes back at the next address.
// - None: nothing is queued; a receive with nothing queued fails at once
//   with 0x80000013 (TIMEOUT). It does not wait out the caller's timeout: no
//   reply can arrive later, and waiting would only slow the tests down.
// - Unplug: the module leaves the bus; the receive fails with 0x80000003
//   (what the USB transport reports for a device gone). With `reenumerate`
//   it is back at once at the next address; without, it stays off until
//   plug() (a SimModule left unplugged by its Unplug fault also needs
//   replug()).
// Addresses count from the first one up to 127, then start again at 2.
//
// Several modules can be on the bus at once (addModule): each has its own
// address, path, attachments and reply queue, EnumDevice lists the present
// ones in the order they were added, and no two present modules share an
// address (an arriving module takes the next free one). Module 0 is the one
// the device was made with; the members without an index act on it.
//
// One InProcessDevice may exist per process at a time. Its members are
// thread-safe; exchanges with one module are serialised, as the USB
// transport's path lock does. Close the handles before the device goes: transfers on handles that
// outlive it fail with 0x80000003.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DeviceIo.h"
#include "fpsim/ByteModule.h"

namespace fpsim::deviceio
{

struct DeviceOptions {
    uint8_t bus = 1;
    uint8_t firstAddress = 2; // 1 to 127
    uint8_t interfaceNumber = 0;
};

// The row's five entries. They reach whichever InProcessDevice exists; with
// none, EnumDevice finds nothing and Connect fails with 0x80000001.
const _deviceFuncList &functionList();

class InProcessDevice
{
public:
    // This build's module row.
    static constexpr uint32_t kModuleDeviceType = 117;

    // Puts `module` on the simulated bus at the first address. Throws
    // std::logic_error when another InProcessDevice exists.
    explicit InProcessDevice(ByteModule &module, const DeviceOptions &options = {});
    // Takes the row out of the registry if registerAs() put it there, and
    // the module off the bus; waits for a running exchange to end.
    ~InProcessDevice();
    InProcessDevice(const InProcessDevice &) = delete;
    InProcessDevice &operator=(const InProcessDevice &) = delete;

    // Registers functionList() for `type` with DeviceIo_AddUserDeviceType
    // (replacing the built-in row of that type) and returns its code.
    uint32_t registerAs(uint32_t type = kModuleDeviceType);

    // Puts another module on the bus, at the first free address after the
    // last one added; returns its index (1, 2, ...).
    size_t addModule(ByteModule &module);
    size_t moduleCount() const;

    // Per module (default: the first); an index out of range throws
    // std::out_of_range.
    bool present(size_t module = 0) const;
    uint8_t address(size_t module = 0) const;
    // The path of the current attachment ("0001:0002:00"), also while off the
    // bus (the path it had).
    std::string path(size_t module = 0) const;
    // Off the bus (open handles die), and back at the next free address.
    void unplug(size_t module = 0);
    void plug(size_t module = 0);

    struct Bus; // shared with the open handles

private:
    std::shared_ptr<Bus> bus_;
    uint32_t registeredType_ = 0;
};

} // namespace fpsim::deviceio

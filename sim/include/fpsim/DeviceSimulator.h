// The boundary between a family simulator (a disk, a key store, a card, ...)
// and the device-row adapter that puts it behind a registry row
// (fpsim/deviceio/DeviceRow.h). The adapter hands over every exchange of the
// row whole, as the library's transport class made it, and delivers what the
// simulator answers. Nothing here depends on the library's headers: a
// simulator sees bytes, the direction and the special-operation fields only.
#pragma once
#include <cstdint>
#include <vector>

namespace fpsim
{

// Directions of an exchange, as the device context carries them.
enum class Direction : uint32_t {
    Both = 0,  // write the request, then read (also what a missing context means)
    Write = 1, // write only: nothing is read back
    Read = 2,  // read only: no request bytes
};

// One exchange as the row received it.
struct DeviceCall {
    // The context's direction word as given (0 with no context). Values
    // other than 1 and 2 mean write-then-read to most transports; a
    // simulator that stands in for a transport refusing them (the SCSI and
    // bulk-only rows refuse anything but 1 and 2) answers them itself.
    uint32_t direction = 0;
    bool hasContext = false;      // false: the caller passed no context
    std::vector<uint8_t> request; // the bytes written (empty when none were given)
    bool hasRequest = false;      // a request pointer was given
    uint64_t readLength = 0;      // bytes the read asks for (the caller's capacity)
    bool wantsReply = false;      // a reply buffer and length were given
    uint32_t specialOp = 0;       // the context's special-operation code, 0 none
    void *specialParam = nullptr; // its parameter record, as the caller aimed it (not owned)
    uint64_t timeoutMs = 0;       // the context's timeout when given, else 0

    bool writes() const { return direction != static_cast<uint32_t>(Direction::Read); }
    bool reads() const { return direction != static_cast<uint32_t>(Direction::Write); }
};

// A simulator's answer: a transport code, and for a successful read the bytes
// to deliver (the row cuts them to the read's length).
struct DeviceAnswer {
    uint32_t code = 0; // 0 success, else a transport code (0x8000xxxx)
    std::vector<uint8_t> bytes;

    static DeviceAnswer ok(std::vector<uint8_t> reply = {}) { return {0, std::move(reply)}; }
    static DeviceAnswer fail(uint32_t transportCode) { return {transportCode, {}}; }
};

class DeviceSimulator
{
public:
    virtual ~DeviceSimulator() = default;
    // One exchange of DeviceIo_SendCmd_Ex on the row's handle.
    virtual DeviceAnswer exchange(const DeviceCall &call) = 0;
    // The row's reset entry (a reader's answer-to-reset). `capacity` is the
    // caller's buffer size (0 when it gave no buffer: a length query). The
    // default answers success with no bytes.
    virtual DeviceAnswer reset(uint64_t capacity)
    {
        (void)capacity;
        return DeviceAnswer::ok();
    }
};

} // namespace fpsim

// The device-row adapter: any family simulator (fpsim::DeviceSimulator)
// behind a registry row of any device type, so that the library's real
// transport class, protocol and parser run down to DeviceIo_SendCmd_Ex.
//
// What the row does:
// - EnumDevice reports one path (DeviceRowOptions::path, NUL-terminated and
//   followed by one more NUL).
// - Connect opens that path only (any other: 0x80000001); DisConnect frees
//   the handle.
// - SendCmd hands the call whole to DeviceSimulator::exchange (direction,
//   request bytes, the read's length, special-operation code and parameter
//   record) and delivers the answer: its code, and on success of a call
//   that reads, its bytes cut to the caller's capacity, *replyLength set to
//   the number delivered. A call that does not read leaves *replyLength as
//   it is.
// - Reset hands the caller's capacity to DeviceSimulator::reset; the bytes
//   go to the buffer (none with a NULL buffer: a length query), the length
//   to *replyLength; bytes beyond the capacity give 0x80000006 with the
//   length needed.
// - Every call of the five entries is recorded (calls()).
// - Faults, one-shot and used in the order injected, each on the next
//   SendCmd (injectCode: any call; injectNoReply, injectShortRead: the next
//   call that reads):
//     injectCode(c)        the call fails with transport code c; the
//                          simulator never sees it (a failed bus).
//     injectNoReply()      the simulator handles the call, its answer is
//                          dropped and the call fails with 0x80000013.
//     injectShortRead(k)   the simulator answers; only its first k bytes
//                          are delivered (fewer if it gave fewer).
//
// Several rows may exist at once (up to kMaxRows), each for its own device
// type. A row takes itself out of the registry when it goes (the built-in
// row of that type, if any, comes back), so close registry handles first:
// the registry frees its copy of the row's entries. A handle opened through
// functionList() itself and kept past the row fails with 0x80000003.
// Members are thread-safe; exchanges on one row are serialised. The
// simulator must outlive the row.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "fpsim/DeviceSimulator.h"

namespace fpsim::deviceio
{

struct DeviceRowOptions {
    std::string path = "fpsim-device"; // the one path the row enumerates
};

// One recorded call of the row.
struct RowCall {
    enum class Entry { Enum, Connect, DisConnect, SendCmd, Reset };
    Entry entry = Entry::SendCmd;
    DeviceCall call;                // SendCmd: what the simulator was (or would have been) given
    std::vector<uint8_t> delivered; // SendCmd, Reset: bytes put in the caller's buffer
    uint32_t code = 0;              // what the entry returned
};

class DeviceRow
{
public:
    static constexpr unsigned kMaxRows = 4;

    // Throws std::logic_error when kMaxRows rows exist already.
    explicit DeviceRow(DeviceSimulator &simulator, const DeviceRowOptions &options = {});
    ~DeviceRow();
    DeviceRow(const DeviceRow &) = delete;
    DeviceRow &operator=(const DeviceRow &) = delete;

    // DeviceIo_AddUserDeviceType(type, functionList()); returns its code.
    // Registering again under another type moves the row.
    uint32_t registerAs(uint32_t type);
    // The row's five entries (bound to this row), to call them directly.
    const _deviceFuncList &functionList() const;
    // The element DeviceIo_Connect_Ex takes for this row (type as registered).
    _deviceEnumElement element() const;
    const std::string &path() const;

    void injectCode(uint32_t transportCode);
    void injectNoReply();
    void injectShortRead(uint64_t keepBytes);
    // Faults not used yet are dropped.
    void clearFaults();

    // Every call so far, oldest first; SendCmd calls alone.
    std::vector<RowCall> calls() const;
    std::vector<RowCall> exchanges() const;
    void clearCalls();

    struct Shared; // the state open handles share

private:
    std::shared_ptr<Shared> shared_;
    unsigned slot_ = 0;
};

} // namespace fpsim::deviceio

// Per-call device parameters. `_cosDeviceContext` is what a caller of the
// device library hands in; `_deviceContext` is the copy each transport call
// receives. Both have the same fields in the same order.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

extern "C" {

struct _cosDeviceContext {
    uint32_t direction; // 0 send then receive, 1 send only, 2 receive only
    uint32_t specialOp; // a DeviceSpecialOp code; 0 none
    void *specialParam; // the operation's record (for 8: a u64 idle time in ms)
    uint8_t flag1;      // carried along, read by no transport
    // Serial line settings, one contiguous group.
    uint32_t baudRate;
    uint8_t flowControl;
    uint8_t dataBits;
    uint8_t parity;
    uint8_t stopBits;
    // The timeout pair and the LUN pair each start on their own boundary, as
    // in the record's fixed 64-byte layout.
    alignas(8) uint8_t timeoutGiven;
    uint64_t timeout; // milliseconds, when timeoutGiven is non-zero
    uint8_t flag2;    // carried along, read by no transport
    alignas(4) uint8_t lunGiven;
    uint32_t lun; // logical unit, when lunGiven is non-zero
};

struct _deviceContext {
    uint32_t direction;
    uint32_t specialOp;
    void *specialParam;
    uint8_t flag1;
    uint32_t baudRate;
    uint8_t flowControl;
    uint8_t dataBits;
    uint8_t parity;
    uint8_t stopBits;
    alignas(8) uint8_t timeoutGiven;
    uint64_t timeout;
    uint8_t flag2;
    alignas(4) uint8_t lunGiven;
    uint32_t lun;
};
}

// Special-operation codes of a device context. An exchange with one carries
// no request bytes; callers set it on a private copy of the context with the
// parameter pointer aimed at the operation's record. A transport that does
// not know a code refuses it (CALL_NOT_SUPPORTED).
enum class DeviceSpecialOp : uint32_t {
    None = 0,
    BlockSize = 2,  // block-disk crypto store: the store's block size
    BlockWrite = 3, // block-disk crypto store: write blocks
    BlockRead = 4,  // block-disk crypto store: read blocks
    WarmReset = 6,  // card reader: warm reset
    ColdReset = 7,  // card reader: cold reset
    IdleCloser = 8, // USB vendor-class: start the idle closer
};

constexpr uint32_t toU32(DeviceSpecialOp op)
{
    return static_cast<uint32_t>(op);
}

// The serial transport reads its line settings as one 8-byte group.
static_assert(offsetof(_cosDeviceContext, stopBits) - offsetof(_cosDeviceContext, baudRate) == 7,
              "serial settings are contiguous");
static_assert(offsetof(_deviceContext, stopBits) - offsetof(_deviceContext, baudRate) == 7,
              "serial settings are contiguous");
static_assert(sizeof(_cosDeviceContext) == sizeof(_deviceContext), "the two contexts share one layout");
static_assert(offsetof(_cosDeviceContext, baudRate) == 20 &&
                  offsetof(_cosDeviceContext, timeoutGiven) == 32 &&
                  offsetof(_cosDeviceContext, timeout) == 40 && sizeof(_cosDeviceContext) == 64,
              "device context layout");

// The exchange timeout in ms a context gives, else the transport's default
// `defaultMs`: an absent context, no timeout given, or a given 0 (which would
// mean no limit to the transfer calls).
inline unsigned DeviceIo_TransferTimeout(const _deviceContext *context, unsigned defaultMs)
{
    if (context == nullptr || context->timeoutGiven == 0 || context->timeout == 0)
        return defaultMs;
    return context->timeout > UINT_MAX ? UINT_MAX : static_cast<unsigned>(context->timeout);
}

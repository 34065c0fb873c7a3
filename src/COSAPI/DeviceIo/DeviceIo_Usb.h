// What the libusb transports (vendor-class, HID, CCID, bulk-only) share: the
// library session of an enumeration or a connection, the identifier filter,
// the path text, the enumeration walk and the delivery of its paths, the path
// matching and opening by interface kind, the interface claim, bulk and
// interrupt reads and writes, the exchange by direction, the copy of a reply
// and the transfer timeout. Each transport passes its own libusb code table
// and its own timeout default and keeps its own connection record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <libusb.h>
#include <new>
#include <string>

#include "CommMutexGuard.h"
#include "CommUtil_Ret.h"
#include "DeviceContext.h"
#include "DeviceIo.h"
#include "DeviceIo_LibusbRet.h"
#include "DeviceIo_Ret.h"

// "%04x:%04x:%02x" and its NUL.
constexpr size_t kDeviceIoUsbPathTextSize = 13;
// An exchange never waits without limit: this applies when the caller gives
// no timeout (vendor-class, HID and CCID connections).
constexpr unsigned kDeviceIoUsbDefaultTimeoutMs = 20000;
// Kernel-driver mark of a connection whose claim detached no driver.
constexpr uint8_t kDeviceIoUsbNoKernelDriver = 255;

// The library context and device list of an enumeration or a connection,
// released together unless handed on (set the members to null).
struct DeviceIo_UsbSession {
    libusb_context *context = nullptr;
    libusb_device **list = nullptr;
    ssize_t count = 0;

    // Library failures through `table`; a device list that cannot be read is
    // ENUM_FAIL.
    DevRet open(const DeviceIo_LibusbRetTable &table);
    ~DeviceIo_UsbSession();
};

// One bus reading for every USB row of one enumeration: while a scope lives
// on a thread, the enumerations it makes there share one library session
// and device list, taken at the first of them. Without it each of the
// dozens of rows starts the library and reads the bus again, and the rows
// see the bus at different moments. Scopes nest; the outermost releases.
class DeviceIo_UsbEnumScope
{
public:
    DeviceIo_UsbEnumScope();
    ~DeviceIo_UsbEnumScope();
    DeviceIo_UsbEnumScope(const DeviceIo_UsbEnumScope &) = delete;
    DeviceIo_UsbEnumScope &operator=(const DeviceIo_UsbEnumScope &) = delete;
};

// An identifier filter: N (vendor, product) pairs, of which the first
// `count` are used.
template <size_t N> struct DeviceIo_UsbIdTable {
    uint16_t vendors[N];
    uint16_t products[N];
    uint32_t count = N;
};

// OK when the descriptor's vendor and product equal one of the `count` pairs,
// UNKOWN when none does, ARGUMENTBAD for a null argument or no pairs.
DevRet DeviceIo_Usb_MatchIds(const libusb_device_descriptor *descriptor, const uint16_t *vendors,
                             const uint16_t *products, uint32_t count);

// Writes "%04x:%04x:%02x" (bus, address, interface); BUFFER_TOO_SMALL when
// `size` cannot hold it with its NUL.
DevRet DeviceIo_Usb_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path, size_t size);

// Hands the `found` NUL-terminated paths collected in `paths` to an
// enumerator's caller, with one more NUL after them when at least one path
// was written and room allows. A null buffer asks only for the length; a
// too-small one gives BUFFER_TOO_SMALL with the length needed.
DevRet DeviceIo_Usb_PutPaths(std::string &paths, uint64_t found, char *buffer, uint64_t *length,
                             uint64_t *pathCount);

// Hands the `length` bytes received into a connection's buffer to a caller's
// reply buffer of *replyLength bytes, setting *replyLength to `length`; a
// too-small one gives BUFFER_TOO_SMALL with the length needed.
DevRet DeviceIo_Usb_CopyReply(const uint8_t *data, uint64_t length, uint8_t *reply, uint64_t *replyLength);

// Whether an enumeration lists a device, by its descriptor.
using DeviceIo_UsbAccept = std::function<bool(const libusb_device_descriptor &descriptor)>;
// Appends the paths (each with its NUL) of one listed device, whose first
// configuration is `config`, to `paths`; returns how many it appended.
using DeviceIo_UsbCollect = std::function<uint64_t(
    libusb_device *device, const libusb_config_descriptor *config, std::string &paths)>;

// The enumeration walk of every USB transport: opens a session, hands the
// first configuration of every device `accept` lists to `collect`, and
// delivers the paths (DeviceIo_Usb_PutPaths). A descriptor that cannot be
// read ends the walk with its code through `table`.
DevRet DeviceIo_Usb_EnumPaths(const DeviceIo_LibusbRetTable &table, const DeviceIo_UsbAccept &accept,
                              const DeviceIo_UsbCollect &collect, char *buffer, uint64_t *length,
                              uint64_t *pathCount);

// Which endpoints a transport moves its bytes through.
enum class DeviceIo_UsbEndpoints : uint8_t {
    NotInterrupt, // the first non-interrupt IN and OUT endpoints
    Interrupt,    // the first interrupt IN and OUT endpoints
    Bulk,         // the first bulk IN and OUT endpoints
};

// The interface a transport speaks through: its alternate settings of
// `interfaceClass` (and, when `accepts` is given, that it accepts), and their
// endpoints of the kind named. With `firstSettingOnly` only the first setting
// that has a connection's path gives the endpoints; else every setting with
// the path may give one that an earlier setting lacked.
struct DeviceIo_UsbInterface {
    uint8_t interfaceClass;
    DeviceIo_UsbEndpoints endpoints;
    bool (*accepts)(const libusb_interface_descriptor &setting) = nullptr;
    bool firstSettingOnly = false;

    bool has(const libusb_interface_descriptor &setting) const
    {
        return setting.bInterfaceClass == interfaceClass && (accepts == nullptr || accepts(setting));
    }
};

// The enumerator behind the USB rows: the paths of the devices `accept` lists
// that have a setting of `kind`; the first such setting names the path. A null
// `accept` lists every device.
DevRet DeviceIo_Usb_EnumByInterface(const DeviceIo_UsbInterface &kind, const DeviceIo_LibusbRetTable &table,
                                    const DeviceIo_UsbAccept &accept, char *buffer, uint64_t *length,
                                    uint64_t *pathCount);
// The same, listing the devices whose identifiers match a pair.
DevRet DeviceIo_Usb_EnumByClass(const DeviceIo_UsbInterface &kind, const DeviceIo_LibusbRetTable &table,
                                const uint16_t *vendors, const uint16_t *products, uint32_t count,
                                char *buffer, uint64_t *length, uint64_t *pathCount);

// A connection's identity and endpoints, found by DeviceIo_Usb_MatchPath.
struct DeviceIo_UsbMatch {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t in;
    uint8_t out;
};

// Whether a setting of `kind` on `device` has the path `path`, and its
// identifiers and first IN and OUT endpoints of the kind's sort. Descriptor
// failures through `table`; no interfaces, no matching setting or a missing
// endpoint: ENUM_FAIL.
DevRet DeviceIo_Usb_MatchPath(libusb_device *device, const char *path, const DeviceIo_UsbInterface &kind,
                              const DeviceIo_LibusbRetTable &table, DeviceIo_UsbMatch *match);

// Claims the interface; when it is busy, detaches the kernel driver (noting
// the interface in *kernelDriverMark) and claims once more. A mark an earlier
// claim set stays until the release.
DevRet DeviceIo_Usb_Claim(libusb_device_handle *handle, uint8_t interfaceNumber, uint8_t *kernelDriverMark,
                          const DeviceIo_LibusbRetTable &table);
// Releases the interface and attaches again a kernel driver the claim
// detached.
DevRet DeviceIo_Usb_Release(libusb_device_handle *handle, uint8_t interfaceNumber, uint8_t *kernelDriverMark,
                            const DeviceIo_LibusbRetTable &table);

// The claim and release of a connection record that has `handle`,
// `interfaceNumber` and `kernelDriverMark`, as transport codes; a null record
// is ARGUMENTBAD.
template <class Connection>
uint32_t DeviceIo_Usb_ClaimConnection(Connection *dev, const DeviceIo_LibusbRetTable &table)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    return toU32(DeviceIo_Usb_Claim(dev->handle, dev->interfaceNumber, &dev->kernelDriverMark, table));
}
template <class Connection>
uint32_t DeviceIo_Usb_ReleaseConnection(Connection *dev, const DeviceIo_LibusbRetTable &table)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    return toU32(DeviceIo_Usb_Release(dev->handle, dev->interfaceNumber, &dev->kernelDriverMark, table));
}

// Writes the whole of `data` to `endpoint` of a connection record (as
// DeviceIo_Usb_ClaimConnection takes). When the write fails with
// COMMUNICATE_FAIL (or, with `retryTimeout`, TIMEOUT) a kernel driver may hold
// the interface: claims it and writes the rest once more. What the device
// already took is not sent a second time: a command must not reach it twice.
template <class Connection>
DevRet DeviceIo_Usb_WriteClaiming(Connection *dev, uint8_t endpoint, DeviceIo_UsbEndpoints kind,
                                  const uint8_t *data, uint64_t length, unsigned timeoutMs,
                                  const DeviceIo_LibusbRetTable &table, bool retryTimeout = false)
{
    uint64_t written = 0;
    DevRet rc = DeviceIo_Usb_WriteFrom(dev->handle, endpoint, kind, data, length, &written, timeoutMs, table);
    if (rc == DevRet::COMMUNICATE_FAIL || (retryTimeout && rc == DevRet::TIMEOUT)) {
        DeviceIo_Usb_ClaimConnection(dev, table);
        rc = DeviceIo_Usb_WriteFrom(dev->handle, endpoint, kind, data, length, &written, timeoutMs, table);
    }
    return rc;
}

// One exchange by the context's direction: 1 sends the request
// (`send(request, requestLength)`), 2 receives the reply
// (`receive(reply, replyLength, true)`), anything else (or no context) sends
// and then receives (`receive(..., false)`) when the send succeeded. Missing
// buffers for the direction are ARGUMENTBAD. Returns the transport code.
template <class Send, class Receive>
uint32_t DeviceIo_Usb_Exchange(const _deviceContext *context, const uint8_t *request, uint64_t requestLength,
                               uint8_t *reply, uint64_t *replyLength, Send send, Receive receive)
{
    constexpr uint32_t kSendOnly = 1;
    constexpr uint32_t kReceiveOnly = 2;
    if (context != nullptr && context->direction == kSendOnly) {
        if (request == nullptr)
            return toU32(DevRet::ARGUMENTBAD);
        return send(request, requestLength);
    }
    if (context != nullptr && context->direction == kReceiveOnly) {
        if (reply == nullptr || replyLength == nullptr)
            return toU32(DevRet::ARGUMENTBAD);
        return receive(reply, replyLength, true);
    }
    if (reply == nullptr || replyLength == nullptr || request == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    const uint32_t rc = send(request, requestLength);
    if (rc != 0)
        return rc;
    return receive(reply, replyLength, false);
}

// The context's timeout when it gives one, else `defaultMs`.
inline unsigned DeviceIo_Usb_TransferTimeout(const _deviceContext *context,
                                             unsigned defaultMs = kDeviceIoUsbDefaultTimeoutMs)
{
    return DeviceIo_TransferTimeout(context, defaultMs);
}

// Checks a connection's path: ARGUMENTBAD for a null or empty one,
// DEVNAME_TOO_LONG beyond 511 characters.
DevRet DeviceIo_Usb_CheckPath(const char *path);

// Where a connection opens: checks the path (DeviceIo_Usb_CheckPath), opens
// `session`, and opens the first device of it whose `kind` setting has the
// path. A device the library cannot open (NOT_SUPPORTED) is passed over;
// another open failure is returned through `table`; no device with the path
// is UNKOWN. The session keeps the context and list; the caller takes what it
// keeps from it.
struct DeviceIo_UsbOpened {
    libusb_device *device = nullptr;
    libusb_device_handle *handle = nullptr;
    DeviceIo_UsbMatch match{};
};
DevRet DeviceIo_Usb_OpenPath(const char *path, const DeviceIo_UsbInterface &kind,
                             const DeviceIo_LibusbRetTable &table, DeviceIo_UsbSession &session,
                             DeviceIo_UsbOpened *opened);

// One bulk or interrupt IN transfer of at most `want` bytes (1 to INT_MAX)
// into `buffer`; on success *received is what arrived, and is left alone on
// failure.
DevRet DeviceIo_Usb_ReadOnce(libusb_device_handle *handle, uint8_t endpoint, DeviceIo_UsbEndpoints kind,
                             uint8_t *buffer, uint64_t want, uint64_t *received, unsigned timeoutMs,
                             const DeviceIo_LibusbRetTable &table);

// A new connection record (with `handle`, `path`, `vendorId`, `productId` and
// `interfaceNumber`) on the device DeviceIo_Usb_OpenPath opens for `path`,
// those members filled in; `opened` gives the device and endpoints. No record
// to be had: HOST_MEMORY, the device closed again.
template <class Connection>
DevRet DeviceIo_Usb_OpenConnection(const char *path, const DeviceIo_UsbInterface &kind,
                                   const DeviceIo_LibusbRetTable &table, DeviceIo_UsbSession &session,
                                   DeviceIo_UsbOpened *opened, Connection **created)
{
    const DevRet rc = DeviceIo_Usb_OpenPath(path, kind, table, session, opened);
    if (rc != DevRet::OK)
        return rc;
    auto *dev = new (std::nothrow) Connection();
    if (dev == nullptr) {
        libusb_close(opened->handle);
        return DevRet::HOST_MEMORY;
    }
    static_assert(sizeof dev->path > DEVICEIO_MAX_PATH_LENGTH, "a checked path fits the record");
    dev->handle = opened->handle;
    std::memcpy(dev->path, path, std::strlen(path) + 1);
    dev->vendorId = opened->match.vendorId;
    dev->productId = opened->match.productId;
    dev->interfaceNumber = opened->match.interfaceNumber;
    *created = dev;
    return DevRet::OK;
}

// Writes data[*written..length) to `endpoint` with bulk or interrupt
// transfers, advancing *written by every byte the device took, also on
// failure. A transfer that takes nothing without failing is COMMUNICATE_FAIL.
DevRet DeviceIo_Usb_WriteFrom(libusb_device_handle *handle, uint8_t endpoint, DeviceIo_UsbEndpoints kind,
                              const uint8_t *data, uint64_t length, uint64_t *written, unsigned timeoutMs,
                              const DeviceIo_LibusbRetTable &table);

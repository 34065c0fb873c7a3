// What the libusb transports share: the library session of an enumeration or
// a connection, the identifier filter, the path text, the enumeration and
// path matching by interface class, the transfer timeout and the interface
// claim. Each transport passes its own libusb code table and keeps its own
// connection record.
#pragma once
#include "CommMutexGuard.h"
#include <cstddef>
#include <cstdint>
#include <libusb.h>

#include "CommUtil_Ret.h"
#include "DeviceContext.h"
#include "DeviceIo_LibusbRet.h"
#include "DeviceIo_Ret.h"

// "%04x:%04x:%02x" and its NUL.
constexpr size_t kDeviceIoUsbPathTextSize = 13;
// An exchange never waits without limit: this applies when the caller gives
// no timeout.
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

// The enumerator behind the USB rows: the paths (back to back, each with its
// NUL, one more NUL after them while room is left) of the devices whose
// identifiers match a pair and which have an alternate setting of
// `interfaceClass`; the first such setting names the path.
DevRet DeviceIo_Usb_EnumByClass(uint8_t interfaceClass, const DeviceIo_LibusbRetTable &table,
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

// Which endpoints a transport moves its bytes through.
enum class DeviceIo_UsbEndpoints : uint8_t {
    NotInterrupt, // the first non-interrupt IN and OUT endpoints (bulk)
    Interrupt,    // the first interrupt IN and OUT endpoints
};

// Whether an alternate setting of `interfaceClass` on `device` has the path
// `path`, and its identifiers and first IN and OUT endpoints of the kind
// asked for. Descriptor failures through `table`; no interfaces, no matching
// setting or a missing endpoint: ENUM_FAIL.
DevRet DeviceIo_Usb_MatchPath(libusb_device *device, const char *path, uint8_t interfaceClass,
                              DeviceIo_UsbEndpoints endpoints, const DeviceIo_LibusbRetTable &table,
                              DeviceIo_UsbMatch *match);

// Claims the interface; when it is busy, detaches the kernel driver (noting
// the interface in *kernelDriverMark) and claims once more.
DevRet DeviceIo_Usb_Claim(libusb_device_handle *handle, uint8_t interfaceNumber, uint8_t *kernelDriverMark,
                          const DeviceIo_LibusbRetTable &table);
// Releases the interface and attaches again a kernel driver the claim
// detached.
DevRet DeviceIo_Usb_Release(libusb_device_handle *handle, uint8_t interfaceNumber, uint8_t *kernelDriverMark,
                            const DeviceIo_LibusbRetTable &table);

// The context's timeout when it gives one, else kDeviceIoUsbDefaultTimeoutMs.
unsigned DeviceIo_Usb_TransferTimeout(const _deviceContext *context);

// Where a connection opens: checks the path (ARGUMENTBAD for a null or empty
// one, DEVNAME_TOO_LONG beyond 511 characters), opens `session`, and opens the
// first device of it whose `interfaceClass` setting has the path. A device the
// library cannot open (NOT_SUPPORTED) is passed over; another open failure is
// returned through `table`; no device with the path is UNKOWN. The session
// keeps the context and list; the caller takes what it keeps from it.
struct DeviceIo_UsbOpened {
    libusb_device *device = nullptr;
    libusb_device_handle *handle = nullptr;
    DeviceIo_UsbMatch match{};
};
DevRet DeviceIo_Usb_OpenPath(const char *path, uint8_t interfaceClass, DeviceIo_UsbEndpoints endpoints,
                             const DeviceIo_LibusbRetTable &table, DeviceIo_UsbSession &session,
                             DeviceIo_UsbOpened *opened);

// Writes data[*written..length) to `endpoint` with bulk or interrupt
// transfers, advancing *written by every byte the device took, also on
// failure. A transfer that takes nothing without failing is COMMUNICATE_FAIL.
DevRet DeviceIo_Usb_WriteFrom(libusb_device_handle *handle, uint8_t endpoint, DeviceIo_UsbEndpoints kind,
                              const uint8_t *data, uint64_t length, uint64_t *written, unsigned timeoutMs,
                              const DeviceIo_LibusbRetTable &table);


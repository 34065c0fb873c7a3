/*
 * Provides the libusb machinery shared by the USB transports. It covers a session holding a
 * context and its device list, enumeration that filters devices by descriptor and turns each
 * accepted one into a bus:address:interface path, and matching a path back to a device with its
 * endpoints. It also handles opening, claiming an interface with kernel-driver detach and
 * reattach, and chunked transfers. While a DeviceIo_UsbEnumScope is alive on a thread, the first
 * successful bus reading is kept in thread-local state and reused by each later enumeration on
 * that thread, until the outermost scope ends. Opening goes CheckPath, session open, MatchPath per
 * device, then libusb_open. Claim records a detached driver in a mark that Release must receive
 * back to reattach it.
 */
#include "DeviceIo_Usb.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CommMutex.h"
#include "DeviceIo.h"

// A failed init leaves context null so the destructor never ends a context that was never made. A
// negative count is a libusb error: list stays null, while the context remains for the destructor
// to end.
DevRet DeviceIo_UsbSession::open(const DeviceIo_LibusbRetTable &table)
{
    const int rc = libusb_init(&context);
    if (rc != LIBUSB_SUCCESS) {
        context = nullptr;
        return table.lookup(rc);
    }
    count = libusb_get_device_list(context, &list);
    if (count < 0) {
        list = nullptr;
        return DevRet::ENUM_FAIL;
    }
    return DevRet::OK;
}

// The list is freed, unreferencing its devices, before the context it came from is ended.
DeviceIo_UsbSession::~DeviceIo_UsbSession()
{
    if (list != nullptr)
        libusb_free_device_list(list, 1);
    if (context != nullptr)
        libusb_exit(context);
}

// The arrays are parallel: pair i must match on both fields. Vendors {A,B} with products {1,2}
// accept (A,1) and (B,2) but not (A,2).
DevRet DeviceIo_Usb_MatchIds(const libusb_device_descriptor *descriptor, const uint16_t *vendors,
                             const uint16_t *products, uint32_t count)
{
    if (descriptor == nullptr || vendors == nullptr || products == nullptr || count == 0)
        return DevRet::ARGUMENTBAD;
    for (uint32_t i = 0; i < count; ++i)
        if (descriptor->idVendor == vendors[i] && descriptor->idProduct == products[i])
            return DevRet::OK;
    // UNKOWN here only means that no pair matched.
    return DevRet::UNKOWN;
}

// Example: bus 3, address 12, interface 1 gives "0003:000c:01". Each field is 8 bits, so the text
// is always 12 characters.
DevRet DeviceIo_Usb_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path, size_t size)
{
    if (path == nullptr)
        return DevRet::ARGUMENTBAD;
    // A short buffer is refused rather than truncated, so a path is never cut.
    if (size < kDeviceIoUsbPathTextSize)
        return DevRet::BUFFER_TOO_SMALL;
    std::snprintf(path, size, "%04x:%04x:%02x", bus, address, interfaceNumber);
    return DevRet::OK;
}

// Example: two 12-character paths take 26 bytes, plus the extra NUL makes 27. Given *length 20 the
// call answers BUFFER_TOO_SMALL with *length 27, and *pathCount is 2 either way.
DevRet DeviceIo_Usb_PutPaths(std::string &paths, uint64_t found, char *buffer, uint64_t *length,
                             uint64_t *pathCount)
{
    // The extra NUL is added only while paths holds at most 131070 bytes, so it never pushes a
    // list that would fit past the enumeration buffer size.
    if (found > 0 && paths.size() <= DEVICEIO_ENUM_BUFFER_SIZE - 2)
        paths.push_back('\0');
    const uint64_t used = paths.size();
    *pathCount = found;
    if (buffer != nullptr && *length < used) {
        *length = used;
        return DevRet::BUFFER_TOO_SMALL;
    }
    if (buffer != nullptr)
        std::memcpy(buffer, paths.data(), used);
    *length = used;
    return DevRet::OK;
}

// Same in/out rule as SendCmd's replyLength. With length 0 nothing is copied, so reply may then be
// null.
DevRet DeviceIo_Usb_CopyReply(const uint8_t *data, uint64_t length, uint8_t *reply, uint64_t *replyLength)
{
    if (*replyLength < length) {
        *replyLength = length;
        return DevRet::BUFFER_TOO_SMALL;
    }
    if (length != 0)
        std::memcpy(reply, data, length);
    *replyLength = length;
    return DevRet::OK;
}

namespace
{

// The reading the innermost scope on this thread shares (none open: no
// scope, or its first enumeration has not read the bus yet or failed to).
struct SharedReading {
    // Number of scopes currently open on this thread.
    unsigned depth = 0;
    // Reading shared by the enumerations inside the scopes. It is null before the first row reads
    // and after a failed reading.
    std::unique_ptr<DeviceIo_UsbSession> session;
};
// Per thread, so enumerations on different threads each read the bus themselves.
thread_local SharedReading t_reading;

} // namespace

DeviceIo_UsbEnumScope::DeviceIo_UsbEnumScope()
{
    ++t_reading.depth;
}

DeviceIo_UsbEnumScope::~DeviceIo_UsbEnumScope()
{
    // Scopes nest, and only the end of the outermost one drops the shared reading.
    if (--t_reading.depth == 0)
        t_reading.session.reset();
}

DevRet DeviceIo_Usb_EnumPaths(const DeviceIo_LibusbRetTable &table, const DeviceIo_UsbAccept &accept,
                              const DeviceIo_UsbCollect &collect, char *buffer, uint64_t *length,
                              uint64_t *pathCount)
{
    if (length == nullptr || pathCount == nullptr)
        return DevRet::ARGUMENTBAD;

    // Inside a scope the first reading is kept for the rows after it; a
    // failed one is not, and the next row tries again.
    DeviceIo_UsbSession own;
    DeviceIo_UsbSession *session = &own;
    // First row inside a scope: allocate the shared session. If that allocation fails the call
    // falls back to its own session and nothing is shared.
    if (t_reading.depth != 0 && !t_reading.session)
        t_reading.session.reset(new (std::nothrow) DeviceIo_UsbSession);
    const bool shared = t_reading.depth != 0 && t_reading.session;
    if (shared)
        session = t_reading.session.get();
    // A shared session that already has a device list was read by an earlier row and is reused
    // without touching the bus. A fresh one, or an unshared call, reads the bus now.
    if (!shared || session->list == nullptr) {
        const DevRet rc = session->open(table);
        if (rc != DevRet::OK) {
            if (shared)
                t_reading.session.reset();
            return rc;
        }
    }

    std::string paths;
    uint64_t found = 0;
    // Devices are visited in libusb's list order, and paths come out in that order.
    for (ssize_t i = 0; i < session->count; ++i) {
        libusb_device *device = session->list[i];
        libusb_device_descriptor descriptor;
        int urc = libusb_get_device_descriptor(device, &descriptor);
        // One unreadable descriptor ends the enumeration with no paths delivered.
        if (urc != LIBUSB_SUCCESS)
            return table.lookup(urc);
        // An empty filter accepts every device.
        if (accept && !accept(descriptor))
            continue;
        libusb_config_descriptor *config = nullptr;
        // Index 0: the device's first configuration.
        urc = libusb_get_config_descriptor(device, 0, &config);
        if (urc != LIBUSB_SUCCESS)
            return table.lookup(urc);
        // collect reports how many paths it appended for this device.
        found += collect(device, config, paths);
        libusb_free_config_descriptor(config);
    }
    return DeviceIo_Usb_PutPaths(paths, found, buffer, length, pathCount);
}

namespace
{

// Interface number of the first alternate setting of the kind, looking
// through the interfaces in order.
bool firstInterfaceOfKind(const libusb_config_descriptor *config, const DeviceIo_UsbInterface &kind,
                          uint8_t *number)
{
    // Interfaces in order, then their alternate settings. The first setting that kind accepts
    // decides, so a device yields at most one path.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (kind.has(itf.altsetting[a])) {
                *number = itf.altsetting[a].bInterfaceNumber;
                return true;
            }
        }
    }
    return false;
}

// Whether an endpoint is of the sort a transport moves its bytes through.
bool isOfSort(const libusb_endpoint_descriptor &ep, DeviceIo_UsbEndpoints sort)
{
    // Transfer type from the attribute bits. NotInterrupt accepts bulk, isochronous and control
    // endpoints alike.
    const uint8_t type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    switch (sort) {
    case DeviceIo_UsbEndpoints::Interrupt:
        return type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
    case DeviceIo_UsbEndpoints::Bulk:
        return type == LIBUSB_TRANSFER_TYPE_BULK;
    case DeviceIo_UsbEndpoints::NotInterrupt:
        break;
    }
    return type != LIBUSB_TRANSFER_TYPE_INTERRUPT;
}

} // namespace

DevRet DeviceIo_Usb_EnumByInterface(const DeviceIo_UsbInterface &kind, const DeviceIo_LibusbRetTable &table,
                                    const DeviceIo_UsbAccept &accept, char *buffer, uint64_t *length,
                                    uint64_t *pathCount)
{
    const auto collect = [&kind](libusb_device *device, const libusb_config_descriptor *config,
                                 std::string &paths) -> uint64_t {
        uint8_t number = 0;
        if (!firstInterfaceOfKind(config, kind, &number))
            return 0;
        char path[kDeviceIoUsbPathTextSize];
        // The array has kDeviceIoUsbPathTextSize bytes, so MakePath cannot refuse it and its code
        // is not checked.
        DeviceIo_Usb_MakePath(libusb_get_bus_number(device), libusb_get_device_address(device), number, path,
                              sizeof path);
        // Appended with its NUL (strlen + 1) so paths lie back to back, as the enumeration buffer
        // format requires.
        paths.append(path, std::strlen(path) + 1);
        return 1;
    };
    return DeviceIo_Usb_EnumPaths(table, accept, collect, buffer, length, pathCount);
}

DevRet DeviceIo_Usb_EnumByClass(const DeviceIo_UsbInterface &kind, const DeviceIo_LibusbRetTable &table,
                                const uint16_t *vendors, const uint16_t *products, uint32_t count,
                                char *buffer, uint64_t *length, uint64_t *pathCount)
{
    // A count of 0 is not refused here. MatchIds then rejects every device and the enumeration
    // finds nothing.
    if (vendors == nullptr || products == nullptr)
        return DevRet::ARGUMENTBAD;
    // Captures the array pointers by value; they are read only during this call.
    const auto accept = [=](const libusb_device_descriptor &descriptor) {
        return DeviceIo_Usb_MatchIds(&descriptor, vendors, products, count) == DevRet::OK;
    };
    return DeviceIo_Usb_EnumByInterface(kind, table, accept, buffer, length, pathCount);
}

// Decides whether device is the one named by path by rebuilding the path of each setting that kind
// accepts and comparing strings.
DevRet DeviceIo_Usb_MatchPath(libusb_device *device, const char *path, const DeviceIo_UsbInterface &kind,
                              const DeviceIo_LibusbRetTable &table, DeviceIo_UsbMatch *match)
{
    if (device == nullptr || path == nullptr || match == nullptr)
        return DevRet::ARGUMENTBAD;
    libusb_device_descriptor descriptor;
    int urc = libusb_get_device_descriptor(device, &descriptor);
    if (urc != LIBUSB_SUCCESS)
        return table.lookup(urc);
    libusb_config_descriptor *config = nullptr;
    urc = libusb_get_config_descriptor(device, 0, &config);
    if (urc != LIBUSB_SUCCESS)
        return table.lookup(urc);
    // A device with no interfaces cannot carry the path; the descriptor is freed before returning.
    if (config->bNumInterfaces == 0) {
        libusb_free_config_descriptor(config);
        return DevRet::ENUM_FAIL;
    }

    bool matched = false;
    bool haveIn = false;
    bool haveOut = false;
    // With firstSettingOnly the search stops at the first match. Otherwise later settings with the
    // same path, and so the same interface number, are still scanned and may supply an endpoint
    // direction the first one lacked.
    const auto searching = [&] { return !(matched && kind.firstSettingOnly); };
    for (uint8_t i = 0; i < config->bNumInterfaces && searching(); ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && searching(); ++a) {
            const libusb_interface_descriptor &setting = itf.altsetting[a];
            if (!kind.has(setting))
                continue;
            char candidate[kDeviceIoUsbPathTextSize];
            DeviceIo_Usb_MakePath(libusb_get_bus_number(device), libusb_get_device_address(device),
                                  setting.bInterfaceNumber, candidate, sizeof candidate);
            if (std::strcmp(candidate, path) != 0)
                continue;
            matched = true;
            match->vendorId = descriptor.idVendor;
            match->productId = descriptor.idProduct;
            match->interfaceNumber = setting.bInterfaceNumber;
            for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ep = setting.endpoint[e];
                if (!isOfSort(ep, kind.endpoints))
                    continue;
                // Only the first IN and the first OUT endpoint of the wanted sort are kept; later
                // ones in the same direction are ignored.
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                    if (!haveIn) {
                        match->in = ep.bEndpointAddress;
                        haveIn = true;
                    }
                } else if (!haveOut) {
                    match->out = ep.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // A match lacking either direction fails, so a caller always gets both endpoints or none.
    return matched && haveIn && haveOut ? DevRet::OK : DevRet::ENUM_FAIL;
}

DevRet DeviceIo_Usb_Claim(libusb_device_handle *handle, uint8_t interfaceNumber, uint8_t *kernelDriverMark,
                          const DeviceIo_LibusbRetTable &table)
{
    if (handle == nullptr || kernelDriverMark == nullptr)
        return DevRet::ARGUMENTBAD;
    int rc = libusb_claim_interface(handle, interfaceNumber);
    // BUSY is taken to mean a kernel driver holds the interface, so the driver is detached and the
    // claim retried once. The mark records the interface only when the detach succeeded, so
    // Release reattaches only a driver this code removed.
    if (rc == LIBUSB_ERROR_BUSY) {
        if (libusb_detach_kernel_driver(handle, interfaceNumber) == LIBUSB_SUCCESS)
            *kernelDriverMark = interfaceNumber;
        rc = libusb_claim_interface(handle, interfaceNumber);
    }
    return table.lookup(rc);
}

DevRet DeviceIo_Usb_Release(libusb_device_handle *handle, uint8_t interfaceNumber, uint8_t *kernelDriverMark,
                            const DeviceIo_LibusbRetTable &table)
{
    if (handle == nullptr || kernelDriverMark == nullptr)
        return DevRet::ARGUMENTBAD;
    const int rc = libusb_release_interface(handle, interfaceNumber);
    // The driver is reattached even when the release failed. The mark is then reset so a second
    // Release does not reattach again. The release code is returned and the attach result is not.
    if (*kernelDriverMark != kDeviceIoUsbNoKernelDriver) {
        libusb_attach_kernel_driver(handle, *kernelDriverMark);
        *kernelDriverMark = kDeviceIoUsbNoKernelDriver;
    }
    return table.lookup(rc);
}

DevRet DeviceIo_Usb_CheckPath(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return DevRet::ARGUMENTBAD;
    // strnlen stops after 512 characters, so an unterminated string is not read further. 511
    // characters pass, while 512 or more give DEVNAME_TOO_LONG.
    if (strnlen(path, DEVICEIO_MAX_PATH_LENGTH + 1) > DEVICEIO_MAX_PATH_LENGTH)
        return DevRet::DEVNAME_TOO_LONG;
    return DevRet::OK;
}

// The session is the caller's: opened->device points into its device list, so the session must
// outlive any use of opened->device.
DevRet DeviceIo_Usb_OpenPath(const char *path, const DeviceIo_UsbInterface &kind,
                             const DeviceIo_LibusbRetTable &table, DeviceIo_UsbSession &session,
                             DeviceIo_UsbOpened *opened)
{
    if (opened == nullptr)
        return DevRet::ARGUMENTBAD;
    DevRet rc = DeviceIo_Usb_CheckPath(path);
    if (rc != DevRet::OK)
        return rc;
    rc = session.open(table);
    if (rc != DevRet::OK)
        return rc;
    for (ssize_t i = 0; i < session.count; ++i) {
        libusb_device *device = session.list[i];
        DeviceIo_UsbMatch match{};
        if (DeviceIo_Usb_MatchPath(device, path, kind, table, &match) != DevRet::OK)
            continue;
        libusb_device_handle *handle = nullptr;
        const int urc = libusb_open(device, &handle);
        // A device that libusb cannot open on this platform is passed over and the search goes on.
        if (urc == LIBUSB_ERROR_NOT_SUPPORTED)
            continue;
        if (urc != LIBUSB_SUCCESS)
            return table.lookup(urc);
        opened->device = device;
        opened->handle = handle;
        opened->match = match;
        return DevRet::OK;
    }
    // No device in the list carries the path.
    return DevRet::UNKOWN;
}

DevRet DeviceIo_Usb_WriteFrom(libusb_device_handle *handle, uint8_t endpoint, DeviceIo_UsbEndpoints kind,
                              const uint8_t *data, uint64_t length, uint64_t *written, unsigned timeoutMs,
                              const DeviceIo_LibusbRetTable &table)
{
    // Interrupt endpoints use interrupt transfers; Bulk and NotInterrupt both go through bulk
    // transfers.
    const auto transfer =
        kind == DeviceIo_UsbEndpoints::Interrupt ? libusb_interrupt_transfer : libusb_bulk_transfer;
    // *written is both start and result: the write resumes from the caller's count, so the caller
    // must set it before calling.
    while (*written < length) {
        const uint64_t left = length - *written;
        // libusb lengths are int, so one transfer moves at most INT_MAX bytes. For example, 100
        // bytes left go in one call, and a device taking 64 leaves 36 for the next pass.
        const int chunk = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        int transferred = 0;
        const int rc = transfer(handle, endpoint, const_cast<uint8_t *>(data + *written), chunk, &transferred,
                                timeoutMs);
        // Progress is recorded before the error check, so after a timeout *written still shows the
        // bytes that went out. The count is clamped to what was asked.
        if (transferred > 0)
            *written += static_cast<uint64_t>(transferred) > left ? left : static_cast<uint64_t>(transferred);
        if (rc != LIBUSB_SUCCESS)
            return table.lookup(rc);
        if (transferred <= 0)
            return DevRet::COMMUNICATE_FAIL; // the device took nothing without failing
    }
    return DevRet::OK;
}

// One transfer only: a short read is success and the caller loops if it needs more. *received is
// set only on success and never exceeds want.
DevRet DeviceIo_Usb_ReadOnce(libusb_device_handle *handle, uint8_t endpoint, DeviceIo_UsbEndpoints kind,
                             uint8_t *buffer, uint64_t want, uint64_t *received, unsigned timeoutMs,
                             const DeviceIo_LibusbRetTable &table)
{
    const auto transfer =
        kind == DeviceIo_UsbEndpoints::Interrupt ? libusb_interrupt_transfer : libusb_bulk_transfer;
    // Clamped to INT_MAX for libusb's int length; a larger want is answered by at most INT_MAX
    // bytes.
    const int asked = want > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(want);
    int transferred = 0;
    const int rc = transfer(handle, endpoint, buffer, asked, &transferred, timeoutMs);
    if (rc != LIBUSB_SUCCESS)
        return table.lookup(rc);
    const uint64_t got = transferred > 0 ? static_cast<uint64_t>(transferred) : 0;
    *received = got > want ? want : got;
    return DevRet::OK;
}

/*
 * USB CCID reader transport over libusb. Enumeration lists, for each device whose vendor and
 * product pair is in a row's table, the first CCID setting of every interface as a NUL-terminated
 * path "bus:address:interface:name". Connect takes such a path, finds the device and setting whose
 * text up to the third colon matches, opens and resets it, records its endpoints and class
 * descriptor, creates the connection lock and abort lock, and starts a thread that prints
 * slot-change messages from the interrupt endpoint. SendCmd and Reset each run one exchange under
 * the connection lock, wrapping the request in a CCID message, following time extensions and
 * handing back the data after the reply's header; DisConnect powers the card off, stops the thread
 * and frees the connection.
 */
#include "CCID.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CCID_Message.h"
#include "CommMutex.h"
#include "CommThread.h"
#include "CommUtil_Helper.h"
#include "DeviceIo_LibusbRet.h"
#include "DeviceIo_Usb.h"

namespace
{

constexpr uint8_t kCcidClass = 0x0B;
constexpr uint8_t kClassDescriptorType = 0x21;
constexpr int kConnectSettleMs = 100;
constexpr unsigned kInterruptTimeoutMs = 50;
constexpr int kInterruptSize = 128;
constexpr int kThreadPauseMs = 10;
constexpr const char *kLockPrefix = "USBCCID_Lock_";
constexpr const char *kAbortLockPrefix = "USBCCID_AbortLock_";
constexpr size_t kShortPathSize = 14; // "%04x:%04x:%02x:" and its NUL
constexpr int kColonsInPath = 3;

constexpr DeviceIo_LibusbRetTable kLibusbRet =
    DeviceIo_MakeLibusbRetTable(DevRet::UNKOWN, DevRet::UNKOWN, DevRet::DEV_COMMUNICATE_INTER);

DevRet fromLibusb(int code)
{
    return kLibusbRet.lookup(code);
}

// Calls fn(setting) for every CCID setting of the configuration.
template <class Fn> void forEachCcidSetting(const libusb_config_descriptor *config, Fn fn)
{
    // CCID_Inner_CcidSettings yields at most one setting per interface, so fn sees each interface
    // once.
    for (const libusb_interface_descriptor *setting : CCID_Inner_CcidSettings(config))
        fn(*setting);
}

// The setting's 54-byte class descriptor, zeros when it has none of that size.
void copyClassDescriptor(const libusb_interface_descriptor &setting, uint8_t *out)
{
    // Zeroed first so the caller always gets 54 defined bytes.
    std::memset(out, 0, USB_CCID_DEVICE::kClassDescriptorLen);
    // extra[0] is the descriptor's own length byte and extra[1] its type, so only a 54-byte
    // descriptor of type 0x21 at the very start of the extra bytes is taken.
    if (setting.extra != nullptr &&
        setting.extra_length >= static_cast<int>(USB_CCID_DEVICE::kClassDescriptorLen) &&
        setting.extra[0] == USB_CCID_DEVICE::kClassDescriptorLen && setting.extra[1] == kClassDescriptorType)
        std::memcpy(out, setting.extra, USB_CCID_DEVICE::kClassDescriptorLen);
}

// Ends the slot-change thread. The stop request stays raised until the thread
// has returned, so a thread that had not reached its loop yet still sees it.
void stopThread(USB_CCID_DEVICE *dev)
{
    if (dev->thread == nullptr)
        return;
    // The loop checks the flag between interrupt reads that each wait at most kInterruptTimeoutMs,
    // so an idle thread sees the request within about 50 ms.
    dev->stopRequest = 1;
    CommThread::terminate(dev->thread);
    dev->thread = nullptr;
    dev->running = 0;
    dev->stopRequest = 0;
}

void destroyLocks(USB_CCID_DEVICE *dev)
{
    if (dev->lock != nullptr)
        CommMutex::getInstance()->destroy(dev->lock);
    if (dev->abortLock != nullptr)
        CommMutex::getInstance()->destroy(dev->abortLock);
    // Pointers are cleared so a second call destroys nothing twice.
    dev->lock = nullptr;
    dev->abortLock = nullptr;
}

// Frees what a connection holds; the thread must have ended.
void freeDevice(USB_CCID_DEVICE *dev)
{
    // The interface is released and the handle closed before libusb_exit, which libusb requires to
    // come after every handle of its context is closed.
    if (dev->handle != nullptr) {
        CCID_Inner_release_interface(dev);
        libusb_close(dev->handle);
    }
    if (dev->context != nullptr)
        libusb_exit(dev->context);
    delete[] dev->buffer;
    destroyLocks(dev);
    delete dev;
}

// Only the text up to and including the third colon names the device: the
// path cut there, or DEVNAME_PARSE_FAIL for a path with fewer colons.
DevRet cutPath(const char *path, char (&cut)[USB_CCID_DEVICE::kPathSize])
{
    // The copy is bounded by kPathSize, so an overlong path is cut short before the colons are
    // counted.
    std::snprintf(cut, sizeof cut, "%s", path);
    int colons = 0;
    for (char *p = cut; *p != '\0'; ++p) {
        // Example: "0001:0005:00:Reader:A" becomes "0001:0005:00:"; colons inside the name are
        // never reached.
        if (*p == ':' && ++colons == kColonsInPath) {
            p[1] = '\0';
            return DevRet::OK;
        }
    }
    return DevRet::DEVNAME_PARSE_FAIL;
}

template <size_t N> using IdTable = DeviceIo_UsbIdTable<N>;

constexpr IdTable<3> kReaders = {{0x1122, 0x04E6, 0x23A4}, {0x0010, 0x5720, 0x020B}};
constexpr IdTable<1> kKFDLoader = {{0x0925}, {0x9026}};

} // namespace

std::vector<const libusb_interface_descriptor *>
CCID_Inner_CcidSettings(const libusb_config_descriptor *config)
{
    std::vector<const libusb_interface_descriptor *> settings;
    if (config == nullptr || config->interface == nullptr)
        return settings;
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            // Only the first alternate setting of class 0x0B is kept per interface; the break
            // moves on to the next interface.
            if (itf.altsetting[a].bInterfaceClass == kCcidClass) {
                settings.push_back(&itf.altsetting[a]);
                break;
            }
        }
    }
    return settings;
}

extern "C" uint32_t CCID_Inner_Ret_Libusb2DeviceIo(int code)
{
    return toU32(fromLibusb(code));
}

extern "C" uint32_t CCID_Inner_IsTargetDevice(const struct libusb_device_descriptor *descriptor,
                                              const uint16_t *vendors, const uint16_t *products,
                                              uint32_t count)
{
    return toU32(DeviceIo_Usb_MatchIds(descriptor, vendors, products, count));
}

extern "C" uint32_t CCID_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber,
                                        const char *text, char *path, size_t size)
{
    if (path == nullptr || text == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Bus and address take four hex digits and the interface two: bus 1, address 5, interface 0
    // and text "Reader" give "0001:0005:00:Reader". A truncated result is reported as
    // BUFFER_TOO_SMALL.
    const int n = std::snprintf(path, size, "%04x:%04x:%02x:%s", bus, address, interfaceNumber, text);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return toU32(DevRet::BUFFER_TOO_SMALL);
    return toU32(DevRet::OK);
}

extern "C" uint32_t CCID_Inner_Spec_Ex(void *, const _deviceContext *)
{
    return toU32(DevRet::CALL_NOT_SUPPORTED);
}

uint32_t CCID_Inner_GetStringDescriptor(libusb_device *device, uint8_t index, char *text, size_t size)
{
    if (device == nullptr || text == nullptr || size == 0)
        return toU32(DevRet::ARGUMENTBAD);
    // text is emptied first, so every failure below leaves an empty string rather than stale
    // bytes.
    text[0] = '\0';
    // Index 0 means the setting names no string, which is not an error.
    if (index == 0)
        return toU32(DevRet::OK);
    libusb_device_handle *handle = nullptr;
    int rc = libusb_open(device, &handle);
    if (rc != LIBUSB_SUCCESS)
        return toU32(fromLibusb(rc));
    // libusb takes an int length, so a larger size is clamped to INT_MAX.
    const int room = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    rc = libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char *>(text), room);
    libusb_close(handle);
    if (rc < 0) {
        text[0] = '\0';
        return toU32(fromLibusb(rc));
    }
    // rc is the count of bytes written; the terminator goes after them, or on the last byte when
    // they filled the whole buffer.
    text[static_cast<size_t>(rc) < size ? static_cast<size_t>(rc) : size - 1] = '\0';
    return toU32(DevRet::OK);
}

extern "C" uint32_t CCID_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products,
                                             uint32_t count, char *buffer, uint64_t *length,
                                             uint64_t *pathCount)
{
    if (vendors == nullptr || products == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // CCID_Inner_IsTargetDevice answers 0 for a device whose vendor and product pair is in the
    // table.
    const auto accept = [=](const libusb_device_descriptor &descriptor) {
        return CCID_Inner_IsTargetDevice(&descriptor, vendors, products, count) == 0;
    };
    // Every CCID setting is listed, its path followed by the interface's name.
    const auto collect = [](libusb_device *device, const libusb_config_descriptor *config,
                            std::string &paths) -> uint64_t {
        uint64_t added = 0;
        forEachCcidSetting(config, [&](const libusb_interface_descriptor &setting) {
            char text[USB_CCID_DEVICE::kPathSize];
            // A failed string read leaves text empty, so the setting is still listed, with an
            // empty name.
            CCID_Inner_GetStringDescriptor(device, setting.iInterface, text, sizeof text);
            // Room for the longest prefix plus a name of up to kPathSize bytes.
            char path[USB_CCID_DEVICE::kPathSize + kShortPathSize];
            CCID_Inner_MakePath(libusb_get_bus_number(device), libusb_get_device_address(device),
                                setting.bInterfaceNumber, text, path, sizeof path);
            // Each path keeps its terminator, so the buffer is a run of NUL-terminated strings.
            paths.append(path, std::strlen(path) + 1);
            ++added;
        });
        return added;
    };
    return toU32(DeviceIo_Usb_EnumPaths(kLibusbRet, accept, collect, buffer, length, pathCount));
}

uint32_t CCID_Inner_ComparePath(libusb_device *device, const char *path, CCID_Inner_Match *match)
{
    if (device == nullptr || path == nullptr || path[0] == '\0' || match == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    char cut[USB_CCID_DEVICE::kPathSize];
    // The path is parsed before the device is read, so a malformed path fails without any libusb
    // call.
    const DevRet parsed = cutPath(path, cut);
    if (parsed != DevRet::OK)
        return toU32(parsed);

    libusb_device_descriptor descriptor;
    int urc = libusb_get_device_descriptor(device, &descriptor);
    if (urc != LIBUSB_SUCCESS)
        return toU32(fromLibusb(urc));
    libusb_config_descriptor *config = nullptr;
    // Only the first configuration is searched; it is freed on every return after this point.
    urc = libusb_get_config_descriptor(device, 0, &config);
    if (urc != LIBUSB_SUCCESS)
        return toU32(fromLibusb(urc));
    if (config->bNumInterfaces == 0) {
        libusb_free_config_descriptor(config);
        return toU32(DevRet::ENUM_FAIL);
    }

    bool matched = false;
    bool haveIn = false;
    bool haveOut = false;
    forEachCcidSetting(config, [&](const libusb_interface_descriptor &setting) {
        char candidate[kShortPathSize];
        // The candidate is built with empty text, so it is exactly the prefix that cutPath leaves.
        CCID_Inner_MakePath(libusb_get_bus_number(device), libusb_get_device_address(device),
                            setting.bInterfaceNumber, "", candidate, sizeof candidate);
        // Only the first matching setting is used; later ones, and any setting whose prefix
        // differs, are skipped.
        if (matched || std::strcmp(candidate, cut) != 0)
            return;
        matched = true;
        match->vendorId = descriptor.idVendor;
        match->productId = descriptor.idProduct;
        match->interfaceNumber = setting.bInterfaceNumber;
        match->stringIndex = setting.iInterface;
        // 0 marks no interrupt endpoint: an IN endpoint address has its direction bit set, so it
        // is never 0.
        match->interruptIn = 0;
        copyClassDescriptor(setting, match->classDescriptor);
        for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &ep = setting.endpoint[e];
            const uint8_t kind = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            // The first interrupt IN, the first bulk IN and the first bulk OUT endpoint are kept;
            // others are ignored.
            if (kind == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
                if (in && match->interruptIn == 0)
                    match->interruptIn = ep.bEndpointAddress;
            } else if (kind == LIBUSB_TRANSFER_TYPE_BULK) {
                if (in && !haveIn) {
                    match->bulkIn = ep.bEndpointAddress;
                    haveIn = true;
                } else if (!in && !haveOut) {
                    match->bulkOut = ep.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
    });
    libusb_free_config_descriptor(config);
    // Both bulk endpoints are required; the interrupt endpoint is optional.
    return matched && haveIn && haveOut ? toU32(DevRet::OK) : toU32(DevRet::ENUM_FAIL);
}

uint32_t CCID_Inner_claim_interface(USB_CCID_DEVICE *dev)
{
    return DeviceIo_Usb_ClaimConnection(dev, kLibusbRet);
}

uint32_t CCID_Inner_release_interface(USB_CCID_DEVICE *dev)
{
    return DeviceIo_Usb_ReleaseConnection(dev, kLibusbRet);
}

uint32_t CCID_Inner_sendcmd_out(USB_CCID_DEVICE *dev, const uint8_t *data, uint64_t length,
                                unsigned timeoutMs)
{
    if (dev == nullptr || data == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // A repeated prefix would break the reader's framing: what it took is not
    // sent again.
    return toU32(DeviceIo_Usb_WriteClaiming(dev, dev->bulkOut, DeviceIo_UsbEndpoints::Bulk, data, length,
                                            timeoutMs, kLibusbRet));
}

uint32_t CCID_Inner_sendcmd_in(USB_CCID_DEVICE *dev, unsigned timeoutMs)
{
    if (dev == nullptr || dev->buffer == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    dev->bufferLength = 0; // kept when the transfer fails
    // The reply stays in dev->buffer, where the callers read it after the exchange; at most
    // kReceiveCapacity bytes are taken.
    return toU32(DeviceIo_Usb_ReadOnce(dev->handle, dev->bulkIn, DeviceIo_UsbEndpoints::Bulk, dev->buffer,
                                       USB_CCID_DEVICE::kReceiveCapacity, &dev->bufferLength, timeoutMs,
                                       kLibusbRet));
}

uint32_t CCID_Inner_recv_interrupt(USB_CCID_DEVICE *dev, uint8_t *data, int size, int *received,
                                   unsigned timeoutMs)
{
    // A reader without an interrupt endpoint has interruptIn 0, which is refused rather than
    // passed to libusb.
    if (dev == nullptr || data == nullptr || received == nullptr || dev->interruptIn == 0)
        return toU32(DevRet::ARGUMENTBAD);
    *received = 0;
    const int rc = libusb_interrupt_transfer(dev->handle, dev->interruptIn, data, size, received, timeoutMs);
    return toU32(fromLibusb(rc));
}

uint32_t CCID_Inner_Transfer(USB_CCID_DEVICE *dev, const _deviceContext *context, uint8_t type,
                             const uint8_t *data, uint64_t length)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // The sequence byte is taken and advanced per message, and is handed with the message type to
    // the status check of each reply.
    const uint8_t sequence = dev->sequence++;
    std::vector<uint8_t> message;
    DevRet rc = CCID_Inner_BuildMessage(type, sequence, data, length, message);
    if (rc != DevRet::OK)
        return toU32(rc);
    // A reader's time extensions are followed for as long as the exchange's
    // own timeout.
    const unsigned timeout = DeviceIo_Usb_TransferTimeout(context);
    uint32_t sent = CCID_Inner_sendcmd_out(dev, message.data(), message.size(), timeout);
    // Requests may carry PINs: the copy does not outlive the send.
    std::memset(message.data(), 0, message.size());
    if (sent != 0)
        return sent;

    // A reader that needs more time says so with a time-extension reply and
    // answers later; follow it until the exchange's time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        const uint32_t got = CCID_Inner_sendcmd_in(dev, timeout);
        if (got != 0)
            return got;
        // A reply the status check answers DEV_BUSY is a time extension; every other result, OK
        // included, ends the exchange with that code.
        rc = CCID_Inner_Ret_CCID2DeviceIo_Status(dev->buffer, dev->bufferLength, type, sequence);
        if (rc != DevRet::DEV_BUSY)
            return toU32(rc);
        // Checked only after a busy reply, so each extension is followed by one more read that may
        // itself wait the full timeout.
        if (std::chrono::steady_clock::now() >= deadline)
            return toU32(DevRet::TIMEOUT);
    }
}

uint32_t CCID_Inner_PowerOn(USB_CCID_DEVICE *dev, const _deviceContext *context)
{
    // Power-on, power-off and slot status carry no data; their replies land in dev->buffer like
    // any other.
    return CCID_Inner_Transfer(dev, context, kCcidIccPowerOn, nullptr, 0);
}

uint32_t CCID_Inner_PowerOff(USB_CCID_DEVICE *dev, const _deviceContext *context)
{
    return CCID_Inner_Transfer(dev, context, kCcidIccPowerOff, nullptr, 0);
}

uint32_t CCID_Inner_GetSlotStatus(USB_CCID_DEVICE *dev, const _deviceContext *context)
{
    return CCID_Inner_Transfer(dev, context, kCcidGetSlotStatus, nullptr, 0);
}

int CCID_Inner_InterruptThread(void *arg)
{
    auto *dev = static_cast<USB_CCID_DEVICE *>(arg);
    uint8_t message[kInterruptSize];
    // The abort lock is held for the thread's whole run and released only when it returns.
    CommMutexGuard abort(dev->abortLock);
    while (dev->stopRequest == 0) {
        int received = 0;
        const int rc = libusb_interrupt_transfer(dev->handle, dev->interruptIn, message, kInterruptSize,
                                                 &received, kInterruptTimeoutMs);
        if (rc == LIBUSB_ERROR_IO || rc == LIBUSB_ERROR_NO_DEVICE)
            break; // the reader is gone: nothing more will arrive
        if (rc != LIBUSB_SUCCESS) {
            // Normally the 50 ms timeout; anything else that fails at once
            // must not turn the loop into a busy wait.
            if (rc != LIBUSB_ERROR_TIMEOUT)
                CommUtil_Sleep(kThreadPauseMs);
            continue;
        }
        // A negative received count is treated as 0; an empty description prints nothing.
        const std::string lines =
            CCID_Inner_DescribeInterrupt(message, received > 0 ? static_cast<uint64_t>(received) : 0);
        if (!lines.empty()) {
            std::fputs(lines.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    // Cleared on every exit, including a reader that vanished, so running shows whether the loop
    // is still live.
    dev->running = 0;
    return 0;
}

extern "C" uint32_t CCID_Connect_Ex(const char *path, const _cosDeviceContext *, void **handle)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    *handle = nullptr;
    // The path is checked and cut before libusb is opened, so a malformed path costs no
    // enumeration.
    DevRet rc = DeviceIo_Usb_CheckPath(path);
    if (rc != DevRet::OK)
        return toU32(rc);

    char cut[USB_CCID_DEVICE::kPathSize];
    rc = cutPath(path, cut);
    if (rc != DevRet::OK)
        return toU32(rc);

    DeviceIo_UsbSession session;
    rc = session.open(kLibusbRet);
    if (rc != DevRet::OK)
        return toU32(rc);

    for (ssize_t i = 0; i < session.count; ++i) {
        libusb_device *device = session.list[i];
        CCID_Inner_Match match{};
        // ComparePath parses the full path again and fills match only for the device whose bus,
        // address and interface agree.
        if (CCID_Inner_ComparePath(device, path, &match) != 0)
            continue;
        libusb_device_handle *opened = nullptr;
        const int urc = libusb_open(device, &opened);
        // A device that cannot be opened on this platform is skipped and the search goes on; any
        // other open failure ends it.
        if (urc == LIBUSB_ERROR_NOT_SUPPORTED)
            continue;
        if (urc != LIBUSB_SUCCESS)
            return toU32(fromLibusb(urc));
        // The device is reset as soon as it is open, before any connection state is built; the
        // reset's result does not stop the connect.
        libusb_reset_device(opened);

        auto *dev = new (std::nothrow) USB_CCID_DEVICE();
        // Both allocations are made before either is checked, so one cleanup path handles a
        // failure of one or both.
        uint8_t *buffer = new (std::nothrow) uint8_t[USB_CCID_DEVICE::kReceiveCapacity];
        if (dev == nullptr || buffer == nullptr) {
            delete dev;
            delete[] buffer;
            libusb_close(opened);
            return toU32(DevRet::HOST_MEMORY);
        }
        dev->buffer = buffer;
        dev->handle = opened;
        // The connection owns the context from here; the list goes with the session.
        dev->context = session.context;
        session.context = nullptr;
        std::snprintf(dev->path, sizeof dev->path, "%s", path);
        dev->vendorId = match.vendorId;
        dev->productId = match.productId;
        dev->interfaceNumber = match.interfaceNumber;
        dev->bulkIn = match.bulkIn;
        dev->bulkOut = match.bulkOut;
        dev->interruptIn = match.interruptIn;
        std::memcpy(dev->classDescriptor, match.classDescriptor, sizeof dev->classDescriptor);
        // This opens the device a second time to read the interface name; a failure leaves the
        // name empty.
        CCID_Inner_GetStringDescriptor(device, match.stringIndex, dev->interfaceString,
                                       sizeof dev->interfaceString);

        CommUtil_Sleep(kConnectSettleMs);

        UtilRet made =
            CommMutex::getInstance()->create((std::string(kLockPrefix) + path).c_str(), &dev->lock);
        if (made == UtilRet::OK)
            made = CommMutex::getInstance()->create((std::string(kAbortLockPrefix) + path).c_str(),
                                                    &dev->abortLock);
        if (made != UtilRet::OK) {
            // The device list is freed here, before freeDevice ends the context it came from, and
            // cleared so the session does not free it again.
            libusb_free_device_list(session.list, 1);
            session.list = nullptr;
            freeDevice(dev);
            return toU32(DEVComm_ConvertRet(made));
        }

        // A reader without an interrupt endpoint reports no slot changes, so
        // it gets no thread.
        if (dev->interruptIn != 0) {
            // The stop flag is cleared and running raised before the thread exists, so the new
            // loop does not end on an old request.
            dev->stopRequest = 0;
            dev->running = 1;
            made = CommThread::invoke(CCID_Inner_InterruptThread, dev, &dev->thread);
            if (made != UtilRet::OK) {
                dev->thread = nullptr;
                dev->running = 0;
                libusb_free_device_list(session.list, 1);
                session.list = nullptr;
                freeDevice(dev);
                return toU32(DEVComm_ConvertRet(made));
            }
        }
        *handle = dev;
        return toU32(DevRet::OK);
    }
    // No device matched the path, or every match was one libusb could not open on this platform.
    return toU32(DevRet::UNKOWN);
}

extern "C" uint32_t CCID_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                                    uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_CCID_DEVICE *>(handle);
    // Every exchange holds the connection lock, so calls on one handle run one at a time.
    CommMutexGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    if (context != nullptr && context->specialOp != 0)
        return CCID_Inner_Spec_Ex(handle, context);
    if (request == nullptr || reply == nullptr || replyLength == nullptr)
        return toU32(DevRet::ARGUMENTBAD);

    const uint32_t rc = CCID_Inner_Transfer(dev, context, kCcidXfrBlock, request, requestLength);
    if (rc != 0)
        return rc;
    // The card's response follows the CCID message header; only the bytes after it are copied out.
    const uint64_t n = dev->bufferLength - kCcidHeaderLen;
    return toU32(DeviceIo_Usb_CopyReply(dev->buffer + kCcidHeaderLen, n, reply, replyLength));
}

extern "C" uint32_t CCID_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply,
                                  uint64_t *replyLength)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_CCID_DEVICE *>(handle);
    CommMutexGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    if (replyLength == nullptr)
        return toU32(DevRet::ARGUMENTBAD);

    // Reset is a power-on: the data of its reply, the card's answer to reset under the CCID
    // standard, is what is handed back.
    const uint32_t rc = CCID_Inner_PowerOn(dev, context);
    if (rc != 0)
        return rc;
    const uint64_t n = dev->bufferLength - kCcidHeaderLen;
    // With reply NULL only the length is reported.
    if (reply == nullptr) {
        *replyLength = n;
        return toU32(DevRet::OK);
    }
    return toU32(DeviceIo_Usb_CopyReply(dev->buffer + kCcidHeaderLen, n, reply, replyLength));
}

extern "C" uint32_t CCID_DisConnect_Ex(void *handle, const _cosDeviceContext *)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_CCID_DEVICE *>(handle);
    // The lock is held only for the power-off and released at the end of this block, before
    // freeDevice destroys it.
    if (dev->handle != nullptr) {
        CommMutexGuard guard(dev->lock);
        CCID_Inner_PowerOff(dev, nullptr); // may fail (reader gone) without failing the close
    }
    // The thread is stopped before the handle is freed, since it reads the interrupt endpoint
    // through that handle.
    stopThread(dev);
    freeDevice(dev);
    return toU32(DevRet::OK);
}

extern "C" uint32_t CCID_EnumDevice_Ex(const _cosDeviceContext *, char *buffer, uint64_t *length,
                                       uint64_t *count)
{
    return CCID_Inner_EnumDevice_Ex(kReaders.vendors, kReaders.products, kReaders.count, buffer, length,
                                    count);
}

extern "C" uint32_t CCID_EnumDevice_KFDLoader_Ex(const _cosDeviceContext *, char *buffer, uint64_t *length,
                                                 uint64_t *count)
{
    return CCID_Inner_EnumDevice_Ex(kKFDLoader.vendors, kKFDLoader.products, kKFDLoader.count, buffer, length,
                                    count);
}

extern "C" const _deviceFuncList g_CCID_FuncList = {CCID_EnumDevice_Ex, CCID_Connect_Ex, CCID_DisConnect_Ex,
                                                    CCID_SendCmd_Ex, CCID_Reset_Ex};
// The loader row differs from the reader row only in its enumerator's ID table.
extern "C" const _deviceFuncList g_CCID_KFDLoader_FuncList = {
    CCID_EnumDevice_KFDLoader_Ex, CCID_Connect_Ex, CCID_DisConnect_Ex, CCID_SendCmd_Ex, CCID_Reset_Ex};

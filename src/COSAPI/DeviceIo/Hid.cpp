/*
 * Implements the HID transport on top of the shared libusb helpers, fixed to class 3 interfaces
 * and their interrupt endpoints. Hid_Connect_Ex opens the device whose path matches, gives the
 * record a 102400-byte receive buffer, creates its named lock and keeps the library context.
 * Hid_Inner_SendCmd_Ex holds that lock for one exchange and routes it through
 * DeviceIo_Usb_Exchange to the interrupt write and read. A write or read that fails with
 * COMMUNICATE_FAIL claims the interface and is tried once more. Hid_DisConnect_Ex releases and
 * closes under the lock, then exits the context, destroys the lock and frees the record.
 */
#include "Hid.h"

#include <cstring>
#include <new>
#include <string>

#include "CommMutex.h"
#include "CommUtil_Helper.h"
#include "DeviceIo_LibusbRet.h"
#include "DeviceIo_Usb.h"

namespace
{

// The HID interface and its interrupt endpoints.
constexpr DeviceIo_UsbInterface kHidInterface{0x03, DeviceIo_UsbEndpoints::Interrupt};
// Every successful open is followed by this pause, so a connect takes at least 128 ms.
constexpr int kConnectSettleMs = 128;
constexpr const char *kLockPrefix = "Hid_Lock_";

// Every libusb code in this file goes through this one table, so Hid_Inner_Ret_Libusb2DeviceIo
// returns the same codes the transfers do.
constexpr DeviceIo_LibusbRetTable kLibusbRet =
    DeviceIo_MakeLibusbRetTable(DevRet::UNKOWN, DevRet::COMMUNICATE_FAIL, DevRet::COMMUNICATE_FAIL);

// One interrupt IN transfer into the connection's buffer, asking for `want`
// bytes (1..kBufferCapacity).
DevRet readOnce(USB_HID_DEVICE *dev, uint64_t want, unsigned timeout)
{
    // DeviceIo_Usb_ReadOnce leaves *received untouched on failure, so without this reset a failed
    // read would keep the previous reply's count.
    dev->bufferLength = USB_HID_DEVICE::kBufferCapacity; // kept when the transfer fails
    return DeviceIo_Usb_ReadOnce(dev->handle, dev->interruptIn, DeviceIo_UsbEndpoints::Interrupt, dev->buffer,
                                 want, &dev->bufferLength, timeout, kLibusbRet);
}

// Frees only the buffer and the record; the caller must already have closed the handle, exited the
// context and destroyed the lock.
void freeConnection(USB_HID_DEVICE *dev)
{
    delete[] dev->buffer;
    delete dev;
}

} // namespace

extern "C" uint32_t Hid_Inner_Ret_Libusb2DeviceIo(int code)
{
    return toU32(kLibusbRet.lookup(code));
}

extern "C" uint32_t Hid_Inner_CheckPidVid(const struct libusb_device_descriptor *descriptor,
                                          const uint16_t *vendors, const uint16_t *products, uint32_t count)
{
    return toU32(DeviceIo_Usb_MatchIds(descriptor, vendors, products, count));
}

extern "C" uint32_t Hid_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path,
                                       size_t size)
{
    return toU32(DeviceIo_Usb_MakePath(bus, address, interfaceNumber, path, size));
}

extern "C" uint32_t Hid_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products, uint32_t count,
                                            char *buffer, uint64_t *length, uint64_t *pathCount)
{
    return toU32(DeviceIo_Usb_EnumByClass(kHidInterface, kLibusbRet, vendors, products, count, buffer, length,
                                          pathCount));
}

// Only on OK is `match` filled; the shared endpoints `in` and `out` become the interrupt pair.
uint32_t Hid_Inner_ComparePath(libusb_device *device, const char *path, Hid_Inner_Match *match)
{
    if (match == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    DeviceIo_UsbMatch found{};
    const DevRet rc = DeviceIo_Usb_MatchPath(device, path, kHidInterface, kLibusbRet, &found);
    if (rc != DevRet::OK)
        return toU32(rc);
    match->vendorId = found.vendorId;
    match->productId = found.productId;
    match->interfaceNumber = found.interfaceNumber;
    match->interruptIn = found.in;
    match->interruptOut = found.out;
    return toU32(DevRet::OK);
}

uint32_t Hid_Inner_claim_interface(USB_HID_DEVICE *dev)
{
    return DeviceIo_Usb_ClaimConnection(dev, kLibusbRet);
}

uint32_t Hid_Inner_release_interface(USB_HID_DEVICE *dev)
{
    return DeviceIo_Usb_ReleaseConnection(dev, kLibusbRet);
}

// Only COMMUNICATE_FAIL triggers the claim and rewrite (retryTimeout is left false). The second
// write sends only the bytes the device did not take.
uint32_t Hid_Inner_sendcmd_out(USB_HID_DEVICE *dev, const uint8_t *data, uint64_t length, unsigned timeoutMs)
{
    if (dev == nullptr || data == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    return toU32(DeviceIo_Usb_WriteClaiming(dev, dev->interruptOut, DeviceIo_UsbEndpoints::Interrupt, data,
                                            length, timeoutMs, kLibusbRet));
}

uint32_t Hid_Inner_sendcmd_in(USB_HID_DEVICE *dev, uint8_t *reply, uint64_t *replyLength, unsigned timeoutMs,
                              bool retry)
{
    if (dev == nullptr || reply == nullptr || replyLength == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (*replyLength == 0)
        return toU32(DevRet::ARGUMENTBAD); // a read of nothing cannot be asked for
    // Never ask for more than the reply buffer, nor than the connection's
    // buffer, holds.
    const uint64_t want =
        *replyLength < USB_HID_DEVICE::kBufferCapacity ? *replyLength : USB_HID_DEVICE::kBufferCapacity;
    // Example: *replyLength 200000 asks for 102400 bytes, while *replyLength 64 asks for 64.
    DevRet rc = readOnce(dev, want, timeoutMs);
    if (rc == DevRet::COMMUNICATE_FAIL && retry) {
        // The claim's result is ignored; the second read's code decides.
        Hid_Inner_claim_interface(dev);
        rc = readOnce(dev, want, timeoutMs);
    }
    if (rc != DevRet::OK)
        return toU32(rc);
    // want never exceeds *replyLength, so the copy fits, and *replyLength becomes the byte count
    // received.
    return toU32(DeviceIo_Usb_CopyReply(dev->buffer, dev->bufferLength, reply, replyLength));
}

uint32_t Hid_Inner_SendCmd_Ex(USB_HID_DEVICE *dev, const _deviceContext *context, const uint8_t *request,
                              uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Exchanges on one connection are serialized; a lock failure is converted to a transport code
    // before any transfer.
    CommMutexGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));

    // 20000 ms applies when the context gives no timeout.
    const unsigned timeout = DeviceIo_Usb_TransferTimeout(context);
    // A read on its own claims again after an input/output error; the read
    // after a send does not.
    return DeviceIo_Usb_Exchange(
        context, request, requestLength, reply, replyLength,
        [&](const uint8_t *data, uint64_t length) {
            return Hid_Inner_sendcmd_out(dev, data, length, timeout);
        },
        [&](uint8_t *out, uint64_t *outLength, bool alone) {
            return Hid_Inner_sendcmd_in(dev, out, outLength, timeout, alone);
        });
}

extern "C" uint32_t Hid_Connect_Ex(const char *path, const _cosDeviceContext *, void **handle)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    *handle = nullptr;
    // Unless its members are nulled, the session's destructor releases the device list and context
    // on every return path.
    DeviceIo_UsbSession session;
    DeviceIo_UsbOpened found;
    USB_HID_DEVICE *dev = nullptr;
    const DevRet rc = DeviceIo_Usb_OpenConnection(path, kHidInterface, kLibusbRet, session, &found, &dev);
    if (rc != DevRet::OK)
        return toU32(rc);
    // The handle is kept locally because the record may be deleted before the handle is closed.
    libusb_device_handle *opened = found.handle;
    dev->buffer = new (std::nothrow) uint8_t[USB_HID_DEVICE::kBufferCapacity];
    if (dev->buffer == nullptr) {
        delete dev;
        libusb_close(opened);
        return toU32(DevRet::HOST_MEMORY);
    }
    dev->bufferLength = USB_HID_DEVICE::kBufferCapacity;
    dev->interruptIn = found.match.in;
    dev->interruptOut = found.match.out;
    dev->kernelDriverMark = kDeviceIoUsbNoKernelDriver;

    CommUtil_Sleep(kConnectSettleMs);

    // Example: path "0001:0005:00" gives the lock name "Hid_Lock_0001:0005:00".
    const std::string name = std::string(kLockPrefix) + dev->path;
    const UtilRet lrc = CommMutex::getInstance()->create(name.c_str(), &dev->lock);
    // After the handle is closed, freeing the record leaves the context to the session's
    // destructor.
    if (lrc != UtilRet::OK) {
        libusb_close(opened);
        freeConnection(dev);
        return toU32(DEVComm_ConvertRet(lrc));
    }

    // The connection keeps the context; the device list goes (the open
    // handle holds its own reference to the device).
    dev->context = session.context;
    // Nulling the session's context hands it to the record; the session still frees the device
    // list.
    session.context = nullptr;
    *handle = dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t Hid_DisConnect_Ex(void *handle, const _cosDeviceContext *)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_HID_DEVICE *>(handle);
    {
        // Closing under the lock waits for any exchange in progress to finish.
        CommMutexGuard guard(dev->lock);
        if (dev->handle != nullptr) {
            Hid_Inner_release_interface(dev);
            libusb_close(dev->handle);
            dev->handle = nullptr;
        }
    }
    // The context is exited only after its handle has been closed.
    if (dev->context != nullptr)
        libusb_exit(dev->context);
    // The lock is destroyed after the guard's scope has ended, so it is no longer held.
    CommMutex::getInstance()->destroy(dev->lock);
    freeConnection(dev);
    return toU32(DevRet::OK);
}

// Does nothing and reports OK; reply and replyLength are left unchanged.
extern "C" uint32_t Hid_Reset_Ex(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return toU32(DevRet::OK);
}

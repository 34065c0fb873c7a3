/*
 * Implements the vendor-class bulk transport on top of the shared USB helpers. Connect opens the
 * device, allocates the receive buffer, joins the path's counted lock and claims the interface.
 * SendCmd takes that lock, reopens a handle the idle thread has closed and runs one exchange
 * through sendcmd_out and sendcmd_in. The idle thread shares the handle and lastActivity with
 * SendCmd under the path lock, and the stop flag with DisConnect under stopMutex and stopSignal.
 * DisConnect stops that thread before it frees the connection.
 */
#include "USBWBF.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "CommMutex.h"
#include "CommMutexGuard.h"
#include "CommThread.h"
#include "CommUtil_Helper.h"
#include "DeviceIo_LibusbRet.h"
#include "DeviceIo_Usb.h"

// One entry per lock name, holding the lock and its user count; every connection of every path
// goes through this one table.
std::map<std::string, USB_WBF_DEVICE::PathLock> USB_WBF_DEVICE::m_mutex_table;
std::mutex USB_WBF_DEVICE::m_static_mutex;

namespace
{

// The vendor-specific interface and its first non-interrupt endpoints.
constexpr DeviceIo_UsbInterface kVendorInterface{0xFF, DeviceIo_UsbEndpoints::NotInterrupt};
// Pause after opening and before the first claim of the interface.
constexpr int kConnectSettleMs = 100;
// The idle thread re-checks the idle time at this period, so a handle closes up to about 200 ms
// after its idle time has passed.
constexpr int kIdlePeriodMs = 200;
// Idle time used when special operation 8 comes without a parameter.
constexpr uint64_t kDefaultIdleMs = 300;
constexpr uint32_t kSpecialIdleCloser = toU32(DeviceSpecialOp::IdleCloser);
constexpr const char *kLockPrefix = "USBWBF_Lock_";

// Maps libusb codes for this transport, passing COMMUNICATE_FAIL for each of the table's three
// arguments.
constexpr DeviceIo_LibusbRetTable kLibusbRet =
    DeviceIo_MakeLibusbRetTable(DevRet::COMMUNICATE_FAIL, DevRet::COMMUNICATE_FAIL, DevRet::COMMUNICATE_FAIL);

// Takes (or creates) the lock of a path and counts the connection as one of
// its users.
DevRet acquirePathLock(const char *path, void **mutex)
{
    // Two connections of one path build the same name and so share one entry; for example the
    // first creates it with 1 user and the second raises it to 2.
    const std::string name = std::string(kLockPrefix) + path;
    std::lock_guard<std::mutex> guard(USB_WBF_DEVICE::m_static_mutex);
    auto found = USB_WBF_DEVICE::m_mutex_table.find(name);
    if (found != USB_WBF_DEVICE::m_mutex_table.end()) {
        ++found->second.users;
        *mutex = found->second.mutex;
        return DevRet::OK;
    }
    void *created = nullptr;
    // Created only on first use of a name; on failure nothing is added to the table and *mutex is
    // left unset.
    const UtilRet rc = CommMutex::getInstance()->create(name.c_str(), &created);
    if (rc != UtilRet::OK)
        return DEVComm_ConvertRet(rc);
    USB_WBF_DEVICE::m_mutex_table.emplace(name, USB_WBF_DEVICE::PathLock{created, 1});
    *mutex = created;
    return DevRet::OK;
}

// Drops one user of a path's lock; the last user destroys it.
void releasePathLock(const char *path)
{
    const std::string name = std::string(kLockPrefix) + path;
    std::lock_guard<std::mutex> guard(USB_WBF_DEVICE::m_static_mutex);
    auto found = USB_WBF_DEVICE::m_mutex_table.find(name);
    // An unknown name is ignored, so a release without a matching acquire changes nothing.
    if (found == USB_WBF_DEVICE::m_mutex_table.end())
        return;
    if (--found->second.users == 0) {
        CommMutex::getInstance()->destroy(found->second.mutex);
        USB_WBF_DEVICE::m_mutex_table.erase(found);
    }
}

// Leaves the handle null, which SendCmd reads as "reopen before moving bytes"; callers hold the
// path lock.
void closeHandle(USB_WBF_DEVICE *dev)
{
    if (dev->handle != nullptr) {
        libusb_close(dev->handle);
        dev->handle = nullptr;
    }
}

DevRet startIdleCloser(USB_WBF_DEVICE *dev, const void *parameter)
{
    // Only one idle thread per connection: a second request while one runs keeps the first idle
    // time and returns OK.
    if (dev->idleThread != nullptr)
        return DevRet::OK;
    dev->stopFlag = 0;
    // The parameter, when given, points at a uint64_t of milliseconds.
    dev->idleTime = parameter != nullptr ? *static_cast<const uint64_t *>(parameter) : kDefaultIdleMs;
    const UtilRet rc = CommThread::invoke(USB_WBF_DEVICE::autosuspend_monitor, dev, &dev->idleThread);
    if (rc != UtilRet::OK) {
        // Reset so that a later request may try again and DisConnect does not join a thread that
        // never started.
        dev->idleThread = nullptr;
        return DEVComm_ConvertRet(rc);
    }
    return DevRet::OK;
}

} // namespace

extern "C" uint32_t USBWBF_Inner_Ret_Libusb2DeviceIo(int code)
{
    return toU32(kLibusbRet.lookup(code));
}

extern "C" uint32_t USBWBF_Inner_IsEWalletDevice(const struct libusb_device_descriptor *descriptor,
                                                 const uint16_t *vendors, const uint16_t *products,
                                                 uint32_t count)
{
    return toU32(DeviceIo_Usb_MatchIds(descriptor, vendors, products, count));
}

extern "C" uint32_t USBWBF_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path,
                                          size_t size)
{
    return toU32(DeviceIo_Usb_MakePath(bus, address, interfaceNumber, path, size));
}

extern "C" uint32_t USBWBF_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products,
                                               uint32_t count, char *buffer, uint64_t *length,
                                               uint64_t *pathCount)
{
    return toU32(DeviceIo_Usb_EnumByClass(kVendorInterface, kLibusbRet, vendors, products, count, buffer,
                                          length, pathCount));
}

uint32_t USBWBF_Inner_ComparePath(libusb_device *device, const char *path, USBWBF_Inner_Match *match)
{
    if (match == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    DeviceIo_UsbMatch found{};
    const DevRet rc = DeviceIo_Usb_MatchPath(device, path, kVendorInterface, kLibusbRet, &found);
    // The match is filled for OK and ENUM_FAIL; for any other code it is left as it was.
    if (rc == DevRet::OK || rc == DevRet::ENUM_FAIL) {
        match->vendorId = found.vendorId;
        match->productId = found.productId;
        match->interfaceNumber = found.interfaceNumber;
        match->bulkIn = found.in;
        match->bulkOut = found.out;
    }
    return toU32(rc);
}

uint32_t USBWBF_Inner_claim_interface(USB_WBF_DEVICE *dev)
{
    return DeviceIo_Usb_ClaimConnection(dev, kLibusbRet);
}

uint32_t USBWBF_Inner_release_interface(USB_WBF_DEVICE *dev)
{
    return DeviceIo_Usb_ReleaseConnection(dev, kLibusbRet);
}

uint32_t USBWBF_Inner_sendcmd_out(USB_WBF_DEVICE *dev, const uint8_t *data, uint64_t length,
                                  unsigned timeoutMs)
{
    if (dev == nullptr || data == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // A timeout, too, claims again and finishes the request.
    return toU32(DeviceIo_Usb_WriteClaiming(dev, dev->bulkOut, DeviceIo_UsbEndpoints::NotInterrupt, data,
                                            length, timeoutMs, kLibusbRet, true));
}

uint32_t USBWBF_Inner_sendcmd_in(USB_WBF_DEVICE *dev, uint8_t *reply, uint64_t *replyLength,
                                 unsigned timeoutMs)
{
    if (dev == nullptr || reply == nullptr || replyLength == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // The read is made into the connection's own 102400-byte buffer, and only then handed to the
    // caller's buffer.
    dev->receiveLength = USB_WBF_DEVICE::kReceiveCapacity; // kept when the transfer fails
    const DevRet rc = DeviceIo_Usb_ReadOnce(dev->handle, dev->bulkIn, DeviceIo_UsbEndpoints::NotInterrupt,
                                            dev->receiveBuffer, USB_WBF_DEVICE::kReceiveCapacity,
                                            &dev->receiveLength, timeoutMs, kLibusbRet);
    if (rc != DevRet::OK)
        return toU32(rc);
    return toU32(DeviceIo_Usb_CopyReply(dev->receiveBuffer, dev->receiveLength, reply, replyLength));
}

uint32_t USBWBF_Inner_SendCmd_Ex(USB_WBF_DEVICE *dev, const _deviceContext *context, const uint8_t *request,
                                 uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Holds the path's lock for the whole exchange, so connections to one path and the idle thread
    // never interleave.
    CommMutexGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    // Stamped before the special-operation check and before any reopen, so the idle thread
    // measures from the start of this exchange and does not close a handle that was just reopened.
    dev->lastActivity = CommUtil_GetTickCount();

    // Starting the idle closer moves no bytes, so it does not reopen either.
    if (context != nullptr && context->specialOp == kSpecialIdleCloser)
        return toU32(startIdleCloser(dev, context->specialParam));

    if (dev->handle == nullptr) {
        // Taken again on the recursive lock that is already held; this does not block.
        CommMutexGuard again(dev->lock);
        if (libusb_open(dev->device, &dev->handle) != LIBUSB_SUCCESS) {
            // The device is gone or refuses us: nothing can be moved, and the
            // next exchange tries again.
            dev->handle = nullptr;
            return toU32(DevRet::CONNECT_FAIL);
        }
        // The claim's result is not checked here; sendcmd_out claims again when it writes.
        USBWBF_Inner_claim_interface(dev);
    }

    // One timeout from the context, used for every write and read of this exchange.
    const unsigned timeout = DeviceIo_Usb_TransferTimeout(context);
    return DeviceIo_Usb_Exchange(
        context, request, requestLength, reply, replyLength,
        [&](const uint8_t *data, uint64_t length) {
            return USBWBF_Inner_sendcmd_out(dev, data, length, timeout);
        },
        [&](uint8_t *out, uint64_t *outLength, bool) {
            return USBWBF_Inner_sendcmd_in(dev, out, outLength, timeout);
        });
}

int USB_WBF_DEVICE::autosuspend_monitor(void *arg)
{
    auto *dev = static_cast<USB_WBF_DEVICE *>(arg);
    // stopMutex is held only while waiting and testing the flag; the predicate makes a stop raised
    // before the wait, or a spurious wake, end the wait at once.
    std::unique_lock<std::mutex> wait(dev->stopMutex);
    while (dev->stopFlag == 0) {
        dev->stopSignal.wait_for(wait, std::chrono::milliseconds(kIdlePeriodMs),
                                 [dev] { return dev->stopFlag != 0; });
        if (dev->stopFlag != 0)
            break;
        // Released before taking the path lock, so DisConnect can raise the flag while this thread
        // waits for an exchange to finish.
        wait.unlock();
        {
            CommMutexGuard guard(dev->lock);
            if (guard.result() == UtilRet::OK) {
                const uint64_t now = CommUtil_GetTickCount();
                // The now >= lastActivity test keeps the unsigned difference from wrapping. With
                // lastActivity 1000 and idleTime 300, a tick of 1250 keeps the handle and 1300
                // closes it.
                if (dev->handle != nullptr && now >= dev->lastActivity &&
                    now - dev->lastActivity >= dev->idleTime)
                    closeHandle(dev);
            }
        }
        wait.lock();
    }
    return 0;
}

extern "C" uint32_t USBWBF_Connect_Ex(const char *path, const _cosDeviceContext *, void **handle)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    *handle = nullptr;
    DeviceIo_UsbSession session;
    DeviceIo_UsbOpened found;
    USB_WBF_DEVICE *dev = nullptr;
    DevRet rc = DeviceIo_Usb_OpenConnection(path, kVendorInterface, kLibusbRet, session, &found, &dev);
    if (rc != DevRet::OK)
        return toU32(rc);
    libusb_device_handle *opened = found.handle;
    dev->receiveBuffer = new (std::nothrow) uint8_t[USB_WBF_DEVICE::kReceiveCapacity];
    if (dev->receiveBuffer == nullptr) {
        // The device handle is closed on each later failure path, since the connection is not
        // returned.
        delete dev;
        libusb_close(opened);
        return toU32(DevRet::HOST_MEMORY);
    }
    dev->device = found.device;
    dev->bulkIn = found.match.in;
    dev->bulkOut = found.match.out;

    // The lock is taken only after the path is known to open; on failure everything allocated so
    // far is freed.
    rc = acquirePathLock(dev->path, &dev->lock);
    if (rc != DevRet::OK) {
        libusb_close(opened);
        delete[] dev->receiveBuffer;
        delete dev;
        return toU32(rc);
    }

    CommUtil_Sleep(kConnectSettleMs);
    // A failed claim shows at the first transfer, which claims again.
    USBWBF_Inner_claim_interface(dev);

    // The connection keeps the context and list.
    dev->context = session.context;
    dev->deviceList = session.list;
    // Cleared so the connection alone holds the context and list; DisConnect frees them.
    session.context = nullptr;
    session.list = nullptr;
    *handle = dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t USBWBF_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                                      uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    return USBWBF_Inner_SendCmd_Ex(static_cast<USB_WBF_DEVICE *>(handle), context, request, requestLength,
                                   reply, replyLength);
}

extern "C" uint32_t USBWBF_DisConnect_Ex(void *handle, const _cosDeviceContext *)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_WBF_DEVICE *>(handle);
    {
        CommMutexGuard guard(dev->lock);
        // Closed first under the path lock, so no exchange is using the handle when it goes.
        closeHandle(dev);
    }
    if (dev->idleThread != nullptr) {
        {
            // The flag is raised under stopMutex so that the waiting predicate cannot miss it
            // between its test and its sleep; notify then wakes the thread before its 200 ms
            // period ends.
            std::lock_guard<std::mutex> wake(dev->stopMutex);
            dev->stopFlag = 1;
        }
        dev->stopSignal.notify_all();
        CommThread::join(dev->idleThread);
        dev->idleThread = nullptr;
    }
    delete[] dev->receiveBuffer;
    dev->receiveBuffer = nullptr;
    {
        // Closed again after the idle thread has been joined, so no handle is left open, whatever
        // ran in between.
        CommMutexGuard guard(dev->lock);
        closeHandle(dev);
    }
    // The device list is freed before libusb_exit, since its devices belong to that context.
    if (dev->deviceList != nullptr)
        libusb_free_device_list(dev->deviceList, 1);
    if (dev->context != nullptr)
        libusb_exit(dev->context);
    // The path lock is released last, after every use of dev->lock in this function.
    releasePathLock(dev->path);
    delete dev;
    return toU32(DevRet::OK);
}

// Moves nothing and touches no state; always OK.
extern "C" uint32_t USBWBF_Reset_Ex(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return toU32(DevRet::OK);
}

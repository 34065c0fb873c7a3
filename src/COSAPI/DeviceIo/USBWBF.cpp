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

std::map<std::string, USB_WBF_DEVICE::PathLock> USB_WBF_DEVICE::m_mutex_table;
std::mutex USB_WBF_DEVICE::m_static_mutex;

namespace
{

constexpr uint8_t kVendorClass = 0xFF;
constexpr int kConnectSettleMs = 100;
constexpr int kIdlePeriodMs = 200;
constexpr uint64_t kDefaultIdleMs = 300;
// An exchange never waits without limit: this applies when the caller gives
// no timeout.
constexpr unsigned kDefaultTransferTimeoutMs = 20000;
constexpr uint32_t kSpecialIdleCloser = 8;
constexpr uint32_t kDirectionSendOnly = 1;
constexpr uint32_t kDirectionReceiveOnly = 2;
constexpr const char *kLockPrefix = "USBWBF_Lock_";
constexpr size_t kPathTextSize = 13; // "%04x:%04x:%02x" and its NUL

constexpr DeviceIo_LibusbRetTable kLibusbRet =
    DeviceIo_MakeLibusbRetTable(DevRet::COMMUNICATE_FAIL, DevRet::COMMUNICATE_FAIL, DevRet::COMMUNICATE_FAIL);

DevRet fromLibusb(int code)
{
    return kLibusbRet.lookup(code);
}

using PathLockGuard = CommMutexGuard;

unsigned transferTimeout(const _deviceContext *context)
{
    if (context == nullptr || context->timeoutGiven == 0 || context->timeout == 0)
        return kDefaultTransferTimeoutMs;
    return context->timeout > UINT_MAX ? UINT_MAX : static_cast<unsigned>(context->timeout);
}

// The library context and device list of an enumeration or a connection,
// released together unless handed on.
struct LibusbSession {
    libusb_context *context = nullptr;
    libusb_device **list = nullptr;
    ssize_t count = 0;

    DevRet open()
    {
        const int rc = libusb_init(&context);
        if (rc != LIBUSB_SUCCESS) {
            context = nullptr;
            return fromLibusb(rc);
        }
        count = libusb_get_device_list(context, &list);
        if (count < 0) {
            list = nullptr;
            return DevRet::ENUM_FAIL;
        }
        return DevRet::OK;
    }
    ~LibusbSession()
    {
        if (list != nullptr)
            libusb_free_device_list(list, 1);
        if (context != nullptr)
            libusb_exit(context);
    }
};

// Interface number of the first alternate setting of vendor class, looking
// through the interfaces in order.
bool firstVendorInterface(const libusb_config_descriptor *config, uint8_t *number)
{
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (itf.altsetting[a].bInterfaceClass == kVendorClass) {
                *number = itf.altsetting[a].bInterfaceNumber;
                return true;
            }
        }
    }
    return false;
}

// Takes (or creates) the lock of a path and counts the connection as one of
// its users.
DevRet acquirePathLock(const char *path, void **mutex)
{
    const std::string name = std::string(kLockPrefix) + path;
    std::lock_guard<std::mutex> guard(USB_WBF_DEVICE::m_static_mutex);
    auto found = USB_WBF_DEVICE::m_mutex_table.find(name);
    if (found != USB_WBF_DEVICE::m_mutex_table.end()) {
        ++found->second.users;
        *mutex = found->second.mutex;
        return DevRet::OK;
    }
    void *created = nullptr;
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
    if (found == USB_WBF_DEVICE::m_mutex_table.end())
        return;
    if (--found->second.users == 0) {
        CommMutex::getInstance()->destroy(found->second.mutex);
        USB_WBF_DEVICE::m_mutex_table.erase(found);
    }
}

void closeHandle(USB_WBF_DEVICE *dev)
{
    if (dev->handle != nullptr) {
        libusb_close(dev->handle);
        dev->handle = nullptr;
    }
}

DevRet startIdleCloser(USB_WBF_DEVICE *dev, const void *parameter)
{
    if (dev->idleThread != nullptr)
        return DevRet::OK;
    dev->stopFlag = 0;
    dev->idleTime = parameter != nullptr ? *static_cast<const uint64_t *>(parameter) : kDefaultIdleMs;
    const UtilRet rc = CommThread::invoke(USB_WBF_DEVICE::autosuspend_monitor, dev, &dev->idleThread);
    if (rc != UtilRet::OK) {
        dev->idleThread = nullptr;
        return DEVComm_ConvertRet(rc);
    }
    return DevRet::OK;
}

// Writes data[*written..length) to the bulk OUT endpoint, advancing *written
// by every byte the device took, also on failure.
DevRet writeFrom(USB_WBF_DEVICE *dev, const uint8_t *data, uint64_t length, uint64_t *written,
                 unsigned timeout)
{
    while (*written < length) {
        const uint64_t left = length - *written;
        const int chunk = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        int transferred = 0;
        const int rc = libusb_bulk_transfer(dev->handle, dev->bulkOut, const_cast<uint8_t *>(data + *written),
                                            chunk, &transferred, timeout);
        if (transferred > 0)
            *written += static_cast<uint64_t>(transferred) > left ? left : static_cast<uint64_t>(transferred);
        if (rc != LIBUSB_SUCCESS)
            return fromLibusb(rc);
        if (transferred <= 0)
            return DevRet::COMMUNICATE_FAIL; // the device took nothing without failing
    }
    return DevRet::OK;
}

} // namespace

extern "C" uint32_t USBWBF_Inner_Ret_Libusb2DeviceIo(int code)
{
    return toU32(fromLibusb(code));
}

extern "C" uint32_t USBWBF_Inner_IsEWalletDevice(const struct libusb_device_descriptor *descriptor,
                                                 const uint16_t *vendors, const uint16_t *products,
                                                 uint32_t count)
{
    if (descriptor == nullptr || vendors == nullptr || products == nullptr || count == 0)
        return toU32(DevRet::ARGUMENTBAD);
    for (uint32_t i = 0; i < count; ++i)
        if (descriptor->idVendor == vendors[i] && descriptor->idProduct == products[i])
            return toU32(DevRet::OK);
    return toU32(DevRet::UNKOWN);
}

extern "C" uint32_t USBWBF_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path,
                                          size_t size)
{
    if (path == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    if (size < kPathTextSize)
        return toU32(DevRet::BUFFER_TOO_SMALL);
    std::snprintf(path, size, "%04x:%04x:%02x", bus, address, interfaceNumber);
    return toU32(DevRet::OK);
}

extern "C" uint32_t USBWBF_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products,
                                               uint32_t count, char *buffer, uint64_t *length,
                                               uint64_t *pathCount)
{
    if (vendors == nullptr || products == nullptr || length == nullptr || pathCount == nullptr)
        return toU32(DevRet::ARGUMENTBAD);

    LibusbSession session;
    DevRet rc = session.open();
    if (rc != DevRet::OK)
        return toU32(rc);

    std::string paths;
    uint64_t found = 0;
    for (ssize_t i = 0; i < session.count; ++i) {
        libusb_device *device = session.list[i];
        libusb_device_descriptor descriptor;
        int urc = libusb_get_device_descriptor(device, &descriptor);
        if (urc != LIBUSB_SUCCESS)
            return toU32(fromLibusb(urc));
        if (USBWBF_Inner_IsEWalletDevice(&descriptor, vendors, products, count) != 0)
            continue;
        libusb_config_descriptor *config = nullptr;
        urc = libusb_get_config_descriptor(device, 0, &config);
        if (urc != LIBUSB_SUCCESS)
            return toU32(fromLibusb(urc));
        uint8_t number = 0;
        const bool hasVendorInterface = firstVendorInterface(config, &number);
        libusb_free_config_descriptor(config);
        if (!hasVendorInterface)
            continue;
        char path[kPathTextSize];
        USBWBF_Inner_MakePath(libusb_get_bus_number(device), libusb_get_device_address(device), number, path,
                              sizeof path);
        paths.append(path, std::strlen(path) + 1);
        ++found;
    }
    if (found > 0 && paths.size() <= DEVICEIO_ENUM_BUFFER_SIZE - 2)
        paths.push_back('\0');

    const uint64_t used = paths.size();
    if (buffer != nullptr) {
        if (*length < used) {
            *length = used;
            *pathCount = found;
            return toU32(DevRet::BUFFER_TOO_SMALL);
        }
        std::memcpy(buffer, paths.data(), used);
    }
    *length = used;
    *pathCount = found;
    return toU32(DevRet::OK);
}

uint32_t USBWBF_Inner_ComparePath(libusb_device *device, const char *path, USBWBF_Inner_Match *match)
{
    if (device == nullptr || path == nullptr || match == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    libusb_device_descriptor descriptor;
    int urc = libusb_get_device_descriptor(device, &descriptor);
    if (urc != LIBUSB_SUCCESS)
        return toU32(fromLibusb(urc));
    libusb_config_descriptor *config = nullptr;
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
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor &setting = itf.altsetting[a];
            if (setting.bInterfaceClass != kVendorClass)
                continue;
            char candidate[kPathTextSize];
            USBWBF_Inner_MakePath(libusb_get_bus_number(device), libusb_get_device_address(device),
                                  setting.bInterfaceNumber, candidate, sizeof candidate);
            if (std::strcmp(candidate, path) != 0)
                continue;
            matched = true;
            match->vendorId = descriptor.idVendor;
            match->productId = descriptor.idProduct;
            match->interfaceNumber = setting.bInterfaceNumber;
            for (uint8_t e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ep = setting.endpoint[e];
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    continue;
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                    if (!haveIn) {
                        match->bulkIn = ep.bEndpointAddress;
                        haveIn = true;
                    }
                } else if (!haveOut) {
                    match->bulkOut = ep.bEndpointAddress;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return matched && haveIn && haveOut ? toU32(DevRet::OK) : toU32(DevRet::ENUM_FAIL);
}

uint32_t USBWBF_Inner_claim_interface(USB_WBF_DEVICE *dev)
{
    if (dev == nullptr || dev->handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    dev->kernelDriverMark = USB_WBF_DEVICE::kNoKernelDriver;
    int rc = libusb_claim_interface(dev->handle, dev->interfaceNumber);
    if (rc == LIBUSB_ERROR_BUSY) {
        if (libusb_detach_kernel_driver(dev->handle, dev->interfaceNumber) == LIBUSB_SUCCESS)
            dev->kernelDriverMark = dev->interfaceNumber;
        rc = libusb_claim_interface(dev->handle, dev->interfaceNumber);
    }
    return toU32(fromLibusb(rc));
}

uint32_t USBWBF_Inner_release_interface(USB_WBF_DEVICE *dev)
{
    if (dev == nullptr || dev->handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    const int rc = libusb_release_interface(dev->handle, dev->interfaceNumber);
    if (dev->kernelDriverMark != USB_WBF_DEVICE::kNoKernelDriver) {
        libusb_attach_kernel_driver(dev->handle, dev->kernelDriverMark);
        dev->kernelDriverMark = USB_WBF_DEVICE::kNoKernelDriver;
    }
    return toU32(fromLibusb(rc));
}

uint32_t USBWBF_Inner_sendcmd_out(USB_WBF_DEVICE *dev, const uint8_t *data, uint64_t length,
                                  unsigned timeoutMs)
{
    if (dev == nullptr || data == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    uint64_t written = 0;
    DevRet rc = writeFrom(dev, data, length, &written, timeoutMs);
    if (rc == DevRet::COMMUNICATE_FAIL || rc == DevRet::TIMEOUT) {
        // Claim again and finish the request. What the device already took is
        // not sent a second time: a command must not reach the device twice.
        USBWBF_Inner_claim_interface(dev);
        rc = writeFrom(dev, data, length, &written, timeoutMs);
    }
    return toU32(rc);
}

uint32_t USBWBF_Inner_sendcmd_in(USB_WBF_DEVICE *dev, uint8_t *reply, uint64_t *replyLength,
                                 unsigned timeoutMs)
{
    if (dev == nullptr || reply == nullptr || replyLength == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    dev->receiveLength = USB_WBF_DEVICE::kReceiveCapacity;
    int transferred = 0;
    const int rc =
        libusb_bulk_transfer(dev->handle, dev->bulkIn, dev->receiveBuffer,
                             static_cast<int>(USB_WBF_DEVICE::kReceiveCapacity), &transferred, timeoutMs);
    if (rc != LIBUSB_SUCCESS)
        return toU32(fromLibusb(rc));
    dev->receiveLength = transferred > 0 ? static_cast<uint64_t>(transferred) : 0;
    if (dev->receiveLength > USB_WBF_DEVICE::kReceiveCapacity)
        dev->receiveLength = USB_WBF_DEVICE::kReceiveCapacity;
    if (*replyLength < dev->receiveLength) {
        *replyLength = dev->receiveLength;
        return toU32(DevRet::BUFFER_TOO_SMALL);
    }
    std::memcpy(reply, dev->receiveBuffer, dev->receiveLength);
    *replyLength = dev->receiveLength;
    return toU32(DevRet::OK);
}

uint32_t USBWBF_Inner_SendCmd_Ex(USB_WBF_DEVICE *dev, const _deviceContext *context, const uint8_t *request,
                                 uint64_t requestLength, uint8_t *reply, uint64_t *replyLength)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    PathLockGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    dev->lastActivity = CommUtil_GetTickCount();

    // Starting the idle closer moves no bytes, so it does not reopen either.
    if (context != nullptr && context->specialOp == kSpecialIdleCloser)
        return toU32(startIdleCloser(dev, context->specialParam));

    if (dev->handle == nullptr) {
        PathLockGuard again(dev->lock);
        if (libusb_open(dev->device, &dev->handle) != LIBUSB_SUCCESS) {
            // The device is gone or refuses us: nothing can be moved, and the
            // next exchange tries again.
            dev->handle = nullptr;
            return toU32(DevRet::CONNECT_FAIL);
        }
        USBWBF_Inner_claim_interface(dev);
    }

    const unsigned timeout = transferTimeout(context);
    if (context != nullptr && context->direction == kDirectionSendOnly) {
        if (request == nullptr)
            return toU32(DevRet::ARGUMENTBAD);
        return USBWBF_Inner_sendcmd_out(dev, request, requestLength, timeout);
    }
    if (context != nullptr && context->direction == kDirectionReceiveOnly) {
        if (reply == nullptr || replyLength == nullptr)
            return toU32(DevRet::ARGUMENTBAD);
        return USBWBF_Inner_sendcmd_in(dev, reply, replyLength, timeout);
    }
    if (reply == nullptr || replyLength == nullptr || request == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    const uint32_t rc = USBWBF_Inner_sendcmd_out(dev, request, requestLength, timeout);
    if (rc != 0)
        return rc;
    return USBWBF_Inner_sendcmd_in(dev, reply, replyLength, timeout);
}

int USB_WBF_DEVICE::autosuspend_monitor(void *arg)
{
    auto *dev = static_cast<USB_WBF_DEVICE *>(arg);
    std::unique_lock<std::mutex> wait(dev->stopMutex);
    while (dev->stopFlag == 0) {
        dev->stopSignal.wait_for(wait, std::chrono::milliseconds(kIdlePeriodMs),
                                 [dev] { return dev->stopFlag != 0; });
        if (dev->stopFlag != 0)
            break;
        wait.unlock();
        {
            PathLockGuard guard(dev->lock);
            if (guard.result() == UtilRet::OK) {
                const uint64_t now = CommUtil_GetTickCount();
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
    if (path == nullptr || path[0] == '\0')
        return toU32(DevRet::ARGUMENTBAD);
    if (strnlen(path, DEVICEIO_MAX_PATH_LENGTH + 1) > DEVICEIO_MAX_PATH_LENGTH)
        return toU32(DevRet::DEVNAME_TOO_LONG);

    LibusbSession session;
    DevRet rc = session.open();
    if (rc != DevRet::OK)
        return toU32(rc);

    for (ssize_t i = 0; i < session.count; ++i) {
        libusb_device *device = session.list[i];
        USBWBF_Inner_Match match{};
        if (USBWBF_Inner_ComparePath(device, path, &match) != 0)
            continue;
        libusb_device_handle *opened = nullptr;
        const int urc = libusb_open(device, &opened);
        if (urc == LIBUSB_ERROR_NOT_SUPPORTED)
            continue;
        if (urc != LIBUSB_SUCCESS)
            return toU32(fromLibusb(urc));

        auto *dev = new (std::nothrow) USB_WBF_DEVICE();
        uint8_t *buffer = new (std::nothrow) uint8_t[USB_WBF_DEVICE::kReceiveCapacity];
        if (dev == nullptr || buffer == nullptr) {
            delete dev;
            delete[] buffer;
            libusb_close(opened);
            return toU32(DevRet::HOST_MEMORY);
        }
        dev->receiveBuffer = buffer;
        dev->handle = opened;
        dev->device = device;
        std::memcpy(dev->path, path, std::strlen(path) + 1);
        dev->vendorId = match.vendorId;
        dev->productId = match.productId;
        dev->interfaceNumber = match.interfaceNumber;
        dev->bulkIn = match.bulkIn;
        dev->bulkOut = match.bulkOut;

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
        session.context = nullptr;
        session.list = nullptr;
        *handle = dev;
        return toU32(DevRet::OK);
    }
    return toU32(DevRet::UNKOWN);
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
        PathLockGuard guard(dev->lock);
        closeHandle(dev);
    }
    if (dev->idleThread != nullptr) {
        {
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
        PathLockGuard guard(dev->lock);
        closeHandle(dev);
    }
    if (dev->deviceList != nullptr)
        libusb_free_device_list(dev->deviceList, 1);
    if (dev->context != nullptr)
        libusb_exit(dev->context);
    releasePathLock(dev->path);
    delete dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t USBWBF_Reset_Ex(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return toU32(DevRet::OK);
}

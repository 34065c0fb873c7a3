/*
 * Carries SCSI command blocks to a bulk-only USB mass-storage interface through libusb. Connect
 * opens the interface named by the path with the shared USB helpers, stores its bulk endpoints and
 * creates the connection's named lock. SendCmd takes that lock, picks the logical unit and the
 * direction, and each exchange then runs as command wrapper out, optional data stage, then status
 * wrapper in, all under one tag taken from dev->tag. A stalled wrapper transfer is retried after
 * its halt is cleared, and a wrapper send that comes back busy or failed claims the interface and
 * is sent once more. DisConnect releases and closes under the lock, ends the library context, then
 * destroys the lock and frees the connection.
 */
#include "MassStorageLibusb.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "CommMutex.h"
#include "CommUtil_Helper.h"
#include "DeviceIo_LibusbRet.h"
#include "DeviceIo_Usb.h"
#include "MassStorageLibusb_Wrapper.h"

namespace
{

// Interface codes the bulk-only filter accepts: either subclass, together with the one protocol.
constexpr uint8_t kSubclassRbc = 0x01;
constexpr uint8_t kSubclassScsi = 0x06;
constexpr uint8_t kProtocolBulkOnly = 0x50;
// Pause after the interface is opened, before the lock is created and the handle is handed out.
constexpr int kConnectSettleMs = 100;
// Fallback given to DeviceIo_Usb_TransferTimeout when the exchange context brings no timeout of
// its own.
constexpr unsigned kDefaultTimeoutMs = 60000;
// Attempts in all, the first one included; a halt is cleared after every stalled attempt, the last
// one too.
constexpr int kStallAttempts = 5;
constexpr uint32_t kDirectionSend = 1;
constexpr uint32_t kDirectionReceive = 2;
constexpr uint32_t kMaxLun = 15; // the wrapper's LUN field has four bits
// The connection's path is appended to this prefix, so every path gets its own lock.
constexpr const char *kLockPrefix = "MassStorage_Lock_";

// The one mapping from libusb codes to transport codes, used by fromLibusb and passed to every
// shared USB helper here.
constexpr DeviceIo_LibusbRetTable kLibusbRet =
    DeviceIo_MakeLibusbRetTable(DevRet::UNKOWN, DevRet::UNKOWN, DevRet::COMMUNICATE_FAIL);

DevRet fromLibusb(int code)
{
    return kLibusbRet.lookup(code);
}

// A bulk-only setting: subclass RBC or SCSI, bulk-only protocol.
bool isBulkOnly(const libusb_interface_descriptor &setting)
{
    return (setting.bInterfaceSubClass == kSubclassRbc || setting.bInterfaceSubClass == kSubclassScsi) &&
           setting.bInterfaceProtocol == kProtocolBulkOnly;
}

// The mass-storage interface (class 8) of the bulk-only settings; only the
// first setting with a connection's path gives its bulk endpoints.
constexpr DeviceIo_UsbInterface kBulkOnlyInterface{0x08, DeviceIo_UsbEndpoints::Bulk, isBulkOnly, true};

// One bulk transfer with the system error noted right after it: the kernel's
// EBUSY for an interface another driver holds reaches us as an I/O error.
struct BulkResult {
    int rc = LIBUSB_SUCCESS;
    int sysErr = 0;
    int transferred = 0;

    bool stalled() const { return rc == LIBUSB_ERROR_PIPE; }
    bool busy() const { return rc == LIBUSB_ERROR_BUSY || (rc == LIBUSB_ERROR_IO && sysErr == EBUSY); }
};

// errno is cleared first so that sysErr reflects only this transfer. A count outside 0..length is
// forced to 0, so callers can rely on that range.
BulkResult bulkOnce(USB_MASS_DEVICE *dev, uint8_t endpoint, uint8_t *data, int length, unsigned timeout)
{
    BulkResult r;
    errno = 0;
    r.rc = libusb_bulk_transfer(dev->handle, endpoint, data, length, &r.transferred, timeout);
    r.sysErr = errno;
    if (r.transferred < 0 || r.transferred > length)
        r.transferred = 0;
    return r;
}

// A transfer that stalls has the endpoint's halt cleared and is made again,
// at most kStallAttempts times in all; the last result is returned.
BulkResult bulkClearingStalls(USB_MASS_DEVICE *dev, uint8_t endpoint, uint8_t *data, int length,
                              unsigned timeout)
{
    BulkResult r;
    for (int attempt = 0; attempt < kStallAttempts; ++attempt) {
        r = bulkOnce(dev, endpoint, data, length, timeout);
        if (!r.stalled())
            return r;
        // The result of clearing is not checked; the next attempt's result decides.
        libusb_clear_halt(dev->handle, endpoint);
    }
    return r;
}

// Sends the wrapper; when the interface turns out busy (or the transfer
// failed), claims it and sends the same wrapper once more.
DevRet sendCommandClaiming(USB_MASS_DEVICE *dev, uint32_t tag, uint32_t dataLength, uint8_t flags,
                           uint8_t lun, const uint8_t *cb, uint8_t cbLength, unsigned timeout)
{
    auto rc = static_cast<DevRet>(
        MassStorage_Inner_SendCommand_Libusb(dev, tag, dataLength, flags, lun, cb, cbLength, timeout));
    if (rc == DevRet::COMMUNICATE_FAIL || rc == DevRet::DEV_BUSY) {
        // The claim's own result is ignored; only the second send's code is returned.
        MassStorage_Inner_claim_interface(dev);
        rc = static_cast<DevRet>(
            MassStorage_Inner_SendCommand_Libusb(dev, tag, dataLength, flags, lun, cb, cbLength, timeout));
    }
    return rc;
}

} // namespace

extern "C" uint32_t MassStorage_Inner_Ret_Libusb2DeviceIo(int code)
{
    return toU32(fromLibusb(code));
}

extern "C" uint32_t MassStorage_Inner_MakePath_Libusb(uint8_t bus, uint8_t address, uint8_t interfaceNumber,
                                                      char *path, size_t size)
{
    return toU32(DeviceIo_Usb_MakePath(bus, address, interfaceNumber, path, size));
}

// accept stays default-constructed for a null validator. Otherwise it accepts exactly the
// descriptors for which the validator returns 0.
extern "C" uint32_t MassStorage_Inner_EnumDevice_Ex_Libusb(MassStorage_Inner_Validator_Libusb validator,
                                                           char *buffer, uint64_t *length,
                                                           uint64_t *pathCount)
{
    DeviceIo_UsbAccept accept;
    if (validator != nullptr)
        accept = [validator](const libusb_device_descriptor &descriptor) {
            return validator(&descriptor) == 0;
        };
    return toU32(
        DeviceIo_Usb_EnumByInterface(kBulkOnlyInterface, kLibusbRet, accept, buffer, length, pathCount));
}

// match is filled only on OK, so it is left untouched after any failed lookup.
uint32_t MassStorage_Inner_ComparePath_Libusb(libusb_device *device, const char *path,
                                              MassStorage_Inner_Match_Libusb *match)
{
    if (match == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    DeviceIo_UsbMatch found{};
    const DevRet rc = DeviceIo_Usb_MatchPath(device, path, kBulkOnlyInterface, kLibusbRet, &found);
    if (rc != DevRet::OK)
        return toU32(rc);
    match->vendorId = found.vendorId;
    match->productId = found.productId;
    match->interfaceNumber = found.interfaceNumber;
    match->bulkIn = found.in;
    match->bulkOut = found.out;
    return toU32(DevRet::OK);
}

uint32_t MassStorage_Inner_claim_interface(USB_MASS_DEVICE *dev)
{
    return DeviceIo_Usb_ClaimConnection(dev, kLibusbRet);
}

uint32_t MassStorage_Inner_release_interface(USB_MASS_DEVICE *dev)
{
    return DeviceIo_Usb_ReleaseConnection(dev, kLibusbRet);
}

uint32_t MassStorage_Inner_SendCommand_Libusb(USB_MASS_DEVICE *dev, uint32_t tag, uint32_t dataLength,
                                              uint8_t flags, uint8_t lun, const uint8_t *cb, uint8_t cbLength,
                                              unsigned timeoutMs)
{
    // An OUT endpoint address has bit 7 clear; an IN address here is rejected before any wrapper
    // is built.
    if (dev == nullptr || (dev->bulkOut & LIBUSB_ENDPOINT_DIR_MASK) != 0)
        return toU32(DevRet::ARGUMENTBAD);
    uint8_t cbw[kMassStorageCbwLength];
    const DevRet built = MassStorage_Inner_BuildCbw_Libusb(tag, dataLength, flags, lun, cb, cbLength, cbw);
    if (built != DevRet::OK)
        return toU32(built);
    // The wrapper must go out whole: a short write, or any error other than busy, is UNKOWN.
    const BulkResult r = bulkClearingStalls(dev, dev->bulkOut, cbw, sizeof cbw, timeoutMs);
    if (r.busy())
        return toU32(DevRet::DEV_BUSY);
    if (r.rc != LIBUSB_SUCCESS || r.transferred != static_cast<int>(sizeof cbw))
        return toU32(DevRet::UNKOWN);
    return toU32(DevRet::OK);
}

uint32_t MassStorage_Inner_GetStatus_Libusb(USB_MASS_DEVICE *dev, uint32_t tag, uint32_t *residue,
                                            unsigned timeoutMs)
{
    if (dev == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    uint8_t csw[kMassStorageCswLength];
    const BulkResult r = bulkClearingStalls(dev, dev->bulkIn, csw, sizeof csw, timeoutMs);
    if (r.busy())
        return toU32(DevRet::DEV_BUSY);
    if (r.rc != LIBUSB_SUCCESS)
        return toU32(DevRet::COMMUNICATE_FAIL);
    // The actual byte count goes to the parser, which judges a short status wrapper together with
    // the tag.
    return toU32(MassStorage_Inner_ParseCsw_Libusb(csw, static_cast<uint64_t>(r.transferred), tag, residue));
}

uint32_t MassStorage_Inner_WriteOutputReport_Libusb(USB_MASS_DEVICE *dev, uint8_t lun, const uint8_t *request,
                                                    uint64_t requestLength, unsigned timeoutMs)
{
    // The request must hold its length byte and the whole block, and the rest is data. For
    // example, a length byte of 10 with 10 block bytes and 512 more in 523 bytes gives dataLength
    // 512.
    if (dev == nullptr || request == nullptr || requestLength < 1 ||
        requestLength < 1 + static_cast<uint64_t>(request[0]))
        return toU32(DevRet::ARGUMENTBAD);
    const uint8_t cbLength = request[0];
    const uint64_t dataLength = requestLength - 1 - cbLength;
    if (dataLength > static_cast<uint64_t>(INT_MAX))
        return toU32(DevRet::ARGUMENTBAD);
    if (cbLength == 0 || cbLength > kMassStorageMaxCbLength)
        return toU32(DevRet::ARGUMENTBAD);
    // Post-increment, so the next command gets the next tag; uint32_t wraps at 2^32. The same tag
    // is checked against the status wrapper.
    const uint32_t tag = dev->tag++;

    // The wrapper announces dataLength, so the device expects exactly that many bytes after it.
    DevRet rc = sendCommandClaiming(dev, tag, static_cast<uint32_t>(dataLength), kMassStorageFlagsOut, lun,
                                    request + 1, cbLength, timeoutMs);
    if (rc != DevRet::OK)
        return toU32(rc);

    if (dataLength > 0) {
        const int length = static_cast<int>(dataLength);
        // libusb takes a mutable buffer; an OUT transfer only reads it.
        uint8_t *data = const_cast<uint8_t *>(request + 1 + cbLength);
        const BulkResult r = bulkOnce(dev, dev->bulkOut, data, length, timeoutMs);
        // On a stall the data stage is not retried; control falls through to the status read.
        if (r.stalled()) {
            // The device ended the data stage early: clear the halt and let
            // its status wrapper tell what it took.
            libusb_clear_halt(dev->handle, dev->bulkOut);
        } else if (r.busy()) {
            return toU32(DevRet::DEV_BUSY);
        } else if (r.rc != LIBUSB_SUCCESS) {
            return toU32(fromLibusb(r.rc));
        } else if (r.transferred != length) {
            // A short data stage without a stall counts as a failed exchange, and the status
            // wrapper is never read.
            return toU32(DevRet::COMMUNICATE_FAIL);
        }
    }

    // Residue is what the device reports it did not take. With 512 bytes sent and a residue of 12,
    // the call fails even though the status passed.
    uint32_t residue = 0;
    rc = static_cast<DevRet>(MassStorage_Inner_GetStatus_Libusb(dev, tag, &residue, timeoutMs));
    if (rc != DevRet::OK)
        return toU32(rc);
    // A command that passed without taking all its data did not do what was asked.
    if (residue != 0)
        return toU32(DevRet::COMMUNICATE_FAIL);
    return toU32(DevRet::OK);
}

uint32_t MassStorage_Inner_ReadInputReport_Libusb(USB_MASS_DEVICE *dev, uint8_t lun, const uint8_t *request,
                                                  uint64_t requestLength, uint8_t *reply,
                                                  uint64_t *replyLength, unsigned timeoutMs)
{
    // Exactly 1 + block length bytes: a read request carries no data bytes.
    if (dev == nullptr || request == nullptr || reply == nullptr || replyLength == nullptr ||
        requestLength < 1 || requestLength != 1 + static_cast<uint64_t>(request[0]))
        return toU32(DevRet::ARGUMENTBAD);
    const uint8_t cbLength = request[0];
    // The reply capacity on entry is both the buffer size and the length announced in the wrapper.
    const uint64_t wanted = *replyLength;
    if (wanted > static_cast<uint64_t>(INT_MAX))
        return toU32(DevRet::ARGUMENTBAD);
    if (cbLength == 0 || cbLength > kMassStorageMaxCbLength)
        return toU32(DevRet::ARGUMENTBAD);
    const uint32_t tag = dev->tag++;

    DevRet rc = sendCommandClaiming(dev, tag, static_cast<uint32_t>(wanted), kMassStorageFlagsIn, lun,
                                    request + 1, cbLength, timeoutMs);
    if (rc != DevRet::OK)
        return toU32(rc);

    // The data stage is one transfer: it ends when all bytes arrived or at
    // the device's short packet. The status wrapper is read on its own.
    std::unique_ptr<uint8_t[]> data;
    uint64_t received = 0;
    // With zero capacity there is no data stage and no buffer, and delivered stays 0, so memcpy
    // never sees a null source.
    if (wanted > 0) {
        // Data lands in its own buffer so that reply is written only once the status wrapper has
        // been accepted; on any failure reply stays untouched.
        data.reset(new (std::nothrow) uint8_t[wanted]);
        if (!data)
            return toU32(DevRet::HOST_MEMORY);
        const BulkResult r = bulkOnce(dev, dev->bulkIn, data.get(), static_cast<int>(wanted), timeoutMs);
        if (r.stalled()) {
            // The device ended the data stage with a stall: clear it, the
            // status wrapper follows.
            libusb_clear_halt(dev->handle, dev->bulkIn);
        } else if (r.busy()) {
            return toU32(DevRet::DEV_BUSY);
        } else if (r.rc != LIBUSB_SUCCESS) {
            return toU32(fromLibusb(r.rc));
        }
        // After a stall, transferred still counts the bytes that arrived before it, and those may
        // be delivered.
        received = static_cast<uint64_t>(r.transferred);
    }

    uint32_t residue = 0;
    rc = static_cast<DevRet>(MassStorage_Inner_GetStatus_Libusb(dev, tag, &residue, timeoutMs));
    if (rc != DevRet::OK)
        return toU32(rc);
    // The reply is what arrived, cut to what the device says it sent.
    const uint64_t claimed = wanted - (residue < wanted ? residue : wanted);
    const uint64_t delivered = received < claimed ? received : claimed;
    if (delivered > 0)
        std::memcpy(reply, data.get(), delivered);
    *replyLength = delivered;
    return toU32(DevRet::OK);
}

extern "C" uint32_t MassStorage_Connect_Ex_Libusb(const char *path, const _cosDeviceContext *, void **handle)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    *handle = nullptr;
    DeviceIo_UsbSession session;
    DeviceIo_UsbOpened found;
    USB_MASS_DEVICE *dev = nullptr;
    const DevRet rc =
        DeviceIo_Usb_OpenConnection(path, kBulkOnlyInterface, kLibusbRet, session, &found, &dev);
    if (rc != DevRet::OK)
        return toU32(rc);
    libusb_device_handle *opened = found.handle;
    dev->bulkIn = found.match.in;
    dev->bulkOut = found.match.out;

    CommUtil_Sleep(kConnectSettleMs);
    const std::string lockName = std::string(kLockPrefix) + path;
    const UtilRet lrc = CommMutex::getInstance()->create(lockName.c_str(), &dev->lock);
    // The session still owns the library context at this point; only the opened handle and dev are
    // undone here.
    if (lrc != UtilRet::OK) {
        libusb_close(opened);
        delete dev;
        return toU32(DEVComm_ConvertRet(lrc));
    }
    // The connection keeps the context; the device list goes with the session.
    dev->context = session.context;
    session.context = nullptr;
    *handle = dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t MassStorage_SendCmd_Ex_Libusb(void *handle, const _deviceContext *context,
                                                  const uint8_t *request, uint64_t requestLength,
                                                  uint8_t *reply, uint64_t *replyLength)
{
    if (handle == nullptr || request == nullptr || reply == nullptr || replyLength == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_MASS_DEVICE *>(handle);
    // The lock is taken before context is checked, so even an unsupported call waits for a running
    // exchange.
    CommMutexGuard guard(dev->lock);
    if (guard.result() != UtilRet::OK)
        return toU32(DEVComm_ConvertRet(guard.result()));
    if (context == nullptr)
        return toU32(DevRet::CALL_NOT_SUPPORTED);
    const unsigned timeout = DeviceIo_Usb_TransferTimeout(context, kDefaultTimeoutMs);
    // A given LUN must fit four bits: a given lun of 16 is ARGUMENTBAD, while a LUN that is not
    // given falls back to dev->lun.
    if (context->lunGiven != 0 && context->lun > kMaxLun)
        return toU32(DevRet::ARGUMENTBAD);
    const uint8_t lun = context->lunGiven != 0 ? static_cast<uint8_t>(context->lun) : dev->lun;
    // The read and write paths never return CALL_NOT_SUPPORTED themselves; only an unknown
    // direction does.
    switch (context->direction) {
    case kDirectionSend:
        return MassStorage_Inner_WriteOutputReport_Libusb(dev, lun, request, requestLength, timeout);
    case kDirectionReceive:
        return MassStorage_Inner_ReadInputReport_Libusb(dev, lun, request, requestLength, reply, replyLength,
                                                        timeout);
    default:
        return toU32(DevRet::CALL_NOT_SUPPORTED);
    }
}

extern "C" uint32_t MassStorage_DisConnect_Ex_Libusb(void *handle, const _cosDeviceContext *)
{
    if (handle == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    auto *dev = static_cast<USB_MASS_DEVICE *>(handle);
    {
        // The teardown runs under the lock, so it cannot start while an exchange is in progress.
        // Nulling each pointer keeps these steps from running twice.
        CommMutexGuard guard(dev->lock);
        if (dev->handle != nullptr) {
            MassStorage_Inner_release_interface(dev);
            libusb_close(dev->handle);
            dev->handle = nullptr;
        }
        if (dev->context != nullptr) {
            libusb_exit(dev->context);
            dev->context = nullptr;
        }
    }
    // The lock is destroyed only after the guard's scope has ended and released it.
    CommMutex::getInstance()->destroy(dev->lock);
    delete dev;
    return toU32(DevRet::OK);
}

extern "C" uint32_t MassStorage_Reset_Ex_Libusb(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    // Always succeeds without touching the device or the reply.
    return toU32(DevRet::OK);
}

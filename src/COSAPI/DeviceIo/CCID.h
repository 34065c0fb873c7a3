// CCID transport: USB smart-card readers and card keys with an interface of
// class 0x0B (bulk OUT, bulk IN, interrupt IN). Each request travels in an
// XfrBlock message for slot 0 and the reply's data come back; a reset powers
// the card on and returns its answer-to-reset. Status words and GET RESPONSE
// belong to the transport classes above.
//
// A path is "%04x:%04x:%02x:%s" (bus, address, interface, the interface's
// string); only the text up to the third colon names the device.
//
// Each connection holds a named lock for every exchange and runs one thread
// that reads the interrupt endpoint and prints slot changes to standard
// output. Replies are accepted only when they answer the request (type, slot,
// sequence), their length field matches what arrived and their status says
// done; a time extension makes the transport read again.
#pragma once
#include <atomic>
#include <cstdint>
#include <libusb.h>
#include <vector>

#include "DeviceIo.h"

extern "C" {

uint32_t CCID_EnumDevice_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t CCID_EnumDevice_KFDLoader_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t CCID_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t CCID_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
uint32_t CCID_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                         uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
// Powers the card in slot 0 on; its answer-to-reset is the reply. A null
// reply buffer asks only for the length.
uint32_t CCID_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply, uint64_t *replyLength);

extern const _deviceFuncList g_CCID_FuncList;
extern const _deviceFuncList g_CCID_KFDLoader_FuncList;

// Transport code for a libusb code (-99 to 0; anything else is UNKOWN).
uint32_t CCID_Inner_Ret_Libusb2DeviceIo(int code);
// 0 when the descriptor's identifiers equal one of the `count` pairs,
// 0x80000001 when none does, 0x80000002 for a null argument or no pairs.
uint32_t CCID_Inner_IsTargetDevice(const struct libusb_device_descriptor *descriptor, const uint16_t *vendors,
                                   const uint16_t *products, uint32_t count);
// Writes "%04x:%04x:%02x:%s"; 0x80000006 when `size` cannot hold it.
uint32_t CCID_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, const char *text,
                             char *path, size_t size);
// Every class-0x0B interface of the matching devices yields one path.
uint32_t CCID_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products, uint32_t count,
                                  char *buffer, uint64_t *length, uint64_t *pathCount);
// Always 0x8000000A: the transport has no special operations.
uint32_t CCID_Inner_Spec_Ex(void *handle, const _deviceContext *context);
}

// One connection: the transport handle of the CCID rows.
class USB_CCID_DEVICE
{
public:
    static constexpr size_t kReceiveCapacity = 102400;
    static constexpr size_t kPathSize = 512;
    static constexpr size_t kClassDescriptorLen = 54;
    static constexpr uint8_t kNoKernelDriver = 255;

    libusb_context *context = nullptr;
    libusb_device_handle *handle = nullptr;
    void *lock = nullptr; // "USBCCID_Lock_" + path, held by every exchange
    char path[kPathSize] = {};
    char interfaceString[kPathSize] = {};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t kernelDriverMark = kNoKernelDriver;
    uint8_t interruptIn = 0; // 0: the interface has no interrupt endpoint
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t *buffer = nullptr; // kReceiveCapacity bytes for replies
    uint64_t bufferLength = 0;
    uint8_t sequence = 0; // next bSeq, wraps from 255 to 0
    uint8_t classDescriptor[kClassDescriptorLen] = {};
    void *abortLock = nullptr; // "USBCCID_AbortLock_" + path, held by the thread while it polls
    void *thread = nullptr;
    std::atomic<uint8_t> stopRequest{0};
    std::atomic<uint8_t> running{0};
};

// What path matching finds on a device.
struct CCID_Inner_Match {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t stringIndex;
    uint8_t classDescriptor[USB_CCID_DEVICE::kClassDescriptorLen];
    uint8_t bulkIn;
    uint8_t bulkOut;
    uint8_t interruptIn;
};

// The first alternate setting of class 0x0B of every interface, in interface
// order: each is one reader interface with a path of its own.
std::vector<const libusb_interface_descriptor *>
CCID_Inner_CcidSettings(const libusb_config_descriptor *config);

// Internal steps, on one connection.
uint32_t CCID_Inner_ComparePath(libusb_device *device, const char *path, CCID_Inner_Match *match);
uint32_t CCID_Inner_GetStringDescriptor(libusb_device *device, uint8_t index, char *text, size_t size);
uint32_t CCID_Inner_claim_interface(USB_CCID_DEVICE *dev);
uint32_t CCID_Inner_release_interface(USB_CCID_DEVICE *dev);
uint32_t CCID_Inner_sendcmd_out(USB_CCID_DEVICE *dev, const uint8_t *data, uint64_t length,
                                unsigned timeoutMs);
// One bulk read into the connection's buffer; bufferLength = bytes received.
uint32_t CCID_Inner_sendcmd_in(USB_CCID_DEVICE *dev, unsigned timeoutMs);
// One interrupt read of up to `size` bytes; *received = bytes read.
uint32_t CCID_Inner_recv_interrupt(USB_CCID_DEVICE *dev, uint8_t *data, int size, int *received,
                                   unsigned timeoutMs);
// Sends one message (type, the next sequence number, data) and reads its
// checked reply into the buffer; the reply's data are buffer[10..bufferLength).
uint32_t CCID_Inner_Transfer(USB_CCID_DEVICE *dev, const _deviceContext *context, uint8_t type,
                             const uint8_t *data, uint64_t length);
uint32_t CCID_Inner_PowerOn(USB_CCID_DEVICE *dev, const _deviceContext *context);
uint32_t CCID_Inner_PowerOff(USB_CCID_DEVICE *dev, const _deviceContext *context);
uint32_t CCID_Inner_GetSlotStatus(USB_CCID_DEVICE *dev, const _deviceContext *context);
// Body of the slot-change thread; `arg` is the connection.
int CCID_Inner_InterruptThread(void *arg);

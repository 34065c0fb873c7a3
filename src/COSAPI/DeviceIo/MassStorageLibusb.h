// USB mass-storage bulk-only transport over libusb: talks to a mass-storage
// interface (class 8, subclass 1 or 6, protocol 0x50) through its bulk
// endpoints without the kernel's disk driver. One exchange is a command block
// wrapper, an optional data stage and a command status wrapper
// (MassStorageLibusb_Wrapper.h).
//
// A request is the SCSI generic transport's: byte 0 the command block length
// n, bytes 1..n the block, then (sending only) the data. Direction 1 sends the
// data, direction 2 reads as many bytes as the reply length holds; a null
// `_deviceContext` or any other direction is CALL_NOT_SUPPORTED.
//
// The interface is claimed only once the kernel reports it busy (detaching a
// kernel driver that holds it); the driver is attached again at disconnect.
// Every exchange holds the connection's named lock "MassStorage_Lock_" + path.
#pragma once
#include <cstdint>
#include <libusb.h>

#include "DeviceIo.h"

extern "C" {

// Registry entries of the bulk-only rows.
uint32_t MassStorage_Connect_Ex_Libusb(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t MassStorage_DisConnect_Ex_Libusb(void *handle, const _cosDeviceContext *context);
uint32_t MassStorage_SendCmd_Ex_Libusb(void *handle, const _deviceContext *context, const uint8_t *request,
                                       uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
// Does nothing and returns 0.
uint32_t MassStorage_Reset_Ex_Libusb(void *handle, const _deviceContext *context, uint8_t *reply,
                                     uint64_t *replyLength);

// One enumerator per device family, each with the identifier filter of its
// validator. Only the disk loader's is listed by a registry row (type 28).
uint32_t MassStorage_EnumDevice_FPDiskLoader_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_3639_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_3861_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_261_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_KEZUDisk_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_BlockDisk_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FeLumDisk1_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FeLumDisk2_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FeLumDisk3_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_FPDisk_TestCOS_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *,
                                                         uint64_t *);
uint32_t MassStorage_EnumDevice_FelvoN546_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_TFCard_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_ToskarDisk_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_TaxDisk_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_Block2Disk_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t MassStorage_EnumDevice_VQDisk_Ex_Libusb(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);

// Validators: 0 for the family's (vendor, product) pairs, 0x80000001 for
// another device, 0x80000002 for a null descriptor.
typedef uint32_t (*MassStorage_Inner_Validator_Libusb)(const struct libusb_device_descriptor *descriptor);
uint32_t MassStorage_Inner_IsValidDevice_FPDiskLoader_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_3639_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_3861_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_261_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_KEZUDisk_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_BlockDisk_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_FeLumDisk1_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_FeLumDisk2_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_FeLumDisk3_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_FPDiskTestCOS_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_FelvoN546_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_TFCard_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_ToskarDisk_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_TaxDisk_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_Block2Disk_Libusb(const struct libusb_device_descriptor *);
uint32_t MassStorage_Inner_IsValidDevice_VQDisk_Libusb(const struct libusb_device_descriptor *);

// The loader's row.
extern const _deviceFuncList g_MassFPDiskLoader_FuncList;

// Transport code for a libusb code (-99 to 0; anything else is UNKOWN).
uint32_t MassStorage_Inner_Ret_Libusb2DeviceIo(int code);
// Writes "%04x:%04x:%02x" (bus, address, interface); 0x80000006 when `size`
// cannot hold it with its NUL.
uint32_t MassStorage_Inner_MakePath_Libusb(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path,
                                           size_t size);
// The common enumerator: the paths of the devices the validator accepts (a
// null validator accepts every device) that have a bulk-only interface.
uint32_t MassStorage_Inner_EnumDevice_Ex_Libusb(MassStorage_Inner_Validator_Libusb validator, char *buffer,
                                                uint64_t *length, uint64_t *pathCount);
}

// One row of the identifier filters, for the tables' own checks.
struct MassStorage_FamilyRow_Libusb {
    MassStorage_Inner_Validator_Libusb validator;
    DeviceIo_EnumDeviceFunc enumerator;
    const uint16_t *vendors;
    const uint16_t *products;
    uint32_t count;
};
extern const MassStorage_FamilyRow_Libusb g_MassStorage_FamilyRows_Libusb[];
extern const size_t g_MassStorage_FamilyRowCount_Libusb;

// One connection: the transport handle of the bulk-only rows.
struct USB_MASS_DEVICE {
    static constexpr uint8_t kNoKernelDriver = 255;

    libusb_context *context = nullptr; // this connection's own library context
    libusb_device_handle *handle = nullptr;
    void *lock = nullptr; // "MassStorage_Lock_" + path, this connection's own
    char path[512] = {};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t kernelDriverMark = kNoKernelDriver; // interface whose kernel driver was detached
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t lun = 0;  // default logical unit
    uint32_t tag = 1; // tag of the next command
};

// Internal steps of the transport, on one connection. Each returns a
// transport code.
struct MassStorage_Inner_Match_Libusb {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t bulkIn;
    uint8_t bulkOut;
};
uint32_t MassStorage_Inner_ComparePath_Libusb(libusb_device *device, const char *path,
                                              MassStorage_Inner_Match_Libusb *match);
uint32_t MassStorage_Inner_claim_interface(USB_MASS_DEVICE *dev);
uint32_t MassStorage_Inner_release_interface(USB_MASS_DEVICE *dev);
// Writes one command block wrapper (block of `cbLength` bytes).
uint32_t MassStorage_Inner_SendCommand_Libusb(USB_MASS_DEVICE *dev, uint32_t tag, uint32_t dataLength,
                                              uint8_t flags, uint8_t lun, const uint8_t *cb, uint8_t cbLength,
                                              unsigned timeoutMs);
// Reads the status wrapper of the command of `tag`.
uint32_t MassStorage_Inner_GetStatus_Libusb(USB_MASS_DEVICE *dev, uint32_t tag, uint32_t *residue,
                                            unsigned timeoutMs);
// One command with data to the device (the request's bytes after the block).
uint32_t MassStorage_Inner_WriteOutputReport_Libusb(USB_MASS_DEVICE *dev, uint8_t lun, const uint8_t *request,
                                                    uint64_t requestLength, unsigned timeoutMs);
// One command with up to *replyLength bytes from the device.
uint32_t MassStorage_Inner_ReadInputReport_Libusb(USB_MASS_DEVICE *dev, uint8_t lun, const uint8_t *request,
                                                  uint64_t requestLength, uint8_t *reply, uint64_t *replyLength,
                                                  unsigned timeoutMs);

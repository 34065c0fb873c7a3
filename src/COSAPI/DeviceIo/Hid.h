// HID transport: devices with a HID interface (class 3) carrying one
// interrupt IN and one interrupt OUT endpoint — keys, e-wallets, card readers,
// HID fingerprint modules, lock modules and their loaders. Moves raw report
// bytes; the report layout belongs to the HID transport classes above, the
// frames inside the reports to the HID key protocol.
//
// Each connection holds its own named lock "Hid_Lock_" + path for every
// exchange. The interface is not claimed at connect: the first transfer that
// fails with an input/output error (a kernel driver holds the interface)
// claims it, detaching that driver, and is tried once more; disconnect
// releases it and attaches the driver again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <libusb.h>

#include "DeviceIo.h"

extern "C" {

// Registry entries shared by every HID row.
uint32_t Hid_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t Hid_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
uint32_t Hid_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply, uint64_t *replyLength);

// One enumerator per row, each with the identifier filter of its family.
#define HID_ENUM_DECL(family)                                                                                \
    uint32_t Hid_EnumDevice_##family##_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
// Send entries; every one performs the same exchange.
#define HID_SEND_DECL(name)                                                                                  \
    uint32_t Hid_SendCmd##name##_Ex(void *handle, const _deviceContext *context, const uint8_t *request,     \
                                    uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
// The rows: family, its function list's name part, its send entry's name part
// (empty for the common Hid_SendCmd_Ex).
#define HID_FAMILIES(X)                                                                                      \
    X(EWallet_Enterprise, )                                                                                  \
    X(EWallet_Solo, )                                                                                        \
    X(EWallet_Admin, )                                                                                       \
    X(EWallet_Bio, )                                                                                         \
    X(CommonKey, )                                                                                           \
    X(FPKey, )                                                                                               \
    X(Zorvik, _Zorvik)                                                                                       \
    X(Y2, )                                                                                                  \
    X(SKFKey, _SKF)                                                                                          \
    X(FPModuleKey, _FPModuleKey)                                                                             \
    X(EWallet_Vosk, )                                                                                        \
    X(MultiCard_Reader, )                                                                                    \
    X(FPModule, _FPModule)                                                                                   \
    X(OmbrikR8, _OmbrikR8)                                                                                   \
    X(OmbrikR8Loader, _OmbrikR8Loader)                                                                       \
    X(WBFLoader, _WBFLoader)                                                                                 \
    X(OmbrikR8_KTZ, _OmbrikR8_KTZ)                                                                           \
    X(OmbrikR8_FENDRO, _OmbrikR8_FENDRO)                                                                     \
    X(Legacy_GMKey, _Legacy_GMKey)                                                                           \
    X(Dunvel, _Dunvel)                                                                                       \
    X(MOCH_KTZ, _MOCH_KTZ)                                                                                   \
    X(HD_Dunvel, _HD_Dunvel)                                                                                 \
    X(MOCHLoader, _MOCHLoader)                                                                               \
    X(Vein_Toskar, _Vein_Toskar)                                                                             \
    X(MOCLoader, _MOCLoader)                                                                                 \
    X(N547, _N547)                                                                                           \
    X(N547Loader, _N547Loader)                                                                               \
    X(Pelgo, _Pelgo)                                                                                         \
    X(Corvanta, _Corvanta)                                                                                   \
    X(KWN318, _KWN318)                                                                                       \
    X(RastolLoader, _RastolLoader)                                                                           \
    X(VQ430Loader, _VQ430Loader)                                                                             \
    X(VQ430, _VQ430)                                                                                         \
    X(VQ448Loader, _VQ448Loader)                                                                             \
    X(VQ449Loader, _VQ449Loader)                                                                             \
    X(RV258, _RV258)                                                                                         \
    X(RV258Loader, _RV258Loader)

#define HID_DECL_ROW(family, send)                                                                           \
    HID_ENUM_DECL(family) HID_SEND_DECL(send) extern const _deviceFuncList g_Hid_##family##_FuncList;
HID_FAMILIES(HID_DECL_ROW)
#undef HID_DECL_ROW

// Transport code for a libusb code (-99 to 0; anything else is UNKOWN).
uint32_t Hid_Inner_Ret_Libusb2DeviceIo(int code);
// 0 when the descriptor's vendor and product equal one of the `count` pairs,
// 0x80000001 when none does, 0x80000002 for a null argument or no pairs.
uint32_t Hid_Inner_CheckPidVid(const struct libusb_device_descriptor *descriptor, const uint16_t *vendors,
                               const uint16_t *products, uint32_t count);
// Writes "%04x:%04x:%02x" (bus, address, interface); 0x80000006 when `size`
// cannot hold it with its NUL.
uint32_t Hid_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path, size_t size);
// The common enumerator behind every row: the paths of the devices whose
// identifiers match a pair and which have a HID interface.
uint32_t Hid_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products, uint32_t count,
                                 char *buffer, uint64_t *length, uint64_t *pathCount);
}

// One row of the identifier filters, for the tables' own checks.
struct Hid_FamilyRow {
    uint32_t type;
    const _deviceFuncList *list;
    const uint16_t *vendors;
    const uint16_t *products;
    uint32_t count;
};
extern const Hid_FamilyRow g_Hid_FamilyRows[];
extern const size_t g_Hid_FamilyRowCount;

// One connection: the transport handle of the HID rows.
struct USB_HID_DEVICE {
    static constexpr size_t kBufferCapacity = 102400;

    libusb_context *context = nullptr; // this connection's own library context
    libusb_device_handle *handle = nullptr;
    void *lock = nullptr; // "Hid_Lock_" + path, this connection's own
    char path[1024] = {};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t kernelDriverMark = 255; // interface whose kernel driver the claim detached; 255 none
    uint8_t interruptIn = 0;
    uint8_t interruptOut = 0;
    uint8_t *buffer = nullptr; // kBufferCapacity bytes
    uint64_t bufferLength = 0; // capacity before a read, bytes read after it
};

// Internal steps of the transport, on one connection.
struct Hid_Inner_Match {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t interruptIn;
    uint8_t interruptOut;
};
uint32_t Hid_Inner_ComparePath(libusb_device *device, const char *path, Hid_Inner_Match *match);
uint32_t Hid_Inner_claim_interface(USB_HID_DEVICE *dev);
uint32_t Hid_Inner_release_interface(USB_HID_DEVICE *dev);
// Writes the whole request to the interrupt OUT endpoint; an input/output
// error claims the interface and the rest is written once more.
uint32_t Hid_Inner_sendcmd_out(USB_HID_DEVICE *dev, const uint8_t *data, uint64_t length, unsigned timeoutMs);
// One interrupt IN transfer of at most min(*replyLength, 102400) bytes; with
// `retry` an input/output error claims the interface and reads once more.
uint32_t Hid_Inner_sendcmd_in(USB_HID_DEVICE *dev, uint8_t *reply, uint64_t *replyLength, unsigned timeoutMs,
                              bool retry);
uint32_t Hid_Inner_SendCmd_Ex(USB_HID_DEVICE *dev, const _deviceContext *context, const uint8_t *request,
                              uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);

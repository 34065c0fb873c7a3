// USB vendor-class bulk transport: devices with a vendor-specific interface
// (class 0xFF) carrying one bulk IN and one bulk OUT endpoint. Moves opaque
// bytes; envelopes and frames belong to the command protocols above.
//
// All connections to one path share one recursive lock, held for every
// exchange. After special operation 8 an idle thread closes the device handle
// once it has seen no exchange for the idle time, so the device can enter
// selective suspend; the next exchange reopens it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <libusb.h>
#include <map>
#include <mutex>
#include <string>

#include "DeviceIo.h"

extern "C" {

// Registry entries shared by every vendor-class row.
uint32_t USBWBF_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t USBWBF_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
uint32_t USBWBF_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                           uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
uint32_t USBWBF_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply, uint64_t *replyLength);

// One enumerator per row, each with the identifier filter of its family.
uint32_t USBWBF_EnumDevice_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOH_KTZ_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_KTZ_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOS_Dunvel_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOH_N717_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOH_7KEV_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Pelgo_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOS_N716_EW341_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOS_N716_J7_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_OKMA_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_5RUL_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_318_7KEV_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_318_VQ_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_ELMARO_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_KTZ_2V81_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_N482_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOS_TULVE_ZRV41_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOS_TULVE_J7_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_OKMA_Loader_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_QB47_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_OKMA96_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Halbrin_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Rastol_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Dorvane_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_VQ439_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_VQ432_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ433_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_VQ430_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_Keyboard_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Mock_SPI_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ449_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_ZuroBootloader_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_R8N318D_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ447_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Vein_Toskar_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ441_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ8XX_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_MOCH_Fido_7kev_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_SKFKey_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Common80_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ449B_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_VQ448_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_W851_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_WirelessKey_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Common96_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);
uint32_t USBWBF_EnumDevice_Common160_Ex(const _cosDeviceContext *, char *, uint64_t *, uint64_t *);

// The rows' function lists: the family's enumerator and the four entries above.
extern const _deviceFuncList g_USBWBF_FuncList;
extern const _deviceFuncList g_USBWBF_MOH_KTZ_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_KTZ_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_Dunvel_FuncList;
extern const _deviceFuncList g_USBWBF_MOH_N717_FuncList;
extern const _deviceFuncList g_USBWBF_MOH_7KEV_FuncList;
extern const _deviceFuncList g_USBWBF_Pelgo_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_N716_EW341_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_N716_J7_FuncList;
extern const _deviceFuncList g_USBWBF_OKMA_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_5RUL_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_318_7KEV_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_318_VQ_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_ELMARO_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_KTZ_2V81_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_N482_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_TULVE_ZRV41_FuncList;
extern const _deviceFuncList g_USBWBF_MOS_TULVE_J7_FuncList;
extern const _deviceFuncList g_USBWBF_OKMA_Loader_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_QB47_FuncList;
extern const _deviceFuncList g_USBWBF_OKMA96_FuncList;
extern const _deviceFuncList g_USBWBF_Halbrin_FuncList;
extern const _deviceFuncList g_USBWBF_Rastol_FuncList;
extern const _deviceFuncList g_USBWBF_Dorvane_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_VQ439_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_VQ432_FuncList;
extern const _deviceFuncList g_USBWBF_VQ433_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_VQ430_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_Keyboard_FuncList;
extern const _deviceFuncList g_USBWBF_Mock_SPI_FuncList;
extern const _deviceFuncList g_USBWBF_VQ449_FuncList;
extern const _deviceFuncList g_USBWBF_ZuroBootloader_FuncList;
extern const _deviceFuncList g_USBWBF_R8N318D_FuncList;
extern const _deviceFuncList g_USBWBF_VQ447_FuncList;
extern const _deviceFuncList g_USBWBF_Vein_Toskar_FuncList;
extern const _deviceFuncList g_USBWBF_VQ441_FuncList;
extern const _deviceFuncList g_USBWBF_VQ8XX_FuncList;
extern const _deviceFuncList g_USBWBF_MOCH_Fido_7kev_FuncList;
extern const _deviceFuncList g_USBWBF_SKFKey_FuncList;
extern const _deviceFuncList g_USBWBF_Common80_FuncList;
extern const _deviceFuncList g_USBWBF_VQ449B_FuncList;
extern const _deviceFuncList g_USBWBF_VQ448_FuncList;
extern const _deviceFuncList g_USBWBF_W851_FuncList;
extern const _deviceFuncList g_USBWBF_WirelessKey_FuncList;
extern const _deviceFuncList g_USBWBF_Common96_FuncList;
extern const _deviceFuncList g_USBWBF_Common160_FuncList;

// Transport code for a libusb code (-99 to 0; anything else is UNKOWN).
uint32_t USBWBF_Inner_Ret_Libusb2DeviceIo(int code);
// 0 when the descriptor's vendor and product equal one of the `count` pairs,
// 0x80000001 when none does, 0x80000002 for a null argument or no pairs.
uint32_t USBWBF_Inner_IsEWalletDevice(const struct libusb_device_descriptor *descriptor,
                                      const uint16_t *vendors, const uint16_t *products, uint32_t count);
// Writes "%04x:%04x:%02x" (bus, address, interface); 0x80000006 when `size`
// cannot hold it with its NUL.
uint32_t USBWBF_Inner_MakePath(uint8_t bus, uint8_t address, uint8_t interfaceNumber, char *path,
                               size_t size);
// The common enumerator behind every row: the paths of the devices whose
// identifiers match a pair and which have a vendor-class interface.
uint32_t USBWBF_Inner_EnumDevice_Ex(const uint16_t *vendors, const uint16_t *products, uint32_t count,
                                    char *buffer, uint64_t *length, uint64_t *pathCount);
}

// One row of the identifier filters, for the tables' own checks.
struct USBWBF_FamilyRow {
    uint32_t type;
    const _deviceFuncList *list;
    const uint16_t *vendors;
    const uint16_t *products;
    uint32_t count;
};
extern const USBWBF_FamilyRow g_USBWBF_FamilyRows[];
extern const size_t g_USBWBF_FamilyRowCount;

// One connection: the transport handle of the vendor-class rows.
class USB_WBF_DEVICE
{
public:
    static constexpr size_t kReceiveCapacity = 102400;
    static constexpr uint8_t kNoKernelDriver = 255;

    libusb_context *context = nullptr;    // this connection's own library context
    libusb_device **deviceList = nullptr; // kept so the device stays referenced for reopening
    libusb_device *device = nullptr;
    libusb_device_handle *handle = nullptr; // null while the idle closer has it closed
    void *lock = nullptr;                   // the path's lock, shared with other connections
    char path[1024] = {};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t kernelDriverMark = kNoKernelDriver; // interface whose kernel driver was detached
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t *receiveBuffer = nullptr; // kReceiveCapacity bytes
    uint64_t receiveLength = 0;
    void *idleThread = nullptr;
    uint64_t idleTime = 0;     // ms without exchange after which the handle is closed
    uint64_t lastActivity = 0; // ms time of the start of the last exchange
    std::atomic<uint8_t> stopFlag{0};

    // The path locks, by lock name, with the number of connections using each.
    struct PathLock {
        void *mutex;
        uint32_t users;
    };
    static std::map<std::string, PathLock> m_mutex_table;
    // Guards m_mutex_table only.
    static std::mutex m_static_mutex;

    // Body of the idle thread; `arg` is the connection.
    static int autosuspend_monitor(void *arg);

    // Wakes the idle thread early when the stop flag is raised.
    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

// Internal steps of the transport, on one connection.
struct USBWBF_Inner_Match {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;
    uint8_t bulkIn;
    uint8_t bulkOut;
};
uint32_t USBWBF_Inner_ComparePath(libusb_device *device, const char *path, USBWBF_Inner_Match *match);
uint32_t USBWBF_Inner_claim_interface(USB_WBF_DEVICE *dev);
uint32_t USBWBF_Inner_release_interface(USB_WBF_DEVICE *dev);
uint32_t USBWBF_Inner_sendcmd_out(USB_WBF_DEVICE *dev, const uint8_t *data, uint64_t length,
                                  unsigned timeoutMs);
uint32_t USBWBF_Inner_sendcmd_in(USB_WBF_DEVICE *dev, uint8_t *reply, uint64_t *replyLength,
                                 unsigned timeoutMs);
uint32_t USBWBF_Inner_SendCmd_Ex(USB_WBF_DEVICE *dev, const _deviceContext *context, const uint8_t *request,
                                 uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);

// Bluetooth Low Energy transport of the e-wallet, the maker's keyboard and a
// printer (device types 15, 39 and 60). This build has no radio access:
// every registry entry answers CALL_NOT_SUPPORTED, so these rows enumerate
// nothing and never connect. What is fixed here is each row's device-name
// filter, the printer's GATT identifiers and the sealed frame format a
// working link would carry.
//
// Sealed frame, before encryption (all of it is then encrypted):
//
//   offset  size  field
//   0       2     data length n, big-endian
//   2       n     data
//   2+n     p     padding: p bytes of value p, p = (16 - (n + 2) mod 16) mod 16
//
// The frame, a whole number of 16-byte blocks, is encrypted with AES-256-CBC
// under the caller's 32-byte key and 16-byte IV, without cipher padding.
// The frame carries no MAC: opening it checks only its length and padding.
#pragma once
#include <cstdint>

#include "DeviceIo.h"

extern "C" {

// Registry entries. Enumeration and every link operation answer
// CALL_NOT_SUPPORTED and write nothing; Connect clears a given handle
// pointer first.
uint32_t BtEWallet_EnumDevice_Common_Ex(const _cosDeviceContext *context, char *buffer, uint64_t *length,
                                        uint64_t *count);
uint32_t BtEWallet_EnumDevice_Keyboard_Ex(const _cosDeviceContext *context, char *buffer, uint64_t *length,
                                          uint64_t *count);
uint32_t BtEWallet_EnumDevice_Printer_Ex(const _cosDeviceContext *context, char *buffer, uint64_t *length,
                                         uint64_t *count);
uint32_t BtEWallet_Connect_Ex(const char *path, const _cosDeviceContext *context, void **handle);
// Connects through the printer's GATT service and characteristics.
uint32_t BtEWallet_Connect_Printer_Ex(const char *path, const _cosDeviceContext *context, void **handle);
uint32_t BtEWallet_DisConnect_Ex(void *handle, const _cosDeviceContext *context);
uint32_t BtEWallet_SendCmd_Ex(void *handle, const _deviceContext *context, const uint8_t *request,
                              uint64_t requestLength, uint8_t *reply, uint64_t *replyLength);
uint32_t BtEWallet_Reset_Ex(void *handle, const _deviceContext *context, uint8_t *reply,
                            uint64_t *replyLength);

extern const _deviceFuncList g_BluetoothCommon_FuncList;
extern const _deviceFuncList g_BluetoothKeyboard_FuncList;
extern const _deviceFuncList g_BluetoothPrinter_FuncList;

// GATT identifiers a connection uses: one service and its two
// characteristics, in the order the link takes them.
struct BtEWallet_GattIds {
    const char *service;
    const char *characteristics[2];
};

// Scans for devices whose advertised name begins with `namePrefix` (empty:
// any name) and reports them under `type`. No radio: CALL_NOT_SUPPORTED.
uint32_t BtEWallet_Inner_EnumDevice_Ex(const char *namePrefix, uint32_t type,
                                       const _cosDeviceContext *context, char *buffer, uint64_t *length,
                                       uint64_t *count);
// Opens `path` through the GATT service and characteristics of `gatt`. No
// radio: CALL_NOT_SUPPORTED.
uint32_t BtEWallet_Inner_Connect_Ex(const char *path, const _cosDeviceContext *context,
                                    const BtEWallet_GattIds *gatt, void **handle);

// Seals `dataLen` bytes (1 to 65535) under `key` (keyLen 32) and `iv` (16
// bytes) into `out`. `*outLen` holds the room on entry and the sealed length
// on return. ARGUMENTBAD for a key length other than 32, no data or more than
// 65535 bytes, or a null key, IV, data, out or outLen; BUFFER_TOO_SMALL (with
// the length needed) when the room is short; HOST_MEMORY; cipher failures
// converted (CRYPTO_FAIL). The working frame is wiped.
uint32_t BtEWallet_Inner_SendData_Encrypt(const uint8_t *key, uint64_t keyLen, const uint8_t *iv,
                                          const uint8_t *data, uint64_t dataLen, uint8_t *out,
                                          uint64_t *outLen);
// Opens a sealed frame of `inLen` bytes. With `out` null only the data length
// is stored in `*outLen`; with room below it, the length is stored and
// BUFFER_TOO_SMALL returned; else the data is copied and its length stored.
// ARGUMENTBAD for a key length other than 32, an empty input or a null key,
// IV, input or outLen; RECEIVE_DATA_INVALID when the decrypted frame is under
// 2 bytes, its length field runs past it or a padding byte is not the padding
// count; cipher failures (an input that is not whole blocks) converted
// (CRYPTO_FAIL); HOST_MEMORY. The decrypted work block is wiped.
uint32_t BtEWallet_Inner_ReceiveData_Decrypt(const uint8_t *key, uint64_t keyLen, const uint8_t *iv,
                                             const uint8_t *in, uint64_t inLen, uint8_t *out,
                                             uint64_t *outLen);
}

// Device-name filter of a row: the advertised-name prefix its enumerator
// hands to the scan, and the device type its devices are reported under.
struct BtEWallet_NameFilter {
    const char *namePrefix;
    uint32_t type;
};
constexpr BtEWallet_NameFilter kBtEWalletCommonFilter = {"", 15};
constexpr BtEWallet_NameFilter kBtEWalletKeyboardFilter = {"vqKeyboard", 39};
constexpr BtEWallet_NameFilter kBtEWalletPrinterFilter = {"BR", 60};

// The printer's GATT service and its two characteristics (the Bluetooth base
// UUID forms of 0xFF00, 0xFF01 and 0xFF02).
constexpr BtEWallet_GattIds kBtEWalletPrinterGatt = {
    "0000ff00-0000-1000-8000-00805f9b34fb",
    {"0000ff01-0000-1000-8000-00805f9b34fb", "0000ff02-0000-1000-8000-00805f9b34fb"},
};

constexpr uint64_t kBtEWalletKeyLen = 32;
constexpr uint64_t kBtEWalletIvLen = 16;
constexpr uint64_t kBtEWalletBlockLen = 16;
constexpr uint64_t kBtEWalletLengthFieldLen = 2;
// Largest data the 16-bit length field can announce.
constexpr uint64_t kBtEWalletMaxDataLen = 0xFFFF;

// Sealed length of `dataLen` data bytes: length field and data rounded up to
// whole blocks.
constexpr uint64_t BtEWallet_SealedLen(uint64_t dataLen)
{
    return (dataLen + kBtEWalletLengthFieldLen + kBtEWalletBlockLen - 1) / kBtEWalletBlockLen *
           kBtEWalletBlockLen;
}

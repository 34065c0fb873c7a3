/*
 * Bluetooth rows of the device registry and the sealed-frame codec. Each registry entry either
 * answers CALL_NOT_SUPPORTED itself or forwards to an inner scan or connect that does, passing the
 * row's name filter or, for the printer, its GATT identifiers. Sealing and opening do not depend
 * on the link: they build or check the length-prefixed, self-padded frame in a heap block that is
 * wiped on every return, and run AES-256-CBC over it with cipher padding off.
 */
#include "BtEWallet.h"

#include <cstring>
#include <memory>
#include <new>
#include <openssl/crypto.h>

#include "CommUtil_Crypto.h"

namespace
{

constexpr uint32_t kNoRadio = toU32(DevRet::CALL_NOT_SUPPORTED);
// The frame carries its own padding, so the cipher is told to add and strip none.
constexpr int kNoCipherPadding = 0;
constexpr int kEncrypt = 1;
constexpr int kDecrypt = 0;

// A heap block that is wiped before it is released: it holds plain data.
struct WipedBlock {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t size;
    // nothrow new leaves bytes null on failure; the callers turn that into HOST_MEMORY.
    explicit WipedBlock(uint64_t n) : bytes(new (std::nothrow) uint8_t[n]), size(n) {}
    ~WipedBlock()
    {
        // All size bytes are wiped on every return path of the functions that hold the block,
        // failures included.
        if (bytes)
            OPENSSL_cleanse(bytes.get(), size);
    }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
};

// The three enumerators differ only in the prefix and type of the filter they pass here.
uint32_t enumerateRow(const BtEWallet_NameFilter &filter, const _cosDeviceContext *context, char *buffer,
                      uint64_t *length, uint64_t *count)
{
    return BtEWallet_Inner_EnumDevice_Ex(filter.namePrefix, filter.type, context, buffer, length, count);
}

} // namespace

extern "C" uint32_t BtEWallet_Inner_EnumDevice_Ex(const char *, uint32_t, const _cosDeviceContext *, char *,
                                                  uint64_t *, uint64_t *)
{
    return kNoRadio;
}

extern "C" uint32_t BtEWallet_Inner_Connect_Ex(const char *, const _cosDeviceContext *,
                                               const BtEWallet_GattIds *, void **handle)
{
    if (handle != nullptr)
        *handle = nullptr;
    return kNoRadio;
}

extern "C" uint32_t BtEWallet_EnumDevice_Common_Ex(const _cosDeviceContext *context, char *buffer,
                                                   uint64_t *length, uint64_t *count)
{
    return enumerateRow(kBtEWalletCommonFilter, context, buffer, length, count);
}

extern "C" uint32_t BtEWallet_EnumDevice_Keyboard_Ex(const _cosDeviceContext *context, char *buffer,
                                                     uint64_t *length, uint64_t *count)
{
    return enumerateRow(kBtEWalletKeyboardFilter, context, buffer, length, count);
}

extern "C" uint32_t BtEWallet_EnumDevice_Printer_Ex(const _cosDeviceContext *context, char *buffer,
                                                    uint64_t *length, uint64_t *count)
{
    return enumerateRow(kBtEWalletPrinterFilter, context, buffer, length, count);
}

// Common and keyboard rows connect here, with no GATT identifiers; only the printer row goes
// through the inner connect.
extern "C" uint32_t BtEWallet_Connect_Ex(const char *, const _cosDeviceContext *, void **handle)
{
    if (handle != nullptr)
        *handle = nullptr;
    return kNoRadio;
}

extern "C" uint32_t BtEWallet_Connect_Printer_Ex(const char *path, const _cosDeviceContext *context,
                                                 void **handle)
{
    return BtEWallet_Inner_Connect_Ex(path, context, &kBtEWalletPrinterGatt, handle);
}

extern "C" uint32_t BtEWallet_DisConnect_Ex(void *, const _cosDeviceContext *)
{
    return kNoRadio;
}

extern "C" uint32_t BtEWallet_SendCmd_Ex(void *, const _deviceContext *, const uint8_t *, uint64_t, uint8_t *,
                                         uint64_t *)
{
    return kNoRadio;
}

extern "C" uint32_t BtEWallet_Reset_Ex(void *, const _deviceContext *, uint8_t *, uint64_t *)
{
    return kNoRadio;
}

// The rows share disconnect, send and reset; they differ in enumerator and, for the printer,
// connect.
extern "C" const _deviceFuncList g_BluetoothCommon_FuncList = {
    BtEWallet_EnumDevice_Common_Ex, BtEWallet_Connect_Ex, BtEWallet_DisConnect_Ex,
    BtEWallet_SendCmd_Ex,           BtEWallet_Reset_Ex,
};

extern "C" const _deviceFuncList g_BluetoothKeyboard_FuncList = {
    BtEWallet_EnumDevice_Keyboard_Ex,
    BtEWallet_Connect_Ex,
    BtEWallet_DisConnect_Ex,
    BtEWallet_SendCmd_Ex,
    BtEWallet_Reset_Ex,
};

extern "C" const _deviceFuncList g_BluetoothPrinter_FuncList = {
    BtEWallet_EnumDevice_Printer_Ex,
    BtEWallet_Connect_Printer_Ex,
    BtEWallet_DisConnect_Ex,
    BtEWallet_SendCmd_Ex,
    BtEWallet_Reset_Ex,
};

extern "C" uint32_t BtEWallet_Inner_SendData_Encrypt(const uint8_t *key, uint64_t keyLen, const uint8_t *iv,
                                                     const uint8_t *data, uint64_t dataLen, uint8_t *out,
                                                     uint64_t *outLen)
{
    // The length field holds 16 bits: longer data would be announced short.
    if (key == nullptr || keyLen != kBtEWalletKeyLen || iv == nullptr || data == nullptr || dataLen == 0 ||
        dataLen > kBtEWalletMaxDataLen || out == nullptr || outLen == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Example: 5 data bytes give (5 + 2 + 15) / 16 * 16 = 16 frame bytes; 14 bytes also give 16,
    // with no padding; 15 bytes give 32.
    const uint64_t frameLen = BtEWallet_SealedLen(dataLen);
    // The room is checked before anything is allocated and the needed length reported; out cannot
    // be NULL here, so a caller sizes its buffer with BtEWallet_SealedLen.
    if (*outLen < frameLen) {
        *outLen = frameLen;
        return toU32(DevRet::BUFFER_TOO_SMALL);
    }
    WipedBlock frame(frameLen);
    if (!frame.bytes)
        return toU32(DevRet::HOST_MEMORY);
    uint8_t *f = frame.bytes.get();
    // Big-endian length first: 300 bytes are written as 0x01 0x2C.
    f[0] = static_cast<uint8_t>(dataLen >> 8);
    f[1] = static_cast<uint8_t>(dataLen);
    std::memcpy(f + kBtEWalletLengthFieldLen, data, dataLen);
    // Each padding byte holds the padding count: for 5 data bytes padLen is 16 - 2 - 5 = 9, so
    // nine 0x09 bytes follow; when length field and data fill whole blocks nothing is added.
    const uint64_t padLen = frameLen - kBtEWalletLengthFieldLen - dataLen;
    std::memset(f + kBtEWalletLengthFieldLen + dataLen, static_cast<int>(padLen), padLen);

    // The cipher gets the caller's room; its reported length replaces *outLen only on success.
    uint64_t sealedLen = *outLen;
    const uint32_t rc =
        CommUtil_aes256_cbc(key, iv, f, frameLen, out, &sealedLen, kNoCipherPadding, kEncrypt);
    if (rc != 0)
        return DEVComm_CommUtilRetConvert(rc);
    *outLen = sealedLen;
    return toU32(DevRet::OK);
}

extern "C" uint32_t BtEWallet_Inner_ReceiveData_Decrypt(const uint8_t *key, uint64_t keyLen,
                                                        const uint8_t *iv, const uint8_t *in, uint64_t inLen,
                                                        uint8_t *out, uint64_t *outLen)
{
    if (key == nullptr || keyLen != kBtEWalletKeyLen || iv == nullptr || in == nullptr || inLen == 0 ||
        outLen == nullptr)
        return toU32(DevRet::ARGUMENTBAD);
    // Decrypts into a wiped block of the input's size, not into out, because the length field and
    // padding must be checked before any data reaches the caller.
    WipedBlock frame(inLen);
    if (!frame.bytes)
        return toU32(DevRet::HOST_MEMORY);
    uint64_t b = inLen;
    const uint32_t rc =
        CommUtil_aes256_cbc(key, iv, in, inLen, frame.bytes.get(), &b, kNoCipherPadding, kDecrypt);
    if (rc != 0)
        return DEVComm_CommUtilRetConvert(rc);

    const uint8_t *f = frame.bytes.get();
    if (b < kBtEWalletLengthFieldLen)
        return toU32(DevRet::RECEIVE_DATA_INVALID);
    // Example: a 16-byte frame starting 00 05 holds 5 data bytes, padLen 16 - 2 - 5 = 9, and bytes
    // 7 to 15 must all be 0x09.
    const uint64_t n = static_cast<uint64_t>(f[0]) << 8 | f[1];
    // A length field pointing past the frame is rejected before padLen is computed, so that
    // subtraction cannot wrap.
    if (n > b - kBtEWalletLengthFieldLen)
        return toU32(DevRet::RECEIVE_DATA_INVALID);
    const uint64_t padLen = b - kBtEWalletLengthFieldLen - n;
    const uint8_t padByte = static_cast<uint8_t>(padLen);
    for (uint64_t i = kBtEWalletLengthFieldLen + n; i < b; ++i)
        if (f[i] != padByte)
            return toU32(DevRet::RECEIVE_DATA_INVALID);

    // With out NULL the call only measures, though the frame has been fully decrypted and checked.
    if (out == nullptr) {
        *outLen = n;
        return toU32(DevRet::OK);
    }
    if (*outLen < n) {
        *outLen = n;
        return toU32(DevRet::BUFFER_TOO_SMALL);
    }
    if (n != 0)
        std::memcpy(out, f + kBtEWalletLengthFieldLen, n);
    *outLen = n;
    return toU32(DevRet::OK);
}

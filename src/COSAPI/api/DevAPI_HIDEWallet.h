// Device object of the HID e-wallet (BaseAPIEx_HIDEWallet with
// CmdProtocal_HIDEWallet): raw pass-through under the channel's current
// cipher, and the session key that switches the channel to AES-256-CBC.
//
// Key set-up (all plain): 80 4A gives the device's RSA modulus D, 80 4E the
// authority's signature S over D (PKCS #1 v1.5, SHA-256), which is checked
// against the authority key; the 256-byte block 00 || keyLen || key || BB...
// is encrypted over |D| bytes with raw RSA (exponent 65537) and sent with
// 80 7A, whose first reply byte less 0x40 is the channel byte. 80 7B ends the
// channel. The device dictates raw RSA without padding with the BB filler
// and the all-zero IV of the channel; they are kept as it speaks them.
//
// The session key is the channel's AES-256 key: only 32-byte keys are taken
// (DATA_LEN_ERROR before anything is sent). Once the channel ends, the
// current-cipher pointer is cleared and the key and IV buffers wiped. The
// session key, the RSA block and its result are never logged and are wiped
// after use.
#pragma once
#include <cstdint>

#include "BaseAPIEx_HID.h"
#include "DefaultAPI.h"
#include "RecvParser_SKF.h"

// The authority key: an RSA public modulus (exponent 65537), 128 bytes or
// any multiple of 128 up to kEWalletAuthorityMax. The default is the fixed
// 1024-bit modulus in DevAPI_HIDEWallet.cpp; an installation whose wallets
// are signed by another authority sets its modulus before connecting.
constexpr uint64_t kEWalletAuthorityMax = 1024;
// ARGUMENTBAD for a null modulus or a length of 0, not a multiple of 128 or
// above kEWalletAuthorityMax.
CosRet DevAPI_HIDEWallet_SetAuthorityKey(const uint8_t *modulus, uint64_t length);
// Brings back the default.
void DevAPI_HIDEWallet_ResetAuthorityKey();
// Copies the current modulus (room *length); BUFFER_TOO_SMALL with the length
// stored when short, ARGUMENTBAD for null pointers.
CosRet DevAPI_HIDEWallet_GetAuthorityKey(uint8_t *modulus, uint64_t *length);

class DevAPI_HIDEWallet : public TransportAPI<DevAPI, BaseAPIEx_HIDEWallet>
{
public:
    using Ctx = _cosDeviceContext;

    // Largest device modulus and certificate taken, and largest RSA result
    // the one-byte Lc of 80 7A carries.
    static constexpr uint64_t kMaxDeviceKey = 256;
    static constexpr uint64_t kMaxWrapped = 255;
    static constexpr uint64_t kSessionKeyLength = 32;

    explicit DevAPI_HIDEWallet(BaseAPIEx_HIDEWallet *transport);
    ~DevAPI_HIDEWallet() override;
    DevAPI_HIDEWallet(const DevAPI_HIDEWallet &) = delete;
    DevAPI_HIDEWallet &operator=(const DevAPI_HIDEWallet &) = delete;

    void dropParser();

    // Mask 0.
    CosRet getSupportedDevInfo(uint32_t *mask) override;
    // NOT_SUPPORTED.
    CosRet getDeviceInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;
    // The transport's exchange lock; nothing is sent.
    CosRet initdevice(void *handle, Ctx *context, const uint8_t *path, uint64_t length) override;
    // Ends an encrypted channel with 80 7B (its failure is returned and the
    // device stays connected), then disconnects.
    CosRet uninitdevice(void *handle, Ctx *context) override;
    // ...: const uint8_t *command, uint64_t length, uint8_t *reply, uint64_t *replyLength
    CosRet sendCommand(void *handle, Ctx *context, ...) override;
    // The bytes as a raw stream under the current cipher, the reply whole.
    // BASEAPI_INVALID without transport, data or length pointer.
    CosRet sendCommand(void *handle, Ctx *context, const uint8_t *command, uint64_t length, uint8_t *out,
                       uint64_t *outLength);
    // A key sets up the encrypted channel; a null key or length 0 ends it.
    // A failure leaves the channel as it was.
    CosRet setCommCryptKey(void *handle, Ctx *context, const uint8_t *key, uint64_t length) override;

private:
    CosRet endChannel(void *handle, Ctx *context);
    void clearChannel();

    RecvParser_SKF *m_recvParser;
};

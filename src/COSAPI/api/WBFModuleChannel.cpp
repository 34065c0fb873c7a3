/*
 * Holds the module connect and secure-channel steps as free functions: reading device info to
 * derive and publish the feature set, wrapping a session key with SM2 under the stored module
 * public key, and filling the SM4-CBC channel record with the IV and then the key. The functions
 * keep no state of their own; the caller's feature object, channel record and pointers carry it
 * across calls.
 */
#include "WBFModuleChannel.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "COSKeySettings.h"
#include "CommUtil_PubKey.h"

namespace
{

// SM4 in CBC mode, as the channel record names them.
constexpr _CmdCryptAlgID kAlgSM4 = 3;
constexpr _CmdCryptMode kModeCBC = 2;
constexpr uint64_t kModulePublicKeyLength = 64;

} // namespace

CosRet WBFModuleChannel_PublishFeatures(DevAPI &dev, void *handle, _cosDeviceContext *context,
                                        _COSAPI_COSTYPE cosType, COSFeature_FPModule &feature,
                                        COSFeature_FPModule *&published)
{
    _COSAPI_DevInfo record;
    // Zeroed first, so fields outside the requested mask, such as an unasked capacity, read as
    // zero.
    std::memset(&record, 0, sizeof record);
    // The capacity comes with the same reply, so asking for it costs no
    // exchange.
    uint32_t supported = 0;
    // Capacity is added to the mask only when the device object says it supports it.
    const bool capacity =
        dev.getSupportedDevInfo(&supported) == CosRet::OK && (supported & COSAPI_DEVINFO_CAPACITY) != 0;
    uint32_t mask = COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_VERSION;
    if (capacity)
        mask |= COSAPI_DEVINFO_CAPACITY;
    CosRet rc = dev.getDeviceInfo(handle, context, mask, &record);
    if (rc != CosRet::OK)
        return rc;
    // The adjusted version word and the last 16 bytes of the serial number.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    // The serial array is 32 bytes, so adding 16 selects bytes 16 to 31.
    rc = feature.setFeatures(cosType, bytes + offsetof(_COSAPI_DevInfo, version), 4,
                             bytes + offsetof(_COSAPI_DevInfo, pbSerialNumber) + 16, 16);
    if (rc != CosRet::OK)
        return rc;
    feature.m_slotCapacity = capacity ? record.capacity : 0;
    // Published only after every step succeeded; any failure returns before this and leaves
    // `published` as it was.
    published = &feature;
    return CosRet::OK;
}

CosRet WBFModuleChannel_WrapKey(const uint8_t *key, uint64_t keyLength, std::unique_ptr<uint8_t[]> &wrapped,
                                uint64_t *wrappedLength)
{
    uint8_t publicKey[kModulePublicKeyLength];
    uint64_t publicKeyLength = sizeof publicKey;
    // publicKeyLength goes in as the buffer size and comes back as the stored key's length.
    CosRet rc = COSKeySettings_Get(COSKeyId::ModulePublicKey, publicKey, &publicKeyLength);
    if (rc != CosRet::OK)
        return rc;
    uint64_t length = 0;
    // Sizing call: a NULL output asks only for the ciphertext length, and the buffer is then
    // allocated to exactly that size.
    uint32_t util = CommUtil_sm2_encrypt(publicKey, publicKeyLength, key, keyLength, nullptr, &length);
    if (util != 0)
        return COSCommon_ConvertRet(static_cast<UtilRet>(util));
    wrapped.reset(new (std::nothrow) uint8_t[length]);
    if (!wrapped)
        return CosRet::HOST_MEMORY;
    // On failure here `wrapped` still owns the buffer, while *wrappedLength stays unchanged.
    util = CommUtil_sm2_encrypt(publicKey, publicKeyLength, key, keyLength, wrapped.get(), &length);
    if (util != 0)
        return COSCommon_ConvertRet(static_cast<UtilRet>(util));
    *wrappedLength = length;
    return CosRet::OK;
}

void WBFModuleChannel_StoreIv(CmdCryptParam &record, const uint8_t *iv, uint64_t ivLength)
{
    (void)record.setSymmKey(kAlgSM4, kModeCBC, nullptr, 0, iv, ivLength);
}

CosRet WBFModuleChannel_SwitchOn(CmdCryptParam &record, CmdCryptParam *&active, const uint8_t *key,
                                 uint64_t keyLength)
{
    const CosRet rc = record.setSymmKey(kAlgSM4, kModeCBC, key, keyLength, nullptr, 0);
    if (rc != CosRet::OK) {
        // Cleared on failure, so a channel that was on before is switched off rather than left
        // with a half-set record.
        active = nullptr;
        return rc;
    }
    active = &record;
    return CosRet::OK;
}

/*
 * Checks a firmware image against the SHA-256 it carries, and only if it matches hands its bytes
 * to the module's loader.
 */
#include "firmware/FirmwareImage.h"

#include "COSCommon.h"
#include "CommUtil_Crypto.h"

extern "C" uint32_t T7410Firmware_Check(const _T7410FirmwareImage *image)
{
    if (image == nullptr || (image->data == nullptr && image->length != 0))
        return toU32(CosRet::ARGUMENTBAD);
    // An empty image may have no data pointer, so the digest of zero bytes is taken over this
    // byte's address instead.
    static const uint8_t kNothing = 0;
    uint8_t digest[kT7410FirmwareDigestSize];
    uint64_t digestLength = sizeof digest;
    const uint32_t rc =
        CommUtil_sha256(image->length != 0 ? image->data : &kNothing, image->length, digest, &digestLength);
    if (rc != 0)
        return COSCommon_CommUtilRetConvert(rc);
    // Not a secret: a plain comparison is enough.
    for (uint64_t i = 0; i < kT7410FirmwareDigestSize; ++i)
        if (digest[i] != image->sha256[i])
            return toU32(CosRet::IN_DATA_INVALID);
    return 0;
}

extern "C" uint32_t T7410Firmware_Update(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                         const _T7410FirmwareImage *image, COSAPI_ProgressCallback callback,
                                         void *argument)
{
    // The check runs before anything reaches the loader, and its failure code is returned
    // unchanged.
    const uint32_t rc = T7410Firmware_Check(image);
    if (rc != 0)
        return rc;
    return COSAPI_FPModule_UpdateCOS(context, deviceContext, image->data, image->length, callback, argument);
}

/*
 * Default key-management operations for families that do not implement them. Each one ignores its
 * arguments, writes no output and answers NOT_SUPPORTED.
 */
#include "NFRVAPI.h"

// The virtual destructor is defined here, so deleting a derived object through an NFRVAPI pointer
// runs the derived destructor too.
NFRVAPI::~NFRVAPI() = default;

// Buffer and length are left untouched, so a caller must check the result before reading them.
CosRet NFRVAPI::getKeyID(void *, _cosDeviceContext *, uint32_t, uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::keyLoaded(void *, _cosDeviceContext *, uint32_t, uint8_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::genKeyPair(void *, _cosDeviceContext *, uint32_t, uint32_t, uint32_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::exportPubKey(void *, _cosDeviceContext *, uint32_t, uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

// Neither the key identifier nor the key data is read, and nothing reaches a card.
CosRet NFRVAPI::importMainKey(void *, _cosDeviceContext *, const uint8_t *, const uint8_t *, uint32_t,
                              uint32_t, uint32_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::importWorkKey(void *, _cosDeviceContext *, const uint8_t *, const uint8_t *, uint32_t,
                              uint32_t, uint32_t, uint8_t, uint8_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::encryptWithWorkKey(void *, _cosDeviceContext *, const uint8_t *, uint32_t, const uint8_t *,
                                   uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::decryptWithWorkKey(void *, _cosDeviceContext *, const uint8_t *, uint32_t, const uint8_t *,
                                   uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

// Nothing on the card is destroyed here; the caller only sees NOT_SUPPORTED.
CosRet NFRVAPI::destroySEKey(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::whoAmI(void *, _cosDeviceContext *, uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::getFlashID(void *, _cosDeviceContext *, uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

// The certificate is not stored anywhere; slot, data and length are never read.
CosRet NFRVAPI::writeCert(void *, _cosDeviceContext *, uint32_t, const uint8_t *, uint32_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::deleteCert(void *, _cosDeviceContext *, uint32_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::readCert(void *, _cosDeviceContext *, uint32_t, uint8_t *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

// *size is not written, so it keeps whatever value the caller put there.
CosRet NFRVAPI::getFreeSpaceSize(void *, _cosDeviceContext *, uint32_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet NFRVAPI::deleteAllCerts(void *, _cosDeviceContext *)
{
    return CosRet::NOT_SUPPORTED;
}

/*
 * Owns the key and IV buffers of a channel cipher. Each buffer is a zero-filled block of
 * kBufferSize bytes, made on first store or by allocBuffers. Before release it is wiped with
 * OPENSSL_cleanse, so key bytes do not outlive the object.
 */
#include "CmdCryptParam.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>

namespace
{

uint8_t *newBuffer()
{
    return new (std::nothrow) uint8_t[CmdCryptParam::kBufferSize]();
}

void releaseBuffer(uint8_t *&buffer)
{
    if (buffer == nullptr)
        return;
    // The whole block is wiped, not only the stored length, so no earlier longer key survives in
    // freed heap memory.
    OPENSSL_cleanse(buffer, CmdCryptParam::kBufferSize);
    delete[] buffer;
    buffer = nullptr;
}

// Copies one key or IV into its buffer, making the buffer on first use.
CosRet storeItem(uint8_t *&buffer, uint64_t &storedLength, const uint8_t *data, uint64_t length)
{
    if (data == nullptr || length == 0)
        return CosRet::OK;
    if (length > CmdCryptParam::kBufferSize)
        return CosRet::DATA_LEN_ERROR;
    if (buffer == nullptr) {
        buffer = newBuffer();
        if (buffer == nullptr)
            return CosRet::HOST_MEMORY;
    }
    // Only the first length bytes are replaced; bytes past them keep what an earlier, longer item
    // left, and storedLength says how many count.
    std::memmove(buffer, data, length);
    storedLength = length;
    return CosRet::OK;
}

} // namespace

CmdCryptParam::~CmdCryptParam()
{
    releaseBuffer(m_key);
    releaseBuffer(m_iv);
}

CosRet CmdCryptParam::allocBuffers()
{
    if (m_key == nullptr)
        m_key = newBuffer();
    if (m_iv == nullptr)
        m_iv = newBuffer();
    return m_key != nullptr && m_iv != nullptr ? CosRet::OK : CosRet::HOST_MEMORY;
}

CosRet CmdCryptParam::setSymmKey(_CmdCryptAlgID algorithm, _CmdCryptMode mode, const uint8_t *key,
                                 uint64_t keyLength, const uint8_t *iv, uint64_t ivLength)
{
    m_algID = algorithm;
    m_mode = mode;
    const CosRet rc = storeItem(m_key, m_keyLen, key, keyLength);
    if (rc != CosRet::OK)
        return rc;
    return storeItem(m_iv, m_ivLen, iv, ivLength);
}

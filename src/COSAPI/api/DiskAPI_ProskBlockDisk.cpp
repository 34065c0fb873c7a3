/*
 * Implements the block-disk device and disk objects. Each disk operation goes through run, which
 * copies the caller's context with BaseAPIEx::init_cosctx and lets a lambda put the
 * special-operation code and a record pointer into the copy. It then hands the copy to the
 * transport's sendCommand with no other data. Read and write first turn the block count into bytes
 * with byteLength, and getSectorSize reads the size back out of its record after the call. Each
 * record lives on the calling method's stack, which outlasts the transport call.
 */
#include "DiskAPI_ProskBlockDisk.h"

#include "DevAPI_Common.h"

#include <limits>

// ---- device object

CosRet DevAPI_ProskBlockDisk::getSupportedDevInfo(uint32_t *mask)
{
    // Offers an empty set, in line with getDeviceInfo, which accepts only a mask of 0.
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_ProskBlockDisk::getDeviceInfo(void *, _cosDeviceContext *, uint32_t mask, _COSAPI_DevInfo *info)
{
    // The transport is checked before the result pointer, so a missing transport wins over a NULL
    // info.
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    // A mask of 0 succeeds without writing to info; any requested bit is NOT_SUPPORTED.
    return mask != 0 ? CosRet::NOT_SUPPORTED : CosRet::OK;
}

CosRet DevAPI_ProskBlockDisk::initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length)
{
    return DevAPI_InitLock(m_transport, path, length);
}

// ---- disk object

DiskAPI_ProskBlockDisk::DiskAPI_ProskBlockDisk(BaseAPIEx_ProskCryptStore *transport)
    : TransportAPI(transport), m_sectorSize(kSectorSize)
{
}

CosRet DiskAPI_ProskBlockDisk::init_getsize_sd_context(_cosDeviceContext *context,
                                                       _device_paramter_getsize_sd *record)
{
    if (context == nullptr || record == nullptr)
        return CosRet::ARGUMENTBAD;
    context->specialOp = toU32(DeviceSpecialOp::BlockSize);
    context->specialParam = record;
    // Cleared so that getSectorSize reports 0 when the transport succeeds without storing a size.
    record->size = 0;
    return CosRet::OK;
}

CosRet DiskAPI_ProskBlockDisk::init_write_sd_context(_cosDeviceContext *context,
                                                     _device_paramter_write_sd *record, uint64_t firstBlock,
                                                     const uint8_t *data, uint64_t length)
{
    if (context == nullptr || record == nullptr)
        return CosRet::ARGUMENTBAD;
    context->specialOp = toU32(DeviceSpecialOp::BlockWrite);
    context->specialParam = record;
    record->firstBlock = firstBlock;
    record->data = data;
    record->length = length;
    return CosRet::OK;
}

CosRet DiskAPI_ProskBlockDisk::init_read_sd_context(_cosDeviceContext *context,
                                                    _device_paramter_read_sd *record, uint64_t firstBlock,
                                                    uint8_t *buffer, uint64_t length)
{
    if (context == nullptr || record == nullptr)
        return CosRet::ARGUMENTBAD;
    context->specialOp = toU32(DeviceSpecialOp::BlockRead);
    context->specialParam = record;
    record->firstBlock = firstBlock;
    record->buffer = buffer;
    record->length = length;
    return CosRet::OK;
}

CosRet DiskAPI_ProskBlockDisk::byteLength(const void *pointer, uint64_t count, uint64_t &bytes) const
{
    // Dividing the limit keeps the test itself from overflowing: with 512-byte sectors the largest
    // accepted count is 2^55 - 1, and 2^55 is refused.
    if (count > std::numeric_limits<uint64_t>::max() / m_sectorSize)
        return CosRet::ARGUMENTBAD;
    // A NULL pointer is accepted only with count 0; bytes is then 0 and the transport is still
    // called.
    if (pointer == nullptr && count != 0)
        return CosRet::ARGUMENTBAD;
    bytes = count * m_sectorSize;
    return CosRet::OK;
}

template <class Name>
CosRet DiskAPI_ProskBlockDisk::run(void *handle, const _cosDeviceContext *context, Name name)
{
    // All changes go into this copy, so the caller's context keeps its own operation fields.
    _cosDeviceContext own;
    CosRet rc = BaseAPIEx::init_cosctx(context, &own);
    if (rc == CosRet::OK)
        rc = name(&own);
    // A failure to copy or to name the operation returns before the transport is checked or
    // called.
    if (rc != CosRet::OK)
        return rc;
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // The operation travels only in the copy's specialOp and specialParam; every other pointer
    // argument is null.
    return m_transport->sendCommand(handle, &own, nullptr, nullptr, nullptr, nullptr, nullptr);
}

CosRet DiskAPI_ProskBlockDisk::readBlockData(void *handle, _cosDeviceContext *context, uint64_t position,
                                             uint8_t *buffer, uint64_t length)
{
    uint64_t bytes = 0;
    CosRet rc = byteLength(buffer, length, bytes);
    if (rc != CosRet::OK)
        return rc;
    _device_paramter_read_sd record;
    return run(handle, context, [&](_cosDeviceContext *own) {
        // The record gets the byte length, so 3 blocks become 1536, while position goes in
        // unscaled as the first block.
        return init_read_sd_context(own, &record, position, buffer, bytes);
    });
}

CosRet DiskAPI_ProskBlockDisk::writeBlockData(void *handle, _cosDeviceContext *context, uint64_t position,
                                              const uint8_t *data, uint64_t length)
{
    uint64_t bytes = 0;
    CosRet rc = byteLength(data, length, bytes);
    if (rc != CosRet::OK)
        return rc;
    _device_paramter_write_sd record;
    return run(handle, context, [&](_cosDeviceContext *own) {
        return init_write_sd_context(own, &record, position, data, bytes);
    });
}

CosRet DiskAPI_ProskBlockDisk::getSectorSize(void *handle, _cosDeviceContext *context, uint64_t *size)
{
    if (size == nullptr)
        return CosRet::ARGUMENTBAD;
    _device_paramter_getsize_sd record;
    const CosRet rc =
        run(handle, context, [&](_cosDeviceContext *own) { return init_getsize_sd_context(own, &record); });
    // size is written only on success, so a failure leaves the caller's value untouched.
    if (rc == CosRet::OK)
        *size = record.size;
    return rc;
}

CosRet DiskAPI_ProskBlockDisk::lockDisk(void *, _cosDeviceContext *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DiskAPI_ProskBlockDisk::unlockDisk(void *handle, _cosDeviceContext *context, uint64_t partition)
{
    // Routes to lockDisk, so unlocking also returns NOT_SUPPORTED without contacting the
    // transport.
    return lockDisk(handle, context, partition);
}

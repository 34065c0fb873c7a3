/*
 * Packs a template reference into the fixed feature sample record, encodes it as base64 text for
 * the framework database, and decodes such text back with checks. ruvex_storage_pack fills the
 * record, ruvex_storage_encode turns it into text for the sample, and ruvex_storage_decode
 * reverses the encoding. The accessors read the little-endian header words and need a non-null
 * record.
 */
#include "ruvex_storage_record.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "biometric_common.h"

namespace
{

// A framework encoder may add line breaks; a text longer than this cannot be
// one record and is refused before anything is allocated for it.
constexpr size_t kMaxSampleText = 2 * kRuvexStorageTextLength;



} // namespace

uint32_t ruvex_storage_pack(uint32_t deviceVersion, const uint8_t serial[kRuvexStorageSerialSize],
                            const _COSAPI_FPRecord *record, _ruvex_finger_storage *out)
{
    if (serial == nullptr || record == nullptr || out == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // An empty record names no template and has nothing to pack.
    if (record->type == COSAPI_FPDATA_EMPTY)
        return toU32(CosRet::ARGUMENTBAD);
    // The record holds a 32-bit slot index; a wider one is not cut short.
    if (record->type == COSAPI_FPDATA_INDEX && record->value > UINT32_MAX)
        return toU32(CosRet::IN_DATA_INVALID);
    if (record->type != COSAPI_FPDATA_INDEX) {
        if (record->length > kRuvexStorageDataSize)
            return toU32(CosRet::DATA_LEN_ERROR);
        // For data records, value holds the address of the bytes, so a non-zero length needs a
        // non-zero address. A zero length copies nothing.
        if (record->length > 0 && record->value == 0)
            return toU32(CosRet::ARGUMENTBAD);
    }
    // Zeroing first leaves every unused data byte at 0, so the same reference always encodes to
    // the same text.
    std::memset(out, 0, sizeof(*out));
    CommUtil_PutLe32(out->version, kRuvexStorageVersion);
    CommUtil_PutLe32(out->deviceVersion, deviceVersion);
    std::memcpy(out->serial, serial, kRuvexStorageSerialSize);
    out->type = static_cast<uint8_t>(record->type);
    if (record->type == COSAPI_FPDATA_INDEX) {
        CommUtil_PutLe32(out->length, 4);
        const auto index = static_cast<uint32_t>(record->value);
        // Slot 0x01020304 becomes data bytes 01 02 03 04, the reverse of the little-endian header
        // words.
        for (int i = 0; i < 4; ++i)
            out->data[i] = static_cast<uint8_t>(index >> (8 * (3 - i)));
    } else {
        CommUtil_PutLe32(out->length, static_cast<uint32_t>(record->length));
        if (record->length > 0)
            std::memcpy(out->data, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(record->value)),
                        record->length);
    }
    return 0;
}

uint32_t ruvex_storage_encode(const _ruvex_finger_storage *storage, char *text, size_t room)
{
    if (storage == nullptr || text == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // The check requires room for the full text plus its terminator, whatever the encoder would
    // write.
    if (room < kRuvexStorageTextLength + 1)
        return toU32(CosRet::BUFFER_TOO_SMALL);
    const int n = bio_base64_encode(reinterpret_cast<const unsigned char *>(storage), text,
                                    static_cast<int>(sizeof(*storage)));
    if (n < 0 || static_cast<size_t>(n) > kRuvexStorageTextLength)
        return toU32(CosRet::DATA_LEN_ERROR);
    return 0;
}

uint32_t ruvex_storage_decode(const char *text, _ruvex_finger_storage *out)
{
    if (text == nullptr || out == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::memset(out, 0, sizeof(*out));
    // strnlen stops one past the limit, so a huge or unterminated text is never scanned further.
    const size_t length = strnlen(text, kMaxSampleText + 1);
    if (length > kMaxSampleText)
        return toU32(CosRet::IN_DATA_INVALID);
    // The decoder writes up to the text's length.
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[length + 1]);
    if (!bytes)
        return toU32(CosRet::HOST_MEMORY);
    const int n = bio_base64_decode(text, bytes.get());
    // Any decoded size other than exactly 30,765 bytes is refused.
    if (n < 0 || static_cast<size_t>(n) != sizeof(*out))
        return toU32(CosRet::IN_DATA_INVALID);
    std::memcpy(out, bytes.get(), sizeof(*out));
    // A record whose length field exceeds the data area is zeroed again, so out never holds a
    // record that failed this check.
    if (CommUtil_GetLe32(out->length) > kRuvexStorageDataSize) {
        std::memset(out, 0, sizeof(*out));
        return toU32(CosRet::IN_DATA_INVALID);
    }
    return 0;
}

uint32_t ruvex_storage_get_version(const _ruvex_finger_storage *storage)
{
    return CommUtil_GetLe32(storage->version);
}

uint32_t ruvex_storage_get_device_version(const _ruvex_finger_storage *storage)
{
    return CommUtil_GetLe32(storage->deviceVersion);
}

uint32_t ruvex_storage_get_length(const _ruvex_finger_storage *storage)
{
    return CommUtil_GetLe32(storage->length);
}

/*
 * Stores the request fields of the stream, command and other non-APDU sets after checking them.
 * Most compose routines keep the caller's data pointer rather than a copy, so that buffer must
 * still hold the bytes when the set is wrapped. CmdSet_LockModule is the exception and copies its
 * payload. Two pointer rules are used: one accepts a pointer with a zero length as an empty
 * stream, the other demands that the pointer and the length are either both given or both absent.
 */
#include "CmdSet_Stream.h"

#include <new>
#include <stdexcept>

namespace
{

// A length needs data behind it; a pointer alone is an empty stream.
bool lengthHasData(const uint8_t *data, uint64_t len)
{
    // (p, 0) and (null, 0) pass, and (null, 5) is refused.
    return data != nullptr || len == 0;
}

// Data and length agree: both given, or neither.
bool dataMatchesLength(const uint8_t *data, uint64_t len)
{
    // Stricter than lengthHasData: (p, 0) is refused here, and so is (null, 5).
    return (data == nullptr) == (len == 0);
}

} // namespace

template <CmdSetId Id> CosRet CmdSet_Stream<Id>::compose(const uint8_t *data, uint64_t len)
{
    if (!lengthHasData(data, len))
        return CosRet::ARGUMENTBAD;
    // Only the pointer is kept; the bytes stay in the caller's buffer.
    m_data = data;
    m_dataLen = len;
    return CosRet::OK;
}

template <CmdSetId Id> CosRet CmdSet_StreamSW<Id>::compose(const uint8_t *data, uint64_t len)
{
    if (!lengthHasData(data, len))
        return CosRet::ARGUMENTBAD;
    m_data = data;
    m_dataLen = len;
    return CosRet::OK;
}

template <CmdSetId Id> CosRet CmdSet_Command<Id>::compose(uint8_t cmd, const uint8_t *data, uint64_t len)
{
    if (!dataMatchesLength(data, len))
        return CosRet::ARGUMENTBAD;
    m_cmd = cmd;
    m_data = data;
    m_dataLen = len;
    return CosRet::OK;
}

template class CmdSet_Stream<CmdSetId::SModuleBin>;
template class CmdSet_Stream<CmdSetId::BinStream>;
template class CmdSet_Stream<CmdSetId::PureBinStream>;
template class CmdSet_Stream<CmdSetId::LockModuleBin>;
template class CmdSet_StreamSW<CmdSetId::JRXBinCmd>;
template class CmdSet_StreamSW<CmdSetId::JRXTextCmd>;
template class CmdSet_Command<CmdSetId::SModule>;
template class CmdSet_Command<CmdSetId::Merisk>;

CosRet CmdSet_Simplest::compose(uint8_t cmd, const uint8_t *data, uint64_t len)
{
    if (!dataMatchesLength(data, len))
        return CosRet::ARGUMENTBAD;
    // All checks come before any field is written, so a refused call leaves the set as it was.
    if (len > kMaxField)
        return CosRet::DATA_LEN_ERROR;
    m_cmd = cmd;
    m_data = data;
    m_dataLen = len;
    // m_kind records which overload composed the set: 1 for data, 2 for a value, 3 for the command
    // alone.
    m_kind = 1;
    return CosRet::OK;
}

CosRet CmdSet_Simplest::compose(uint8_t cmd, uint64_t value)
{
    if (value > kMaxField)
        return CosRet::DATA_LEN_ERROR;
    m_cmd = cmd;
    // The value goes into m_dataLen, and m_data keeps whatever was stored before.
    m_dataLen = value;
    m_kind = 2;
    return CosRet::OK;
}

CosRet CmdSet_Simplest::compose(uint8_t cmd)
{
    m_cmd = cmd;
    // m_data and m_dataLen keep whatever a previous compose left behind.
    m_kind = 3;
    return CosRet::OK;
}

CosRet CmdSet_Reader::compose(uint8_t cmd, uint8_t p1, uint8_t p2, const uint8_t *data, uint64_t len)
{
    if (!dataMatchesLength(data, len))
        return CosRet::ARGUMENTBAD;
    if (len > kMaxDataLen)
        return CosRet::DATA_LEN_ERROR;
    m_cmd = cmd;
    m_p1 = p1;
    m_p2 = p2;
    m_data = data;
    m_dataLen = len;
    return CosRet::OK;
}

CosRet CmdSet_LockModule::compose_package(_PackageType type, const uint8_t *address, uint8_t code,
                                          const uint8_t *data, uint64_t len)
{
    // The loop below reads sizeof(m_address) bytes from address.
    if (address == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> payload;
    // The payload is copied into a local vector before any field changes, so an allocation failure
    // leaves the stored package as it was.
    if (data != nullptr && len != 0) {
        try {
            payload.assign(data, data + len);
        } catch (const std::bad_alloc &) {
            return CosRet::HOST_MEMORY;
        } catch (const std::length_error &) {
            return CosRet::HOST_MEMORY;
        }
    }
    m_packageType = type;
    for (unsigned i = 0; i < sizeof(m_address); ++i)
        m_address[i] = address[i];
    m_code = code;
    m_payload.swap(payload);
    return CosRet::OK;
}

CosRet CmdSet_NUQ::compose(uint8_t cmd, const uint8_t *param, uint64_t paramLen, const uint8_t *data,
                           uint64_t dataLen)
{
    // Both pairs go through the same rule before anything is stored.
    if (!lengthHasData(data, dataLen) || !lengthHasData(param, paramLen))
        return CosRet::ARGUMENTBAD;
    m_cmd = cmd;
    m_param = param;
    m_paramLen = paramLen;
    m_data = data;
    m_dataLen = dataLen;
    return CosRet::OK;
}

/*
 * Implements the partner module operations over the HID and vendor-class transports. Each public
 * method checks readiness, validates its arguments and builds a request, often the slot byte
 * followed by data. It then passes the request through run to smodule::command together with the
 * reply parser. Readers route the answer through readSlot or handBack, and getFingerName first
 * reshapes it with modreply::fingerName.
 */
#include "HSWQAPI_Modules.h"

#include <cstring>
#include <new>
#include <vector>

#include "MOCTableRecord.h"
#include "ModuleReplies.h"
#include "SModuleExchange.h"

namespace
{

// The slot byte of an index record; ARGUMENTBAD for anything else.
CosRet slotByte(const _COSAPI_FPRecord *record, uint8_t &slot)
{
    // moc::kMaxSlotByte bounds the value, so a larger slot is refused instead of being cut down to
    // another slot's byte.
    if (record == nullptr || record->type != COSAPI_FPDATA_INDEX || record->value > moc::kMaxSlotByte)
        return CosRet::ARGUMENTBAD;
    slot = static_cast<uint8_t>(record->value);
    return CosRet::OK;
}

} // namespace

// The parser is allocated without throwing; a failed allocation leaves m_parser null, and ready
// reports that.
template <class Transport>
HSWQModuleAPI<Transport>::HSWQModuleAPI(Transport *transport)
    : TransportAPI<HSWQAPI, Transport>(transport), m_parser(new (std::nothrow) RecvParser_SModule)
{
}

template <class Transport> HSWQModuleAPI<Transport>::~HSWQModuleAPI() = default;

template <class Transport> CosRet HSWQModuleAPI<Transport>::ready() const
{
    // Every public method calls this before examining its arguments, so a missing transport or
    // parser takes precedence over bad input.
    return linkReady(this->m_transport, m_parser);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::run(void *handle, const Ctx *context, uint8_t command,
                                     const std::vector<uint8_t> &data, std::vector<uint8_t> *reply)
{
    // An empty request passes a NULL pointer with length 0 rather than the data pointer of an
    // empty vector.
    return smodule::command(*this->m_transport, handle, context, command,
                            data.empty() ? nullptr : data.data(), data.size(), reply, m_parser.get());
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::setSelfData(void *handle, Ctx *context, const uint8_t *data, uint64_t length)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (data == nullptr)
        return CosRet::ARGUMENTBAD;
    // The data must be exactly 32 bytes, else DATA_LEN_ERROR with nothing sent.
    if (length != kSelfDataLength)
        return CosRet::DATA_LEN_ERROR;
    return run(handle, context, CMD_SELF_DATA, std::vector<uint8_t>(data, data + length), nullptr);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::setTemplate(void *handle, Ctx *context, Rec record, const uint8_t *data,
                                             uint64_t length)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    uint8_t slot = 0;
    ret = slotByte(record, slot);
    // A bad slot, an empty template and NULL data all give ARGUMENTBAD, whatever code slotByte
    // returned.
    if (ret != CosRet::OK || length == 0 || data == nullptr)
        return CosRet::ARGUMENTBAD;
    // One byte of the frame's data goes to the slot, so a template may use at most kMaxRequestData
    // - 1 bytes.
    if (length > smodule::kMaxRequestData - 1)
        return CosRet::DATA_LEN_ERROR;
    std::vector<uint8_t> request;
    request.reserve(length + 1);
    request.push_back(slot);
    request.insert(request.end(), data, data + length);
    return run(handle, context, CMD_SET_TEMPLATE, request, nullptr);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::readSlot(void *handle, Ctx *context, uint8_t command, Rec record,
                                          uint8_t *buffer, uint64_t *length, Shape shape)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    uint8_t slot = 0;
    ret = slotByte(record, slot);
    if (ret != CosRet::OK || length == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> reply;
    // The request is the single slot byte.
    ret = run(handle, context, command, {slot}, &reply);
    if (ret != CosRet::OK)
        return ret;
    // With a shape, the reshaped copy is handed back; otherwise the reply itself is.
    return smodule::handBack(shape != nullptr ? shape(reply.data(), reply.size()) : reply, buffer, length);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::getTemplate(void *handle, Ctx *context, Rec record, uint8_t *buffer,
                                             uint64_t *length)
{
    return readSlot(handle, context, CMD_GET_TEMPLATE, record, buffer, length);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::setHash(void *handle, Ctx *context, Rec record, const uint8_t *data,
                                         uint64_t length)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    uint8_t slot = 0;
    ret = slotByte(record, slot);
    if (ret != CosRet::OK || data == nullptr)
        return CosRet::ARGUMENTBAD;
    if (length != kHashLength)
        return CosRet::DATA_LEN_ERROR;
    // Request: the slot byte, then the 32-byte hash, 33 bytes in all.
    std::vector<uint8_t> request{slot};
    request.insert(request.end(), data, data + length);
    return run(handle, context, CMD_SET_HASH, request, nullptr);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::getHash(void *handle, Ctx *context, Rec record, uint8_t *buffer,
                                         uint64_t *length)
{
    return readSlot(handle, context, CMD_GET_HASH, record, buffer, length);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::setFingerName(void *handle, Ctx *context, Rec record, const char *name)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    uint8_t slot = 0;
    ret = slotByte(record, slot);
    if (ret != CosRet::OK || name == nullptr)
        return CosRet::ARGUMENTBAD;
    // strnlen stops at 96; a result of 96 means there is no zero byte within the field, so the
    // name is too long.
    const size_t n = strnlen(name, kNameField);
    if (n > kNameField - 1)
        return CosRet::DATA_LEN_ERROR;
    // Example: slot 3 with name "ab" gives 97 bytes: 3, 'a', 'b', then 94 zeros, so a terminator
    // is always sent.
    std::vector<uint8_t> request(1 + kNameField, 0);
    request[0] = slot;
    std::memcpy(request.data() + 1, name, n);
    return run(handle, context, CMD_SET_NAME, request, nullptr);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::getFingerName(void *handle, Ctx *context, Rec record, char *buffer,
                                               uint64_t *length)
{
    // The reply passes through modreply::fingerName, which shapes it before it is copied out.
    return readSlot(handle, context, CMD_GET_NAME, record, reinterpret_cast<uint8_t *>(buffer), length,
                    modreply::fingerName);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::sendFidoCommand(void *handle, Ctx *context, const uint8_t *command,
                                                 uint64_t length, uint8_t *reply, uint64_t *replyLength)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (replyLength == nullptr || length == 0 || command == nullptr)
        return CosRet::ARGUMENTBAD;
    // A FIDO command has no slot byte, so it may fill the whole request data.
    if (length > smodule::kMaxRequestData)
        return CosRet::DATA_LEN_ERROR;
    std::vector<uint8_t> answer;
    ret = run(handle, context, CMD_FIDO, std::vector<uint8_t>(command, command + length), &answer);
    if (ret != CosRet::OK)
        return ret;
    return smodule::handBack(answer, reply, replyLength);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::setMultiFingerFlag(void *handle, Ctx *context, uint8_t flag)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Any nonzero flag becomes 0x55 on the wire, and zero becomes 0xFF.
    return run(handle, context, CMD_SET_MULTI_FINGER, {flag != 0 ? kMultiFingerOn : kMultiFingerOff},
               nullptr);
}

template <class Transport>
CosRet HSWQModuleAPI<Transport>::getMultiFingerFlag(void *handle, Ctx *context, uint8_t *flag)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (flag == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> reply;
    // The read carries no request data.
    ret = run(handle, context, CMD_GET_MULTI_FINGER, {}, &reply);
    if (ret != CosRet::OK)
        return ret;
    if (reply.empty())
        return CosRet::RECEIVE_DATA_INVALID;
    *flag = reply[0] == kMultiFingerOn ? 1 : 0;
    return CosRet::OK;
}

// The member definitions live in this file, so both transports are instantiated here to match the
// extern declarations in the header.
template class HSWQModuleAPI<BaseAPIEx_HIDKey>;
template class HSWQModuleAPI<BaseAPIEx_WBFKey>;

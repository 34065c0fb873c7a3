/*
 * Runs the disk families' PIN operations as single Merisk command exchanges over the transport
 * held by the base class. Public operations check the transport, then go through sendPins (which
 * assembles one or two PIN parts) or stateQuery (which asks for PIN info). Both end in exchange,
 * which composes the request, sends it under the object's cipher record and maps the reply's
 * command and status bytes to a CosRet. The typeFirst flag fixed by each constructor decides
 * whether the type byte leads the data and whether reloadPIN reaches the device.
 */
#include "AuthAPI_Disk.h"

#include <vector>

#include "CmdControlParam.h"
#include "CmdProtocal_Wipe.h"
#include "CmdSet_Stream.h"
#include "DiskReplies.h"
#include "RecvParser_Merisk.h"

namespace
{
// Disk command bytes. 0x52 serves both the retry count and the init state, which differ only in
// how the reply data is decoded.
constexpr uint8_t kVerifyState = 0x51;
constexpr uint8_t kPinInfo = 0x52;
constexpr uint8_t kVerify = 0x53;
constexpr uint8_t kChange = 0x54;
constexpr uint8_t kReload = 0x58;
// Placed between the old and new PIN: old 31 32 with new 33 34 gives 31 32 FF 33 34, and on KEZU
// with kind 1 the data becomes 01 31 32 FF 33 34.
constexpr uint8_t kSeparator = 0xFF;
} // namespace

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::exchange(void *handle, _cosDeviceContext *context, uint8_t command,
                                           const uint8_t *data, uint64_t length, bool waitControl,
                                           CmdSet_Merisk &reply)
{
    CmdSet_Merisk request;
    // A compose failure is returned before anything is sent to the device.
    CosRet rc = request.compose(command, data, length);
    if (rc != CosRet::OK)
        return rc;
    // Fresh control and protocol records for each call. The control record is passed only when
    // waitControl is set; otherwise the transport's own default applies.
    CmdControlParam control;
    Param param;
    // `this->` is required because m_transport lives in the dependent base Holder, which
    // unqualified lookup inside a template does not search. A null m_crypt sends plain blocks.
    rc = this->m_transport->sendCommand(handle, context, m_crypt, waitControl ? &control : nullptr, &param,
                                        &request, &reply);
    if (rc != CosRet::OK)
        return rc;
    // A successful transfer is not yet success: the parser can still map the reply to an error
    // such as DEV_PIN_VERIFY_FAIL, which getPINVerifyState turns into state 0.
    return static_cast<CosRet>(RecvParser_Merisk::receiveData2COSRet(reply.m_cmd, reply.m_status));
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::sendPins(void *handle, _cosDeviceContext *context, uint8_t command,
                                           uint8_t kind, const uint8_t *first, uint64_t firstLength,
                                           const uint8_t *second, uint64_t secondLength, bool separated)
{
    // A null part is accepted only with length 0, where it means an empty part.
    if ((first == nullptr && firstLength != 0) || (second == nullptr && secondLength != 0))
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    // The reply's in-data buffer is reset before sending; if that fails, nothing goes out.
    CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    // A single PIN outside KEZU goes to the command set as the caller gave it,
    // so a pointer with length 0 is refused there and NULL sends no data.
    if (!m_typeFirst && !separated)
        return exchange(handle, context, command, first, firstLength, command == kReload, reply);
    return cmdprotocal::guarded([&] {
        std::vector<uint8_t> data;
        // The wipe helper is bound to the buffer before any PIN byte is copied into it.
        cmdprotocal::WipeOnExit wipe{data};
        // Room for both parts plus at most two extra bytes (type and separator), e.g. 6 + 6 gives
        // 14. Because of this, push_back and insert never reallocate and leave an earlier copy of
        // the PIN behind.
        data.reserve(firstLength + secondLength + 2);
        if (m_typeFirst)
            data.push_back(kind);
        // Zero-length parts, which may be null, are skipped, so only non-null pointers reach
        // insert.
        if (firstLength != 0)
            data.insert(data.end(), first, first + firstLength);
        if (separated)
            data.push_back(kSeparator);
        if (secondLength != 0)
            data.insert(data.end(), second, second + secondLength);
        // Only reload (0x58) asks for the control record.
        return exchange(handle, context, command, data.data(), data.size(), command == kReload, reply);
    });
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::verifyPIN(void *handle, _cosDeviceContext *context, uint8_t kind,
                                            const uint8_t *pin, uint64_t length)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // m_marker comes from a nothrow allocation, so it is null if that allocation failed.
    if (m_marker == nullptr)
        return CosRet::RECVPARSER_INVALID;
    // A single PIN with no separator. Outside KEZU this passes the caller's pointer straight to
    // compose.
    return sendPins(handle, context, kVerify, kind, pin, length, nullptr, 0, false);
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::changePIN(void *handle, _cosDeviceContext *context, uint8_t kind,
                                            const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                                            uint64_t newLength)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // Separated: the old PIN comes first, then FF, then the new PIN.
    return sendPins(handle, context, kChange, kind, oldPin, oldLength, newPin, newLength, true);
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::reloadPIN(void *handle, _cosDeviceContext *context, uint8_t kind,
                                            const uint8_t *pin, uint64_t length, uint8_t newKind,
                                            const uint8_t *newPin, uint64_t newLength)
{
    // Checked before the transport, so outside KEZU even a null transport gives NOT_SUPPORTED
    // without any IO.
    if (!m_typeFirst)
        return AuthAPI::reloadPIN(handle, context, kind, pin, length, newKind, newPin, newLength);
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // The disk defines this command without the authorising PIN.
    return sendPins(handle, context, kReload, newKind, newPin, newLength, nullptr, 0, false);
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::stateQuery(void *handle, _cosDeviceContext *context, uint8_t kind,
                                             CmdSet_Merisk &reply)
{
    CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    // On KEZU the single data byte is the by-value parameter `kind`; its address stays valid
    // because the exchange completes inside this call. Otherwise the query carries no data.
    return exchange(handle, context, kPinInfo, m_typeFirst ? &kind : nullptr, m_typeFirst ? 1 : 0, true,
                    reply);
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::getRetryCount(void *handle, _cosDeviceContext *context, uint8_t kind,
                                                uint64_t *count)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    const CosRet rc = stateQuery(handle, context, kind, reply);
    // The reply data filled in by the exchange is decoded by the reply helper only when the
    // exchange succeeded.
    return rc != CosRet::OK ? rc : DiskReply_RetryCount(reply.m_inData, reply.m_inDataLen, count);
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::getPINInitState(void *handle, _cosDeviceContext *context, uint8_t kind,
                                                  uint8_t *state)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (state == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Merisk reply;
    const CosRet rc = stateQuery(handle, context, kind, reply);
    return rc != CosRet::OK ? rc : DiskReply_InitState(reply.m_inData, reply.m_inDataLen, state);
}

template <class Holder, class Param>
CosRet DiskPinAPI<Holder, Param>::getPINVerifyState(void *handle, _cosDeviceContext *context, uint8_t kind,
                                                    uint8_t *state)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (state == nullptr)
        return CosRet::ARGUMENTBAD;
    // The kind goes into the high nibble with 1 in the low nibble: kind 2 gives 0x21. Kinds of 16
    // and above lose their high bits in the cast, e.g. 0x12 also gives 0x21.
    const uint8_t query = static_cast<uint8_t>(kind << 4 | 1);
    CmdSet_Merisk reply;
    const CosRet rc = exchange(handle, context, kVerifyState, &query, 1, true, reply);
    // A wrong-PIN answer is reported as OK with state 0. Any other error is returned with *state
    // left untouched.
    if (rc == CosRet::OK || rc == CosRet::DEV_PIN_VERIFY_FAIL) {
        *state = rc == CosRet::OK ? 1 : 0;
        return CosRet::OK;
    }
    return rc;
}

// The member bodies exist only in this file, so every Holder and Param pair a class uses must be
// instantiated here, matching the extern declarations in the header.
template class DiskPinAPI<DiskPinHolderVQ, ProtocalParam_Mevu>;
template class DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_MevuVQ>, ProtocalParam_Mevu>;
template class DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_SafeDisk>, ProtocalParam_SafeDisk>;
template class DiskPinAPI<TransportAPI<AuthAPI, BaseAPIEx_Mevu>, ProtocalParam_Mevu>;

namespace
{
// Points at the transport's own cipher record. A null transport gives a null record, and the
// operations then fail on their transport check.
template <class Transport> CmdCryptParam *ownKey(Transport *transport)
{
    return transport != nullptr ? &transport->m_cryptParam : nullptr;
}
} // namespace

// Non-KEZU form. The transport's key is used only when `encrypt` is set, and the flag is also
// forwarded to the holder together with the transport.
AuthAPI_FPDiskBase::AuthAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool encrypt)
    : DiskPinAPI(false, encrypt ? ownKey(transport) : nullptr, transport, encrypt)
{
}

// KEZU form: the type byte goes first, and the transport's key is always used.
AuthAPI_FPDiskKEZU::AuthAPI_FPDiskKEZU(BaseAPIEx_MevuVQ *transport)
    : DiskPinAPI(true, ownKey(transport), transport)
{
}

AuthAPI_Safe2Disk::AuthAPI_Safe2Disk(BaseAPIEx_SafeDisk *transport)
    : DiskPinAPI(false, ownKey(transport), transport)
{
}

AuthAPI_MevuDisk::AuthAPI_MevuDisk(BaseAPIEx_Mevu *transport)
    : DiskPinAPI(false, ownKey(transport), transport)
{
}

// The raw pass-through of the card families (CCID cards and loaders, the TF
// crypto card, the Bluetooth devices): the caller's bytes go out as a byte
// stream through the family's transport, and the whole reply comes back,
// status word included and never interpreted. One routine for every
// transport whose sendCommand takes (handle, context, cipher, control,
// record, request set, reply set).
#pragma once
#include <cstdint>
#include <cstring>

#include "CmdSet_Stream.h"
#include "COSCommon.h"
#include "DeviceContext.h"

namespace cardapi
{

// Hands `n` reply bytes to a caller's buffer: a NULL buffer receives the
// length only; a capacity below n is BUFFER_TOO_SMALL with nothing copied and
// the length left as it was; otherwise the bytes are copied and n stored.
template <typename Length> CosRet deliver(const uint8_t *data, uint64_t n, uint8_t *out, Length *outLength)
{
    if (out == nullptr) {
        *outLength = static_cast<Length>(n);
        return n > static_cast<uint64_t>(static_cast<Length>(-1)) ? CosRet::BUFFER_TOO_SMALL : CosRet::OK;
    }
    if (*outLength < n)
        return CosRet::BUFFER_TOO_SMALL;
    if (n != 0)
        std::memcpy(out, data, n);
    *outLength = static_cast<Length>(n);
    return CosRet::OK;
}

// BASEAPI_INVALID without a transport, a request or a reply-length pointer;
// a length without bytes is ARGUMENTBAD. The reply set holds up to 102,400
// bytes. `Param` is the family's parameter record, made for the exchange.
template <typename Param, typename Transport>
CosRet passThrough(Transport *transport, void *handle, _cosDeviceContext *context, const uint8_t *request,
                   uint64_t length, uint8_t *out, uint64_t *outLength)
{
    if (transport == nullptr || outLength == nullptr || request == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_BinStream command;
    CosRet rc = command.compose(request, length);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_BinStream reply;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    Param param;
    rc = transport->sendCommand(handle, context, nullptr, nullptr, &param, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    return deliver(reply.m_inData, reply.m_inDataLen, out, outLength);
}

} // namespace cardapi

/*
 * Runs one SModule command over a fingerprint module's transport. commandOnce builds the request,
 * readies the reply and sends through transferOnce, which on the serial line uses plain
 * sendCommand without a reply parser. transfer picks each transport's own frame record and, on the
 * serial line, passes the caller's parser on. runCommand and the command template join prepare, a
 * transfer overload and finish, so reply data reach the caller only after the reply status maps to
 * OK.
 */
#include "SModuleExchange.h"

#include "CmdProtocal_FelvoModule.h"
#include "CmdProtocal_SerialFPModule.h"
#include "CmdProtocal_WBFKey.h"
#include "DevAPI_Common.h"
#include "OpContext.h"
#include "ProtocalParam.h"
#include "RecvParser_SModule.h"

namespace smodule
{

namespace
{

// Each call uses a fresh WBFKey frame record, the transport's current channel parameters and a
// null control record.
CosRet transferOnce(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out,
                    CmdSet_SModule &in)
{
    ProtocalParam_WBFKey param;
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in);
}

// Serial-line counterpart of the overload above; it gives sendCommand no parser, so the retrying
// exchange that transfer uses is not taken.
CosRet transferOnce(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out,
                    CmdSet_SModule &in)
{
    ProtocalParam_SerialFPModule param;
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in);
}

template <class Transport>
CosRet commandOnceOn(Transport &t, void *h, const _cosDeviceContext *c, uint64_t timeoutMs, uint8_t command,
                     const uint8_t *data, uint64_t length, CmdSet_SModule &reply)
{
    // The context copy carries the timeout when it is nonzero; a failure building it shows in
    // status() and stops every later step.
    const OpContext opContext(c, timeoutMs);
    CmdSet_SModule request;
    CosRet rc = opContext.status();
    if (rc == CosRet::OK)
        rc = request.compose(command, data, length);
    if (rc == CosRet::OK)
        rc = reply.resetInData();
    if (rc == CosRet::OK)
        rc = transferOnce(t, h, opContext.get(), request, reply);
    // A setup or transport error is returned as it stands; the reply's status byte is mapped only
    // after a clean exchange, so OK here means the module accepted the command.
    return rc != CosRet::OK ? rc : static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_status));
}

} // namespace

// Non-template entry points, so callers see only these two transports.
CosRet commandOnce(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, uint64_t timeoutMs, uint8_t command,
                   const uint8_t *data, uint64_t length, CmdSet_SModule &reply)
{
    return commandOnceOn(t, h, c, timeoutMs, command, data, length, reply);
}

CosRet commandOnce(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, uint64_t timeoutMs,
                   uint8_t command, const uint8_t *data, uint64_t length, CmdSet_SModule &reply)
{
    return commandOnceOn(t, h, c, timeoutMs, command, data, length, reply);
}

CosRet transfer(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out, CmdSet_SModule &in,
                RecvParser_SModule *)
{
    return transferOnce(t, h, c, out, in);
}

// Only the serial overload uses the parser argument; this one and the others ignore it.
CosRet transfer(BaseAPIEx_HIDKey &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out, CmdSet_SModule &in,
                RecvParser_SModule *)
{
    ProtocalParam_HIDKey param; // "VRQL", type 0xC0 at 4, 64-byte reports, no timeout, trailing report
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in);
}

CosRet transfer(BaseAPIEx_FelvoModule &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out,
                CmdSet_SModule &in, RecvParser_SModule *)
{
    ProtocalParam_FelvoModule param; // zeroed: the default read length
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in);
}

CosRet transfer(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, CmdSet_SModule &out,
                CmdSet_SModule &in, RecvParser_SModule *parser)
{
    ProtocalParam_SerialFPModule param;
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in, parser);
}

CosRet prepare(uint8_t command, const uint8_t *data, uint64_t length, CmdSet_SModule &out, CmdSet_SModule &in)
{
    // A zero length always sends no data, even when the pointer is set; if composing fails, `in`
    // is left as it was.
    const CosRet ret = out.compose(command, length == 0 ? nullptr : data, length);
    return ret != CosRet::OK ? ret : in.resetInData();
}

CosRet finish(const CmdSet_SModule &in, std::vector<uint8_t> *reply)
{
    // The status is checked first, so on a device error `reply` keeps its old contents.
    const CosRet ret = static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(in.m_status));
    if (ret != CosRet::OK)
        return ret;
    if (reply != nullptr) {
        // A reply with no data clears `reply` instead of leaving earlier bytes in it.
        if (in.m_inData == nullptr || in.m_inDataLen == 0)
            reply->clear();
        else
            reply->assign(in.m_inData, in.m_inData + in.m_inDataLen);
    }
    return CosRet::OK;
}

// The transport travels type-erased with its matching send function; the request and reply frames
// are local and last only for this exchange.
CosRet runCommand(CosRet (*send)(void *, void *, const _cosDeviceContext *, CmdSet_SModule &,
                                 CmdSet_SModule &, RecvParser_SModule *),
                  void *transport, void *handle, const _cosDeviceContext *context, uint8_t command,
                  const uint8_t *data, uint64_t length, std::vector<uint8_t> *reply,
                  RecvParser_SModule *parser)
{
    CmdSet_SModule out;
    CmdSet_SModule in;
    CosRet ret = prepare(command, data, length, out, in);
    if (ret != CosRet::OK)
        return ret;
    ret = send(transport, handle, context, out, in, parser);
    return ret != CosRet::OK ? ret : finish(in, reply);
}

CosRet handBack(const std::vector<uint8_t> &bytes, uint8_t *out, uint64_t *length)
{
    return DevAPI_HandBack(bytes.data(), bytes.size(), out, length);
}

} // namespace smodule

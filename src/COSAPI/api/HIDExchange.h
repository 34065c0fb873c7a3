// The common exchange of the HID key and e-wallet device objects: a fresh
// reply buffer, the transport's exchange with the operation's report record
// and cipher, and, for APDUs and reader frames (sets with a status word), the
// status word mapped by RecvParser_SKF. Byte streams come back unexamined.
#pragma once
#include <type_traits>

#include "CmdSet_Stream.h"
#include "COSCommon.h"
#include "DeviceContext.h"
#include "RecvParser_SKF.h"

namespace hidkey
{

template <class Transport, class Record, class Set>
CosRet run(Transport *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
           Record &record, Set &command, Set &reply)
{
    CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    rc = transport->sendCommand(handle, context, crypt, nullptr, &record, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    if constexpr (!std::is_same_v<Set, CmdSet_BinStream>) {
        const uint32_t mapped = RecvParser_SKF::receiveData2COSRet(reply.m_sw);
        if (mapped != 0)
            return static_cast<CosRet>(mapped);
    }
    return CosRet::OK;
}

} // namespace hidkey

// Helpers shared by the serial transport tests.
#pragma once
#include <cstdint>
#include <vector>

#include "CmdProtocal.h"
#include "CmdProtocal_SerialFPModule.h"
#include "DeviceIo.h"
#include "SerialComm.h"

namespace serialtest
{

inline _deviceContext exchangeContext(uint32_t direction, uint64_t timeoutMs = 0)
{
    _deviceContext c{};
    c.direction = direction;
    c.timeoutGiven = timeoutMs != 0 ? 1 : 0;
    c.timeout = timeoutMs;
    return c;
}

// What the serial transport class does with one exchange through a
// registry handle: write the frame, find the sync bytes byte by byte, read
// the header, the payload and the CRC, and unwrap the whole frame. A
// transport failure is returned as COMMUNICATE_FAIL, its own code in
// *transport.
inline CosRet exchange(void *handle, CmdProtocal &protocol, const CmdSet &request, CmdSet &reply,
                       uint64_t timeoutMs, uint32_t *transport = nullptr, const CmdCryptParam *crypt = nullptr)
{
    uint32_t ignored = 0;
    uint32_t &code = transport != nullptr ? *transport : ignored;
    code = 0;
    ProtocalParam_SerialFPModule param;
    std::vector<uint8_t> out(kSerialCommMaxTransfer);
    uint64_t outLen = out.size();
    CosRet rc = protocol.wrapCmd(crypt, &param, &request, out.data(), &outLen);
    if (rc != CosRet::OK)
        return rc;
    const _deviceContext write = exchangeContext(1, timeoutMs);
    const _deviceContext read = exchangeContext(2, timeoutMs);
    if ((code = DeviceIo_SendCmd_Ex(handle, &write, out.data(), outLen, nullptr, nullptr)) != 0)
        return CosRet::COMMUNICATE_FAIL;

    uint64_t syncLen = 0;
    protocol.getSyncByteLen(&syncLen);
    std::vector<uint8_t> frame;
    for (uint64_t position = 0; position < syncLen;) {
        uint8_t byte = 0;
        uint64_t one = 1;
        if ((code = DeviceIo_SendCmd_Ex(handle, &read, nullptr, 0, &byte, &one)) != 0)
            return CosRet::COMMUNICATE_FAIL;
        if (protocol.checkSyncByte(byte, position) == CosRet::OK) {
            frame.push_back(byte);
            ++position;
        } else {
            frame.clear();
            position = protocol.checkSyncByte(byte, 0) == CosRet::OK ? 1 : 0;
            if (position == 1)
                frame.push_back(byte);
        }
    }
    auto readMore = [&](uint64_t n) {
        const size_t at = frame.size();
        frame.resize(at + n);
        return code = DeviceIo_SendCmd_Ex(handle, &read, nullptr, 0, frame.data() + at, &n);
    };
    if (readMore(4) != 0)
        return CosRet::COMMUNICATE_FAIL;
    const uint64_t len = static_cast<uint64_t>(frame[6] << 8 | frame[7]);
    if (readMore(len + 2) != 0)
        return CosRet::COMMUNICATE_FAIL;
    reply.resetInData();
    return protocol.unwrapCmd(crypt, &param, frame.data(), frame.size(), &reply);
}

} // namespace serialtest

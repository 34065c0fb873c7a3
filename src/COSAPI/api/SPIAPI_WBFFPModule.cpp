/*
 * Drives a fingerprint sensor's reset, chip-select and interrupt lines and its SPI bus through a
 * USB bridge. Each public call checks the transport and composes one CmdSet_Simplest request. Line
 * changes only send that request. The other calls run exchange, which sends, reads the answer with
 * a separate input transfer and maps its status byte. spiRead and getIntLevel then take their data
 * from the reply frame.
 */
#include "SPIAPI_WBFFPModule.h"

#include <cstring>
#include <new>

#include "CmdProtocal_Simple.h"
#include "CmdSet_Stream.h"

namespace
{
constexpr uint8_t kResetLow = 0x91;
constexpr uint8_t kResetHigh = 0x92;
constexpr uint8_t kCsLow = 0x93;
constexpr uint8_t kCsHigh = 0x94;
constexpr uint8_t kWrite = 0xA1;
constexpr uint8_t kRead = 0xA2;
constexpr uint8_t kIntLevel = 0xA3;
// Two-byte argument composed after the interrupt-level opcode.
constexpr uint64_t kIntLevelValue = 0x0001;
} // namespace

// The marker is made with nothrow new, so it may be null; the destructor's delete works either
// way.
SPIAPI_WBFFPModule::SPIAPI_WBFFPModule(BaseAPIEx_USBMockSPI *transport)
    : TransportAPI(transport), m_marker(new (std::nothrow) RecvParser_Simplest)
{
}

SPIAPI_WBFFPModule::~SPIAPI_WBFFPModule()
{
    delete m_marker;
}

// Output-only transfer with a fresh bridge record and no channel or control record; nothing is
// read back.
CosRet SPIAPI_WBFFPModule::send(void *handle, _cosDeviceContext *context, CmdSet_Simplest &request)
{
    ProtocalParam_USBMockSPI param;
    return m_transport->sendOutput(handle, context, nullptr, nullptr, &param, &request);
}

CosRet SPIAPI_WBFFPModule::exchange(void *handle, _cosDeviceContext *context, CmdSet_Simplest &request,
                                    CmdSet_Simplest &reply)
{
    CosRet rc = send(handle, context, request);
    if (rc != CosRet::OK)
        return rc;
    // The reply is readied only after the request went out, and sendInput then fills it; a failed
    // send returns without any read.
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_USBMockSPI param;
    rc = m_transport->sendInput(handle, context, nullptr, nullptr, &param, &reply);
    if (rc != CosRet::OK)
        return rc;
    return static_cast<CosRet>(RecvParser_Simplest::receiveData2COSRet(reply.m_status));
}

CosRet SPIAPI_WBFFPModule::sensorSetReset(void *handle, _cosDeviceContext *context, uint8_t level)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_Simplest request;
    // Any nonzero level selects the high opcode; no answer is read, so OK means only that the
    // frame was sent.
    const CosRet rc = request.compose(level != 0 ? kResetHigh : kResetLow);
    return rc != CosRet::OK ? rc : send(handle, context, request);
}

CosRet SPIAPI_WBFFPModule::setCS(void *handle, _cosDeviceContext *context, uint8_t level)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_Simplest request;
    const CosRet rc = request.compose(level != 0 ? kCsHigh : kCsLow);
    return rc != CosRet::OK ? rc : send(handle, context, request);
}

CosRet SPIAPI_WBFFPModule::spiWrite(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                    uint64_t length)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // 65,536 or more bytes are refused before anything is composed or sent.
    if (length > kMaxCount)
        return CosRet::ARGUMENTBAD;
    CmdSet_Simplest request;
    CmdSet_Simplest reply;
    const CosRet rc = request.compose(kWrite, data, length);
    return rc != CosRet::OK ? rc : exchange(handle, context, request, reply);
}

CosRet SPIAPI_WBFFPModule::spiRead(void *handle, _cosDeviceContext *context, uint8_t *buffer,
                                   uint64_t *length)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (length == nullptr || *length > kMaxCount)
        return CosRet::ARGUMENTBAD;
    CmdSet_Simplest request;
    CmdSet_Simplest reply;
    // The wanted count goes out even when buffer is null, so a size query still performs the bus
    // read and discards the bytes.
    CosRet rc = request.compose(kRead, *length);
    if (rc == CosRet::OK)
        rc = exchange(handle, context, request, reply);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t n = reply.m_inDataLen;
    if (buffer == nullptr) {
        *length = n;
        return CosRet::OK;
    }
    // Example: 64 wanted and 60 returned copies 60 bytes and sets *length to 60; a reply longer
    // than *length leaves the buffer and *length unchanged.
    if (*length < n)
        return CosRet::BUFFER_TOO_SMALL;
    if (n > 0)
        std::memcpy(buffer, reply.m_inData, n);
    *length = n;
    return CosRet::OK;
}

CosRet SPIAPI_WBFFPModule::getIntLevel(void *handle, _cosDeviceContext *context, uint8_t *level)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (level == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_Simplest request;
    CmdSet_Simplest reply;
    CosRet rc = request.compose(kIntLevel, kIntLevelValue);
    if (rc == CosRet::OK)
        rc = exchange(handle, context, request, reply);
    if (rc != CosRet::OK)
        return rc;
    // Only the reply's first byte is the level; an empty reply is refused, not read.
    if (reply.m_inDataLen == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    *level = reply.m_inData[0];
    return CosRet::OK;
}

/*
 * Binds each serial family to the shared BaseAPIEx_SerialLine shape: sendOutput writes the wrapped
 * request, sendCommand runs both halves with pauses, and each class's sendInput hands
 * baseapiex::receiveReply a callback that fills the exchange buffer from the line in its own
 * framing. The module frame and lock package readers are given exactReader, which turns one
 * transfer into an exact-length read. The fingerprint module class also adds a retrying
 * sendCommand.
 */
#include "BaseAPIEx_Serial.h"

#include <cstring>
#include <new>

#include "BaseAPIEx_Exchange.h"
#include "RecvParser_SModule.h"

using baseapiex::ExchangeBuffer;

namespace
{

// Wait used by the two module classes after each half of an exchange; the other two pass 0.
constexpr uint64_t kModulePauseMs = 5;
constexpr uint8_t kLineFeed = 0x0A;

// Reads exactly n bytes into `at`; a shorter delivery is RECEIVE_DATA_INVALID.
CosRet readExactly(void *handle, const _deviceContext &context, uint8_t *at, uint64_t n)
{
    // got starts as the requested count and comes back as the count delivered; with no output
    // buffer the transfer only reads.
    uint64_t got = n;
    const CosRet rc = baseapiex::transfer(handle, context, nullptr, 0, at, &got);
    if (rc != CosRet::OK)
        return rc;
    return got == n ? CosRet::OK : CosRet::RECEIVE_DATA_INVALID;
}

// readExactly as the `read(at, n)` the frame readers take.
auto exactReader(void *handle, const _deviceContext &context)
{
    // Captures the context by reference, so the returned reader must only be used inside the
    // callback that received that context.
    return [handle, &context](uint8_t *at, uint64_t n) { return readExactly(handle, context, at, n); };
}

} // namespace

// ---- shared shape

template <typename Line, typename Param> BaseAPIEx_SerialLine<Line, Param>::~BaseAPIEx_SerialLine()
{
    // The base owns the protocol passed to its constructor.
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

template <typename Line, typename Param>
CosRet BaseAPIEx_SerialLine<Line, Param>::sendOutput(void *handle, const _cosDeviceContext *context,
                                                     CmdCryptParam *crypt, CmdControlParam *, Param *param,
                                                     CmdSet *command)
{
    // The control record is not used when writing.
    return baseapiex::sendRequest(m_cmdProtocal, handle, context, crypt, param, command);
}

// sendOutput, pause, sendInput, pause (the pauses after successes only).
template <typename Line, typename Param>
CosRet BaseAPIEx_SerialLine<Line, Param>::sendCommand(void *handle, const _cosDeviceContext *context,
                                                      CmdCryptParam *crypt, CmdControlParam *control,
                                                      Param *param, CmdSet *command, CmdSet *reply)
{
    CosRet rc = sendOutput(handle, context, crypt, control, param, command);
    if (rc != CosRet::OK)
        return rc;
    baseapiex::pause(m_pauseMs);
    // sendInput is declared only in each derived class, so it is reached through the Line type
    // rather than a virtual call.
    rc = static_cast<Line *>(this)->sendInput(handle, context, crypt, control, param, reply);
    if (rc != CosRet::OK)
        return rc;
    baseapiex::pause(m_pauseMs);
    return CosRet::OK;
}

// The template members are defined in this file, so every family used elsewhere must be
// instantiated here.
template class BaseAPIEx_SerialLine<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule>;
template class BaseAPIEx_SerialLine<BaseAPIEx_SerialLockFPModule, ProtocalParam_SerialLockFPModule>;
template class BaseAPIEx_SerialLine<BaseAPIEx_SerialSimple, ProtocalParam_SerialSimple>;
template class BaseAPIEx_SerialLine<BaseAPIEx_SerialJRX, ProtocalParam_SerialJRX>;

// ---- serial module frames

BaseAPIEx_SerialFPModule::BaseAPIEx_SerialFPModule()
    : BaseAPIEx_SerialLine(new (std::nothrow) CmdProtocal_SerialFPModule(), kModulePauseMs)
{
    m_cryptParam.allocBuffers();
}

CosRet BaseAPIEx_SerialFPModule::sendCommand(void *handle, const _cosDeviceContext *context,
                                             CmdCryptParam *crypt, CmdControlParam *control,
                                             ProtocalParam_SerialFPModule *param, CmdSet_SModule *command,
                                             CmdSet_SModule *reply, RecvParser_SModule *parser)
{
    // The reply is needed to read its status; a null parser also ends here.
    if (parser == nullptr || reply == nullptr)
        return CosRet::ARGUMENTBAD;
    unsigned transportRetries = 0;
    unsigned checksumRetries = 0;
    for (;;) {
        const CosRet rc = sendCommand(handle, context, crypt, control, param, command, reply);
        // Counters are separate: up to 4 retries for transport failures and 10 for checksum
        // replies, so at most 15 attempts in all.
        if (rc == CosRet::CRYPTO_FAIL || rc == CosRet::DEV_TIMEOUT) {
            if (transportRetries++ < kTransportRetries)
                continue;
            return rc;
        }
        // Only a completed exchange whose reply status maps to a checksum error is repeated; once
        // the 10 retries are used up, OK is returned and the status is left in the reply.
        if (rc == CosRet::OK &&
            RecvParser_SModule::receiveData2COSRet(reply->m_status) == toU32(CosRet::COMMAND_CRC_ERROR)) {
            if (checksumRetries++ < kChecksumRetries) {
                // Clears the previous reply's data so the next attempt does not build on it.
                reply->resetInData();
                continue;
            }
        }
        return rc;
    }
}

CosRet BaseAPIEx_SerialFPModule::sendInput(void *handle, const _cosDeviceContext *context,
                                           CmdCryptParam *crypt, CmdControlParam *,
                                           ProtocalParam_SerialFPModule *param, CmdSet *reply)
{
    return baseapiex::receiveReply(
        m_cmdProtocal, context, crypt, param, reply,
        [&](const _deviceContext &deviceContext, ExchangeBuffer &in, uint64_t &inLen) {
            // Whatever part of the frame arrives is wiped with the buffer.
            in.used(in.size());
            return BaseAPIEx_SerialReadModuleFrame(*m_cmdProtocal, kMaxSyncMismatches,
                                                   exactReader(handle, deviceContext), in.data(), in.size(),
                                                   &inLen);
        });
}

// ---- lock-module packages

BaseAPIEx_SerialLockFPModule::BaseAPIEx_SerialLockFPModule()
    : BaseAPIEx_SerialLine(new (std::nothrow) CmdProtocal_SerialLockFPModule(), kModulePauseMs)
{
    m_cryptParam.allocBuffers();
}

CosRet BaseAPIEx_SerialLockFPModule::sendInput(void *handle, const _cosDeviceContext *context,
                                               CmdCryptParam *crypt, CmdControlParam *,
                                               ProtocalParam_SerialLockFPModule *param, CmdSet *reply)
{
    return baseapiex::receiveReply(
        m_cmdProtocal, context, crypt, param, reply,
        [&](const _deviceContext &deviceContext, ExchangeBuffer &in, uint64_t &inLen) {
            // Whatever part of the package arrives is wiped with the buffer.
            in.used(in.size());
            return BaseAPIEx_SerialReadLockPackage(*m_cmdProtocal, exactReader(handle, deviceContext),
                                                   in.data(), in.size(), &inLen);
        });
}

// ---- raw stream

BaseAPIEx_SerialSimple::BaseAPIEx_SerialSimple()
    : BaseAPIEx_SerialLine(new (std::nothrow) CmdProtocal_SerialSimple(), 0)
{
    m_cryptParam.allocBuffers();
}

CosRet BaseAPIEx_SerialSimple::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                         CmdControlParam *, ProtocalParam_SerialSimple *param, CmdSet *reply)
{
    if (reply == nullptr)
        return CosRet::ARGUMENTBAD;
    return baseapiex::receiveReply(
        m_cmdProtocal, context, crypt, param, reply,
        [&](const _deviceContext &deviceContext, ExchangeBuffer &in, uint64_t &inLen) {
            // Reads no more than both the reply set and the exchange buffer can hold: with
            // m_inDataLen 256 and a larger buffer, 256 bytes are asked for.
            const uint64_t capacity = reply->m_inDataLen < in.size() ? reply->m_inDataLen : in.size();
            if (capacity == 0)
                return CosRet::ARGUMENTBAD;
            inLen = capacity;
            const CosRet rc = baseapiex::transfer(handle, deviceContext, nullptr, 0, in.data(), &inLen);
            // Marks only the bytes actually delivered as used.
            in.used(inLen);
            return rc;
        });
}

// ---- loader text lines

BaseAPIEx_SerialJRX::BaseAPIEx_SerialJRX()
    : BaseAPIEx_SerialLine(new (std::nothrow) CmdProtocal_SerialJRX(), 0)
{
}

CosRet BaseAPIEx_SerialJRX::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                      CmdControlParam *, ProtocalParam_SerialJRX *param, CmdSet *reply)
{
    return baseapiex::receiveReply(
        m_cmdProtocal, context, crypt, param, reply,
        [&](const _deviceContext &deviceContext, ExchangeBuffer &in, uint64_t &inLen) {
            // Bytes are read one at a time so nothing after the line feed is taken from the
            // stream.
            uint64_t length = 0;
            while (length < in.size()) {
                uint8_t *at = in.data() + length;
                const CosRet rc = readExactly(handle, deviceContext, at, 1);
                if (rc != CosRet::OK)
                    return rc;
                // Counted before the line-feed test, so the line feed itself is kept: "OK\r\n"
                // gives inLen 4.
                in.used(++length);
                if (*at == kLineFeed) {
                    inLen = length;
                    return CosRet::OK;
                }
            }
            // The buffer filled without a line feed.
            return CosRet::RECEIVE_DATA_INVALID;
        });
}

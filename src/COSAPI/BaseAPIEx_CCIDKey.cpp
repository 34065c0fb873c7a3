#include "BaseAPIEx_CCIDKey.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "BaseAPIEx_Exchange.h"
#include "CmdProtocal_Apdu.h"
#include "DeviceIo.h"

using baseapiex::ExchangeBuffer;

namespace
{

constexpr uint8_t kWrongLength = 0x6C;
constexpr uint8_t kMoreData = 0x61;
constexpr uint64_t kStatusWord = 2;
constexpr uint64_t kInvalidShown = 12;

} // namespace

// ---- CCID

BaseAPIEx_CCIDKey::BaseAPIEx_CCIDKey()
{
    m_cmdProtocal = new (std::nothrow) CmdProtocal_CCIDKey();
    m_cryptParam.allocBuffers();
}

BaseAPIEx_CCIDKey::~BaseAPIEx_CCIDKey()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_CCIDKey::sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                      CmdControlParam *, ProtocalParam_CCIDKey *param, CmdSet *command,
                                      CmdSet *reply)
{
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kSendAndReceive, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    rc = baseapiex::wrap(m_cmdProtocal, crypt, param, command, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    ExchangeBuffer answer;
    if (!in.ok() || !answer.ok())
        return CosRet::HOST_MEMORY;

    uint64_t inLen = in.size();
    rc = baseapiex::transfer(handle, deviceContext, out.data(), outLen, in.data(), &inLen);
    in.used(inLen);
    if (rc != CosRet::OK)
        return rc;
    if (inLen < kStatusWord)
        return CosRet::RECEIVE_DATA_INVALID;

    if (in.data()[inLen - 2] == kWrongLength && outLen != 0) {
        out.data()[outLen - 1] = in.data()[inLen - 1];
        inLen = in.size();
        rc = baseapiex::transfer(handle, deviceContext, out.data(), outLen, in.data(), &inLen);
        in.used(inLen);
        if (rc != CosRet::OK)
            return rc;
        if (inLen < kStatusWord)
            return CosRet::RECEIVE_DATA_INVALID;
    }

    if (in.data()[inLen - 2] == kMoreData) {
        uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, in.data()[inLen - 1]};
        uint64_t collected = 0;
        unsigned rounds = 0;
        for (;;) {
            if (++rounds > kMaxGetResponse)
                return CosRet::RECEIVE_DATA_INVALID;
            uint64_t answerLen = answer.size();
            rc = baseapiex::transfer(handle, deviceContext, getResponse, sizeof getResponse, answer.data(),
                                     &answerLen);
            answer.used(answerLen);
            if (rc != CosRet::OK)
                return rc;
            if (answerLen < kStatusWord)
                return CosRet::RECEIVE_DATA_INVALID;
            const uint64_t data = answerLen - kStatusWord;
            // The joined data and the final status word stay within the buffer.
            if (data > in.size() - kStatusWord - collected)
                return CosRet::BUFFER_TOO_SMALL;
            std::memcpy(in.data() + collected, answer.data(), data);
            collected += data;
            in.used(collected);
            const uint8_t sw1 = answer.data()[answerLen - 2];
            const uint8_t sw2 = answer.data()[answerLen - 1];
            if (sw1 != kMoreData) {
                in.data()[collected] = sw1;
                in.data()[collected + 1] = sw2;
                inLen = collected + kStatusWord;
                in.used(inLen);
                break;
            }
            getResponse[4] = sw2;
        }
    }
    return m_cmdProtocal->unwrapCmd(crypt, param, in.data(), inLen, reply);
}

CosRet BaseAPIEx_CCIDKey::sendOutput(void *, const _cosDeviceContext *, CmdCryptParam *, CmdControlParam *,
                                     ProtocalParam_CCIDKey *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet BaseAPIEx_CCIDKey::sendInput(void *, const _cosDeviceContext *, CmdCryptParam *, CmdControlParam *,
                                    ProtocalParam_CCIDKey *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet BaseAPIEx_CCIDKey::resetReader(void *handle, const _cosDeviceContext *context, uint8_t *atr,
                                      uint64_t *length)
{
    _deviceContext deviceContext;
    const CosRet rc = baseapiex::context(context, baseapiex::kSendAndReceive, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    const uint32_t reset = DeviceIo_Reset_Ex(handle, &deviceContext, atr, length);
    return reset == 0 ? CosRet::OK : baseapiex::transportCode(reset);
}

// ---- radio-terminal key

BaseAPIEx_7315Tavrel::BaseAPIEx_7315Tavrel(CmdProtocal *protocol) : m_clock(BaseAPIEx_SystemClock())
{
    m_cmdProtocal = protocol;
    m_cryptParam.allocBuffers();
}

BaseAPIEx_7315Tavrel::~BaseAPIEx_7315Tavrel()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_7315Tavrel::sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                         CmdControlParam *, ProtocalParam_7315Tavrel *param, CmdSet *command,
                                         CmdSet *reply)
{
    if (m_cmdProtocal == nullptr || param == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext send;
    _deviceContext receive;
    CosRet rc = baseapiex::context(context, baseapiex::kSendOnly, send);
    if (rc == CosRet::OK)
        rc = baseapiex::context(context, baseapiex::kReceiveOnly, receive);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer out(kRequestBufferSize);
    uint64_t outLen = 0;
    rc = baseapiex::wrap(m_cmdProtocal, crypt, param, command, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    rc = baseapiex::transfer(handle, send, out.data(), outLen, nullptr, nullptr);
    if (rc != CosRet::OK)
        return rc;

    ExchangeBuffer in(kReplyBufferSize);
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    const uint8_t *tag = ProtocalParam_7315Tavrel::m_magic_number_recv;
    const uint64_t tagLen = sizeof ProtocalParam_7315Tavrel::m_magic_number_recv;
    for (unsigned read = 1; read <= kMaxReads; ++read) {
        if (read > 1)
            m_clock.sleep(read - 1);
        uint64_t inLen = in.size();
        rc = baseapiex::transfer(handle, receive, nullptr, 0, in.data(), &inLen);
        in.used(inLen);
        if (rc != CosRet::OK)
            return rc;
        if (inLen < tagLen || std::memcmp(in.data(), tag, tagLen) != 0) {
            std::printf("invalid response: ");
            for (uint64_t i = 0; i < kInvalidShown && i < inLen; ++i)
                std::printf("%02x", in.data()[i]);
            std::printf("\n");
            continue;
        }
        rc = m_cmdProtocal->unwrapCmd(crypt, param, in.data(), inLen, reply);
        if (rc != CosRet::DEV_BUSY)
            return rc;
    }
    return CosRet::DEV_TIMEOUT;
}

CosRet BaseAPIEx_7315Tavrel::sendOutput(void *, const _cosDeviceContext *, CmdCryptParam *, CmdControlParam *,
                                        ProtocalParam_7315Tavrel *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet BaseAPIEx_7315Tavrel::sendInput(void *, const _cosDeviceContext *, CmdCryptParam *, CmdControlParam *,
                                       ProtocalParam_7315Tavrel *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

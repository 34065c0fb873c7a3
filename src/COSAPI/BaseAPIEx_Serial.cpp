#include "BaseAPIEx_Serial.h"

#include <cstring>
#include <new>

#include "BaseAPIEx_Exchange.h"
#include "RecvParser_SModule.h"

using baseapiex::ExchangeBuffer;

namespace
{

constexpr uint64_t kModulePauseMs = 5;
constexpr uint8_t kLineFeed = 0x0A;

// Reads exactly n bytes into `at`; a shorter delivery is RECEIVE_DATA_INVALID.
CosRet readExactly(void *handle, const _deviceContext &context, uint8_t *at, uint64_t n)
{
    uint64_t got = n;
    const CosRet rc = baseapiex::transfer(handle, context, nullptr, 0, at, &got);
    if (rc != CosRet::OK)
        return rc;
    return got == n ? CosRet::OK : CosRet::RECEIVE_DATA_INVALID;
}

} // namespace

// ---- shared shape

template <typename Param>
CosRet BaseAPIEx_SerialLine<Param>::sendOutput(void *handle, const _cosDeviceContext *context,
                                               CmdCryptParam *crypt, CmdControlParam *, Param *param,
                                               CmdSet *command)
{
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kSendOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    rc = baseapiex::wrap(m_cmdProtocal, crypt, param, command, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    return baseapiex::transfer(handle, deviceContext, out.data(), outLen, nullptr, nullptr);
}

template <typename Param>
template <typename Input>
CosRet BaseAPIEx_SerialLine<Param>::exchange(void *handle, const _cosDeviceContext *context,
                                             CmdCryptParam *crypt, CmdControlParam *control, Param *param,
                                             CmdSet *command, Input input)
{
    CosRet rc = sendOutput(handle, context, crypt, control, param, command);
    if (rc != CosRet::OK)
        return rc;
    baseapiex::pause(m_pauseMs);
    rc = input();
    if (rc != CosRet::OK)
        return rc;
    baseapiex::pause(m_pauseMs);
    return CosRet::OK;
}

template class BaseAPIEx_SerialLine<ProtocalParam_SerialFPModule>;
template class BaseAPIEx_SerialLine<ProtocalParam_SerialLockFPModule>;
template class BaseAPIEx_SerialLine<ProtocalParam_SerialSimple>;
template class BaseAPIEx_SerialLine<ProtocalParam_SerialJRX>;

// ---- serial module frames

BaseAPIEx_SerialFPModule::BaseAPIEx_SerialFPModule() : BaseAPIEx_SerialLine(kModulePauseMs)
{
    m_cmdProtocal = new (std::nothrow) CmdProtocal_SerialFPModule();
    m_cryptParam.allocBuffers();
}

BaseAPIEx_SerialFPModule::~BaseAPIEx_SerialFPModule()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_SerialFPModule::sendCommand(void *handle, const _cosDeviceContext *context,
                                             CmdCryptParam *crypt, CmdControlParam *control,
                                             ProtocalParam_SerialFPModule *param, CmdSet *command,
                                             CmdSet *reply)
{
    return exchange(handle, context, crypt, control, param, command,
                    [&] { return sendInput(handle, context, crypt, control, param, reply); });
}

CosRet BaseAPIEx_SerialFPModule::sendCommand(void *handle, const _cosDeviceContext *context,
                                             CmdCryptParam *crypt, CmdControlParam *control,
                                             ProtocalParam_SerialFPModule *param, CmdSet_SModule *command,
                                             CmdSet_SModule *reply, RecvParser_SModule *parser)
{
    if (parser == nullptr || reply == nullptr)
        return CosRet::ARGUMENTBAD;
    unsigned transportRetries = 0;
    unsigned checksumRetries = 0;
    for (;;) {
        const CosRet rc = sendCommand(handle, context, crypt, control, param, command, reply);
        if (rc == CosRet::CRYPTO_FAIL || rc == CosRet::DEV_TIMEOUT) {
            if (transportRetries++ < kTransportRetries)
                continue;
            return rc;
        }
        if (rc == CosRet::OK &&
            RecvParser_SModule::receiveData2COSRet(reply->m_status) == toU32(CosRet::COMMAND_CRC_ERROR)) {
            if (checksumRetries++ < kChecksumRetries) {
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
    if (m_cmdProtocal == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    // Whatever part of the frame arrives is wiped with the buffer.
    in.used(in.size());
    uint64_t total = 0;
    rc = BaseAPIEx_SerialReadModuleFrame(
        *m_cmdProtocal, kMaxSyncMismatches,
        [&](uint8_t *at, uint64_t n) { return readExactly(handle, deviceContext, at, n); }, in.data(),
        in.size(), &total);
    if (rc != CosRet::OK)
        return rc;
    return m_cmdProtocal->unwrapCmd(crypt, param, in.data(), total, reply);
}

// ---- lock-module packages

BaseAPIEx_SerialLockFPModule::BaseAPIEx_SerialLockFPModule() : BaseAPIEx_SerialLine(kModulePauseMs)
{
    m_cmdProtocal = new (std::nothrow) CmdProtocal_SerialLockFPModule();
    m_cryptParam.allocBuffers();
}

BaseAPIEx_SerialLockFPModule::~BaseAPIEx_SerialLockFPModule()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_SerialLockFPModule::sendCommand(void *handle, const _cosDeviceContext *context,
                                                 CmdCryptParam *crypt, CmdControlParam *control,
                                                 ProtocalParam_SerialLockFPModule *param, CmdSet *command,
                                                 CmdSet *reply)
{
    return exchange(handle, context, crypt, control, param, command,
                    [&] { return sendInput(handle, context, crypt, control, param, reply); });
}

CosRet BaseAPIEx_SerialLockFPModule::sendInput(void *handle, const _cosDeviceContext *context,
                                               CmdCryptParam *crypt, CmdControlParam *,
                                               ProtocalParam_SerialLockFPModule *param, CmdSet *reply)
{
    if (m_cmdProtocal == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    // Whatever part of the frame arrives is wiped with the buffer.
    in.used(in.size());
    uint64_t total = 0;
    rc = BaseAPIEx_SerialReadLockPackage(
        *m_cmdProtocal, [&](uint8_t *at, uint64_t n) { return readExactly(handle, deviceContext, at, n); },
        in.data(), in.size(), &total);
    if (rc != CosRet::OK)
        return rc;
    return m_cmdProtocal->unwrapCmd(crypt, param, in.data(), total, reply);
}

// ---- raw stream

BaseAPIEx_SerialSimple::BaseAPIEx_SerialSimple() : BaseAPIEx_SerialLine(0)
{
    m_cmdProtocal = new (std::nothrow) CmdProtocal_SerialSimple();
    m_cryptParam.allocBuffers();
}

BaseAPIEx_SerialSimple::~BaseAPIEx_SerialSimple()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_SerialSimple::sendCommand(void *handle, const _cosDeviceContext *context,
                                           CmdCryptParam *crypt, CmdControlParam *control,
                                           ProtocalParam_SerialSimple *param, CmdSet *command, CmdSet *reply)
{
    return exchange(handle, context, crypt, nullptr, param, command,
                    [&] { return sendInput(handle, context, crypt, control, param, reply); });
}

CosRet BaseAPIEx_SerialSimple::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                         CmdControlParam *, ProtocalParam_SerialSimple *param, CmdSet *reply)
{
    if (m_cmdProtocal == nullptr || reply == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    const uint64_t capacity = reply->m_inDataLen < in.size() ? reply->m_inDataLen : in.size();
    if (capacity == 0)
        return CosRet::ARGUMENTBAD;
    uint64_t inLen = capacity;
    rc = baseapiex::transfer(handle, deviceContext, nullptr, 0, in.data(), &inLen);
    in.used(inLen);
    if (rc != CosRet::OK)
        return rc;
    return m_cmdProtocal->unwrapCmd(crypt, param, in.data(), inLen, reply);
}

// ---- loader text lines

BaseAPIEx_SerialJRX::BaseAPIEx_SerialJRX() : BaseAPIEx_SerialLine(0)
{
    m_cmdProtocal = new (std::nothrow) CmdProtocal_SerialJRX();
}

BaseAPIEx_SerialJRX::~BaseAPIEx_SerialJRX()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_SerialJRX::sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                        CmdControlParam *control, ProtocalParam_SerialJRX *param,
                                        CmdSet *command, CmdSet *reply)
{
    return exchange(handle, context, crypt, nullptr, param, command,
                    [&] { return sendInput(handle, context, crypt, control, param, reply); });
}

CosRet BaseAPIEx_SerialJRX::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                      CmdControlParam *, ProtocalParam_SerialJRX *param, CmdSet *reply)
{
    if (m_cmdProtocal == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint64_t length = 0;
    while (length < in.size()) {
        uint8_t *at = in.data() + length;
        rc = readExactly(handle, deviceContext, at, 1);
        if (rc != CosRet::OK)
            return rc;
        in.used(++length);
        if (*at == kLineFeed)
            return m_cmdProtocal->unwrapCmd(crypt, param, in.data(), length, reply);
    }
    return CosRet::RECEIVE_DATA_INVALID;
}

#include "BaseAPIEx_Serial.h"

#include <cstring>
#include <new>

#include "BaseAPIEx_Exchange.h"
#include "RecvParser_SModule.h"

using baseapiex::ExchangeBuffer;

namespace
{

constexpr uint64_t kModulePauseMs = 5;
// Sync and header of a serial module frame; its length field is at 6-7.
constexpr uint64_t kModuleHeaderAfterSync = 4;
constexpr uint64_t kModuleLengthAt = 6;
constexpr uint64_t kModuleCrcLen = 2;
// A lock-module package: 9 header bytes, length field at 7-8.
constexpr uint64_t kLockHeaderAfterSync = 7;
constexpr uint64_t kLockLengthAt = 7;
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

uint64_t be16(const uint8_t *p)
{
    return static_cast<uint64_t>(p[0]) << 8 | p[1];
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
                                             ProtocalParam_SerialFPModule *param, CmdSet *command, CmdSet *reply)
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
        if (rc == CosRet::OK && RecvParser_SModule::receiveData2COSRet(reply->m_status) ==
                                    toU32(CosRet::COMMAND_CRC_ERROR)) {
            if (checksumRetries++ < kChecksumRetries) {
                reply->resetInData();
                continue;
            }
        }
        return rc;
    }
}

CosRet BaseAPIEx_SerialFPModule::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                           CmdControlParam *, ProtocalParam_SerialFPModule *param, CmdSet *reply)
{
    if (m_cmdProtocal == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, baseapiex::kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    uint64_t syncLen = 0;
    rc = m_cmdProtocal->getSyncByteLen(&syncLen);
    if (rc != CosRet::OK)
        return rc;
    if (syncLen + kModuleHeaderAfterSync < kModuleLengthAt + 2)
        return CosRet::ARGUMENTBAD;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint8_t *frame = in.data();

    rc = BaseAPIEx_SerialFindSync(
        *m_cmdProtocal, syncLen, kMaxSyncMismatches,
        [&](uint8_t &byte) { return readExactly(handle, deviceContext, &byte, 1); }, frame);
    if (rc != CosRet::OK)
        return rc;
    rc = readExactly(handle, deviceContext, frame + syncLen, kModuleHeaderAfterSync);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t body = be16(frame + kModuleLengthAt) + kModuleCrcLen;
    const uint64_t total = syncLen + kModuleHeaderAfterSync + body;
    if (total > in.size())
        return CosRet::RECEIVE_DATA_INVALID;
    in.used(total);
    rc = readExactly(handle, deviceContext, frame + syncLen + kModuleHeaderAfterSync, body);
    if (rc != CosRet::OK)
        return rc;
    return m_cmdProtocal->unwrapCmd(crypt, param, frame, total, reply);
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
    uint64_t syncLen = 0;
    rc = m_cmdProtocal->getSyncByteLen(&syncLen);
    if (rc != CosRet::OK)
        return rc;
    if (syncLen + kLockHeaderAfterSync < kLockLengthAt + 2)
        return CosRet::ARGUMENTBAD;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint8_t *package = in.data();
    rc = readExactly(handle, deviceContext, package, syncLen);
    if (rc != CosRet::OK)
        return rc;
    if (m_cmdProtocal->checkSyncBytes(package, syncLen) != CosRet::OK)
        return CosRet::RECEIVE_DATA_INVALID;
    rc = readExactly(handle, deviceContext, package + syncLen, kLockHeaderAfterSync);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t body = be16(package + kLockLengthAt);
    const uint64_t total = syncLen + kLockHeaderAfterSync + body;
    if (total > in.size())
        return CosRet::RECEIVE_DATA_INVALID;
    in.used(total);
    if (body != 0) {
        rc = readExactly(handle, deviceContext, package + syncLen + kLockHeaderAfterSync, body);
        if (rc != CosRet::OK)
            return rc;
    }
    return m_cmdProtocal->unwrapCmd(crypt, param, package, total, reply);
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

CosRet BaseAPIEx_SerialSimple::sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                           CmdControlParam *control, ProtocalParam_SerialSimple *param,
                                           CmdSet *command, CmdSet *reply)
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
                                        CmdControlParam *control, ProtocalParam_SerialJRX *param, CmdSet *command,
                                        CmdSet *reply)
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

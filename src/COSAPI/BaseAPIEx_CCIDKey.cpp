/*
 * Builds the two APDU-key transports. The CCID key sends each command in one exchange, and its
 * status-word pass may resend or continue it through the same transfer call. The radio-terminal
 * key writes a wrapped request and then polls separate reads until a tagged reply unwraps to
 * something other than busy. Each constructor creates or takes the protocol object and allocates
 * its crypt buffers, and each destructor deletes the protocol. Context conversion, wrapping,
 * transfer and error mapping go through the baseapiex helpers.
 */
#include "BaseAPIEx_CCIDKey.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "BaseAPIEx_Exchange.h"
#include "CmdProtocal_7315Tavrel.h"
#include "CmdProtocal_Apdu.h"
#include "DeviceIo.h"

using baseapiex::ExchangeBuffer;

namespace
{

// At most this many leading bytes of a rejected reply are printed in hex.
constexpr uint64_t kInvalidShown = 12;

} // namespace

// ---- CCID

BaseAPIEx_CCIDKey::BaseAPIEx_CCIDKey()
{
    // With nothrow new a failed allocation leaves m_cmdProtocal NULL instead of throwing.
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
    return baseapiex::exchangeOnce(
        m_cmdProtocal, handle, context, crypt, param, command, reply,
        [&](const _deviceContext &deviceContext, ExchangeBuffer &out, uint64_t outLen, ExchangeBuffer &in,
            uint64_t &inLen) {
            // Every extra round the status-word rules need goes through this lambda, with the same
            // handle and direction as the first exchange. This covers the 6C resend and each GET
            // RESPONSE. `in.size()` is passed as the reply capacity.
            const CosRet rc = BaseAPIEx_CCIDFollowStatusWords(
                out.data(), outLen, in.data(), in.size(), &inLen,
                [&](const uint8_t *request, uint64_t requestLen, uint8_t *answer, uint64_t *answerLen) {
                    return baseapiex::transfer(handle, deviceContext, request, requestLen, answer, answerLen);
                });
            // Records the length left after the status-word pass, which is the joined data plus
            // the final status word, rather than the first raw reply.
            in.used(inLen);
            return rc;
        });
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
    // A reset uses the send-and-receive direction. DeviceIo_Reset_Ex returns 0 on success, and any
    // other value is mapped once through transportCode.
    const CosRet rc = baseapiex::context(context, baseapiex::kSendAndReceive, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    const uint32_t reset = DeviceIo_Reset_Ex(handle, &deviceContext, atr, length);
    return reset == 0 ? CosRet::OK : baseapiex::transportCode(reset);
}

// ---- radio-terminal key

BaseAPIEx_7315Tavrel::BaseAPIEx_7315Tavrel()
    : BaseAPIEx_7315Tavrel(new (std::nothrow) CmdProtocal_7315Tavrel())
{
}

// Both constructors end here, so the clock always starts as the system clock until setClock
// replaces it.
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
    // This also catches a default constructor whose protocol allocation failed. Nothing is sent in
    // that case.
    if (m_cmdProtocal == nullptr || param == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext send;
    _deviceContext receive;
    // Two records are built from the one caller context: a send-only one for the request and a
    // receive-only one for every poll. A failure in either stops the call before any I/O.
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
    // Write-only transfer: with no reply pointers, nothing is read here.
    rc = baseapiex::transfer(handle, send, out.data(), outLen, nullptr, nullptr);
    if (rc != CosRet::OK)
        return rc;

    ExchangeBuffer in(kReplyBufferSize);
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    const uint8_t *tag = ProtocalParam_7315Tavrel::m_magic_number_recv;
    const uint64_t tagLen = sizeof ProtocalParam_7315Tavrel::m_magic_number_recv;
    // Read 1 starts at once and read k waits k - 1 ms. Over all 100 reads this adds up to 1 + 2 +
    // … + 99 = 4950 ms of sleeping.
    for (unsigned read = 1; read <= kMaxReads; ++read) {
        if (read > 1)
            m_clock.sleep(read - 1);
        // The previous read shrank the length, so it is reset to the full capacity before each
        // transfer.
        uint64_t inLen = in.size();
        rc = baseapiex::transfer(handle, receive, nullptr, 0, in.data(), &inLen);
        in.used(inLen);
        if (rc != CosRet::OK)
            return rc;
        // A reply shorter than the tag, or one with a different tag, still counts as one of the
        // 100 reads.
        if (inLen < tagLen || std::memcmp(in.data(), tag, tagLen) != 0) {
            std::printf("invalid response: ");
            for (uint64_t i = 0; i < kInvalidShown && i < inLen; ++i)
                std::printf("%02x", in.data()[i]);
            std::printf("\n");
            continue;
        }
        // Only DEV_BUSY continues the loop. Success and every other error from unwrapCmd are
        // returned at once.
        rc = m_cmdProtocal->unwrapCmd(crypt, param, in.data(), inLen, reply);
        if (rc != CosRet::DEV_BUSY)
            return rc;
    }
    // Reached only when all 100 reads were rejected or answered busy.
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

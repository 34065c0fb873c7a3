// Pieces every transport class uses for one exchange: the per-exchange
// buffer, the one place a transport code becomes a library code, and a
// transport call that refuses a reply length larger than the buffer it gave.
// Internal to the transport classes.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <openssl/crypto.h>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CommUtil_ExchangeBlock.h"
#include "DeviceContext.h"

namespace baseapiex
{

// Largest message sent or received in one exchange.
constexpr uint64_t kBufferSize = 102400;
static_assert(kBufferSize == commutil::ExchangeBlock::kSize);
// Directions of a transport call.
constexpr uint32_t kSendAndReceive = 0;
constexpr uint32_t kSendOnly = 1;
constexpr uint32_t kReceiveOnly = 2;

// A buffer of one exchange; the bytes it held are wiped when it goes, since
// requests and replies may carry PINs or key material. A buffer of the
// largest size is one of the thread's kept blocks, so an exchange takes
// nothing from the heap once the thread has made a few.
class ExchangeBuffer
{
public:
    explicit ExchangeBuffer(uint64_t size = kBufferSize)
        : m_bytes(size == commutil::ExchangeBlock::kSize ? commutil::ExchangeBlock::take()
                                                         : new (std::nothrow) uint8_t[size]),
          m_size(size)
    {
    }
    ~ExchangeBuffer()
    {
        if (m_size == commutil::ExchangeBlock::kSize) {
            commutil::ExchangeBlock::give(m_bytes, m_used);
        } else if (m_bytes != nullptr) {
            OPENSSL_cleanse(m_bytes, m_used);
            delete[] m_bytes;
        }
    }
    ExchangeBuffer(const ExchangeBuffer &) = delete;
    ExchangeBuffer &operator=(const ExchangeBuffer &) = delete;

    bool ok() const { return m_bytes != nullptr; }
    uint8_t *data() { return m_bytes; }
    uint64_t size() const { return m_size; }
    // Records that the first n bytes (at most the whole buffer) hold data.
    void used(uint64_t n)
    {
        const uint64_t bounded = n < m_size ? n : m_size;
        if (bounded > m_used)
            m_used = bounded;
    }

private:
    uint8_t *m_bytes;
    uint64_t m_size;
    uint64_t m_used = 0;
};

// The single conversion of a transport code into a library code.
CosRet transportCode(uint32_t code);

// One DeviceIo_SendCmd_Ex call with the failure converted. `in` may be null
// (send only); otherwise *inLen holds the capacity on entry and the bytes
// received on return, and a transport that claims more than the capacity is
// RECEIVE_DATA_INVALID.
CosRet transfer(void *handle, const _deviceContext &context, const uint8_t *out, uint64_t outLen, uint8_t *in,
                uint64_t *inLen);

// Wraps `set` into `out` (capacity out.size()), storing the length in outLen.
// ARGUMENTBAD without a protocol, HOST_MEMORY without a buffer, else the
// protocol's code.
CosRet wrap(CmdProtocal *protocol, const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set,
            ExchangeBuffer &out, uint64_t &outLen);

// Copies the caller's context (never modified) and sets the direction.
CosRet context(const _cosDeviceContext *source, uint32_t direction, _deviceContext &destination);

// Sleeps ms milliseconds (nothing for 0).
void pause(uint64_t ms);

// The request half every exchange begins with: the caller's context with
// `direction` into deviceContext, and `command` wrapped into `out`.
CosRet prepareRequest(CmdProtocal *protocol, const _cosDeviceContext *context, uint32_t direction,
                      const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *command,
                      _deviceContext &deviceContext, ExchangeBuffer &out, uint64_t &outLen);

// Wraps `command` and writes it in one send-only transport call.
CosRet sendRequest(CmdProtocal *protocol, void *handle, const _cosDeviceContext *context,
                   const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *command);

// Reads one reply in a receive-only call and unwraps it into `reply`.
// `read(deviceContext, in, inLen)` fills `in` in the transport's way, records
// what it used, and sets inLen to the reply's length. ARGUMENTBAD without a
// protocol, HOST_MEMORY without a buffer.
template <typename Read>
CosRet receiveReply(CmdProtocal *protocol, const _cosDeviceContext *context, const CmdCryptParam *crypt,
                    ProtocalParam *param, CmdSet *reply, Read read)
{
    if (protocol == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    CosRet rc = baseapiex::context(context, kReceiveOnly, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint64_t inLen = 0;
    rc = read(static_cast<const _deviceContext &>(deviceContext), in, inLen);
    if (rc != CosRet::OK)
        return rc;
    return protocol->unwrapCmd(crypt, param, in.data(), inLen, reply);
}

// One request and its reply in a single transport call: wraps `command`,
// sends it and reads up to kBufferSize bytes; `follow(deviceContext, out,
// outLen, in, inLen)` may then complete the reply with further calls (it
// returns OK when there is nothing to add); the reply is unwrapped into
// `reply`.
template <typename Follow>
CosRet exchangeOnce(CmdProtocal *protocol, void *handle, const _cosDeviceContext *context,
                    const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *command, CmdSet *reply,
                    Follow follow)
{
    _deviceContext deviceContext;
    ExchangeBuffer out;
    uint64_t outLen = 0;
    CosRet rc =
        prepareRequest(protocol, context, kSendAndReceive, crypt, param, command, deviceContext, out, outLen);
    if (rc != CosRet::OK)
        return rc;
    ExchangeBuffer in;
    if (!in.ok())
        return CosRet::HOST_MEMORY;
    uint64_t inLen = in.size();
    rc = transfer(handle, deviceContext, out.data(), outLen, in.data(), &inLen);
    in.used(inLen);
    if (rc != CosRet::OK)
        return rc;
    rc = follow(static_cast<const _deviceContext &>(deviceContext), out, outLen, in, inLen);
    if (rc != CosRet::OK)
        return rc;
    return protocol->unwrapCmd(crypt, param, in.data(), inLen, reply);
}

// The same with nothing to follow.
inline CosRet exchangeOnce(CmdProtocal *protocol, void *handle, const _cosDeviceContext *context,
                           const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *command,
                           CmdSet *reply)
{
    return exchangeOnce(protocol, handle, context, crypt, param, command, reply,
                        [](const _deviceContext &, ExchangeBuffer &, uint64_t, ExchangeBuffer &, uint64_t &) {
                            return CosRet::OK;
                        });
}

} // namespace baseapiex

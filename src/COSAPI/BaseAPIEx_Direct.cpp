/*
 * Implements the transports that need no framing beyond their protocol. The USB-to-SPI bridge
 * splits a command into a write half and a separate read half. The single-exchange template wraps,
 * transfers and unwraps in one call for the TF card and Bluetooth families. The block disk makes a
 * bare transport call whose meaning comes from the context alone. Each constructor allocates its
 * protocol with nothrow new, and each destructor deletes it.
 */
#include "BaseAPIEx_Direct.h"

#include <new>

#include "BaseAPIEx_Exchange.h"

using baseapiex::ExchangeBuffer;

// ---- USB-to-SPI bridge

BaseAPIEx_USBMockSPI::BaseAPIEx_USBMockSPI()
{
    // No crypt buffers are allocated here; the caller's `crypt` is passed straight through to the
    // helpers.
    m_cmdProtocal = new (std::nothrow) CmdProtocal_USBMockSPI();
}

BaseAPIEx_USBMockSPI::~BaseAPIEx_USBMockSPI()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_USBMockSPI::sendCommand(void *, const _cosDeviceContext *, CmdCryptParam *,
                                         CmdControlParam *, ProtocalParam_USBMockSPI *, CmdSet *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet BaseAPIEx_USBMockSPI::sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                        CmdControlParam *, ProtocalParam_USBMockSPI *param, CmdSet *command)
{
    // sendRequest converts the context, wraps `command` and writes it. The control parameter is
    // ignored.
    return baseapiex::sendRequest(m_cmdProtocal, handle, context, crypt, param, command);
}

CosRet BaseAPIEx_USBMockSPI::sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                                       CmdControlParam *, ProtocalParam_USBMockSPI *param, CmdSet *reply)
{
    // receiveReply supplies the receive-only context and does the unwrap into `reply`. The lambda
    // performs only the read itself.
    return baseapiex::receiveReply(
        m_cmdProtocal, context, crypt, param, reply,
        [&](const _deviceContext &deviceContext, ExchangeBuffer &in, uint64_t &inLen) {
            // The length starts at the buffer's full capacity, and the transfer overwrites it with
            // the number of bytes received.
            inLen = in.size();
            const CosRet rc = baseapiex::transfer(handle, deviceContext, nullptr, 0, in.data(), &inLen);
            in.used(inLen);
            return rc;
        });
}

// ---- one exchange per command

template <typename Protocol, typename Param>
BaseAPIEx_SingleExchange<Protocol, Param>::BaseAPIEx_SingleExchange()
{
    // Each instantiation makes its own Protocol type. If allocation fails, the pointer stays NULL.
    m_cmdProtocal = new (std::nothrow) Protocol();
    m_cryptParam.allocBuffers();
}

template <typename Protocol, typename Param>
BaseAPIEx_SingleExchange<Protocol, Param>::~BaseAPIEx_SingleExchange()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

template <typename Protocol, typename Param>
CosRet BaseAPIEx_SingleExchange<Protocol, Param>::sendCommand(void *handle, const _cosDeviceContext *context,
                                                              CmdCryptParam *crypt, CmdControlParam *,
                                                              Param *param, CmdSet *command, CmdSet *reply)
{
    // No custom exchange step is passed, unlike the CCID key, so the reply is unwrapped as
    // received and no status words are followed.
    return baseapiex::exchangeOnce(m_cmdProtocal, handle, context, crypt, param, command, reply);
}

template <typename Protocol, typename Param>
CosRet BaseAPIEx_SingleExchange<Protocol, Param>::sendOutput(void *, const _cosDeviceContext *,
                                                             CmdCryptParam *, CmdControlParam *, Param *,
                                                             CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

template <typename Protocol, typename Param>
CosRet BaseAPIEx_SingleExchange<Protocol, Param>::sendInput(void *, const _cosDeviceContext *,
                                                            CmdCryptParam *, CmdControlParam *, Param *,
                                                            CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

// The template's members are defined only in this file, so only these two Protocol and Param pairs
// can be linked.
template class BaseAPIEx_SingleExchange<CmdProtocal_Prosk, ProtocalParam_Prosk>;
template class BaseAPIEx_SingleExchange<CmdProtocal_Bluetooth, ProtocalParam_Bluetooth>;

// These destructors are defaulted because the template's destructor already deletes the protocol.
BaseAPIEx_Prosk::~BaseAPIEx_Prosk() = default;
BaseAPIEx_Bluetooth::~BaseAPIEx_Bluetooth() = default;

// ---- block disk

BaseAPIEx_ProskCryptStore::BaseAPIEx_ProskCryptStore()
{
    // This transport never wraps, so the protocol is only owned and deleted, and no crypt buffers
    // are allocated.
    m_cmdProtocal = new (std::nothrow) CmdProtocal_ProskCryptStore();
}

BaseAPIEx_ProskCryptStore::~BaseAPIEx_ProskCryptStore()
{
    delete m_cmdProtocal;
    m_cmdProtocal = nullptr;
}

CosRet BaseAPIEx_ProskCryptStore::sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *,
                                              CmdControlParam *, ProtocalParam *, CmdSet *, CmdSet *)
{
    _deviceContext deviceContext;
    const CosRet rc = baseapiex::context(context, baseapiex::kSendAndReceive, deviceContext);
    if (rc != CosRet::OK)
        return rc;
    // The transfer has no request bytes and no reply buffer. The device context's special
    // operation decides what happens, and the result is the transfer's mapped code.
    return baseapiex::transfer(handle, deviceContext, nullptr, 0, nullptr, nullptr);
}

CosRet BaseAPIEx_ProskCryptStore::sendOutput(void *, const _cosDeviceContext *, CmdCryptParam *,
                                             CmdControlParam *, ProtocalParam *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet BaseAPIEx_ProskCryptStore::sendInput(void *, const _cosDeviceContext *, CmdCryptParam *,
                                            CmdControlParam *, ProtocalParam *, CmdSet *)
{
    return CosRet::NOT_SUPPORTED;
}

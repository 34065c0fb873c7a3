/*
 * Defines the out-of-line members of SKFAPI_Member: the lifetime of the owned parser, the
 * transport-then-parser check, opening an operation from the link's row and next sequence number,
 * and two single-exchange helpers that copy the reply out through skf::deliver. The explicit
 * instantiations at the end compile all five link variants here, for the header's extern
 * declarations.
 */
#include "KeyStoreAPIs.h"

#include <new>

template <skf::Link L>
SKFAPI_Member<L>::SKFAPI_Member(Transport *transport)
    : m_transport(transport), m_recvParser(new RecvParser_SKF())
{
}

template <skf::Link L> SKFAPI_Member<L>::~SKFAPI_Member()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

template <skf::Link L> void SKFAPI_Member<L>::dropParser()
{
    // A second call deletes null and does nothing, and pending then keeps answering
    // RECVPARSER_INVALID.
    delete m_recvParser;
    m_recvParser = nullptr;
}

template <skf::Link L> CosRet SKFAPI_Member<L>::pending() const
{
    // The transport is checked first, so with both missing the answer is BASEAPI_INVALID, not
    // RECVPARSER_INVALID.
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    return CosRet::NOT_SUPPORTED;
}

template <skf::Link L> skf::Operation SKFAPI_Member<L>::beginOperation()
{
    return skf::Operation(row(), m_transport, m_recvParser, m_sequence.next());
}

template <skf::Link L>
CosRet SKFAPI_Member<L>::exchangeApdu(void *handle, Ctx *context, const skf::Apdu &apdu, uint8_t *out,
                                      uint64_t *outLength, uint16_t *sw)
{
    skf::Operation op = beginOperation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = op.exchange(handle, context, apdu, true);
    // The status word is filled before rc is checked, so a reply with a failing status still
    // reports it.
    if (sw != nullptr && op.replied())
        *sw = op.sw();
    if (rc != CosRet::OK)
        return rc;
    return skf::deliver(op.data(), op.dataLength(), out, outLength);
}

template <skf::Link L>
CosRet SKFAPI_Member<L>::exchangeRaw(void *handle, Ctx *context, const uint8_t *request, uint64_t length,
                                     uint8_t *out, uint64_t *outLength)
{
    skf::Operation op = beginOperation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = op.exchangeRaw(handle, context, request, length);
    if (rc != CosRet::OK)
        return rc;
    return skf::deliver(op.data(), op.dataLength(), out, outLength);
}

template class SKFAPI_Member<skf::Link::UKey>;
template class SKFAPI_Member<skf::Link::UartUKey>;
template class SKFAPI_Member<skf::Link::HIDKey>;
template class SKFAPI_Member<skf::Link::Serial>;
template class SKFAPI_Member<skf::Link::Tavrel7315>;

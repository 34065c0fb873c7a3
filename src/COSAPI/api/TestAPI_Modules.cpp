/*
 * Implements the SModule self-test operations once as a template over the transport, instantiated
 * for four transports. Each call checks readiness against the parser the constructor allocates,
 * then sends one command through smodule::command with that parser. The ModuleTestRow given at
 * construction decides whether checkDeviceValid consults the transport's feature set and whether
 * it runs on a timed copy of the context.
 */
#include "TestAPI_Modules.h"

#include <new>
#include <vector>

#include "COSFeature.h"
#include "OpContext.h"
#include "SModuleExchange.h"

const ModuleTestRow kModuleTest_Plain = {false, 0};
const ModuleTestRow kModuleTest_Felvo = {true, 0};
const ModuleTestRow kModuleTest_Serial = {false, 300};

template <class Transport>
ModuleTestAPI<Transport>::ModuleTestAPI(Transport *transport, const ModuleTestRow &row)
    : TransportAPI<TestAPI, Transport>(transport), m_row(&row), m_parser(new (std::nothrow) RecvParser_SModule)
{
}

template <class Transport> ModuleTestAPI<Transport>::~ModuleTestAPI() = default;

template <class Transport> CosRet ModuleTestAPI<Transport>::ready() const
{
    return linkReady(this->m_transport, m_parser);
}

template <class Transport>
CosRet ModuleTestAPI<Transport>::testSM4(void *handle, _cosDeviceContext *context, uint8_t kind)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    const uint8_t data = kind != 0 ? 0x01 : 0x02;
    return smodule::command(*this->m_transport, handle, context, CMD_SELF_TEST, &data, 1, nullptr, m_parser.get());
}

template <class Transport>
CosRet ModuleTestAPI<Transport>::testSM2(void *handle, _cosDeviceContext *context, uint8_t *result,
                                         uint64_t *length)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Only the length pointer is required: result may be NULL to ask for the size, which handBack
    // decides.
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    const uint8_t data = 0x00;
    std::vector<uint8_t> reply;
    ret = smodule::command(*this->m_transport, handle, context, CMD_SELF_TEST, &data, 1, &reply, m_parser.get());
    if (ret != CosRet::OK)
        return ret;
    return smodule::handBack(reply, result, length);
}

template <class Transport>
CosRet ModuleTestAPI<Transport>::checkDeviceValid(void *handle, _cosDeviceContext *context)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Without a row that always checks, a missing feature set or a zero device-check flag returns
    // OK with nothing sent.
    if (!m_row->deviceCheckAlways) {
        const COSFeature_FPModule *feature = this->m_transport->m_feature;
        if (feature == nullptr || feature->m_deviceCheck == 0)
            return CosRet::OK;
    }
    // The status is checked before get(), so a context copy that could not be made ends the call
    // with that status.
    const OpContext use(context, m_row->deviceCheckMs);
    if (use.status() != CosRet::OK)
        return use.status();
    return smodule::command(*this->m_transport, handle, use.get(), CMD_DEVICE_CHECK, nullptr, 0, nullptr,
                            m_parser.get());
}

// These explicit instantiations match the extern template declarations in the header, so other
// files use this code instead of instantiating their own.
template class ModuleTestAPI<BaseAPIEx_WBFKey>;
template class ModuleTestAPI<BaseAPIEx_HIDKey>;
template class ModuleTestAPI<BaseAPIEx_FelvoModule>;
template class ModuleTestAPI<BaseAPIEx_SerialFPModule>;

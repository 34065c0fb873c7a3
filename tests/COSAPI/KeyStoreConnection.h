// A connection to the key-store simulator SKS for the key-store tests, and a
// dispatcher to the member a connection really holds.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "COSAPI.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DeviceIo.h"
#include "KeyStoreAPIs.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace keystore_test
{

using fpsim::deviceio::DeviceRow;

// Runs `f` with the member `skf` really is.
template <class F> CosRet withMember(SKFAPI *skf, F f)
{
    // The casts are tried in this order and `f` runs on the first one that matches. `f` must
    // accept each of the five member types and return a CosRet.
    if (auto *m = dynamic_cast<SKFAPI_SKFUKey *>(skf))
        return f(*m);
    if (auto *m = dynamic_cast<SKFAPI_SKFUartUKey *>(skf))
        return f(*m);
    if (auto *m = dynamic_cast<SKFAPI_SKFKey *>(skf))
        return f(*m);
    if (auto *m = dynamic_cast<SKFAPI_SKFSerial *>(skf))
        return f(*m);
    if (auto *m = dynamic_cast<SKFAPI_7315Tavrel *>(skf))
        return f(*m);
    // A null `skf` fails every cast and lands here. The failure is non-fatal, so the test goes on
    // with UNKOWN as the result.
    ADD_FAILURE() << "not a key-store member";
    return CosRet::UNKOWN;
}

// A connection to a simulator: through COSAPI_Connect, or (for the rows that
// cannot be taken over) through the registry and the factory.
class Connection
{
public:
    // The row is named from `devType`; 105 gives "sim-keystore-105". The constructor registers the
    // row first, then connects through one of two paths.
    Connection(fpsim::DeviceSimulator &sim, uint32_t devType, uint32_t cosType, bool viaConnect)
        : m_row(sim, {"sim-keystore-" + std::to_string(devType)}), m_viaConnect(viaConnect)
    {
        EXPECT_EQ(m_row.registerAs(devType), 0u);
        if (viaConnect) {
            _COSAPI_ENUM_ELEMENT e{};
            e.cosType = cosType;
            std::strcpy(e.path, m_row.path().c_str());
            EXPECT_EQ(COSAPI_Connect(&e, nullptr, &m_context), 0u);
            // A failed connect leaves the context null. The handle and instance then stay null,
            // and every accessor below returns null.
            if (m_context != nullptr) {
                m_handle = m_context->handle;
                m_instance = m_context->instance;
            }
        } else {
            const _deviceEnumElement e = m_row.element();
            EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &m_handle), 0u);
            EXPECT_EQ(COSFactory::getCOSInstance(m_handle, cosType, &m_instance), CosRet::OK);
        }
    }
    // Teardown follows the path the constructor took. Without COSAPI_Connect, it releases the
    // instance before it closes the handle, which is the reverse of setup.
    ~Connection()
    {
        if (m_viaConnect) {
            if (m_context != nullptr) {
                EXPECT_EQ(COSAPI_DisConnect(m_context, nullptr), 0u);
            }
        } else {
            COSFactory::releaseCOSInstance(m_instance);
            EXPECT_EQ(DeviceIo_DisConnect_Ex(m_handle, nullptr), 0u);
        }
    }

    void *handle() const { return m_handle; }
    _COSAPIContext *context() const { return m_context; }
    SKFAPI *skf() const { return m_instance != nullptr ? m_instance->m_skfAPI : nullptr; }
    DevAPI *dev() const { return m_instance != nullptr ? m_instance->m_devAPI : nullptr; }
    TestAPI *test() const { return m_instance != nullptr ? m_instance->m_testAPI : nullptr; }
    BaseAPIEx *transport() const { return m_instance != nullptr ? m_instance->m_baseAPI : nullptr; }
    DeviceRow &row() { return m_row; }

private:
    // Declared first, so it is built before the connection and destroyed only after the destructor
    // body has disconnected.
    DeviceRow m_row;
    bool m_viaConnect;
    // These start as null so that a failed connect is visible to the accessors.
    _COSAPIContext *m_context = nullptr;
    COSInstance *m_instance = nullptr;
    void *m_handle = nullptr;
};

} // namespace keystore_test

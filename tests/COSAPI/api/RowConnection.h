// A connection of any COS type's objects to a simulator behind a device-row
// adapter row: the row's handle, the factory's instance for the COS type and
// the device object's initdevice, as COSAPI_Connect does them, without the
// COS-type-to-device-type lookup (the families under test have no row of
// their own that a test can take over).
#pragma once
#include <gtest/gtest.h>

#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DeviceIo.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace rowconn
{

class Connection
{
public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { close(); }

    // initdevice's code (or the first failure before it); the connection is
    // kept only when it succeeds.
    CosRet open(const fpsim::deviceio::DeviceRow &row, uint32_t cosType, bool init = true)
    {
        const _deviceEnumElement element = row.element();
        void *handle = nullptr;
        const uint32_t rc = DeviceIo_Connect_Ex(&element, nullptr, &handle);
        if (rc != 0)
            return static_cast<CosRet>(rc);
        CosRet ret = COSAPI_Inner_InitContext(handle, cosType, COSFactory::getCOSInstance, &m_ctx);
        if (ret == CosRet::OK && init)
            ret = m_ctx->instance->m_devAPI->initdevice(
                handle, nullptr, reinterpret_cast<const uint8_t *>(element.path), sizeof element.path);
        if (ret != CosRet::OK) {
            DeviceIo_DisConnect_Ex(handle, nullptr);
            COSAPI_Inner_FreeContext(m_ctx);
            m_ctx = nullptr;
        }
        return ret;
    }
    void close()
    {
        if (m_ctx != nullptr)
            COSAPI_DisConnect(m_ctx, nullptr);
        m_ctx = nullptr;
    }
    void *handle() const { return m_ctx->handle; }
    COSInstance &instance() const { return *m_ctx->instance; }
    template <class T> T &dev() const { return dynamic_cast<T &>(*m_ctx->instance->m_devAPI); }
    _COSAPIContext *context() const { return m_ctx; }

private:
    _COSAPIContext *m_ctx = nullptr;
};

} // namespace rowconn

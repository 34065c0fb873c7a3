// One simulated loader, lock module or bridge connected through COSAPI_*: the
// simulator behind a registry row of its device type (the serial line's row
// sits below the user slots, so serial simulators take a free type and the
// connection's objects are built for their COS type), and the progress values
// a download reported.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace loader_bed
{

using Bytes = std::vector<uint8_t>;

// Device type of the row and whether its built-in row can be taken over.
struct Placement {
    uint32_t devType;
    bool takeOver;
};
constexpr uint32_t kFreeType = 113;    // a type whose row sits in the user range
constexpr uint32_t kFreeTypeCos = 186; // one of its COS types

inline uint32_t &buildAsType()
{
    static uint32_t cos = 0;
    return cos;
}
inline CosRet buildAs(void *handle, _COSAPI_COSTYPE, COSInstance **out)
{
    return COSFactory::getCOSInstance(handle, buildAsType(), out);
}

class Bed
{
public:
    Bed(fpsim::DeviceSimulator &sim, uint32_t cosType, Placement where)
        : m_row(sim, {"sim-loader-" + std::to_string(cosType)})
    {
        // A second row of the same type would replace this one's list under
        // its open connection: one bed at a time.
        EXPECT_EQ(live()++, 0) << "one bed at a time";
        EXPECT_EQ(m_row.registerAs(where.takeOver ? where.devType : kFreeType), 0u);
        _COSAPI_ENUM_ELEMENT e{};
        std::strncpy(e.path, m_row.path().c_str(), sizeof e.path - 1);
        if (where.takeOver) {
            e.cosType = cosType;
            EXPECT_EQ(COSAPI_Connect(&e, nullptr, &m_ctx), 0u);
        } else {
            buildAsType() = cosType;
            e.cosType = kFreeTypeCos;
            EXPECT_EQ(COSAPI_Inner_Connect(&e, nullptr, buildAs, &m_ctx), CosRet::OK);
        }
    }
    ~Bed()
    {
        if (m_ctx != nullptr)
            COSAPI_DisConnect(m_ctx, nullptr);
        --live();
    }
    _COSAPIContext *ctx() const { return m_ctx; }
    void *handle() const { return m_ctx->handle; }
    DevAPI *dev() const { return m_ctx->instance->m_devAPI; }
    SPIAPI *spi() const { return m_ctx->instance->m_spiAPI; }
    fpsim::deviceio::DeviceRow &row() { return m_row; }

    // Timeouts of the exchanges that wrote bytes (0: the context gave none).
    std::vector<uint64_t> writeTimeouts() const
    {
        std::vector<uint64_t> t;
        for (const auto &c : m_row.exchanges())
            if (c.entry == fpsim::deviceio::RowCall::Entry::SendCmd && c.call.hasRequest &&
                !c.call.request.empty())
                t.push_back(c.call.timeoutMs);
        return t;
    }

private:
    static int &live()
    {
        static int count = 0;
        return count;
    }

    fpsim::deviceio::DeviceRow m_row;
    _COSAPIContext *m_ctx = nullptr;
};

// Collects what a download's callback reported.
struct Progress {
    std::vector<uint64_t> values;
    static void record(void *self, uint64_t value) { static_cast<Progress *>(self)->values.push_back(value); }
    static void recordLong(void *self, unsigned long value)
    {
        static_cast<Progress *>(self)->values.push_back(value);
    }
};

inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

} // namespace loader_bed

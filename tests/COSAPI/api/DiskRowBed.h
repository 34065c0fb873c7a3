// Pieces the disk test beds share: they reach the disk simulator through the
// device-row adapter under the path "sim-fpdisk-0" and connect it as COS type
// 177 with their own instance builder.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "COSAPI_Inner.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace disktest
{

template <size_t N> envtest::Bytes arr(const std::array<uint8_t, N> &a)
{
    return envtest::Bytes(a.begin(), a.end());
}

// COSAPI_Inner_Connect of the row's path; the return code as a number.
inline uint32_t connectRow(COSAPI_InstanceBuilder build, _COSAPIContext **ctx)
{
    _COSAPI_ENUM_ELEMENT e{};
    e.cosType = 177;
    std::strcpy(e.path, "sim-fpdisk-0");
    return static_cast<uint32_t>(COSAPI_Inner_Connect(&e, nullptr, build, ctx));
}

// The row's SendCmd calls, oldest first.
inline std::vector<fpsim::deviceio::RowCall> sendCalls(const fpsim::deviceio::DeviceRow &row)
{
    std::vector<fpsim::deviceio::RowCall> out;
    for (const fpsim::deviceio::RowCall &c : row.exchanges())
        if (c.entry == fpsim::deviceio::RowCall::Entry::SendCmd)
            out.push_back(c);
    return out;
}

} // namespace disktest

// Pieces the disk test beds share: they reach the disk simulator through the
// device-row adapter (device type 108) under the path "sim-fpdisk-0" and
// connect it as COS type 177 with their own instance builder; the keys and
// words both ends hold are the test values.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../support/DeviceTestValues.h"
#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "COSAPI_Inner.h"
#include "COSCommon.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "fpsim/deviceio/DeviceRow.h"
#include "fpsim/disk/DiskSim.h"
#include "fpsim/disk/FPDiskDevice.h"

namespace disktest
{

using envtest::Bytes;
using envtest::hex;
using fpsim::deviceio::DeviceRow;
using fpsim::deviceio::RowCall;
using fpsim::disk::DiskConfig;
using fpsim::disk::DiskSim;
using fpsim::disk::FPDiskDevice;
using fpsim::disk::FPDiskDeviceConfig;

constexpr uint32_t kOK = 0;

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

// The disk side: the test values' trailer word and, when given, the family key.
inline DiskConfig diskConfig(const Bytes &familyKey, bool acceptPlain = false)
{
    DiskConfig c;
    c.familyKey = familyKey;
    c.trailerWord = test_values::kDiskTrailerWord;
    c.acceptPlain = acceptPlain;
    return c;
}

// The device side of a secure disk: the channel key when given and the test
// values' authentication keys, loader mode word and trailer word.
inline FPDiskDeviceConfig secureDeviceConfig(const Bytes &channelKey)
{
    FPDiskDeviceConfig c;
    c.channelKey = channelKey;
    c.authKey0 = arr(test_values::kDiskAuthKey0);
    c.authKey1 = arr(test_values::kDiskAuthKey1);
    c.modeWord = arr(test_values::kDiskLoaderModeWord);
    c.trailerWord = test_values::kDiskTrailerWord;
    return c;
}

// The CDB of a SendCmd call: the 16 bytes after the leading byte.
inline Bytes cdbOf(const RowCall &c)
{
    return Bytes(c.call.request.begin() + 1, c.call.request.begin() + 17);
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

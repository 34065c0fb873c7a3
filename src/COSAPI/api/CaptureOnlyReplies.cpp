/*
 * Moves the capture-only sensor's three parameter values between reply bytes, the
 * _COSAPI_FPSensorParam struct and a zero-padded command field. It also hands reply data back to
 * callers through the common hand-back helper.
 */
#include "CaptureOnlyReplies.h"

#include <cstring>

#include "DevAPI_Common.h"

namespace
{

constexpr uint64_t kParamValues = 3;
constexpr uint32_t kParamMax = 0xFF;

} // namespace

CosRet CaptureOnly_ParseSensorParam(const uint8_t *data, uint64_t length, _COSAPI_FPSensorParam *param)
{
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    // A reply shorter than three bytes is invalid; any bytes after the third are ignored.
    if (data == nullptr || length < kParamValues)
        return CosRet::RECEIVE_DATA_INVALID;
    param->param1 = data[0];
    param->param2 = data[1];
    param->param3 = data[2];
    return CosRet::OK;
}

CosRet CaptureOnly_BuildSensorParam(const _COSAPI_FPSensorParam &param, uint8_t out[16])
{
    // Each value must fit in one byte, e.g. 256 is refused before `out` is touched.
    if (param.param1 > kParamMax || param.param2 > kParamMax || param.param3 > kParamMax)
        return CosRet::ARGUMENTBAD;
    // Zero-fills the field, so every byte after the three values is 0.
    std::memset(out, 0, kCaptureOnlySensorParamLength);
    out[0] = static_cast<uint8_t>(param.param1);
    out[1] = static_cast<uint8_t>(param.param2);
    out[2] = static_cast<uint8_t>(param.param3);
    return CosRet::OK;
}

CosRet CaptureOnly_HandBack(const uint8_t *data, uint64_t dataLength, uint8_t *buffer, uint64_t *length)
{
    // Null data is accepted only with length 0, which hands back an empty reply.
    if (length == nullptr || (data == nullptr && dataLength != 0))
        return CosRet::ARGUMENTBAD;
    return DevAPI_HandBack(data, dataLength, buffer, length);
}

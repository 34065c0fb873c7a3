/*
 * Implements the engine of the capture-only fingerprint classes and the three rows that set them
 * apart. Each operation checks readiness, checks its arguments and sends one module command
 * through run(), which hands a timeout of 0 or a fixed one to smodule::commandOnce. Image and
 * frame replies then pass through readImage to CaptureOnly_HandBack. A row decides which image
 * kinds exist, whether the sensor-parameter commands do, and whether calibration uses the 5000 ms
 * timeout. The template is instantiated here for the two transports that the header declares
 * extern.
 */
#include "FPAPI_CaptureOnly.h"

#include <initializer_list>
#include <new>

#include "SModuleExchange.h"

namespace
{

enum : uint8_t {
    kCmdCalibrate = 0x40,
    kCmdAbort = 0xF2,
    // Kinds 0, 1 and 2 map to consecutive command bytes from this base.
    kCmdImage0 = 0x43, // + kind, for kinds 0, 1, 2
    kCmdFrame = 0x22,  // also the image of kind 4, with value 0
    kCmdSetParam = 0x47,
    kCmdGetParam = 0x46,
};
constexpr uint8_t kFrameKind = 4;
constexpr uint8_t kLastNumberedKind = 2;

// Sets bit k for each listed kind: {0, 1, 2, 4} gives 0x17 (1 + 2 + 4 + 16). Being constexpr, it
// lets the rows below be constant-initialised.
constexpr uint8_t kinds(std::initializer_list<uint8_t> list)
{
    uint8_t bits = 0;
    for (uint8_t k : list)
        bits = static_cast<uint8_t>(bits | (1u << k));
    return bits;
}

} // namespace

// Objects keep a pointer to their row, not a copy, so the rows must outlive them, which these
// namespace-scope constants do.
const CaptureOnlyRow kCaptureOnly_BIOS = {kinds({0, 1, 2}), false, false};
const CaptureOnlyRow kCaptureOnly_MOH = {kinds({0, 1, 2, 4}), true, true};
const CaptureOnlyRow kCaptureOnly_MOS = {kinds({0, 1, 2}), false, true};

template <class Transport>
CaptureOnlyFPAPI<Transport>::CaptureOnlyFPAPI(Transport *transport, const CaptureOnlyRow &row)
    : TransportAPI<FPAPI, Transport>(transport), m_row(&row), m_parser(new (std::nothrow) RecvParser_SModule)
{
}

template <class Transport> CaptureOnlyFPAPI<Transport>::~CaptureOnlyFPAPI() = default;

template <class Transport> CosRet CaptureOnlyFPAPI<Transport>::ready() const
{
    // Device-touching operations call this before sending, so nothing goes out without a transport
    // and a parser.
    return linkReady(this->m_transport, m_parser);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::run(void *handle, _cosDeviceContext *context, uint64_t timeoutMs,
                                        uint8_t command, const uint8_t *data, uint64_t length,
                                        CmdSet_SModule &reply)
{
    return smodule::commandOnce(*this->m_transport, handle, context, timeoutMs, command, data, length, reply);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::abortFP(void *handle, _cosDeviceContext *context)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    // Abort sends no data and always uses the caller's context (timeout 0); only the reply status
    // is kept.
    return run(handle, context, 0, kCmdAbort, nullptr, 0, reply);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::calibrateFP(void *handle, _cosDeviceContext *context)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    // The BIOS row (calibrateCopies false) passes 0; the MOH and MOS rows pass 5000 ms.
    return run(handle, context, m_row->calibrateCopies ? kCalibrateTimeoutMs : 0, kCmdCalibrate, nullptr, 0,
               reply);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::readImage(void *handle, _cosDeviceContext *context, uint64_t timeoutMs,
                                              uint8_t command, const uint8_t *data, uint64_t dataLength,
                                              uint8_t *buffer, uint64_t *length)
{
    CmdSet_SModule reply;
    const CosRet rc = run(handle, context, timeoutMs, command, data, dataLength, reply);
    if (rc != CosRet::OK)
        return rc;
    // The reply data is handed back only after a successful exchange; the rules for a null or
    // short buffer are CaptureOnly_HandBack's.
    return CaptureOnly_HandBack(reply.m_inData, reply.m_inDataLen, buffer, length);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind,
                                                   uint8_t *buffer, uint64_t *length)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    // Kinds above 4 are rejected before the shift, so 1u << kind stays inside the 8-bit mask. Kind
    // 3 fails on every row, since no row sets bit 3; kind 4 fails on the BIOS and MOS rows.
    if (kind > kFrameKind || (m_row->imageKinds & (1u << kind)) == 0)
        return CosRet::NOT_SUPPORTED;
    if (kind == kFrameKind) {
        const uint8_t value = 0;
        // Kind 4 reuses the frame command with a single zero value byte, but with the 60000 ms
        // image timeout rather than the frame timeout.
        return readImage(handle, context, kImageTimeoutMs, kCmdFrame, &value, 1, buffer, length);
    }
    static_assert(kCmdImage0 + kLastNumberedKind == 0x45, "kinds 0..2 are 0x43..0x45");
    // Example: kind 1 sends 0x43 + 1 = 0x44.
    return readImage(handle, context, kImageTimeoutMs, static_cast<uint8_t>(kCmdImage0 + kind), nullptr, 0,
                     buffer, length);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::captureFrame(void *handle, _cosDeviceContext *context, uint8_t value,
                                                 uint8_t *buffer, uint64_t *length)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    // No kind check is made here: only the classes whose row offers kind 4 make captureFrame
    // public.
    return readImage(handle, context, kFrameTimeoutMs, kCmdFrame, &value, 1, buffer, length);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::setFPSensorParam(void *handle, _cosDeviceContext *context,
                                                     const _COSAPI_FPSensorParam *param)
{
    // The row is checked before readiness, so classes without parameters answer NOT_SUPPORTED even
    // with no transport.
    if (!m_row->sensorParams)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    uint8_t data[kCaptureOnlySensorParamLength];
    // A failed build returns before any exchange, so the module's parameters stay as they were.
    rc = CaptureOnly_BuildSensorParam(*param, data);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    // sizeof data sends the whole kCaptureOnlySensorParamLength buffer, zero padding included.
    return run(handle, context, 0, kCmdSetParam, data, sizeof data, reply);
}

template <class Transport>
CosRet CaptureOnlyFPAPI<Transport>::getFPSensorParam(void *handle, _cosDeviceContext *context,
                                                     _COSAPI_FPSensorParam *param)
{
    if (!m_row->sensorParams)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    rc = run(handle, context, 0, kCmdGetParam, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    // The reply's data bytes are parsed into *param only after the exchange succeeded.
    return CaptureOnly_ParseSensorParam(reply.m_inData, reply.m_inDataLen, param);
}

// A new transport needs an instantiation here as well as the matching extern declaration in the
// header.
template class CaptureOnlyFPAPI<BaseAPIEx_WBFKey>;
template class CaptureOnlyFPAPI<BaseAPIEx_SerialFPModule>;

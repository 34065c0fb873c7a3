// Fingerprint objects of the module families for which the library keeps no
// templates and runs no matching: the match-on-host modules without a host
// algorithm here, and the MOS and BIOS modules. They calibrate the sensor,
// abort the module's running operation, read sensor images and, on the
// match-on-host classes, read and set three sensor parameters. Enrolment,
// verification, lists and deletion keep the FPAPI defaults (NOT_SUPPORTED).
//
// One engine, CaptureOnlyFPAPI<Transport>, runs every operation; a
// CaptureOnlyRow says what sets a class apart:
//
//   class                      transport   image kinds  parameters  calibrate context
//   FPAPI_SerialBIOSFPModule   serial      0 1 2        no          the caller's
//   FPAPI_SerialMOHFPModule    serial      0 1 2 4      yes         copy, 5000 ms
//   FPAPI_SerialMOSFPModule    serial      0 1 2        no          copy, 5000 ms
//   FPAPI_WBFMOH160FPModule    USB         0 1 2 4      yes         copy, 5000 ms
//   FPAPI_WBFMOH96FPModule     USB         0 1 2 4      yes         copy, 5000 ms
//   FPAPI_WBFMOHFPModule       USB         0 1 2 4      yes         copy, 5000 ms
//   FPAPI_WBFMOSFPModule       USB         0 1 2        no          copy, 5000 ms
//
// The classes with kind 4 also have captureFrame. Module commands (the reply
// status goes through RecvParser_SModule):
//
//   0x40 calibrate        0xF2 abort (the caller's context)
//   0x43/0x44/0x45 image of kind 0/1/2, 0x22 00 image of kind 4 (copy, 60000 ms)
//   0x22 v capture frame (copy, 4000 ms)
//   0x47 three parameter bytes and 13 zero bytes; 0x46 reads them (the caller's context)
//
// Checks in this order: transport (BASEAPI_INVALID), reply-parser marker
// (RECVPARSER_INVALID), NULL length or record (ARGUMENTBAD), an image kind
// the class does not list (NOT_SUPPORTED, nothing sent), then the exchange.
// The serial classes use the transport's plain exchange, one try. A sensor
// parameter above 0xFF is ARGUMENTBAD with nothing sent: the module takes
// each as one byte, and a cut value would set something the caller did not
// ask for.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "CaptureOnlyReplies.h"
#include "DefaultAPI.h"
#include "RecvParser_SModule.h"

struct CaptureOnlyRow {
    uint8_t imageKinds;   // bit n: kind n is offered
    bool sensorParams;    // setFPSensorParam and getFPSensorParam
    bool calibrateCopies; // calibrateFP on a copy with 5000 ms; false: the caller's context
};

extern const CaptureOnlyRow kCaptureOnly_BIOS, kCaptureOnly_MOH, kCaptureOnly_MOS;

template <class Transport> class CaptureOnlyFPAPI : public TransportAPI<FPAPI, Transport>
{
public:
    static constexpr uint64_t kCalibrateTimeoutMs = 5000;
    static constexpr uint64_t kImageTimeoutMs = 60000;
    static constexpr uint64_t kFrameTimeoutMs = 4000;

    CaptureOnlyFPAPI(Transport *transport, const CaptureOnlyRow &row);
    ~CaptureOnlyFPAPI() override;

    const CaptureOnlyRow &row() const { return *m_row; }

    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    CosRet calibrateFP(void *handle, _cosDeviceContext *context) override;
    // NULL buffer: the image's length after a full exchange; a short buffer:
    // BUFFER_TOO_SMALL with *length unchanged.
    CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                          uint64_t *length) override;
    CosRet setFPSensorParam(void *handle, _cosDeviceContext *context,
                            const _COSAPI_FPSensorParam *param) override;
    CosRet getFPSensorParam(void *handle, _cosDeviceContext *context, _COSAPI_FPSensorParam *param) override;

protected:
    // 0x22 with the caller's value byte; the frame is handed back like an image.
    CosRet captureFrame(void *handle, _cosDeviceContext *context, uint8_t value, uint8_t *buffer,
                        uint64_t *length);

private:
    CosRet ready() const;
    // One exchange: compose, clear the reply, exchange on the transport's
    // current channel, map the status. `timeoutMs` 0: the caller's context.
    CosRet run(void *handle, _cosDeviceContext *context, uint64_t timeoutMs, uint8_t command,
               const uint8_t *data, uint64_t length, CmdSet_SModule &reply);
    CosRet readImage(void *handle, _cosDeviceContext *context, uint64_t timeoutMs, uint8_t command,
                     const uint8_t *data, uint64_t dataLength, uint8_t *buffer, uint64_t *length);

    const CaptureOnlyRow *m_row;
    std::unique_ptr<RecvParser_SModule> m_parser; // the readiness marker
};

extern template class CaptureOnlyFPAPI<BaseAPIEx_WBFKey>;
extern template class CaptureOnlyFPAPI<BaseAPIEx_SerialFPModule>;

class FPAPI_SerialBIOSFPModule : public CaptureOnlyFPAPI<BaseAPIEx_SerialFPModule>
{
public:
    explicit FPAPI_SerialBIOSFPModule(BaseAPIEx_SerialFPModule *transport)
        : CaptureOnlyFPAPI(transport, kCaptureOnly_BIOS)
    {
    }
};
class FPAPI_SerialMOHFPModule : public CaptureOnlyFPAPI<BaseAPIEx_SerialFPModule>
{
public:
    // The byte is not used.
    explicit FPAPI_SerialMOHFPModule(BaseAPIEx_SerialFPModule *transport, unsigned char = 0)
        : CaptureOnlyFPAPI(transport, kCaptureOnly_MOH)
    {
    }
    using CaptureOnlyFPAPI::captureFrame;
};
class FPAPI_SerialMOSFPModule : public CaptureOnlyFPAPI<BaseAPIEx_SerialFPModule>
{
public:
    explicit FPAPI_SerialMOSFPModule(BaseAPIEx_SerialFPModule *transport)
        : CaptureOnlyFPAPI(transport, kCaptureOnly_MOS)
    {
    }
};
class FPAPI_WBFMOH160FPModule : public CaptureOnlyFPAPI<BaseAPIEx_WBFKey>
{
public:
    explicit FPAPI_WBFMOH160FPModule(BaseAPIEx_WBFKey *transport)
        : CaptureOnlyFPAPI(transport, kCaptureOnly_MOH)
    {
    }
    using CaptureOnlyFPAPI::captureFrame;
};
class FPAPI_WBFMOH96FPModule : public CaptureOnlyFPAPI<BaseAPIEx_WBFKey>
{
public:
    explicit FPAPI_WBFMOH96FPModule(BaseAPIEx_WBFKey *transport)
        : CaptureOnlyFPAPI(transport, kCaptureOnly_MOH)
    {
    }
    using CaptureOnlyFPAPI::captureFrame;
};
class FPAPI_WBFMOHFPModule : public CaptureOnlyFPAPI<BaseAPIEx_WBFKey>
{
public:
    // The byte is not used.
    explicit FPAPI_WBFMOHFPModule(BaseAPIEx_WBFKey *transport, unsigned char = 0)
        : CaptureOnlyFPAPI(transport, kCaptureOnly_MOH)
    {
    }
    using CaptureOnlyFPAPI::captureFrame;
};
class FPAPI_WBFMOSFPModule : public CaptureOnlyFPAPI<BaseAPIEx_WBFKey>
{
public:
    explicit FPAPI_WBFMOSFPModule(BaseAPIEx_WBFKey *transport) : CaptureOnlyFPAPI(transport, kCaptureOnly_MOS)
    {
    }
};

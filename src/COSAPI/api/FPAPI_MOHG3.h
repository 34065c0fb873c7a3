// Fingerprint objects of the match-on-host G3 modules: the module only
// delivers frames; enrolment and verification run in the host fingerprint
// algorithm (ZuroAlgorithmAPI.h), templates live in the host template store,
// frames are dumped to the image dump store, and the algorithm's 64-byte
// decision data lives in a state file.
//
// One engine, MOHG3FPAPI<Transport>, runs every operation; what sets a class
// apart is its sensor row and the format of its state directory:
//
//   class                        transport  sensor           state directory
//   FPAPI_WBFMOHG3FPModule       USB        the core's row   "/etc/vqfingeralg//<name>/"
//   FPAPI_SerialMOHG3FPModule    serial     the core's row   "/etc/vqfingeralg//<name>/"
//   FPAPI_SerialMOH80FPModule    serial     VO520 built in   "/etc/vqfingeralg//vqfingeralg/./VO520//"
//
// Every host path sits behind the host stores' root prefix.
//
// Start and poll: enrollFP / verifyFP start the module's capture (0x20 01)
// and the algorithm; each state call takes one frame (0x21, 4000 ms),
// pre-processes it (crop, transpose, rescale, dump) and makes one algorithm
// step. The exit rules of the state calls (which codes go on, which end the
// operation with the object's own abortFP) are tables in the source.
//
// The algorithm keeps one process-wide state: while one object runs it,
// another object's start answers DEV_STATE_INVALID.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"
#include "G3SensorParams.h"
#include "LocalStorage_BMP.h"
#include "LocalStorage_MOH.h"
#include "RecvParser_SModule.h"
#include "ZuroAlgorithmAPI.h"

// The parts of a class that are not its transport.
struct MOHG3Profile {
    const char *stateDirFormat; // two %s: the state root and the state name
    const char *stateName;      // NULL: the sensor name
};
extern const MOHG3Profile kMOHG3_RowProfile, kMOHG3_MOH80Profile;

template <class Transport> class MOHG3FPAPI : public TransportAPI<FPAPI, Transport>
{
public:
    static constexpr uint64_t kStateTimeoutMs = 4000;
    static constexpr uint64_t kCalibrateTimeoutMs = 5000;
    static constexpr uint64_t kImageTimeoutMs = 60000;
    static constexpr uint64_t kDecisionDataLength = 64;
    static constexpr int32_t kProbeCapacity = 40960;     // largest compressed probe
    static constexpr uint64_t kProbeBuffer = 40960 + 5;  // capacity + the envelope's 5 bytes
    static constexpr uint64_t kTemplateBuffer = 0x46000; // largest template the algorithm takes
    static constexpr uint64_t kMaxCandidates = 1000;     // the capacity the device object reports
    static constexpr const char *kTemplateDir = "/etc/vqfingers/com.zel.t7410/";
    static constexpr const char *kDumpRoot = "/etc/vqbiometric/";
    static constexpr const char *kStateRoot = "/etc/vqfingeralg/";
    static constexpr const char *kStateFile = "dec_data.bin";

    MOHG3FPAPI(Transport *transport, const G3SensorParams &sensor, const MOHG3Profile &profile);
    ~MOHG3FPAPI() override;

    const G3SensorParams &sensor() const { return m_sensor; }

    CosRet enrollFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_EnrollFPMessage *message) override;
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *record) override;
    CosRet verifyFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_VerifyFPMessage *message) override;
    using FPAPI::verifyFP;
    CosRet getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_VerifyFPResult *results, uint64_t *count) override;
    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    CosRet calibrateFP(void *handle, _cosDeviceContext *context) override;
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    // NULL records: every stored template.
    CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                    uint64_t count) override;
    CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                          uint64_t *length) override;
    CosRet setFPSensorParam(void *handle, _cosDeviceContext *context,
                            const _COSAPI_FPSensorParam *param) override;
    CosRet getFPSensorParam(void *handle, _cosDeviceContext *context, _COSAPI_FPSensorParam *param) override;

    // ---- the steps the operations are made of (public for the tests)

    // Algorithm result to library code (table in the source); 0 stays 0.
    static CosRet zuro_ret_convert(int32_t result);
    // Starts the algorithm with the state file's decision data (when this
    // object has not started it) and, with enrol set, opens an enrolment
    // context.
    CosRet init_algorithm(bool enrol);
    // Closes the enrolment context and stops the algorithm; with save set the
    // decision data it hands back is written to the state file. Always OK.
    CosRet uninit_algorithm(bool save);
    // The state file: missing gives 64 zero bytes; another size than 64 gives
    // IN_DATA_INVALID.
    CosRet read_decision_data(std::vector<uint8_t> &out) const;
    CosRet write_decision_data(const uint8_t *bytes, uint64_t length) const;
    std::string get_decision_data_file_dir() const; // as composed, before the root prefix
    std::string decisionDataPath() const;           // directory + "dec_data.bin"
    // Raw frame of `length` bytes into the algorithm's image (output width x
    // output height bytes in `out`), dumped with code 0 when a step ran, else
    // 0x80000001. A frame shorter than raw width x raw height is
    // RECEIVE_DATA_INVALID, nothing read past it.
    CosRet preProcessImage(bool enrol, const uint8_t *frame, uint64_t length, std::vector<uint8_t> &out);

    bool algorithmStarted() const { return m_algorithmStarted != 0; }
    bool enrolling() const { return m_enrollContext != nullptr; }
    uint64_t candidateCount() const { return m_verifyRecordCount; }

    // Host-built algorithm records; each builder releases *out first and
    // refuses bad arguments with ARGUMENTBAD.
    static CosRet init_verify_init_data(int32_t n, const uint8_t *const *templates, const uint64_t *lengths,
                                        _verify_init_ **out);
    static CosRet init_extract_info(uint64_t width, uint64_t height, const uint8_t *image,
                                    _extract_info **out);
    static CosRet init_verify_info(const uint8_t *probe, int32_t size, int32_t extractResult,
                                   _verify_info_ **out);
    static void free_verify_init_data(_verify_init_ **rec);
    static void free_extract_info(_extract_info **rec);
    static void free_verify_info(_verify_info_ **rec);

protected:
    CosRet ready() const;
    // One exchange: compose, clear the reply, exchange, map the status.
    // timeoutMs 0: the caller's context as given.
    CosRet run(void *handle, _cosDeviceContext *context, uint64_t timeoutMs, uint8_t command,
               const uint8_t *data, uint64_t length, CmdSet_SModule &reply);
    CosRet enrolStep(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *record);
    CosRet verifyStep(void *handle, _cosDeviceContext *context, _COSAPI_VerifyFPResult *results,
                      uint64_t *count);
    CosRet matchCandidate(uint64_t j, const std::vector<uint8_t> &image, bool &matched, _verify_info_ **match,
                          MOHRecord **stored);
    void freeVerifyRecords();

    G3SensorParams m_sensor;
    const MOHG3Profile *m_profile;
    std::unique_ptr<RecvParser_SModule> m_recvParser; // the readiness marker
    uint8_t m_algorithmStarted = 0;
    g3_enroll_context *m_enrollContext = nullptr;
    std::vector<uint8_t> m_decisionData; // 64 bytes while the algorithm runs
    uint64_t m_enrollIndex = 0;
    _COSAPI_FPRecord *m_verifyRecords = nullptr;
    uint64_t m_verifyRecordCount = 0;
    uint8_t m_noFingerSeen = 0;
    std::unique_ptr<LocalStorage_MOH> m_templateStore;
    std::unique_ptr<LocalStorage_BMP> m_enrollDumps;
    std::unique_ptr<LocalStorage_BMP> m_verifyDumps;
};

extern template class MOHG3FPAPI<BaseAPIEx_WBFKey>;
extern template class MOHG3FPAPI<BaseAPIEx_SerialFPModule>;

// Match-on-host G3 modules: (transport, sensor name, sensor type, enrol times,
// raw width, raw height, crop width, crop height, output width, output
// height, rotate, rescale, crop); the sensor name is copied.
template <class Transport> class MOHG3RowFPAPI : public MOHG3FPAPI<Transport>
{
public:
    MOHG3RowFPAPI(Transport *transport, const char *sensorName, uint32_t sensorType, uint64_t enrolTimes,
                  uint64_t rawWidth, uint64_t rawHeight, uint64_t cropWidth, uint64_t cropHeight,
                  uint64_t outputWidth, uint64_t outputHeight, uint8_t rotate, uint8_t rescale, uint8_t crop)
        : MOHG3FPAPI<Transport>(transport,
                                G3SensorParams(sensorName, sensorType, enrolTimes, rawWidth, rawHeight,
                                               cropWidth, cropHeight, outputWidth, outputHeight, rotate,
                                               rescale, crop),
                                kMOHG3_RowProfile)
    {
    }
};

class FPAPI_WBFMOHG3FPModule : public MOHG3RowFPAPI<BaseAPIEx_WBFKey>
{
public:
    using MOHG3RowFPAPI::MOHG3RowFPAPI;
};
class FPAPI_SerialMOHG3FPModule : public MOHG3RowFPAPI<BaseAPIEx_SerialFPModule>
{
public:
    using MOHG3RowFPAPI::MOHG3RowFPAPI;
};

// The serial module with the 64 x 80 VO520 sensor built in: 16 captures,
// transpose, rescale to 57 x 46; its own state directory.
class FPAPI_SerialMOH80FPModule : public MOHG3FPAPI<BaseAPIEx_SerialFPModule>
{
public:
    explicit FPAPI_SerialMOH80FPModule(BaseAPIEx_SerialFPModule *transport);
};

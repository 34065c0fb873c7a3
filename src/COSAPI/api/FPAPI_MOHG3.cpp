/*
 * Runs enrolment and verification on the host for a module that only captures. Each state call
 * fetches one frame with a single command exchange (run), prepares it, may dump it as a bitmap,
 * and hands it to the G3 algorithm library; kZuroRows maps the library's results to library codes.
 * Templates live in a local store keyed by slot index. A start call (enrollFP, verifyFP) restarts
 * the algorithm session, which loads the saved decision data, and sets the shared state the
 * following state calls need: m_enrollContext, m_verifyRecords, m_noFingerSeen. Any code outside
 * the go-on tables ends the operation with an abort.
 */
#include "FPAPI_MOHG3.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "CaptureOnlyReplies.h"
#include "CommUtil_Log.h"
#include "MOHG3Frame.h"
#include "SModuleExchange.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_table.h"

namespace
{

// Module command codes. kCmdImage0 plus the kind gives 0x43, 0x44 and 0x45 for kinds 0 to 2, while
// kind 4 is fetched with kCmdFrame and a single 00 byte.
enum : uint8_t {
    kCmdStartCapture = 0x20, // data 01
    kCmdCapture = 0x21,
    kCmdCalibrate = 0x40,
    kCmdImage0 = 0x43, // + kind, for kinds 0, 1, 2
    kCmdFrame = 0x22,  // the image of kind 4, with data 00
    kCmdGetParam = 0x46,
    kCmdSetParam = 0x47,
    kCmdAbort = 0xF2,
};
// getSensorImage chooses its command by these two bounds: kind 4 uses kCmdFrame, kinds 0 to 2 use
// the numbered commands, and kind 3 and kinds above 4 are NOT_SUPPORTED with nothing sent.
constexpr uint8_t kFrameKind = 4;
constexpr uint8_t kLastNumberedKind = 2;

// Context ids handed to set_enroll_context when an enrolment starts. The count is taken from the
// sensor's enrolTimes, and the redundant flag is always set to 1.
constexpr int32_t kEnrolCountId = 1215;     // accepted captures of an enrolment
constexpr int32_t kEnrolRedundantId = 1229; // 1: redundant captures count as accepted
// Table id loaded with g3api_load_table each time the algorithm session starts; a failed load
// fails the start.
constexpr int32_t kMatchPredictTable = 2101;

// Algorithm results and the library code each becomes.
struct ZuroRow {
    CosRet code;
    std::initializer_list<int32_t> results;
};
// zuro_ret_convert scans these rows in order and returns the code of the first row that holds the
// result. No result appears in two rows, so the order never changes the answer. A result found in
// no row becomes UNKOWN: for example 4 gives DEV_FP_GOOD_FINGER, and 42 gives UNKOWN.
const ZuroRow kZuroRows[] = {
    {CosRet::OK, {0, 2, 101, 103}},
    {CosRet::DEV_FP_GOOD_FINGER, {1, 4}},
    {CosRet::DEV_FP_REDUNDANT, {3, 5, 6, 7, -7, -8, -1004}},
    {CosRet::DEV_FP_COMMON_ERROR, {104, 405, 406, -3, -9, -1020, -1024}},
    {CosRet::DEV_FP_NO_FINGER, {-2, -1003, -1019}},
    {CosRet::DEV_FP_BAD_IMAGE, {-1, -1002}},
    {CosRet::CONNECT_FAIL, {407, -1015, -1017}},
    {CosRet::IN_DATA_INVALID, {408, -1007, -1008, -1010, -1012, -1018, -1025}},
    {CosRet::ARGUMENTBAD, {-1028, -1029, -1030, -1888, -1889}},
    {CosRet::CRYPTO_FAIL, {-1021, -1027}},
    {CosRet::DEV_STATE_INVALID, {-1022, -1023, -1026}},
    {CosRet::PERMISSION_INVALID, {-1013}},
    {CosRet::HOST_MEMORY, {-4, -1009}},
    {CosRet::DEV_TIMEOUT, {-1001}},
};

// Codes after which an enrolment goes on; every other code ends it.
constexpr CosRet kEnrolGoesOn[] = {
    CosRet::DEV_WAITING,           CosRet::DEV_FP_GOOD_FINGER,
    CosRet::DEV_FP_NO_FINGER,      CosRet::DEV_FP_NOT_FULL_FINGER,
    CosRet::DEV_FP_BAD_IMAGE,      CosRet::DEV_FP_REDUNDANT,
    CosRet::DEV_FP_WAIT_FINGEROFF, CosRet::DEV_FP_NOT_FULL_FINGER_ACCEPT,
    CosRet::DEV_FP_SIMILAR,        CosRet::DEV_FP_MULTI_FINGER,
};

// Codes after which a verification goes on, and the code the caller sees.
struct GoOn {
    CosRet code;
    CosRet answer;
};
// A code not listed here, OK included, ends the verification: getVerifyFPState frees the
// candidates and sends the abort. NO_FINGER and NOT_FULL_FINGER keep the verification alive but
// reach the caller as DEV_WAITING.
constexpr GoOn kVerifyGoesOn[] = {
    {CosRet::DEV_WAITING, CosRet::DEV_WAITING},
    {CosRet::DEV_FP_WAIT_FINGEROFF, CosRet::DEV_FP_WAIT_FINGEROFF},
    {CosRet::DEV_FP_NO_FINGER, CosRet::DEV_WAITING},
    {CosRet::DEV_FP_NOT_FULL_FINGER, CosRet::DEV_WAITING},
};

// The store's uint32_t results are CosRet values with 0 as OK, so they are cast unchanged. Callers
// also compare the raw values against CosRet::FILE_NOT_FOUND.
CosRet fromStore(uint32_t code)
{
    return static_cast<CosRet>(code);
}

// Fills copy from the caller's context through init_cosctx, then forces the given timeout on it.
// The start and state calls use kStateTimeoutMs this way, so the caller's own context is never
// changed. When init_cosctx fails, its code is returned and copy must not be used.
CosRet timedCopy(const _cosDeviceContext *caller, uint64_t timeoutMs, _cosDeviceContext &copy)
{
    const CosRet rc = BaseAPIEx::init_cosctx(caller, &copy);
    if (rc != CosRet::OK)
        return rc;
    copy.timeoutGiven = 1;
    copy.timeout = timeoutMs;
    return CosRet::OK;
}

// Logs at level 4 under "cosapi". The log result is dropped, so a failed log line never changes a
// call's code.
void logLine(const char *function, int line, const char *text)
{
    (void)CommUtil_RecLog("cosapi", 4, __FILE__, function, line, "%s", text);
}

} // namespace

// The state directory is stateDirFormat filled with kStateRoot and a name. The name is the
// profile's second field when set, otherwise the sensor's name, so the row profile keys the
// directory by sensor.
const MOHG3Profile kMOHG3_RowProfile = {"%s/%s/", nullptr};
const MOHG3Profile kMOHG3_MOH80Profile = {"%s/vqfingeralg/%s/", "./VO520/"};

// Every member is allocated with nothrow and may be null. A null template store makes the
// store-using calls answer HOST_MEMORY, and a null dump store just skips its dumps.
template <class Transport>
MOHG3FPAPI<Transport>::MOHG3FPAPI(Transport *transport, const G3SensorParams &sensor,
                                  const MOHG3Profile &profile)
    : TransportAPI<FPAPI, Transport>(transport), m_sensor(sensor), m_profile(&profile),
      m_recvParser(new (std::nothrow) RecvParser_SModule),
      m_templateStore(new (std::nothrow) LocalStorage_MOH(kTemplateDir)),
      m_enrollDumps(new (std::nothrow) LocalStorage_BMP((std::string(kDumpRoot) + "enroll/").c_str())),
      m_verifyDumps(new (std::nothrow) LocalStorage_BMP((std::string(kDumpRoot) + "verify/").c_str()))
{
}

// Ends the session without saving the decision data, so an enrolment left unfinished never updates
// the state file. It also frees the verification candidates.
template <class Transport> MOHG3FPAPI<Transport>::~MOHG3FPAPI()
{
    uninit_algorithm(false);
    freeVerifyRecords();
}

template <class Transport> CosRet MOHG3FPAPI<Transport>::zuro_ret_convert(int32_t result)
{
    for (const ZuroRow &row : kZuroRows)
        if (std::find(row.results.begin(), row.results.end(), result) != row.results.end())
            return row.code;
    return CosRet::UNKOWN;
}

template <class Transport> CosRet MOHG3FPAPI<Transport>::ready() const
{
    // Every public entry point except the template-store calls checks this first. A failure is
    // returned before any argument is read, except in enrollFP, which tests the message first.
    return linkReady(this->m_transport, m_recvParser);
}

// Exactly one command exchange. A timeout of 0 is passed for most commands; calibration and image
// reads pass their own.
template <class Transport>
CosRet MOHG3FPAPI<Transport>::run(void *handle, _cosDeviceContext *context, uint64_t timeoutMs,
                                  uint8_t command, const uint8_t *data, uint64_t length,
                                  CmdSet_SModule &reply)
{
    return smodule::commandOnce(*this->m_transport, handle, context, timeoutMs, command, data, length, reply);
}

// ------------------------------------------------------------ the algorithm's session

template <class Transport> std::string MOHG3FPAPI<Transport>::get_decision_data_file_dir() const
{
    // The profile's name takes precedence. The snprintf output is bounded by PATH_BUFFER.
    const char *name = m_profile->stateName != nullptr ? m_profile->stateName : m_sensor.name.c_str();
    char dir[LocalStorage::PATH_BUFFER] = {};
    (void)snprintf(dir, sizeof dir, m_profile->stateDirFormat, kStateRoot, name);
    return dir;
}

template <class Transport> std::string MOHG3FPAPI<Transport>::decisionDataPath() const
{
    // The state file sits directly inside the directory from get_decision_data_file_dir.
    return get_decision_data_file_dir() + kStateFile;
}

// out is cleared first, so any failure leaves it empty. The file size is queried with a null
// buffer before the read. A missing file counts as a first start and yields kDecisionDataLength
// zero bytes. Any other length is IN_DATA_INVALID, so the algorithm is only ever given exactly
// kDecisionDataLength bytes.
template <class Transport> CosRet MOHG3FPAPI<Transport>::read_decision_data(std::vector<uint8_t> &out) const
{
    out.clear();
    char path[LocalStorage::PATH_BUFFER] = {};
    uint32_t rc = LocalStorage::getRealPath(decisionDataPath().c_str(), path, sizeof path);
    if (rc != 0)
        return fromStore(rc);
    uint64_t size = 0;
    rc = LocalStorage::readFile(path, nullptr, &size);
    if (rc == static_cast<uint32_t>(CosRet::FILE_NOT_FOUND)) {
        out.assign(kDecisionDataLength, 0); // a first start
        return CosRet::OK;
    }
    if (rc != 0)
        return fromStore(rc);
    if (size != kDecisionDataLength)
        return CosRet::IN_DATA_INVALID;
    std::vector<uint8_t> bytes(kDecisionDataLength);
    rc = LocalStorage::readFile(path, bytes.data(), &size);
    if (rc != 0)
        return fromStore(rc);
    if (size != kDecisionDataLength) // replaced between the two reads
        return CosRet::IN_DATA_INVALID;
    out.swap(bytes);
    return CosRet::OK;
}

// Both paths are resolved before anything is created, so a path that cannot be resolved creates no
// directory. mkdirs then makes sure the directory exists before the write.
template <class Transport>
CosRet MOHG3FPAPI<Transport>::write_decision_data(const uint8_t *bytes, uint64_t length) const
{
    char dir[LocalStorage::PATH_BUFFER] = {};
    char path[LocalStorage::PATH_BUFFER] = {};
    uint32_t rc = LocalStorage::getRealPath(get_decision_data_file_dir().c_str(), dir, sizeof dir);
    if (rc == 0)
        rc = LocalStorage::getRealPath(decisionDataPath().c_str(), path, sizeof path);
    if (rc == 0)
        rc = LocalStorage::mkdirs(dir);
    if (rc != 0)
        return fromStore(rc);
    // Temporary name and rename: a torn write never leaves a short file.
    return fromStore(LocalStorage::writeFile(path, bytes, length));
}

// Idempotent. The session starts only while m_algorithmStarted is 0, and the enrol context is
// created only when enrol is asked for and none exists. The session start reads the decision data,
// then calls algorithm_initialization_by_sensor with that data and the sensor id, then loads the
// prediction table.
template <class Transport> CosRet MOHG3FPAPI<Transport>::init_algorithm(bool enrol)
{
    if (m_algorithmStarted == 0) {
        std::vector<uint8_t> data;
        CosRet rc = read_decision_data(data);
        if (rc != CosRet::OK)
            return rc;
        rc = zuro_ret_convert(algorithm_initialization_by_sensor(
            data.data(), static_cast<int32_t>(data.size()), m_sensor.sensorId, 0));
        if (rc != CosRet::OK)
            return rc;
        // Started from here on, so a failure below still stops it.
        m_decisionData.swap(data);
        m_algorithmStarted = 1;
        // On a failed load m_algorithmStarted stays 1; enrollFP and verifyFP then call
        // uninit_algorithm on their failure path, which stops the session.
        rc = zuro_ret_convert(g3api_load_table(kMatchPredictTable, WGT_IMAGE_MATCH_PREDICT));
        if (rc != CosRet::OK)
            return rc;
    }
    if (enrol && m_enrollContext == nullptr) {
        // A null context from enroll_init is LIB3RD_INIT_FAIL. The session itself stays started.
        m_enrollContext = enroll_init();
        if (m_enrollContext == nullptr)
            return CosRet::LIB3RD_INIT_FAIL;
    }
    return CosRet::OK;
}

// The enrol context ends first, then the session. algorithm_uninitialization is given the decision
// buffer, and that same buffer is written to the state file only when save is true. A write
// failure is only logged: the call returns OK on every path.
template <class Transport> CosRet MOHG3FPAPI<Transport>::uninit_algorithm(bool save)
{
    if (m_enrollContext != nullptr) {
        (void)enroll_uninit(m_enrollContext);
        m_enrollContext = nullptr;
    }
    if (m_algorithmStarted == 1) {
        // Pads or trims the buffer to kDecisionDataLength bytes, so the algorithm and the file
        // always get the full length.
        m_decisionData.resize(kDecisionDataLength, 0);
        algorithm_uninitialization(m_decisionData.data(), static_cast<int32_t>(m_decisionData.size()));
        if (save && write_decision_data(m_decisionData.data(), m_decisionData.size()) != CosRet::OK)
            logLine(__func__, __LINE__, "decision data not saved: the state file could not be written");
        // The decision bytes are zeroed before the buffer is released.
        std::fill(m_decisionData.begin(), m_decisionData.end(), 0);
        m_decisionData.clear();
        m_algorithmStarted = 0;
    }
    return CosRet::OK;
}

// ------------------------------------------------------------ frames

template <class Transport>
CosRet MOHG3FPAPI<Transport>::preProcessImage(bool enrol, const uint8_t *frame, uint64_t length,
                                              std::vector<uint8_t> &out)
{
    // code is set by MOHG3_PrepareFrame and goes into the dump together with the prepared image. A
    // failed preparation returns before any dump is written.
    uint32_t code = 0;
    const CosRet rc = MOHG3_PrepareFrame(m_sensor, frame, length, out, code);
    if (rc != CosRet::OK)
        return rc; // no dump
    // Enrolment frames go to the enroll/ dumps and verification frames to the verify/ dumps. The
    // dump's result is ignored, so a failed dump never fails a capture.
    LocalStorage_BMP *dumps = enrol ? m_enrollDumps.get() : m_verifyDumps.get();
    if (dumps != nullptr)
        (void)dumps->writeBmpWithRetString(code, m_sensor.outputWidth, m_sensor.outputHeight, out.data(), 1);
    return CosRet::OK;
}

// ------------------------------------------------------------ records

template <class Transport>
CosRet MOHG3FPAPI<Transport>::init_verify_init_data(int32_t n, const uint8_t *const *templates,
                                                    const uint64_t *lengths, _verify_init_ **out)
{
    // *out is freed and set to null before the arguments are checked, so every failure leaves it
    // null. Each length must fit int32_t because the record keeps lengths as int32_t. Every
    // template is copied into a buffer the record owns.
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    free_verify_init_data(out);
    if (n <= 0 || templates == nullptr || lengths == nullptr)
        return CosRet::ARGUMENTBAD;
    for (int32_t i = 0; i < n; ++i)
        if (templates[i] == nullptr || lengths[i] == 0 || lengths[i] > static_cast<uint64_t>(INT32_MAX))
            return CosRet::ARGUMENTBAD;
    auto *rec = new (std::nothrow) _verify_init_{};
    if (rec == nullptr)
        return CosRet::HOST_MEMORY;
    rec->templates = new (std::nothrow) uint8_t *[static_cast<size_t>(n)]();
    rec->lengths = new (std::nothrow) int32_t[static_cast<size_t>(n)]();
    if (rec->templates == nullptr || rec->lengths == nullptr) {
        free_verify_init_data(&rec);
        return CosRet::HOST_MEMORY;
    }
    // The count is set before the copies, so free_verify_init_data walks all n entries. Entries
    // not yet filled are null from the value-initialised array, and delete[] of null does nothing.
    rec->count = n;
    for (int32_t i = 0; i < n; ++i) {
        rec->templates[i] = new (std::nothrow) uint8_t[lengths[i]];
        if (rec->templates[i] == nullptr) {
            free_verify_init_data(&rec);
            return CosRet::HOST_MEMORY;
        }
        std::memcpy(rec->templates[i], templates[i], lengths[i]);
        rec->lengths[i] = static_cast<int32_t>(lengths[i]);
    }
    *out = rec;
    return CosRet::OK;
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::init_extract_info(uint64_t width, uint64_t height, const uint8_t *image,
                                                _extract_info **out)
{
    // Each side is at most INT32_MAX, so the product fits in uint64_t before it is checked against
    // INT32_MAX. For example, 100 by 200 copies 20000 bytes. *out is freed first, as in
    // init_verify_init_data.
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    free_extract_info(out);
    if (width == 0 || height == 0 || image == nullptr || width > INT32_MAX || height > INT32_MAX ||
        width * height > INT32_MAX)
        return CosRet::ARGUMENTBAD;
    auto *rec = new (std::nothrow) _extract_info{};
    if (rec == nullptr)
        return CosRet::HOST_MEMORY;
    rec->image = new (std::nothrow) uint8_t[width * height];
    rec->feature_out = new (std::nothrow) uint8_t[kProbeBuffer]();
    if (rec->image == nullptr || rec->feature_out == nullptr) {
        free_extract_info(&rec);
        return CosRet::HOST_MEMORY;
    }
    std::memcpy(rec->image, image, width * height);
    // The second width and height are set equal to the first.
    rec->width = rec->second_width = static_cast<int32_t>(width);
    rec->height = rec->second_height = static_cast<int32_t>(height);
    // 40960 bytes for the compressed feature; the buffer also holds the 5
    // bytes of its envelope.
    rec->capacity = kProbeCapacity;
    *out = rec;
    return CosRet::OK;
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::init_verify_info(const uint8_t *probe, int32_t size, int32_t extractResult,
                                               _verify_info_ **out)
{
    // The probe comes from the extractor's feature buffer, so its size must be between 1 and
    // kProbeBuffer. out_template is zeroed and kTemplateBuffer long; verifyStep reads the learned
    // template from it.
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    free_verify_info(out);
    if (probe == nullptr || size <= 0 || static_cast<uint64_t>(size) > kProbeBuffer)
        return CosRet::ARGUMENTBAD;
    auto *rec = new (std::nothrow) _verify_info_{};
    if (rec == nullptr)
        return CosRet::HOST_MEMORY;
    rec->probe = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
    rec->out_template = new (std::nothrow) uint8_t[kTemplateBuffer]();
    if (rec->probe == nullptr || rec->out_template == nullptr) {
        free_verify_info(&rec);
        return CosRet::HOST_MEMORY;
    }
    std::memcpy(rec->probe, probe, static_cast<size_t>(size));
    rec->probe_size = size;
    rec->matched_index = -1;
    rec->extract_result = extractResult;
    rec->finger_filter = -1;
    rec->learning = 1;
    rec->queue_index = -1;
    *out = rec;
    return CosRet::OK;
}

// The three free functions accept a null pointer or a null record and set *rec to null, so a
// second call does nothing.
template <class Transport> void MOHG3FPAPI<Transport>::free_verify_init_data(_verify_init_ **rec)
{
    if (rec == nullptr || *rec == nullptr)
        return;
    if ((*rec)->templates != nullptr)
        for (int32_t i = 0; i < (*rec)->count; ++i)
            delete[](*rec)->templates[i];
    delete[](*rec)->templates;
    delete[](*rec)->lengths;
    delete *rec;
    *rec = nullptr;
}

template <class Transport> void MOHG3FPAPI<Transport>::free_extract_info(_extract_info **rec)
{
    if (rec == nullptr || *rec == nullptr)
        return;
    delete[](*rec)->image;
    delete[](*rec)->feature_out;
    delete *rec;
    *rec = nullptr;
}

template <class Transport> void MOHG3FPAPI<Transport>::free_verify_info(_verify_info_ **rec)
{
    if (rec == nullptr || *rec == nullptr)
        return;
    delete[](*rec)->probe;
    delete[](*rec)->out_template;
    delete *rec;
    *rec = nullptr;
}

template <class Transport> void MOHG3FPAPI<Transport>::freeVerifyRecords()
{
    // The count returns to 0, so getVerifyFPState answers DEV_STATE_INVALID until the next
    // verifyFP.
    COSAPI_DeleteFPRecord(m_verifyRecords, m_verifyRecordCount);
    m_verifyRecords = nullptr;
    m_verifyRecordCount = 0;
}

// ------------------------------------------------------------ enrolment

template <class Transport>
CosRet MOHG3FPAPI<Transport>::enrollFP(void *handle, _cosDeviceContext *context,
                                       const _COSAPI_EnrollFPMessage *message)
{
    // Only index records of a slot below SLOT_LIMIT are accepted, and they are checked after the
    // context copy.
    if (message == nullptr)
        return CosRet::ARGUMENTBAD;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    _cosDeviceContext copy{};
    rc = timedCopy(context, kStateTimeoutMs, copy);
    if (rc != CosRet::OK)
        return rc;
    // The row's enrol times decide; the message's press count and options are not read.
    if (message->record.type != COSAPI_FPDATA_INDEX || message->record.value >= LocalStorage_MOH::SLOT_LIMIT)
        return CosRet::ARGUMENTBAD;
    // The slot is stored before the session restarts; enrolStep writes the template there.
    m_enrollIndex = message->record.value;
    // A fresh session without a save, so an earlier enrolment's context and decision changes are
    // dropped. After that, the count and redundant settings are applied, then the capture starts
    // (0x20 with 01).
    uninit_algorithm(false);
    rc = init_algorithm(true);
    if (rc == CosRet::OK)
        rc = zuro_ret_convert(
            set_enroll_context(m_enrollContext, kEnrolCountId, static_cast<int32_t>(m_sensor.enrolTimes)));
    if (rc == CosRet::OK)
        rc = zuro_ret_convert(set_enroll_context(m_enrollContext, kEnrolRedundantId, 1));
    if (rc == CosRet::OK) {
        const uint8_t start = 0x01;
        CmdSet_SModule reply;
        rc = run(handle, &copy, 0, kCmdStartCapture, &start, 1, reply);
    }
    // A start that failed leaves nothing running: the next state call
    // answers DEV_STATE_INVALID instead of capturing.
    if (rc != CosRet::OK)
        uninit_algorithm(false);
    return rc;
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::enrolStep(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *record)
{
    // One capture: the reply data of 0x21 is the frame. Any code other than OK is handed back to
    // getEnrollFPState, which decides whether the enrolment goes on; result 1, for example,
    // arrives as DEV_FP_GOOD_FINGER.
    CmdSet_SModule reply;
    CosRet rc = run(handle, context, 0, kCmdCapture, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    std::vector<uint8_t> image;
    rc = preProcessImage(true, reply.m_inData, reply.m_inDataLen, image);
    if (rc != CosRet::OK)
        return rc;
    int32_t progress = 0, dx = 0, dy = 0, score = 0, direction = 0, engine = 0;
    rc = zuro_ret_convert(enroll_ex(image.data(), static_cast<int32_t>(m_sensor.outputWidth),
                                    static_cast<int32_t>(m_sensor.outputHeight), m_enrollContext, &progress,
                                    0, 0, &dx, &dy, &score, &direction, &engine));
    if (rc != CosRet::OK)
        return rc;
    // Reached only when enroll_ex maps to OK. The finished template is then wrapped in a record
    // and written at m_enrollIndex.
    int32_t length = 0;
    const uint8_t *tpl = get_enroll_template(m_enrollContext, &length);
    if (tpl == nullptr || length <= 0)
        return CosRet::DEV_DATA_NOT_FOUND;
    MOHRecord *rec = nullptr;
    rc = fromStore(LocalStorage_MOH::initMOHRecord(tpl, static_cast<uint64_t>(length), &rec));
    if (rc == CosRet::OK)
        rc = m_templateStore ? fromStore(m_templateStore->writeRecord(m_enrollIndex, rec))
                             : CosRet::HOST_MEMORY;
    LocalStorage_MOH::freeMOHRecord(rec);
    if (rc == CosRet::OK && record != nullptr)
        rc = static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, m_enrollIndex));
    if (rc != CosRet::OK)
        return rc;
    // Only a stored template saves the decision data. After the session ends, a further state call
    // answers DEV_STATE_INVALID.
    return uninit_algorithm(true);
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::getEnrollFPState(void *handle, _cosDeviceContext *context,
                                               const _COSAPI_GetFPStatusParam *, _COSAPI_FPRecord *record)
{
    // use stays the caller's context until the copy exists, so an abort after an early failure
    // still has a context. param is not read.
    _cosDeviceContext copy{};
    _cosDeviceContext *use = context;
    CosRet rc = ready();
    if (rc == CosRet::OK && (m_algorithmStarted == 0 || m_enrollContext == nullptr))
        rc = CosRet::DEV_STATE_INVALID;
    if (rc == CosRet::OK) {
        rc = timedCopy(context, kStateTimeoutMs, copy);
        if (rc == CosRet::OK) {
            use = &copy;
            rc = enrolStep(handle, use, record);
        }
    }
    // kEnrolGoesOn keeps the enrolment alive. OK is not in that list, so a finished enrolment is
    // also followed by the abort, whose uninit_algorithm then finds nothing left to stop.
    if (std::find(std::begin(kEnrolGoesOn), std::end(kEnrolGoesOn), rc) != std::end(kEnrolGoesOn))
        return rc;
    (void)this->abortFP(handle, use); // its own result never replaces the code
    return rc;
}

// ------------------------------------------------------------ verification

template <class Transport>
CosRet MOHG3FPAPI<Transport>::verifyFP(void *handle, _cosDeviceContext *context,
                                       const _COSAPI_VerifyFPMessage *message)
{
    // Unlike enrollFP, readiness is checked before the message.
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (message == nullptr)
        return CosRet::ARGUMENTBAD;
    _cosDeviceContext copy{};
    rc = timedCopy(context, kStateTimeoutMs, copy);
    if (rc != CosRet::OK)
        return rc;
    // A fresh session without an enrol context, and no candidates from an earlier verification are
    // kept.
    uninit_algorithm(false);
    freeVerifyRecords();
    rc = init_algorithm(false);
    if (rc == CosRet::OK) {
        uint64_t n = 0;
        _COSAPI_FPRecord *records = nullptr;
        // A range names n consecutive slots from first.value. Testing first.value > SLOT_LIMIT
        // first keeps the subtraction from wrapping. With first.value = SLOT_LIMIT - 2, n = 2
        // passes and n = 3 is refused. Whatever the start returns, n = 0 leaves the candidate
        // count at 0, so a state call answers DEV_STATE_INVALID.
        if (message->kind == COSAPI_VERIFY_RANGE) {
            const _COSAPI_FPRecord &first = message->body.range.record;
            n = message->body.range.count;
            // A slot index has 8 digits in the store; more candidates than the
            // module reports it holds are refused before anything is made.
            if (first.type != COSAPI_FPDATA_INDEX || n > kMaxCandidates ||
                first.value > LocalStorage_MOH::SLOT_LIMIT || n > LocalStorage_MOH::SLOT_LIMIT - first.value)
                rc = CosRet::ARGUMENTBAD;
            if (rc == CosRet::OK)
                rc = static_cast<CosRet>(COSAPI_NewFPRecord(n, &records));
            for (uint64_t i = 0; rc == CosRet::OK && i < n; ++i)
                rc = static_cast<CosRet>(COSAPI_InitFPRecord_Index(&records[i], first.value + i));
        } else if (message->kind == COSAPI_VERIFY_LIST) {
            n = message->body.list.count;
            const _COSAPI_FPRecord *list = message->body.list.records;
            if (list == nullptr || n > kMaxCandidates)
                rc = CosRet::ARGUMENTBAD;
            // The template store reads index records only: a data record
            // could never be matched.
            for (uint64_t i = 0; rc == CosRet::OK && i < n; ++i)
                if (list[i].type != COSAPI_FPDATA_INDEX)
                    rc = CosRet::ARGUMENTBAD;
            if (rc == CosRet::OK)
                rc = static_cast<CosRet>(COSAPI_NewFPRecord(n, &records));
            for (uint64_t i = 0; rc == CosRet::OK && i < n; ++i)
                rc = static_cast<CosRet>(COSAPI_CopyFPRecord(&records[i], &list[i]));
        } else {
            rc = CosRet::ARGUMENTBAD;
        }
        // Records are kept even when a later step failed, so the failure path below frees them
        // through freeVerifyRecords.
        if (records != nullptr) {
            m_verifyRecords = records;
            m_verifyRecordCount = n;
        }
    }
    if (rc == CosRet::OK) {
        const uint8_t start = 0x01;
        CmdSet_SModule reply;
        rc = run(handle, &copy, 0, kCmdStartCapture, &start, 1, reply);
    }
    if (rc != CosRet::OK) {
        freeVerifyRecords();
        uninit_algorithm(false);
        return rc;
    }
    // Frames are dropped until a capture answers DEV_WAITING; see verifyStep.
    m_noFingerSeen = 0;
    return CosRet::OK;
}

// One candidate against the frame: verify_init, extract, verify. A match
// whose learned template is handed out (updated flag, 1 .. 0x46000 bytes) is
// left in *match for the write-back; the algorithm never hands out a
// template larger than the buffer (it reports updated 0, out_size 0), and a
// size above the buffer is never copied here either: the match stands and
// the stored template stays as it was.
template <class Transport>
CosRet MOHG3FPAPI<Transport>::matchCandidate(uint64_t j, const std::vector<uint8_t> &image, bool &matched,
                                             _verify_info_ **match, MOHRecord **stored)
{
    // readRecord failing with FILE_NOT_FOUND is returned as-is, and verifyStep skips that
    // candidate. *stored and *match are handed back even on failure, so the caller frees them.
    matched = false;
    CosRet rc = m_templateStore ? fromStore(m_templateStore->readRecord(&m_verifyRecords[j], stored))
                                : CosRet::HOST_MEMORY;
    if (rc != CosRet::OK)
        return rc;
    _verify_init_ *init = nullptr;
    // Each candidate is loaded on its own as a single-template verification.
    const uint8_t *tpl = MOHRecord_template(*stored);
    const uint64_t tplLength = (*stored)->templateLength;
    rc = init_verify_init_data(1, &tpl, &tplLength, &init);
    if (rc == CosRet::OK)
        rc = zuro_ret_convert(verify_init(init));
    if (rc != CosRet::OK) {
        free_verify_init_data(&init);
        return rc;
    }
    _extract_info *extract = nullptr;
    rc = init_extract_info(m_sensor.outputWidth, m_sensor.outputHeight, image.data(), &extract);
    // The raw extraction result is kept and passed into the verify record alongside the probe.
    int32_t extracted = 0;
    if (rc == CosRet::OK) {
        extracted = extract_feature(extract);
        rc = zuro_ret_convert(extracted);
    }
    if (rc == CosRet::OK)
        rc = init_verify_info(extract->feature_out, extract->feature_size, extracted, match);
    if (rc == CosRet::OK)
        matched = zuro_ret_convert(verify(*match)) == CosRet::OK; // any other code: no match
    free_extract_info(&extract);
    free_verify_init_data(&init);
    (void)verify_uninit();
    return rc;
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::verifyStep(void *handle, _cosDeviceContext *context,
                                         _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    CmdSet_SModule reply;
    CosRet rc = run(handle, context, 0, kCmdCapture, nullptr, 0, reply);
    // A capture with no finger is the only thing that lets later frames count.
    if (rc == CosRet::DEV_WAITING)
        m_noFingerSeen = 1; // frames are taken from the next one on
    if (rc != CosRet::OK)
        return rc;
    std::vector<uint8_t> image;
    // The frame is prepared, and dumped, even when it is dropped next. A preparation error is also
    // answered DEV_WAITING while no finger was seen.
    rc = preProcessImage(false, reply.m_inData, reply.m_inDataLen, image);
    // A finger resting on the sensor when the verification started must be
    // lifted first: its frames are dropped.
    if (m_noFingerSeen == 0)
        return CosRet::DEV_WAITING;
    if (rc != CosRet::OK)
        return rc;
    // Every candidate is tried against the same frame. Only the first *count matches are written
    // to results, but matches counts them all and becomes *count. For example, with *count 1 and
    // two matches, results[0] gets the first and *count becomes 2.
    uint64_t matches = 0;
    bool anyTemplate = false;
    for (uint64_t j = 0; j < m_verifyRecordCount; ++j) {
        bool matched = false;
        _verify_info_ *match = nullptr;
        MOHRecord *stored = nullptr;
        rc = matchCandidate(j, image, matched, &match, &stored);
        // A slot without a template file is no match; the others still count.
        if (rc == CosRet::FILE_NOT_FOUND) {
            free_verify_info(&match);
            LocalStorage_MOH::freeMOHRecord(stored);
            continue;
        }
        anyTemplate = true;
        if (rc == CosRet::OK && matched) {
            if (results != nullptr && matches < *count) {
                results[matches].value = 0;
                rc = static_cast<CosRet>(COSAPI_CopyFPRecord(&results[matches].record, &m_verifyRecords[j]));
            }
            // A learned template is written back to the candidate's slot whether or not a result
            // had room for it. The first failure ends the step after the records are freed.
            if (rc == CosRet::OK && match->updated != 0 && match->out_size > 0 &&
                static_cast<uint64_t>(match->out_size) <= kTemplateBuffer) {
                MOHRecord *updated = nullptr;
                rc = fromStore(LocalStorage_MOH::copyMOHRecord(
                    stored, match->out_template, static_cast<uint64_t>(match->out_size), &updated));
                if (rc == CosRet::OK)
                    rc = fromStore(m_templateStore->writeRecord(&m_verifyRecords[j], updated));
                LocalStorage_MOH::freeMOHRecord(updated);
            }
            ++matches;
        }
        free_verify_info(&match);
        LocalStorage_MOH::freeMOHRecord(stored);
        if (rc != CosRet::OK)
            return rc;
    }
    // No candidate had a template file: FILE_NOT_FOUND, which ends the verification. A frame that
    // matched nothing is DEV_FP_COMMON_ERROR and ends it too.
    if (!anyTemplate)
        return CosRet::FILE_NOT_FOUND;
    if (matches == 0)
        return CosRet::DEV_FP_COMMON_ERROR;
    *count = matches;
    return CosRet::OK;
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::getVerifyFPState(void *handle, _cosDeviceContext *context,
                                               const _COSAPI_GetFPStatusParam *,
                                               _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    // A null count or a missing session falls through to the end like any other code, so it also
    // frees the candidates and sends the abort.
    _cosDeviceContext copy{};
    _cosDeviceContext *use = context;
    CosRet rc = ready();
    if (rc == CosRet::OK && count == nullptr)
        rc = CosRet::ARGUMENTBAD;
    if (rc == CosRet::OK &&
        (m_algorithmStarted == 0 || m_verifyRecords == nullptr || m_verifyRecordCount == 0))
        rc = CosRet::DEV_STATE_INVALID;
    if (rc == CosRet::OK) {
        rc = timedCopy(context, kStateTimeoutMs, copy);
        if (rc == CosRet::OK) {
            use = &copy;
            rc = verifyStep(handle, use, results, count);
        }
    }
    for (const GoOn &g : kVerifyGoesOn)
        if (g.code == rc)
            return g.answer;
    // A match ends the verification as well: OK is not in kVerifyGoesOn.
    freeVerifyRecords();
    (void)this->abortFP(handle, use);
    return rc;
}

// ------------------------------------------------------------ module commands

template <class Transport> CosRet MOHG3FPAPI<Transport>::abortFP(void *handle, _cosDeviceContext *context)
{
    // The session ends without a save before 0xF2 is sent. Verification candidates are not freed
    // here.
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    uninit_algorithm(false);
    CmdSet_SModule reply;
    return run(handle, context, 0, kCmdAbort, nullptr, 0, reply);
}

template <class Transport> CosRet MOHG3FPAPI<Transport>::calibrateFP(void *handle, _cosDeviceContext *context)
{
    // Calibration runs with kCalibrateTimeoutMs instead of 0.
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    return run(handle, context, kCalibrateTimeoutMs, kCmdCalibrate, nullptr, 0, reply);
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind,
                                             uint8_t *buffer, uint64_t *length)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    // length is checked only after readiness.
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    if (kind == kFrameKind) {
        const uint8_t value = 0;
        rc = run(handle, context, kImageTimeoutMs, kCmdFrame, &value, 1, reply);
    } else if (kind <= kLastNumberedKind) {
        rc =
            run(handle, context, kImageTimeoutMs, static_cast<uint8_t>(kCmdImage0 + kind), nullptr, 0, reply);
    } else {
        return CosRet::NOT_SUPPORTED;
    }
    if (rc != CosRet::OK)
        return rc;
    return CaptureOnly_HandBack(reply.m_inData, reply.m_inDataLen, buffer, length);
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::setFPSensorParam(void *handle, _cosDeviceContext *context,
                                               const _COSAPI_FPSensorParam *param)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    // The whole parameter block is sent with 0x47.
    uint8_t data[kCaptureOnlySensorParamLength];
    rc = CaptureOnly_BuildSensorParam(*param, data); // a value above 0xFF: ARGUMENTBAD, nothing sent
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    return run(handle, context, 0, kCmdSetParam, data, sizeof data, reply);
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::getFPSensorParam(void *handle, _cosDeviceContext *context,
                                               _COSAPI_FPSensorParam *param)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    // The 0x46 reply is parsed by CaptureOnly_ParseSensorParam into param.
    rc = run(handle, context, 0, kCmdGetParam, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return CaptureOnly_ParseSensorParam(reply.m_inData, reply.m_inDataLen, param);
}

// ------------------------------------------------------------ the template store

template <class Transport>
CosRet MOHG3FPAPI<Transport>::getFPList(void *, _cosDeviceContext *, _COSAPI_FPRecord *records,
                                        uint64_t *count)
{
    // The template store answers directly: nothing is sent, and the handle and context are not
    // read.
    if (!m_templateStore)
        return CosRet::HOST_MEMORY;
    return fromStore(m_templateStore->getRecordList(records, count));
}

template <class Transport>
CosRet MOHG3FPAPI<Transport>::deleteFP(void *, _cosDeviceContext *, const _COSAPI_FPRecord *records,
                                       uint64_t count)
{
    if (!m_templateStore)
        return CosRet::HOST_MEMORY;
    // Given records are removed in order. The first failure stops the loop, and records removed
    // before it stay removed.
    if (records != nullptr) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t rc = m_templateStore->removeRecord(&records[i]);
            if (rc != 0)
                return fromStore(rc);
        }
        return CosRet::OK;
    }
    // Without records, count is not read. The store is counted, listed into fresh records and
    // emptied one by one; made keeps the allocated size for the loop bound and the release, since
    // the listing may change n.
    uint64_t n = 0;
    uint32_t rc = m_templateStore->getRecordList(nullptr, &n);
    if (rc == static_cast<uint32_t>(CosRet::FILE_NOT_FOUND) || (rc == 0 && n == 0))
        return CosRet::OK; // an empty or missing store
    if (rc != 0)
        return fromStore(rc);
    _COSAPI_FPRecord *all = nullptr;
    const uint64_t made = n;
    rc = COSAPI_NewFPRecord(made, &all);
    if (rc == 0)
        rc = m_templateStore->getRecordList(all, &n); // a store grown since the count: BUFFER_TOO_SMALL
    for (uint64_t i = 0; rc == 0 && i < n && i < made; ++i)
        rc = m_templateStore->removeRecord(&all[i]);
    COSAPI_DeleteFPRecord(all, made);
    return fromStore(rc);
}

// The only transports this engine is built for.
template class MOHG3FPAPI<BaseAPIEx_WBFKey>;
template class MOHG3FPAPI<BaseAPIEx_SerialFPModule>;

// The serial module with a fixed sensor description and the profile whose state directory is named
// by its second field.
FPAPI_SerialMOH80FPModule::FPAPI_SerialMOH80FPModule(BaseAPIEx_SerialFPModule *transport)
    : MOHG3FPAPI(transport, G3SensorParams("VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0),
                 kMOHG3_MOH80Profile)
{
}

// The forwarding calls of the function interface, device, PIN and fingerprint
// alike: each checks the context, reaches the one operation of its object with
// the connection's handle and the caller's device context, and returns the
// object's code unchanged. Also the device information record, the type
// translations and the library set-up.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSCommon.h"
#include "COSFactory.h"
#include "COSInstance.h"
#include "DefaultAPI.h"

namespace
{

// What the test objects answer: a code no path of the interface makes itself.
constexpr CosRet kAnswer = CosRet::DEV_FP_VERIFY_OK_WITHOUT_AUTH;

// The last operation any recording object saw; one global shared by all three recording objects,
// so each check clears it before a call and reads it just after.
struct Record {
    std::string op;
    void *handle = nullptr;
    _cosDeviceContext *context = nullptr;
    // The arguments in call order, with pointers turned into addresses by u and integers widened
    // to 64 bits, so one vector comparison checks both the values and the buffers that reached the
    // object.
    std::vector<uint64_t> values; // the arguments worth checking
};
// Holds an empty op until some recording object is reached, which is how the tests tell that a
// call stopped before any object.
Record g_rec;

// Overwrites the whole record, so only the latest call is kept, and returns kAnswer so the caller
// can see whether the object's code came back unchanged.
CosRet note(const char *op, void *handle, _cosDeviceContext *context, std::vector<uint64_t> values = {})
{
    g_rec = {op, handle, context, std::move(values)};
    return kAnswer;
}

// Puts pointers and plain numbers in one vector; for example g_bytes + 4 becomes u(g_bytes) + 4,
// which is how the table writes it as b + 4.
uint64_t u(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Device object that records each operation the interface forwards to it instead of acting on it;
// every operation other than getDeviceInfo returns kAnswer.
struct RecordingDev : DefaultAnswers<DevAPI> {
    // Writes capacity 7 and returns OK rather than kAnswer, so the device information test can see
    // one field filled by the object next to the cosType byte set by the interface; only the mask
    // is recorded.
    CosRet getDeviceInfo(void *h, _cosDeviceContext *c, uint32_t mask, _COSAPI_DevInfo *info) override
    {
        info->capacity = 7;
        note("getDeviceInfo", h, c, {mask});
        return CosRet::OK;
    }
    CosRet importCommCryptKey(void *h, _cosDeviceContext *c, const uint8_t *k, uint64_t n) override
    {
        return note("importCommCryptKey", h, c, {u(k), n});
    }
    CosRet setCommCryptKey(void *h, _cosDeviceContext *c, const uint8_t *k, uint64_t n) override
    {
        return note("setCommCryptKey", h, c, {u(k), n});
    }
    CosRet formatDevice(void *h, _cosDeviceContext *c, uint8_t kind, const uint8_t *d, uint64_t n) override
    {
        return note("formatDevice", h, c, {kind, u(d), n});
    }
    CosRet signWithSM2(void *h, _cosDeviceContext *c, const uint8_t *d, uint64_t n, uint8_t *s,
                       uint64_t *sn) override
    {
        return note("signWithSM2", h, c, {u(d), n, u(s), u(sn)});
    }
    CosRet switchSerialParameter(void *h, _cosDeviceContext *c, uint32_t baud, uint8_t flow, uint8_t bits,
                                 uint8_t parity, uint8_t stop) override
    {
        return note("switchSerialParameter", h, c, {baud, flow, bits, parity, stop});
    }
    // Reads the variadic arguments back with va_arg in the order and types the interface must pass
    // them: command pointer, command length as uint64_t, reply buffer, then reply length pointer;
    // a mismatch in type or order would show up as wrong recorded values.
    CosRet sendCommand(void *h, _cosDeviceContext *c, ...) override
    {
        va_list ap;
        va_start(ap, c);
        auto *cmd = va_arg(ap, const uint8_t *);
        uint64_t n = va_arg(ap, uint64_t);
        auto *reply = va_arg(ap, uint8_t *);
        auto *rn = va_arg(ap, uint64_t *);
        va_end(ap);
        return note("sendCommand", h, c, {u(cmd), n, u(reply), u(rn)});
    }
    // The command set type comes before the variadic list and is recorded first, so the table
    // expects {2, b, 3, b + 3, l} for a type of 2.
    CosRet sendCommandEx(void *h, _cosDeviceContext *c, _COSAPI_CMDSET_TYPE type, ...) override
    {
        va_list ap;
        va_start(ap, type);
        auto *cmd = va_arg(ap, const uint8_t *);
        uint64_t n = va_arg(ap, uint64_t);
        auto *reply = va_arg(ap, uint8_t *);
        auto *rn = va_arg(ap, uint64_t *);
        va_end(ap);
        return note("sendCommandEx", h, c, {type, u(cmd), n, u(reply), u(rn)});
    }
    CosRet shuffle(void *h, _cosDeviceContext *c) override { return note("shuffle", h, c); }
    CosRet setUSBSelectiveSuspend(void *h, _cosDeviceContext *c, uint64_t ms) override
    {
        return note("setUSBSelectiveSuspend", h, c, {ms});
    }
    // After image, length, callback and its argument, one more int is read; the table expects 1
    // there although COSAPI_FPModule_UpdateCOS is given no such value, so the interface adds it.
    CosRet updateCOS(void *h, _cosDeviceContext *c, ...) override
    {
        va_list ap;
        va_start(ap, c);
        auto *image = va_arg(ap, const uint8_t *);
        uint64_t n = va_arg(ap, uint64_t);
        auto callback = va_arg(ap, COSAPI_ProgressCallback);
        void *arg = va_arg(ap, void *);
        int form = va_arg(ap, int);
        va_end(ap);
        return note(
            "updateCOS", h, c,
            {u(image), n, u(reinterpret_cast<void *>(callback)), u(arg), static_cast<uint64_t>(form)});
    }
    // Two uint64_t values and a trailing int are read; the table expects {11, 22, 1}, the last
    // again supplied by the interface rather than the caller.
    CosRet toLoader(void *h, _cosDeviceContext *c, ...) override
    {
        va_list ap;
        va_start(ap, c);
        uint64_t a = va_arg(ap, uint64_t);
        uint64_t b = va_arg(ap, uint64_t);
        int form = va_arg(ap, int);
        va_end(ap);
        return note("toLoader", h, c, {a, b, static_cast<uint64_t>(form)});
    }
    // Unlike updateCOS, no trailing int is read here, and the table expects exactly four values.
    CosRet downloadCOS(void *h, _cosDeviceContext *c, ...) override
    {
        va_list ap;
        va_start(ap, c);
        auto *image = va_arg(ap, const uint8_t *);
        uint64_t n = va_arg(ap, uint64_t);
        auto callback = va_arg(ap, COSAPI_ProgressCallback);
        void *arg = va_arg(ap, void *);
        va_end(ap);
        return note("downloadCOS", h, c, {u(image), n, u(reinterpret_cast<void *>(callback)), u(arg)});
    }
    // Reads nothing from its variadic list, so the row for FPModule_ClearCOS expects an empty
    // vector.
    CosRet clearCOS(void *h, _cosDeviceContext *c, ...) override { return note("clearCOS", h, c); }
    CosRet writeSN(void *h, _cosDeviceContext *c, ...) override
    {
        va_list ap;
        va_start(ap, c);
        auto *serial = va_arg(ap, const uint8_t *);
        uint64_t n = va_arg(ap, uint64_t);
        va_end(ap);
        return note("writeSN", h, c, {u(serial), n});
    }
};

// PIN object that records each operation; the kind parameter is uint8_t, so a wider kind given to
// the interface can only arrive as its low byte, which the table checks with 0x101, 0x2FF and
// 0x103.
struct RecordingPIN : AuthAPI {
    using Ctx = _cosDeviceContext;
    CosRet initPIN(void *h, Ctx *c, uint8_t k, const uint8_t *p, uint64_t n) override
    {
        return note("initPIN", h, c, {k, u(p), n});
    }
    CosRet verifyPIN(void *h, Ctx *c, uint8_t k, const uint8_t *p, uint64_t n) override
    {
        return note("verifyPIN", h, c, {k, u(p), n});
    }
    CosRet changePIN(void *h, Ctx *c, uint8_t k, const uint8_t *o, uint64_t on, const uint8_t *p,
                     uint64_t n) override
    {
        return note("changePIN", h, c, {k, u(o), on, u(p), n});
    }
    CosRet getRetryCount(void *h, Ctx *c, uint8_t k, uint64_t *r) override
    {
        return note("getRetryCount", h, c, {k, u(r)});
    }
    CosRet getPINInitState(void *h, Ctx *c, uint8_t k, uint8_t *s) override
    {
        return note("getPINInitState", h, c, {k, u(s)});
    }
    CosRet clearPINState(void *h, Ctx *c, uint8_t k) override { return note("clearPINState", h, c, {k}); }
    CosRet getPINVerifyState(void *h, Ctx *c, uint8_t k, uint8_t *s) override
    {
        return note("getPINVerifyState", h, c, {k, u(s)});
    }
};

// Fingerprint object that records each operation with its buffer and record addresses; every
// operation returns kAnswer.
struct RecordingFP : FPAPI {
    using Ctx = _cosDeviceContext;
    using Rec = const _COSAPI_FPRecord *;
    CosRet enrollFP(void *h, Ctx *c, const _COSAPI_EnrollFPMessage *m) override
    {
        return note("enrollFP", h, c, {u(m)});
    }
    // Reached by both GetEnrollFPStateEx and GetEnrollFPState; the older call carries no status
    // parameter, and the table expects a 0 address in its place.
    CosRet getEnrollFPState(void *h, Ctx *c, const _COSAPI_GetFPStatusParam *p, _COSAPI_FPRecord *r) override
    {
        return note("getEnrollFPState", h, c, {u(p), u(r)});
    }
    CosRet verifyFP(void *h, Ctx *c, const _COSAPI_VerifyFPMessage *m) override
    {
        return note("verifyFP", h, c, {u(m)});
    }
    // Shared in the same way by GetVerifyFPStateEx and GetVerifyFPState, the latter arriving with
    // a 0 status parameter address.
    CosRet getVerifyFPState(void *h, Ctx *c, const _COSAPI_GetFPStatusParam *p, _COSAPI_VerifyFPResult *r,
                            uint64_t *n) override
    {
        return note("getVerifyFPState", h, c, {u(p), u(r), u(n)});
    }
    CosRet abortFP(void *h, Ctx *c) override { return note("abortFP", h, c); }
    CosRet calibrateFP(void *h, Ctx *c) override { return note("calibrateFP", h, c); }
    CosRet getFPList(void *h, Ctx *c, _COSAPI_FPRecord *r, uint64_t *n) override
    {
        return note("getFPList", h, c, {u(r), u(n)});
    }
    CosRet getFPListBios(void *h, Ctx *c, _COSAPI_FPRecord *r, uint64_t *n) override
    {
        return note("getFPListBios", h, c, {u(r), u(n)});
    }
    CosRet deleteFP(void *h, Ctx *c, Rec r, uint64_t n) override { return note("deleteFP", h, c, {u(r), n}); }
    CosRet getEnrollFPData(void *h, Ctx *c, uint8_t *b, uint64_t *n) override
    {
        return note("getEnrollFPData", h, c, {u(b), u(n)});
    }
    CosRet getEnrollFPModule(void *h, Ctx *c, uint8_t *b, uint64_t *n) override
    {
        return note("getEnrollFPModule", h, c, {u(b), u(n)});
    }
    CosRet importFPData(void *h, Ctx *c, const uint8_t *d, uint64_t n) override
    {
        return note("importFPData", h, c, {u(d), n});
    }
    CosRet importFPModule(void *h, Ctx *c, const uint8_t *d, uint64_t n) override
    {
        return note("importFPModule", h, c, {u(d), n});
    }
    CosRet enrollImage(void *h, Ctx *c) override { return note("enrollImage", h, c); }
    CosRet getSensorImage(void *h, Ctx *c, uint8_t k, uint8_t *b, uint64_t *n) override
    {
        return note("getSensorImage", h, c, {k, u(b), u(n)});
    }
    CosRet writeFPName(void *h, Ctx *c, Rec r, const char *name) override
    {
        return note("writeFPName", h, c, {u(r), u(name)});
    }
    CosRet readFPName(void *h, Ctx *c, Rec r, char *name, uint64_t *n) override
    {
        return note("readFPName", h, c, {u(r), u(name), u(n)});
    }
    // Both record addresses are recorded, so the table can tell the first record from the second,
    // which lies one record further on.
    CosRet isFPRecordsEqual(void *h, Ctx *c, Rec a, Rec b) override
    {
        return note("isFPRecordsEqual", h, c, {u(a), u(b)});
    }
    CosRet getFPVerifyState(void *h, Ctx *c, Rec r, uint8_t *s) override
    {
        return note("getFPVerifyState", h, c, {u(r), u(s)});
    }
    CosRet setFPSensorParam(void *h, Ctx *c, const _COSAPI_FPSensorParam *p) override
    {
        return note("setFPSensorParam", h, c, {u(p)});
    }
    CosRet getFPSensorParam(void *h, Ctx *c, _COSAPI_FPSensorParam *p) override
    {
        return note("getFPSensorParam", h, c, {u(p)});
    }
};

// Builds an instance from a BaseAPIEx_WBFKey and the given objects; the device object goes second,
// the fingerprint object fourth and the PIN object fifth, and every other slot is null. Any of the
// three may be null, which the missing-object test relies on.
std::unique_ptr<COSInstance> instanceOf(DevAPI *dev, AuthAPI *pin, FPAPI *fp)
{
    return std::make_unique<COSInstance>(new BaseAPIEx_WBFKey(), dev, nullptr, fp, pin, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Stand-ins for the caller's buffers: only their addresses travel.
uint8_t g_bytes[8];
// The buffers below exist only so that their addresses can be passed and compared; the recording
// objects never read or write through them.
uint64_t g_length;
uint8_t g_state;
_COSAPI_FPRecord g_records[2];
_COSAPI_VerifyFPResult g_results[1];
_COSAPI_EnrollFPMessage g_enroll;
_COSAPI_VerifyFPMessage g_verify;
_COSAPI_FPSensorParam g_sensor;
char g_name[16];
// A plain int whose address is passed as the status parameter; nothing dereferences it, so its
// type never matters.
int g_statusParamStorage;
const auto *g_statusParam = reinterpret_cast<const _COSAPI_GetFPStatusParam *>(&g_statusParamStorage);
// Does nothing: only its address is compared, after conversion through void *.
void progress(void *, uint64_t) {}
int g_progressArg;

// Which object a row should reach; the missing-object test uses it to keep device rows away from
// the loader instance, which does have a device object.
enum class Object { Dev, PIN, FP };
// One row of the forwarding table: the public function name for failure messages, its object, a
// call with fixed arguments, and the op name and values its object should record.
struct Forward {
    const char *function;
    Object object;
    // Returns uint32_t because the public functions return their codes that way; the tests compare
    // against toU32 of a CosRet.
    std::function<uint32_t(_COSAPIContext *, _cosDeviceContext *)> call;
    const char *op;
    std::vector<uint64_t> values;
};

// The table is built once as a function-local static; the lambdas capture nothing and name only
// globals, so each call uses the same fixed addresses the rows expect.
const std::vector<Forward> &forwards()
{
    using C = _COSAPIContext *;
    using D = _cosDeviceContext *;
    // Addresses of the shared buffers, computed from globals whose addresses do not change, so
    // they agree with what the lambdas pass; e.g. SignWithSM2 passes its output buffer 4 bytes
    // into g_bytes and expects b + 4.
    const uint64_t b = u(g_bytes), l = u(&g_length), s = u(&g_state), r = u(g_records);
    // PIN kinds 0x101, 0x2FF and 0x103 are expected as 1, 0xFF and 3, and the sensor image kind
    // 0x302 as 2, since only the low byte travels; the two non-Ex state calls expect 0 for the
    // status parameter; the second record in IsFPRecordsEqual is r plus one record's size.
    static const std::vector<Forward> table = {
        {"ImportCommCryptKey",
         Object::Dev,
         [](C c, D d) { return COSAPI_ImportCommCryptKey(c, d, g_bytes, 16); },
         "importCommCryptKey",
         {b, 16}},
        {"SetCommCryptKey",
         Object::Dev,
         [](C c, D d) { return COSAPI_SetCommCryptKey(c, d, g_bytes, 0); },
         "setCommCryptKey",
         {b, 0}},
        {"FormatDevice",
         Object::Dev,
         [](C c, D d) { return COSAPI_FormatDevice(c, d, 3, g_bytes, 5); },
         "formatDevice",
         {3, b, 5}},
        {"SignWithSM2",
         Object::Dev,
         [](C c, D d) { return COSAPI_SignWithSM2(c, d, g_bytes, 4, g_bytes + 4, &g_length); },
         "signWithSM2",
         {b, 4, b + 4, l}},
        {"SwitchSerialParameter",
         Object::Dev,
         [](C c, D d) { return COSAPI_SwitchSerialParameter(c, d, 115200, 1, 8, 2, 1); },
         "switchSerialParameter",
         {115200, 1, 8, 2, 1}},
        {"SendCommand",
         Object::Dev,
         [](C c, D d) { return COSAPI_SendCommand(c, d, g_bytes, 3, g_bytes + 3, &g_length); },
         "sendCommand",
         {b, 3, b + 3, l}},
        {"SendCommandEx",
         Object::Dev,
         [](C c, D d) { return COSAPI_SendCommandEx(c, d, 2, g_bytes, 3, g_bytes + 3, &g_length); },
         "sendCommandEx",
         {2, b, 3, b + 3, l}},
        {"Shuffle", Object::Dev, [](C c, D d) { return COSAPI_Shuffle(c, d); }, "shuffle", {}},
        {"SetUSBSelectiveSuspend",
         Object::Dev,
         [](C c, D d) { return COSAPI_SetUSBSelectiveSuspend(c, d, 800); },
         "setUSBSelectiveSuspend",
         {800}},
        {"FPModule_UpdateCOS",
         Object::Dev,
         [](C c, D d) { return COSAPI_FPModule_UpdateCOS(c, d, g_bytes, 8, progress, &g_progressArg); },
         "updateCOS",
         {b, 8, u(reinterpret_cast<void *>(progress)), u(&g_progressArg), 1}},
        {"FPModule_ToLoader",
         Object::Dev,
         [](C c, D d) { return COSAPI_FPModule_ToLoader(c, d, 11, 22); },
         "toLoader",
         {11, 22, 1}},
        {"FPModule_DownloadCOS",
         Object::Dev,
         [](C c, D d) { return COSAPI_FPModule_DownloadCOS(c, d, g_bytes, 8, progress, &g_progressArg); },
         "downloadCOS",
         {b, 8, u(reinterpret_cast<void *>(progress)), u(&g_progressArg)}},
        {"FPModule_ClearCOS",
         Object::Dev,
         [](C c, D d) { return COSAPI_FPModule_ClearCOS(c, d); },
         "clearCOS",
         {}},
        {"FPModule_WriteSN",
         Object::Dev,
         [](C c, D d) { return COSAPI_FPModule_WriteSN(c, d, g_bytes, 6); },
         "writeSN",
         {b, 6}},
        // PIN kinds travel as their low byte.
        {"InitPIN",
         Object::PIN,
         [](C c, D d) { return COSAPI_InitPIN(c, d, 0x101, g_bytes, 6); },
         "initPIN",
         {1, b, 6}},
        {"VerifyPIN",
         Object::PIN,
         [](C c, D d) { return COSAPI_VerifyPIN(c, d, 0x2FF, g_bytes, 6); },
         "verifyPIN",
         {0xFF, b, 6}},
        {"ChangePIN",
         Object::PIN,
         [](C c, D d) { return COSAPI_ChangePIN(c, d, 2, g_bytes, 4, g_bytes + 4, 4); },
         "changePIN",
         {2, b, 4, b + 4, 4}},
        {"GetRetryCount",
         Object::PIN,
         [](C c, D d) { return COSAPI_GetRetryCount(c, d, 1, &g_length); },
         "getRetryCount",
         {1, l}},
        {"GetPINInitState",
         Object::PIN,
         [](C c, D d) { return COSAPI_GetPINInitState(c, d, 1, &g_state); },
         "getPINInitState",
         {1, s}},
        {"ClearPINState",
         Object::PIN,
         [](C c, D d) { return COSAPI_ClearPINState(c, d, 0x103); },
         "clearPINState",
         {3}},
        {"GetPINVerifyState",
         Object::PIN,
         [](C c, D d) { return COSAPI_GetPINVerifyState(c, d, 1, &g_state); },
         "getPINVerifyState",
         {1, s}},
        // Fingerprint calls.
        {"EnrollFP",
         Object::FP,
         [](C c, D d) { return COSAPI_EnrollFP(c, d, &g_enroll); },
         "enrollFP",
         {u(&g_enroll)}},
        {"GetEnrollFPStateEx",
         Object::FP,
         [](C c, D d) { return COSAPI_GetEnrollFPStateEx(c, d, g_statusParam, g_records); },
         "getEnrollFPState",
         {u(g_statusParam), r}},
        {"GetEnrollFPState",
         Object::FP,
         [](C c, D d) { return COSAPI_GetEnrollFPState(c, d, g_records); },
         "getEnrollFPState",
         {0, r}},
        {"VerifyFP",
         Object::FP,
         [](C c, D d) { return COSAPI_VerifyFP(c, d, &g_verify); },
         "verifyFP",
         {u(&g_verify)}},
        {"GetVerifyFPStateEx",
         Object::FP,
         [](C c, D d) { return COSAPI_GetVerifyFPStateEx(c, d, g_statusParam, g_results, &g_length); },
         "getVerifyFPState",
         {u(g_statusParam), u(g_results), l}},
        {"GetVerifyFPState",
         Object::FP,
         [](C c, D d) { return COSAPI_GetVerifyFPState(c, d, g_results, &g_length); },
         "getVerifyFPState",
         {0, u(g_results), l}},
        {"AbortFP", Object::FP, [](C c, D d) { return COSAPI_AbortFP(c, d); }, "abortFP", {}},
        {"CalibrateFP", Object::FP, [](C c, D d) { return COSAPI_CalibrateFP(c, d); }, "calibrateFP", {}},
        {"GetFPList",
         Object::FP,
         [](C c, D d) { return COSAPI_GetFPList(c, d, g_records, &g_length); },
         "getFPList",
         {r, l}},
        {"GetFPList_BIOS",
         Object::FP,
         [](C c, D d) { return COSAPI_GetFPList_BIOS(c, d, g_records, &g_length); },
         "getFPListBios",
         {r, l}},
        {"DeleteFP",
         Object::FP,
         [](C c, D d) { return COSAPI_DeleteFP(c, d, g_records, 2); },
         "deleteFP",
         {r, 2}},
        {"GetEnrollFPData",
         Object::FP,
         [](C c, D d) { return COSAPI_GetEnrollFPData(c, d, g_bytes, &g_length); },
         "getEnrollFPData",
         {b, l}},
        {"GetEnrollFPModule",
         Object::FP,
         [](C c, D d) { return COSAPI_GetEnrollFPModule(c, d, g_bytes, &g_length); },
         "getEnrollFPModule",
         {b, l}},
        {"ImportFPData",
         Object::FP,
         [](C c, D d) { return COSAPI_ImportFPData(c, d, g_bytes, 8); },
         "importFPData",
         {b, 8}},
        {"ImportFPModule",
         Object::FP,
         [](C c, D d) { return COSAPI_ImportFPModule(c, d, g_bytes, 7); },
         "importFPModule",
         {b, 7}},
        {"EnrollImage", Object::FP, [](C c, D d) { return COSAPI_EnrollImage(c, d); }, "enrollImage", {}},
        {"GetSensorImage",
         Object::FP,
         [](C c, D d) { return COSAPI_GetSensorImage(c, d, 0x302, g_bytes, &g_length); },
         "getSensorImage",
         {2, b, l}},
        {"WriteFPName",
         Object::FP,
         [](C c, D d) { return COSAPI_WriteFPName(c, d, g_records, g_name); },
         "writeFPName",
         {r, u(g_name)}},
        {"ReadFPName",
         Object::FP,
         [](C c, D d) { return COSAPI_ReadFPName(c, d, g_records, g_name, &g_length); },
         "readFPName",
         {r, u(g_name), l}},
        {"IsFPRecordsEqual",
         Object::FP,
         [](C c, D d) { return COSAPI_IsFPRecordsEqual(c, d, g_records, g_records + 1); },
         "isFPRecordsEqual",
         {r, r + sizeof(_COSAPI_FPRecord)}},
        {"GetFPVerifyState",
         Object::FP,
         [](C c, D d) { return COSAPI_GetFPVerifyState(c, d, g_records, &g_state); },
         "getFPVerifyState",
         {r, s}},
        {"SetFPSensorParam",
         Object::FP,
         [](C c, D d) { return COSAPI_SetFPSensorParam(c, d, &g_sensor); },
         "setFPSensorParam",
         {u(&g_sensor)}},
        {"GetFPSensorParam",
         Object::FP,
         [](C c, D d) { return COSAPI_GetFPSensorParam(c, d, &g_sensor); },
         "getFPSensorParam",
         {u(&g_sensor)}},
    };
    // Each test walks the same rows in the same order.
    return table;
}

// For every row the caller gets the object's code, the object sees the context's first field as
// its handle and the caller's own device context, and the arguments arrive unchanged.
TEST(COSAPI, EveryCallReachesItsOperationWithTheHandleAndTheCallersContext)
{
    // All three recording objects are present, so every row should reach its object.
    auto inst = instanceOf(new RecordingDev(), new RecordingPIN(), new RecordingFP());
    int handleStorage = 0;
    // The first field is what arrives as the handle; 202 is a COS type, the one the translation
    // test maps to device type 117.
    _COSAPIContext context{&handleStorage, inst.get(), 202};
    _cosDeviceContext deviceContext{};
    for (const Forward &f : forwards()) {
        // Cleared before each row so a record left by the previous row cannot satisfy the checks.
        g_rec = {};
        EXPECT_EQ(f.call(&context, &deviceContext), toU32(kAnswer)) << f.function;
        EXPECT_EQ(g_rec.op, f.op) << f.function;
        EXPECT_EQ(g_rec.handle, &handleStorage) << f.function;
        EXPECT_EQ(g_rec.context, &deviceContext) << f.function;
        EXPECT_EQ(g_rec.values, f.values) << f.function;
        // A NULL device context is handed on as it is.
        g_rec = {};
        // The code is not checked here, only that a null device context reaches the object as null
        // rather than being refused or replaced.
        f.call(&context, nullptr);
        EXPECT_EQ(g_rec.context, nullptr) << f.function;
    }
    // 14 device, 7 PIN and 23 fingerprint rows; fixing the count makes a dropped or added row
    // visible.
    EXPECT_EQ(forwards().size(), 44u);
}

// A null context gives ARGUMENTBAD; a context without an instance, or an instance without the
// row's object, gives NOT_SUPPORTED, and no object is reached either way.
TEST(COSAPI, CallsWithoutAContextOrWithoutTheirObject)
{
    // A loader family: a device object only.
    COSInstance *loader = nullptr;
    // COS type 204 yields an instance with a device object but no fingerprint or PIN object, as
    // the asserts confirm; the unique_ptr deletes it at the end of the test.
    ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 204, &loader), CosRet::OK);
    std::unique_ptr<COSInstance> owned(loader);
    ASSERT_EQ(loader->m_fpAPI, nullptr);
    ASSERT_EQ(loader->m_authAPI, nullptr);
    // An instance with none of the three objects, so every row, device rows included, must stop at
    // the missing object.
    auto empty = instanceOf(nullptr, nullptr, nullptr);

    // The handle is null in all three contexts; it would matter only if a call went on to an
    // object.
    _COSAPIContext withLoader{nullptr, loader, 204};
    _COSAPIContext withNothing{nullptr, empty.get(), 204};
    _COSAPIContext noInstance{nullptr, nullptr, 204};
    for (const Forward &f : forwards()) {
        g_rec = {};
        EXPECT_EQ(f.call(nullptr, nullptr), toU32(CosRet::ARGUMENTBAD)) << f.function;
        EXPECT_EQ(f.call(&noInstance, nullptr), toU32(CosRet::NOT_SUPPORTED)) << f.function;
        EXPECT_EQ(f.call(&withNothing, nullptr), toU32(CosRet::NOT_SUPPORTED)) << f.function;
        // Device rows are left out for the loader, since it has a device object and those calls
        // would go on to it.
        if (f.object != Object::Dev) {
            EXPECT_EQ(f.call(&withLoader, nullptr), toU32(CosRet::NOT_SUPPORTED)) << f.function;
        }
        // Still empty means no recording object was reached by any of the calls above.
        EXPECT_EQ(g_rec.op, "") << f.function;
    }
}

// The interface answers mask bit 0x2 itself with the low byte of the context's COS type, zeroes
// the record before the device object fills it, and returns the object's code.
TEST(COSAPI, DeviceInformationIsZeroedAndCarriesTheCOSTypeByte)
{
    auto inst = instanceOf(new RecordingDev(), nullptr, nullptr);
    // 0x1CA is used so that only its low byte, 0xCA, can appear in cosType.
    _COSAPIContext context{nullptr, inst.get(), 0x1CA}; // low byte 0xCA
    _COSAPI_DevInfo info;
    // Every byte starts as 0xAA, so any byte the interface fails to clear makes the memcmp below
    // fail.
    std::memset(&info, 0xAA, sizeof info);
    g_rec = {};
    // 0x200802 goes in and the object records 0x200800: bit 0x2 is taken out of the mask before it
    // is passed on, and the object's OK comes back as 0.
    ASSERT_EQ(COSAPI_GetDeviceInfo(&context, nullptr, 0x2 | 0x800 | 0x200000, &info), 0u);
    EXPECT_EQ(g_rec.values, (std::vector<uint64_t>{0x800 | 0x200000})) << "0x2 is answered by the interface";
    EXPECT_EQ(info.cosType, 0xCA);
    EXPECT_EQ(info.capacity, 7u);
    // Everything but cosType and the capacity written by the object must be zero.
    _COSAPI_DevInfo expected{};
    expected.cosType = 0xCA;
    expected.capacity = 7;
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);

    // A family whose device object fills nothing: zeroed, apart from the byte.
    COSInstance *real = nullptr;
    // COS type 103 yields an instance whose device object fills no field and answers
    // NOT_SUPPORTED.
    ASSERT_EQ(COSFactory::getCOSInstance(nullptr, 103, &real), CosRet::OK);
    std::unique_ptr<COSInstance> owned(real);
    _COSAPIContext plain{nullptr, real, 103};
    std::memset(&info, 0xAA, sizeof info);
    // The object's NOT_SUPPORTED is returned unchanged, yet cosType is still written, and every
    // other byte is zero.
    EXPECT_EQ(COSAPI_GetDeviceInfo(&plain, nullptr, 0x2 | 0x8, &info), toU32(CosRet::NOT_SUPPORTED));
    expected = {};
    expected.cosType = 103;
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
    std::memset(&info, 0xAA, sizeof info);
    // Without bit 0x2 in the mask the byte is not written, so the whole record stays zero.
    EXPECT_EQ(COSAPI_GetDeviceInfo(&plain, nullptr, 0x8, &info), toU32(CosRet::NOT_SUPPORTED));
    expected = {};
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);

    // A null context or a null information pointer gives ARGUMENTBAD.
    EXPECT_EQ(COSAPI_GetDeviceInfo(nullptr, nullptr, 0x2, &info), toU32(CosRet::ARGUMENTBAD));
    EXPECT_EQ(COSAPI_GetDeviceInfo(&plain, nullptr, 0x2, nullptr), toU32(CosRet::ARGUMENTBAD));
    _COSAPIContext noInstance{nullptr, nullptr, 103};
    // Without an instance the call gives NOT_SUPPORTED, yet cosType, checked just below, already
    // holds 103, so the byte is written even when no object can be reached.
    EXPECT_EQ(COSAPI_GetDeviceInfo(&noInstance, nullptr, 0x2, &info), toU32(CosRet::NOT_SUPPORTED));
    EXPECT_EQ(info.cosType, 103);
}

// COS type 202 becomes device type 117 with code 0; COS type 2 gives 0x80000037, and the output
// keeps the 9 it held before the call.
TEST(COSAPI, DevTypeTranslationWritesOnlyOnSuccess)
{
    _DEV_DEVTYPE dev = 0;
    EXPECT_EQ(COSAPI_DevTypeFromCOSType(202, &dev), 0u);
    EXPECT_EQ(dev, 117u);
    dev = 9;
    EXPECT_EQ(COSAPI_DevTypeFromCOSType(2, &dev), 0x80000037u);
    EXPECT_EQ(dev, 9u);
}

// The count is an output only: whatever it holds on entry, a list with room
// for the longest list receives the whole list and nothing past it.
TEST(COSAPI, COSTypesCountIsAnOutputOnly)
{
    // Marks slots the call must not touch; any write past the list shows up as a changed sentinel.
    constexpr uint32_t kUntouched = 0xEE;
    struct Case {
        _DEV_DEVTYPE devType;
        uint64_t countOnEntry;
        uint32_t code;
        // Failure cases give an empty list, meaning the count keeps its entry value and no slot of
        // the list is written.
        std::vector<uint32_t> list; // empty: nothing written
    };
    // Device type 117 gets the same four COS types whether the count on entry is 0, 3 or the
    // largest uint64_t, so the entry value is never a capacity; 64 gives three and 20 gives
    // fourteen; 25 and 118 fail with 0x80000037.
    const Case cases[] = {
        {117, 0, 0, {202, 201, 203, 204}},
        {117, 3, 0, {202, 201, 203, 204}},
        {117, ~uint64_t{0}, 0, {202, 201, 203, 204}},
        {64, 1, 0, {74, 123, 137}},
        {20, 0, 0, {20, 18, 32, 34, 47, 52, 91, 102, 142, 144, 156, 157, 159, 195}},
        {25, 5, 0x80000037u, {}},
        {118, 0, 0x80000037u, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("device type " + std::to_string(c.devType) + ", count on entry " +
                     std::to_string(c.countOnEntry));
        uint64_t count = c.countOnEntry;
        // With a null list a successful call still reports the count, so the caller can learn the
        // length before passing a buffer.
        EXPECT_EQ(COSAPI_COSTypesFromDevType(c.devType, nullptr, &count), c.code);
        EXPECT_EQ(count, c.list.empty() ? c.countOnEntry : c.list.size());

        // One slot more than the most any device type can return, so writing past the longest list
        // would change the last sentinel.
        std::vector<uint32_t> room(COSAPI_MAX_COSTYPES_PER_DEVTYPE + 1, kUntouched);
        count = c.countOnEntry;
        EXPECT_EQ(COSAPI_COSTypesFromDevType(c.devType, room.data(), &count), c.code);
        EXPECT_EQ(count, c.list.empty() ? c.countOnEntry : c.list.size());
        std::vector<uint32_t> expected = c.list;
        // Padding the expected list with sentinels turns the check into one comparison of the
        // whole buffer.
        expected.resize(room.size(), kUntouched);
        EXPECT_EQ(room, expected);
    }
    // A null count gives ARGUMENTBAD even for a device type that succeeds elsewhere.
    EXPECT_EQ(COSAPI_COSTypesFromDevType(117, nullptr, nullptr), toU32(CosRet::ARGUMENTBAD));
}

// Both an all-bits value of 0x1FF and 0 are accepted with code 0.
TEST(COSAPI, LibraryConfigurationIsAccepted)
{
    EXPECT_EQ(COSAPI_SetLibraryConfigure(0x1FF), 0u);
    EXPECT_EQ(COSAPI_SetLibraryConfigure(0), 0u);
}

} // namespace

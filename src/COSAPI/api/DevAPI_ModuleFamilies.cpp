#include "DevAPI_ModuleFamilies.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "DevAPI_Common.h"
#include "COSKeySettings.h"
#include "CommUtil_Helper.h"
#include "CommUtil_Log.h"
#include "CommUtil_PubKey.h"
#include "OpContext.h"
#include "WBFModuleChannel.h"
#include "WBFModuleGuards.h"
#include "WBFModuleInfo.h"

namespace
{

constexpr int kFPModuleForm = 1;

// Command bytes beyond the information commands of WBFModuleInfo.h.
enum : uint8_t {
    kCmdChannelIv = 0xB1,
    kCmdSessionKey = 0xB5,
    kCmdKeyImport = 0xB0,
    kCmdFormat = 0xB2,
    kCmdSign = 0xB4,
    kCmdToLoader = 0xFD,
    kCmdClear = 0xFE,
    kCmdCalibrate = 0xA5,
    kCmdBaudRate = 0xA0,
    kCmdWriteSN = 0xA2,
};

// Fixed answers of the match-on-host families.
constexpr uint32_t kFixedCapacity = 1000;
constexpr uint32_t kFixedFirstIndex = 0;
// The MOS module check: SM2 public key X || Y, challenge, signature r || s.
constexpr size_t kModuleCheckKeyLength = 64;
constexpr size_t kChallengeLength = 32;
constexpr size_t kSignatureLength = 64;

// Said once per process: a MOS module cannot be connected until the
// installation configures the key its signature is checked with.
void logCheckKeyMissing()
{
    static std::once_flag once;
    std::call_once(once, [] {
        (void)CommUtil_RecLog("cosapi", 4, __FILE__, __func__, __LINE__,
                              "module_check_key is not configured: MOS modules are refused");
    });
}

// The line-calibration pattern: 100 pairs 55 AA.
constexpr size_t kCalibrationLength = 200;

void systemSleep(int ms)
{
    (void)CommUtil_Sleep(ms);
}
void (*g_sleep)(int) = systemSleep;

constexpr ModuleOpRow kAbsent = {ModuleExchange::Absent, false, 0};
constexpr ModuleOpRow plain(bool channel, uint32_t ms = 0)
{
    return {ModuleExchange::Plain, channel, ms};
}
constexpr ModuleOpRow retrying(bool channel, uint32_t ms = 0)
{
    return {ModuleExchange::Retrying, channel, ms};
}
constexpr ModuleOpRow sendOnly(bool channel)
{
    return {ModuleExchange::SendOnly, channel, 0};
}

constexpr uint32_t kHidMask = 0x169818;
constexpr uint32_t kMassMask = 0x161818;
constexpr uint32_t kSerialMask = 0x169818;

// A family that only passes caller-built frames through.
constexpr ModuleFamilyTable passThrough(bool rawEx)
{
    return ModuleFamilyTable{0,       false,   kAbsent, kAbsent, kAbsent, false,   0,       0,
                             false,   false,   0,       ModuleCalibration::None,    0,       kAbsent,
                             kAbsent, 0,       false,   kAbsent, false,   kAbsent, kAbsent, kAbsent,
                             nullptr, kAbsent, false,   kAbsent, kAbsent, true,    rawEx};
}

// The MOH80 and G3 serial modules: plain exchanges, the caller's context.
constexpr ModuleFamilyTable serialHost(bool full, uint32_t presses, uint32_t firstPhase, const uint8_t *clearGuard)
{
    return ModuleFamilyTable{
        kSerialMask,
        true,
        plain(true),
        kAbsent,
        plain(true),
        true,
        presses,
        firstPhase,
        full,
        false,
        0,
        ModuleCalibration::None,
        0,
        plain(false),
        full ? plain(false) : kAbsent,
        0,
        false,
        full ? plain(false) : kAbsent,
        false,
        kAbsent,
        full ? plain(true) : kAbsent,
        plain(true),
        clearGuard,
        plain(false),
        true,
        kAbsent,
        kAbsent,
        true,
        true,
    };
}

} // namespace


// Field order: mask, reportsInfo, deviceInfo, presses, infoText, fixedCapacity,
// fixedPresses, fixedFirstPhase, initdevice, initMutexOnly, initSleepMs,
// calibration, calibrationTimeoutMs, channelIv, sessionKey,
// sessionKeyContextMs, sessionKeyAlwaysSent, keyImport,
// keyImportChecksTransport, format, sign, clear, clearGuard, toLoader,
// toLoaderChecksParserOnly, writeSN, baudRate, rawFrames, rawFramesEx.
const ModuleFamilyTable kModuleFamily_HIDPure = [] {
    ModuleFamilyTable t = passThrough(true);
    t.initMutexOnly = true;
    return t;
}();
const ModuleFamilyTable kModuleFamily_HID = {
    kHidMask, true, plain(true), plain(true), plain(true), false, 0, 0, true, false, 10,
    ModuleCalibration::None, 0, plain(false), plain(false), 0, false, plain(false), false, plain(true),
    plain(true), plain(true), WBFModule_ClearGuard, plain(false), true, kAbsent, kAbsent, true, true};
const ModuleFamilyTable kModuleFamily_FelvoPure = passThrough(false);
const ModuleFamilyTable kModuleFamily_Felvo = {
    kMassMask, true, plain(true), plain(true), plain(true), false, 0, 0, true, false, 0,
    ModuleCalibration::None, 0, plain(false), plain(false), 0, true, plain(false), true, plain(true),
    plain(true), kAbsent, WBFModule_ClearGuard, sendOnly(false), false, kAbsent, kAbsent, true, false};
const ModuleFamilyTable kModuleFamily_SerialMOCPure = passThrough(true);
const ModuleFamilyTable kModuleFamily_SerialMOC = {
    kSerialMask, true, retrying(true, 300), retrying(true, 300), plain(true, 300), false, 0, 0, true, false, 0,
    ModuleCalibration::Ignored, 300, retrying(false, 300), retrying(false), 800, false, retrying(false, 800),
    true, retrying(true, 1000), retrying(true, 800), retrying(true), WBFModule_ClearGuard, sendOnly(true),
    false, retrying(false), retrying(true), true, true};
const ModuleFamilyTable kModuleFamily_SerialMOHPure = passThrough(true);
const ModuleFamilyTable kModuleFamily_SerialMOH = {
    kSerialMask, true, retrying(true), kAbsent, plain(true), true, 16, 15, true, false, 0,
    ModuleCalibration::Required, 800, retrying(false), retrying(false), 0, false, kAbsent, false, kAbsent,
    retrying(true), retrying(true), WBFModule_ClearGuard, sendOnly(true), false, retrying(false),
    retrying(true), true, true};
const ModuleFamilyTable kModuleFamily_SerialMOH80Pure = serialHost(false, 16, 16, WBFModule_MOH80ClearGuard);
const ModuleFamilyTable kModuleFamily_SerialMOH80 = serialHost(true, 16, 16, WBFModule_MOH80ClearGuard);
const ModuleFamilyTable kModuleFamily_SerialMOHG3Pure = [] {
    ModuleFamilyTable t = serialHost(false, 0, 0, WBFModule_ClearGuard);
    t.deviceInfo.timeoutMs = 300;
    t.infoText.timeoutMs = 300;
    return t;
}();
const ModuleFamilyTable kModuleFamily_SerialMOHG3 = [] {
    ModuleFamilyTable t = serialHost(true, 0, 0, WBFModule_ClearGuard);
    t.deviceInfo.timeoutMs = 300;
    t.infoText.timeoutMs = 300;
    return t;
}();

namespace
{

// The vendor-class USB families: the USB module's command set with the
// caller's context throughout, capacity and first index fixed, presses fixed
// (0: the constructor's), no drain at connect. A Pure row has no COS type
// behind it: no connect steps, no channel key, no signature (MOS has them
// already in its Pure class).
enum class WBFKind : uint8_t { MatchOnHost, MOS };
constexpr ModuleFamilyTable wbfFamily(WBFKind kind, bool full, uint32_t mask, uint32_t presses, uint32_t firstPhase)
{
    const bool mos = kind == WBFKind::MOS;
    const bool keyed = full || mos;
    ModuleFamilyTable t{
        mask,
        true,
        plain(true),
        kAbsent,
        plain(true),
        true,
        presses,
        firstPhase,
        full,
        false,
        0,
        ModuleCalibration::None,
        0,
        plain(false),
        keyed ? plain(false) : kAbsent,
        0,
        false,
        keyed ? plain(false) : kAbsent,
        true,
        mos ? plain(true) : kAbsent,
        keyed ? plain(true) : kAbsent,
        plain(true),
        WBFModule_ClearGuard,
        plain(false),
        false,
        kAbsent,
        kAbsent,
        true,
        true,
    };
    t.moduleId = (mask & COSAPI_DEVINFO_MODULEID) != 0 ? plain(true) : kAbsent;
    t.moduleCheck = mos && full;
    t.rawFramesArgCheck = mos;
    return t;
}

constexpr uint32_t kWbfMask = 0x169818;
constexpr uint32_t kWbfG3Mask = 0x369818;

constexpr ModuleFamilyTable moh96(bool full)
{
    ModuleFamilyTable t = wbfFamily(WBFKind::MatchOnHost, full, kWbfMask, 12, 12);
    t.productIdAlways = true;
    return t;
}

} // namespace

const ModuleFamilyTable kModuleFamily_WBFMOH160Pure = wbfFamily(WBFKind::MatchOnHost, false, kWbfMask, 10, 8);
const ModuleFamilyTable kModuleFamily_WBFMOH160 = wbfFamily(WBFKind::MatchOnHost, true, kWbfMask, 10, 8);
const ModuleFamilyTable kModuleFamily_WBFMOH96Pure = moh96(false);
const ModuleFamilyTable kModuleFamily_WBFMOH96 = moh96(true);
const ModuleFamilyTable kModuleFamily_WBFMOHPure = wbfFamily(WBFKind::MatchOnHost, false, kWbfMask, 16, 15);
const ModuleFamilyTable kModuleFamily_WBFMOH = wbfFamily(WBFKind::MatchOnHost, true, kWbfMask, 16, 15);
const ModuleFamilyTable kModuleFamily_WBFMOHG3Pure = wbfFamily(WBFKind::MatchOnHost, false, kWbfG3Mask, 0, 0);
const ModuleFamilyTable kModuleFamily_WBFMOHG3 = wbfFamily(WBFKind::MatchOnHost, true, kWbfG3Mask, 0, 0);
const ModuleFamilyTable kModuleFamily_WBFMOSPure = wbfFamily(WBFKind::MOS, false, kWbfMask, 6, 6);
const ModuleFamilyTable kModuleFamily_WBFMOS = wbfFamily(WBFKind::MOS, true, kWbfMask, 6, 6);

void ModuleFamily_SetSleep(void (*sleep)(int milliseconds))
{
    g_sleep = sleep != nullptr ? sleep : systemSleep;
}

namespace
{

// One transfer per transport. The HID link takes a default report record; the
// mass-storage bridge a zeroed record; the serial line an empty record and, retrying, the
// reply parser.
CosRet transfer(BaseAPIEx_HIDKey &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch, ModuleExchange way,
                uint8_t, CmdSet *request, CmdSet *reply, RecvParser_SModule *)
{
    ProtocalParam_HIDKey param;
    if (way == ModuleExchange::SendOnly)
        return t.sendOutput(h, c, ch, nullptr, &param, request);
    return t.sendCommand(h, c, ch, nullptr, &param, request, reply);
}

// The bridge's transport refuses a missing record; a zeroed one gives what a
// missing one would: the 1,000-byte read, the write flag set by the transport.
CosRet transfer(BaseAPIEx_FelvoModule &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch,
                ModuleExchange way, uint8_t, CmdSet *request, CmdSet *reply, RecvParser_SModule *)
{
    ProtocalParam_FelvoModule param;
    if (way == ModuleExchange::SendOnly)
        return t.sendOutput(h, c, ch, nullptr, &param, request);
    return t.sendCommand(h, c, ch, nullptr, &param, request, reply);
}

CosRet transfer(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch,
                ModuleExchange way, uint8_t, CmdSet *request, CmdSet *reply, RecvParser_SModule *parser)
{
    ProtocalParam_SerialFPModule param;
    if (way == ModuleExchange::SendOnly)
        return t.sendOutput(h, c, ch, nullptr, &param, request);
    if (way == ModuleExchange::Retrying)
        return t.sendCommand(h, c, ch, nullptr, &param, static_cast<CmdSet_SModule *>(request),
                             static_cast<CmdSet_SModule *>(reply), parser);
    return t.sendCommand(h, c, ch, nullptr, &param, request, reply);
}

// The vendor-class USB transport takes a default envelope record.
CosRet transfer(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch, ModuleExchange way,
                uint8_t, CmdSet *request, CmdSet *reply, RecvParser_SModule *)
{
    ProtocalParam_WBFKey param;
    if (way == ModuleExchange::SendOnly)
        return t.sendOutput(h, c, ch, nullptr, &param, request);
    return t.sendCommand(h, c, ch, nullptr, &param, request, reply);
}

// NULL `out` answers the length; too little room is BUFFER_TOO_SMALL with
// nothing copied and *outLength unchanged.
CosRet handBack(const CmdSet &reply, uint8_t *out, uint64_t *outLength)
{
    if (out == nullptr) {
        *outLength = reply.m_inDataLen;
        return CosRet::OK;
    }
    if (*outLength < reply.m_inDataLen)
        return CosRet::BUFFER_TOO_SMALL;
    if (reply.m_inDataLen != 0)
        std::memcpy(out, reply.m_inData, reply.m_inDataLen);
    *outLength = reply.m_inDataLen;
    return CosRet::OK;
}

} // namespace

template <class Transport>
ModuleFamilyAPI<Transport>::ModuleFamilyAPI(Transport *transport, const ModuleFamilyTable &table, bool ownsState,
                                            _COSAPI_COSTYPE cosType, uint64_t firstPhasePresses,
                                            uint64_t pressesPerEnrol)
    : TransportAPI<DevAPI, Transport>(transport), m_table(&table), m_cosType(cosType),
      m_firstPhasePresses(firstPhasePresses), m_pressesPerEnrol(pressesPerEnrol)
{
    if (ownsState) {
        m_parser.reset(new (std::nothrow) RecvParser_SModule);
        m_feature.reset(new (std::nothrow) COSFeature_FPModule);
    }
}

template <class Transport> ModuleFamilyAPI<Transport>::~ModuleFamilyAPI() = default;

template <class Transport> CosRet ModuleFamilyAPI<Transport>::ready() const
{
    return linkReady(this->m_transport, m_parser);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::run(void *handle, const _cosDeviceContext *context, const ModuleOpRow &row,
                                       uint8_t code, const uint8_t *data, uint64_t length, CmdSet_SModule &reply,
                                       bool mapStatus)
{
    if (row.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    OpContext ctx(context, row.timeoutMs);
    if (ctx.status() != CosRet::OK)
        return ctx.status();
    CmdSet_SModule request;
    CosRet rc = request.compose(code, data, length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    CmdCryptParam *channel = row.onChannel ? this->m_transport->m_curCryptParam : nullptr;
    if (row.way == ModuleExchange::Retrying && !m_parser)
        return CosRet::ARGUMENTBAD;
    rc = transfer(*this->m_transport, handle, ctx.get(), channel, row.way, code, &request, &reply, m_parser.get());
    if (rc != CosRet::OK || !mapStatus || row.way == ModuleExchange::SendOnly)
        return rc;
    return static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_status));
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, m_table->supportedMask);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::infoGroup(void *handle, const _cosDeviceContext *context,
                                             const ModuleOpRow &row, uint8_t code, uint32_t flags,
                                             _COSAPI_DevInfo *info)
{
    CmdSet_SModule reply;
    const CosRet rc = run(handle, context, row, code, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return WBFModuleInfo_ParseReply(code, reply.m_inData, reply.m_inDataLen, flags, info);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                                 _COSAPI_DevInfo *info)
{
    if (!m_table->reportsInfo)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    if ((mask & ~m_table->supportedMask) != 0)
        return CosRet::NOT_SUPPORTED;

    // Device information (0xA1); with fixed capacity the record's capacity
    // and first index are the family's, the command still runs for any flag
    // of its group.
    const uint32_t infoFlags =
        COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_VERSION | COSAPI_DEVINFO_CAPACITY | COSAPI_DEVINFO_FIRSTINDEX;
    if ((mask & infoFlags) != 0) {
        uint32_t parsed = mask & infoFlags;
        if (m_table->fixedCapacity)
            parsed &= ~(COSAPI_DEVINFO_CAPACITY | COSAPI_DEVINFO_FIRSTINDEX);
        rc = infoGroup(handle, context, m_table->deviceInfo, WBFMODULE_CMD_DEVICEINFO, parsed, info);
        if (rc != CosRet::OK)
            return rc;
        if (m_table->fixedCapacity) {
            if ((mask & COSAPI_DEVINFO_CAPACITY) != 0)
                info->capacity = kFixedCapacity;
            if ((mask & COSAPI_DEVINFO_FIRSTINDEX) != 0)
                info->firstEnrollIndex = kFixedFirstIndex;
        }
    }
    if ((mask & (COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2)) != 0) {
        if (m_table->presses.way == ModuleExchange::Absent) {
            info->enrollPresses =
                m_table->fixedPresses != 0 ? m_table->fixedPresses : static_cast<uint32_t>(m_pressesPerEnrol);
            info->firstPhasePresses = m_table->fixedFirstPhase != 0 ? m_table->fixedFirstPhase
                                                                    : static_cast<uint32_t>(m_firstPhasePresses);
        } else {
            rc = infoGroup(handle, context, m_table->presses, WBFMODULE_CMD_PRESSES,
                           mask & (COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2), info);
            if (rc != CosRet::OK)
                return rc;
        }
    }
    if ((mask & COSAPI_DEVINFO_PRODUCTID) != 0) {
        if (!m_feature->m_productIdQuery && !m_table->productIdAlways) {
            // A module that cannot report its product identifier: the
            // customer code stands in for it, nothing is sent.
            info->productId = m_feature->m_customerCode;
        } else {
            rc = infoGroup(handle, context, m_table->infoText, WBFMODULE_CMD_PRODUCTID, COSAPI_DEVINFO_PRODUCTID,
                           info);
            if (rc != CosRet::OK)
                return rc;
        }
    }
    if ((mask & COSAPI_DEVINFO_FIRMWARETEXT) != 0) {
        rc = infoGroup(handle, context, m_table->infoText, WBFMODULE_CMD_VERSIONTEXT, COSAPI_DEVINFO_FIRMWARETEXT,
                       info);
        if (rc != CosRet::OK)
            return rc;
    }
    if ((mask & COSAPI_DEVINFO_MODULEID) != 0) {
        rc = infoGroup(handle, context, m_table->moduleId, WBFMODULE_CMD_MODULEID, COSAPI_DEVINFO_MODULEID, info);
        if (rc != CosRet::OK)
            return rc;
    }
    return CosRet::OK;
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::formatDevice(void *handle, _cosDeviceContext *context, uint8_t, const uint8_t *,
                                                uint64_t)
{
    if (m_table->format.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    return run(handle, context, m_table->format, kCmdFormat, nullptr, 0, reply);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::signWithSM2(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                               uint64_t length, uint8_t *signature, uint64_t *signatureLength)
{
    if (m_table->sign.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (signatureLength == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    rc = run(handle, context, m_table->sign, kCmdSign, data, length, reply);
    if (rc != CosRet::OK)
        return rc;
    return handBack(reply, signature, signatureLength);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                              uint64_t nameLength)
{
    if (m_table->initMutexOnly) {
        if (this->m_transport == nullptr)
            return CosRet::BASEAPI_INVALID;
        return this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), nameLength);
    }
    if (!m_table->initdevice)
        return CosRet::OK;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    rc = this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), nameLength);
    if (rc != CosRet::OK)
        return rc;
    if (m_table->calibration != ModuleCalibration::None) {
        rc = calibrate_communication(handle, context);
        if (rc != CosRet::OK && m_table->calibration == ModuleCalibration::Required)
            return rc;
    }

    rc = WBFModuleChannel_PublishFeatures(*this, handle, context, m_cosType, *m_feature,
                                          this->m_transport->m_feature);
    if (rc != CosRet::OK)
        return rc;
    if (m_table->initSleepMs != 0)
        g_sleep(static_cast<int>(m_table->initSleepMs));

    CmdSet_SModule iv;
    rc = run(handle, context, m_table->channelIv, kCmdChannelIv, nullptr, 0, iv);
    if (rc != CosRet::OK)
        return rc;
    WBFModuleChannel_StoreIv(this->m_transport->m_cryptParam, iv.m_inData, iv.m_inDataLen);
    if (m_table->moduleCheck)
        return checkModule(handle, context);
    return CosRet::OK;
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::checkModule(void *handle, _cosDeviceContext *context)
{
    uint8_t checkKey[kModuleCheckKeyLength];
    uint64_t checkKeyLength = sizeof checkKey;
    if (COSKeySettings_Get(COSKeyId::ModuleCheckKey, checkKey, &checkKeyLength) != CosRet::OK) {
        logCheckKeyMissing();
        return CosRet::CRYPTO_FAIL;
    }
    // Session key and challenge from the system's generator; the key goes
    // to the module first, so the challenge travels on the new channel.
    uint8_t secret[kChannelKeyLength + kChallengeLength];
    if (RAND_bytes(secret, sizeof secret) != 1)
        return CosRet::CRYPTO_FAIL;
    const uint8_t *sessionKey = secret;
    const uint8_t *challenge = secret + kChannelKeyLength;
    CosRet rc = setCommCryptKey(handle, context, sessionKey, kChannelKeyLength);
    OPENSSL_cleanse(secret, kChannelKeyLength);
    if (rc != CosRet::OK)
        return rc;
    uint8_t signature[kSignatureLength];
    uint64_t signatureLength = sizeof signature;
    rc = signWithSM2(handle, context, challenge, kChallengeLength, signature, &signatureLength);
    if (rc != CosRet::OK)
        return rc;
    // r || s, 32 bytes each: any other length is a malformed reply, not a
    // fault of the caller's arguments.
    if (signatureLength != kSignatureLength)
        return CosRet::RECEIVE_DATA_INVALID;
    // The challenge is the digest as it stands.
    const uint32_t util = CommUtil_sm2_verify_signature_core(checkKey, checkKeyLength, challenge, kChallengeLength,
                                                             signature, signatureLength);
    if (util != 0)
        return static_cast<CosRet>(COSCommon_CommUtilRetConvert(util));
    return CosRet::OK;
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::calibrate_communication(void *handle, _cosDeviceContext *context)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    uint8_t pattern[kCalibrationLength];
    for (size_t i = 0; i < kCalibrationLength; ++i)
        pattern[i] = (i % 2 == 0) ? 0x55 : 0xAA;
    const ModuleOpRow row = retrying(true, m_table->calibrationTimeoutMs);
    CmdSet_SModule reply;
    const CosRet rc = run(handle, context, row, kCmdCalibrate, pattern, sizeof pattern, reply, false);
    return m_table->calibration == ModuleCalibration::Required ? rc : CosRet::OK;
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::clearCOS(void *handle, _cosDeviceContext *context, ...)
{
    return clearUserCOS(handle, context);
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::clearUserCOS(void *handle, _cosDeviceContext *context)
{
    if (m_table->clear.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_SModule reply;
    return run(handle, context, m_table->clear, kCmdClear, m_table->clearGuard, sizeof WBFModule_ClearGuard, reply);
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::toLoader(void *handle, _cosDeviceContext *context, ...)
{
    if (m_table->toLoader.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    va_list args;
    va_start(args, context);
    (void)va_arg(args, uint64_t);
    (void)va_arg(args, uint64_t);
    const int form = va_arg(args, int);
    va_end(args);
    if (form != kFPModuleForm)
        return CosRet::ARGUMENTBAD;
    return fpModuleToLoader(handle, context);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::fpModuleToLoader(void *handle, _cosDeviceContext *context)
{
    if (m_table->toLoader.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    if (m_table->toLoaderChecksParserOnly) {
        if (!m_parser)
            return CosRet::RECVPARSER_INVALID;
    } else if (this->m_transport == nullptr) {
        return CosRet::BASEAPI_INVALID;
    }
    CmdSet_SModule reply;
    return run(handle, context, m_table->toLoader, kCmdToLoader, WBFModule_ToLoaderGuard,
               sizeof WBFModule_ToLoaderGuard, reply);
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::writeSN(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const uint8_t *serial = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    va_end(args);
    return writeSN(handle, context, serial, length);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::writeSN(void *handle, _cosDeviceContext *context, const uint8_t *serial,
                                           uint64_t length)
{
    if (m_table->writeSN.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (serial == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    return run(handle, context, m_table->writeSN, kCmdWriteSN, serial, length, reply);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::switchSerialParameter(void *handle, _cosDeviceContext *context, uint32_t baudRate,
                                                         uint8_t, uint8_t, uint8_t, uint8_t)
{
    if (m_table->baudRate.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    uint8_t code = 0;
    while (code < std::size(kBaudRates) && kBaudRates[code] != baudRate)
        ++code;
    if (code == std::size(kBaudRates))
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    return run(handle, context, m_table->baudRate, kCmdBaudRate, &code, 1, reply);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::setCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                                   uint64_t keyLength)
{
    if (m_table->sessionKey.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    OpContext ctx(context, m_table->sessionKeyContextMs);
    if (ctx.status() != CosRet::OK)
        return ctx.status();
    Transport &t = *this->m_transport;
    if (key == nullptr || keyLength == 0) {
        t.m_curCryptParam = nullptr;
        return CosRet::OK;
    }
    if (!m_table->sessionKeyAlwaysSent) {
        const COSFeature_FPModule *published = t.m_feature;
        if (published == nullptr || !published->m_secureChannel)
            return CosRet::OK;
    }
    // SM4-CBC takes a 16-byte key and IV: refuse before the module is told of
    // a key the host could not speak with.
    if (keyLength != kChannelKeyLength)
        return CosRet::ARGUMENTBAD;
    if (t.m_cryptParam.m_iv == nullptr || t.m_cryptParam.m_ivLen != kChannelKeyLength)
        return CosRet::RECEIVE_DATA_INVALID;
    std::unique_ptr<uint8_t[]> wrapped;
    uint64_t wrappedLength = 0;
    rc = WBFModuleChannel_WrapKey(key, keyLength, wrapped, &wrappedLength);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    rc = run(handle, ctx.get(), m_table->sessionKey, kCmdSessionKey, wrapped.get(), wrappedLength, reply);
    if (rc != CosRet::OK)
        return rc;
    return WBFModuleChannel_SwitchOn(t.m_cryptParam, t.m_curCryptParam, key, keyLength);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::importCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                                      uint64_t keyLength)
{
    if (m_table->keyImport.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    if (m_table->keyImportChecksTransport && this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (!m_parser)
        return CosRet::RECVPARSER_INVALID;
    CmdSet_SModule reply;
    return run(handle, context, m_table->keyImport, kCmdKeyImport, key, keyLength, reply);
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const uint8_t *frame = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    uint8_t *out = va_arg(args, uint8_t *);
    uint64_t *outLength = va_arg(args, uint64_t *);
    va_end(args);
    if (!m_table->rawFrames)
        return CosRet::NOT_SUPPORTED;
    if (m_table->rawFramesArgCheck && this->m_transport != nullptr && (frame == nullptr || outLength == nullptr))
        return CosRet::ARGUMENTBAD;
    return sendRaw(handle, context, COSAPI_CMDSET_MODULE_FRAME, frame, length, out, outLength);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                                 ...)
{
    if (!m_table->rawFramesEx)
        return CosRet::NOT_SUPPORTED;
    va_list args;
    va_start(args, type);
    const uint8_t *data = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    uint8_t *out = va_arg(args, uint8_t *);
    uint64_t *outLength = va_arg(args, uint64_t *);
    va_end(args);
    return sendRaw(handle, context, type, data, length, out, outLength);
}

namespace
{

// Caller-built bytes of one set kind, sent plain; the reply is handed back as
// it came, its status not read.
template <class Transport, class Set>
CosRet exchangeRaw(Transport &transport, void *handle, const _cosDeviceContext *context, const uint8_t *data,
                   uint64_t length, Set &reply)
{
    Set request;
    CosRet rc = request.compose(data, length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    return transfer(transport, handle, context, nullptr, ModuleExchange::Plain, 0, &request, &reply, nullptr);
}

} // namespace

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::sendRaw(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                           const uint8_t *data, uint64_t length, uint8_t *out, uint64_t *outLength)
{
    if (this->m_transport == nullptr || data == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (type == COSAPI_CMDSET_MODULE_FRAME) {
        CmdSet_SModuleBin reply;
        const CosRet rc = exchangeRaw(*this->m_transport, handle, context, data, length, reply);
        return rc != CosRet::OK ? rc : handBack(reply, out, outLength);
    }
    if (type == COSAPI_CMDSET_BYTE_STREAM) {
        CmdSet_BinStream reply;
        const CosRet rc = exchangeRaw(*this->m_transport, handle, context, data, length, reply);
        return rc != CosRet::OK ? rc : handBack(reply, out, outLength);
    }
    return CosRet::NOT_SUPPORTED;
}

template class ModuleFamilyAPI<BaseAPIEx_HIDKey>;
template class ModuleFamilyAPI<BaseAPIEx_FelvoModule>;
template class ModuleFamilyAPI<BaseAPIEx_SerialFPModule>;
template class ModuleFamilyAPI<BaseAPIEx_WBFKey>;

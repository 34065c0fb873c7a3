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
// The context's special operation that starts the transport's idle closer.
constexpr int32_t kSpecialIdleCloser = 8;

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
constexpr ModuleOpRow onlyIf(bool present, ModuleOpRow row)
{
    return present ? row : kAbsent;
}

constexpr uint32_t kHidMask = 0x169818;
constexpr uint32_t kMassMask = 0x161818;
constexpr uint32_t kSerialMask = 0x169818;
constexpr uint32_t kWbfMask = 0x169818;
constexpr uint32_t kWbfIdMask = 0x369818; // with the module identifier

// A family that only passes caller-built frames through.
constexpr ModuleFamilyTable passThrough(bool rawEx)
{
    ModuleFamilyTable t{};
    t.raw.frames = true;
    t.raw.framesEx = rawEx;
    return t;
}

// The USB module's command set as the HID link and the mass-storage bridge
// carry it: plain exchanges under the caller's context, information and
// signatures on the channel, the key commands and the switch plain.
constexpr ModuleFamilyTable linkedModule(uint32_t mask)
{
    ModuleFamilyTable t = passThrough(true);
    t.info.supportedMask = mask;
    t.info.reports = true;
    t.info.deviceInfo = plain(true);
    t.info.presses = plain(true);
    t.info.infoText = plain(true);
    t.connect.steps = true;
    t.connect.channelIv = plain(false);
    t.keys.sessionKey = plain(false);
    t.keys.keyImport = plain(false);
    t.format = plain(true);
    t.sign = plain(true);
    t.clear = plain(true);
    t.clearGuard = WBFModule_ClearGuard;
    t.loader.toLoader = plain(false);
    t.loader.checks = ModuleReadyCheck::Parser;
    return t;
}

constexpr ModuleFamilyTable hidModule()
{
    ModuleFamilyTable t = linkedModule(kHidMask);
    t.connect.sleepMs = 10;
    return t;
}

// The bridge sends the session key without a feature check, has no clear
// command and does not wait for the switch's reply.
constexpr ModuleFamilyTable massStorageModule()
{
    ModuleFamilyTable t = linkedModule(kMassMask);
    t.keys.sessionKeyAlwaysSent = true;
    t.keys.keyImportChecksTransport = true;
    t.clear = kAbsent;
    t.loader.toLoader = sendOnly(false);
    t.loader.checks = ModuleReadyCheck::Transport;
    t.raw.framesEx = false;
    return t;
}

// The serial modules on the retrying exchange: the module's CRC status
// answered by sending again, the switch to the boot loader sent only.
constexpr ModuleFamilyTable serialRetrying()
{
    ModuleFamilyTable t = passThrough(true);
    t.info.supportedMask = kSerialMask;
    t.info.reports = true;
    t.connect.steps = true;
    t.connect.channelIv = retrying(false);
    t.keys.sessionKey = retrying(false);
    t.clear = retrying(true);
    t.clearGuard = WBFModule_ClearGuard;
    t.loader.toLoader = sendOnly(true);
    t.writeSN = retrying(false);
    t.baudRate = retrying(true);
    return t;
}

// The serial match-on-chip module: most operations with timeouts of their
// own, the line calibrated at connect with the outcome not looked at.
constexpr ModuleFamilyTable serialMOC()
{
    ModuleFamilyTable t = serialRetrying();
    t.info.deviceInfo = retrying(true, 300);
    t.info.presses = retrying(true, 300);
    t.info.infoText = plain(true, 300);
    t.connect.calibration = ModuleCalibration::Ignored;
    t.connect.calibrationTimeoutMs = 300;
    t.connect.channelIv = retrying(false, 300);
    t.keys.sessionKeyContextMs = 800;
    t.keys.keyImport = retrying(false, 800);
    t.keys.keyImportChecksTransport = true;
    t.format = retrying(true, 1000);
    t.sign = retrying(true, 800);
    return t;
}

// The serial match-on-host module: fixed template figures, a required line
// calibration, no key import or format.
constexpr ModuleFamilyTable serialMOH()
{
    ModuleFamilyTable t = serialRetrying();
    t.info.deviceInfo = retrying(true);
    t.info.infoText = plain(true);
    t.info.fixedCapacity = true;
    t.info.fixedPresses = 16;
    t.info.fixedFirstPhase = 15;
    t.connect.calibration = ModuleCalibration::Required;
    t.connect.calibrationTimeoutMs = 800;
    t.sign = retrying(true);
    return t;
}

// The MOH80 and G3 serial modules: plain exchanges, the caller's context.
// A Pure row runs device information, clear and the switch without a COS
// type; the full row adds the connect steps and the key and sign commands.
constexpr ModuleFamilyTable serialHost(bool full, uint32_t presses, uint32_t firstPhase, const uint8_t *clearGuard,
                                       uint32_t infoTimeoutMs)
{
    ModuleFamilyTable t = passThrough(true);
    t.info.supportedMask = kSerialMask;
    t.info.reports = true;
    t.info.deviceInfo = plain(true, infoTimeoutMs);
    t.info.infoText = plain(true, infoTimeoutMs);
    t.info.fixedCapacity = true;
    t.info.fixedPresses = presses;
    t.info.fixedFirstPhase = firstPhase;
    t.connect.steps = full;
    t.connect.channelIv = plain(false);
    t.keys.sessionKey = onlyIf(full, plain(false));
    t.keys.keyImport = onlyIf(full, plain(false));
    t.sign = onlyIf(full, plain(true));
    t.clear = plain(true);
    t.clearGuard = clearGuard;
    t.loader.toLoader = plain(false);
    t.loader.checks = ModuleReadyCheck::Parser;
    return t;
}

// The vendor-class USB families: the USB module's command set with the
// caller's context throughout. A Pure row has no COS type behind it: no
// connect steps, no channel key, no signature (MOS has them already in its
// Pure class).
constexpr ModuleFamilyTable wbfFamily(bool full, uint32_t mask)
{
    ModuleFamilyTable t = passThrough(true);
    t.info.supportedMask = mask;
    t.info.reports = true;
    t.info.deviceInfo = plain(true);
    t.info.infoText = plain(true);
    t.info.moduleId = onlyIf((mask & COSAPI_DEVINFO_MODULEID) != 0, plain(true));
    t.connect.steps = full;
    t.connect.channelIv = plain(false);
    t.keys.sessionKey = onlyIf(full, plain(false));
    t.keys.keyImport = onlyIf(full, plain(false));
    t.keys.keyImportChecksTransport = true;
    t.sign = onlyIf(full, plain(true));
    t.clear = plain(true);
    t.clearGuard = WBFModule_ClearGuard;
    t.loader.toLoader = plain(false);
    return t;
}

// The USB match-on-chip module: the template figures and presses from the
// module, the product identifier when its feature set says so. The switch to
// the boot loader checks transport and parser, does not read the status, and
// counts a module that left the bus before answering as switched. The full
// class drains what the module still had queued from an earlier host (a read
// without a timeout would wait for ever), and formats.
constexpr ModuleFamilyTable usbMOC(bool full)
{
    ModuleFamilyTable t = wbfFamily(full, kWbfIdMask);
    t.info.presses = plain(true);
    t.connect.drainMs = full ? 32 : 0;
    t.format = onlyIf(full, plain(true));
    t.loader.checks = ModuleReadyCheck::Both;
    t.loader.statusMapped = false;
    t.loader.unansweredIsSuccess = true;
    t.selectiveSuspend = true;
    return t;
}

// The match-on-host families report fixed template figures (capacity 1000,
// first index 0) and fixed presses (0: the constructor's).
constexpr ModuleFamilyTable wbfHost(bool full, uint32_t mask, uint32_t presses, uint32_t firstPhase)
{
    ModuleFamilyTable t = wbfFamily(full, mask);
    t.info.fixedCapacity = true;
    t.info.fixedPresses = presses;
    t.info.fixedFirstPhase = firstPhase;
    return t;
}

constexpr ModuleFamilyTable moh96(bool full)
{
    ModuleFamilyTable t = wbfHost(full, kWbfMask, 12, 12);
    t.info.productIdAlways = true;
    return t;
}

// MOS: the keys, format and signature already in the Pure class, which
// checks the raw frames' arguments; the full class ends its connect with the
// module check.
constexpr ModuleFamilyTable wbfMOS(bool full)
{
    ModuleFamilyTable t = wbfHost(true, kWbfMask, 6, 6);
    t.connect.steps = full;
    t.connect.moduleCheck = full;
    t.format = plain(true);
    t.raw.argCheck = true;
    return t;
}

} // namespace

constexpr ModuleFamilyTable kModuleFamily_HIDPure = [] {
    ModuleFamilyTable t = passThrough(true);
    t.connect.mutexOnly = true;
    return t;
}();
constexpr ModuleFamilyTable kModuleFamily_HID = hidModule();
constexpr ModuleFamilyTable kModuleFamily_FelvoPure = passThrough(false);
constexpr ModuleFamilyTable kModuleFamily_Felvo = massStorageModule();
constexpr ModuleFamilyTable kModuleFamily_SerialMOCPure = passThrough(true);
constexpr ModuleFamilyTable kModuleFamily_SerialMOC = serialMOC();
constexpr ModuleFamilyTable kModuleFamily_SerialMOHPure = passThrough(true);
constexpr ModuleFamilyTable kModuleFamily_SerialMOH = serialMOH();
constexpr ModuleFamilyTable kModuleFamily_SerialMOH80Pure = serialHost(false, 16, 16, WBFModule_MOH80ClearGuard, 0);
constexpr ModuleFamilyTable kModuleFamily_SerialMOH80 = serialHost(true, 16, 16, WBFModule_MOH80ClearGuard, 0);
constexpr ModuleFamilyTable kModuleFamily_SerialMOHG3Pure = serialHost(false, 0, 0, WBFModule_ClearGuard, 300);
constexpr ModuleFamilyTable kModuleFamily_SerialMOHG3 = serialHost(true, 0, 0, WBFModule_ClearGuard, 300);
constexpr ModuleFamilyTable kModuleFamily_WBFMOCPure = usbMOC(false);
constexpr ModuleFamilyTable kModuleFamily_WBFMOC = usbMOC(true);
constexpr ModuleFamilyTable kModuleFamily_WBFMOH160Pure = wbfHost(false, kWbfMask, 10, 8);
constexpr ModuleFamilyTable kModuleFamily_WBFMOH160 = wbfHost(true, kWbfMask, 10, 8);
constexpr ModuleFamilyTable kModuleFamily_WBFMOH96Pure = moh96(false);
constexpr ModuleFamilyTable kModuleFamily_WBFMOH96 = moh96(true);
constexpr ModuleFamilyTable kModuleFamily_WBFMOHPure = wbfHost(false, kWbfMask, 16, 15);
constexpr ModuleFamilyTable kModuleFamily_WBFMOH = wbfHost(true, kWbfMask, 16, 15);
constexpr ModuleFamilyTable kModuleFamily_WBFMOHG3Pure = wbfHost(false, kWbfIdMask, 0, 0);
constexpr ModuleFamilyTable kModuleFamily_WBFMOHG3 = wbfHost(true, kWbfIdMask, 0, 0);
constexpr ModuleFamilyTable kModuleFamily_WBFMOSPure = wbfMOS(false);
constexpr ModuleFamilyTable kModuleFamily_WBFMOS = wbfMOS(true);

// The rows the driver's own connection depends on, checked as the compiler
// reads them.
static_assert(kModuleFamily_WBFMOC.info.supportedMask == 0x369818 &&
                  kModuleFamily_WBFMOC.info.moduleId.way == ModuleExchange::Plain &&
                  kModuleFamily_WBFMOC.connect.drainMs == 32 && !kModuleFamily_WBFMOC.info.fixedCapacity,
              "the USB match-on-chip module reports its own figures and identifier");
static_assert(kModuleFamily_WBFMOCPure.keys.sessionKey.way == ModuleExchange::Absent &&
                  !kModuleFamily_WBFMOCPure.connect.steps,
              "the Pure class of the USB match-on-chip module keeps its channel plain");

void ModuleFamily_SetSleep(void (*sleep)(int milliseconds))
{
    g_sleep = sleep != nullptr ? sleep : systemSleep;
}

namespace
{

// One transfer with the transport's record, as the way says.
template <class Transport, class Param>
CosRet exchangeWith(Transport &t, Param &param, void *h, const _cosDeviceContext *c, CmdCryptParam *ch,
                    ModuleExchange way, CmdSet *request, CmdSet *reply)
{
    if (way == ModuleExchange::SendOnly)
        return t.sendOutput(h, c, ch, nullptr, &param, request);
    if (way == ModuleExchange::ReceiveOnly)
        return t.sendInput(h, c, ch, nullptr, &param, reply);
    return t.sendCommand(h, c, ch, nullptr, &param, request, reply);
}

// One transfer per transport. The HID link takes a default report record; the
// mass-storage bridge a zeroed record; the serial line an empty record and, retrying, the
// reply parser; the vendor-class USB transport a default envelope record.
CosRet transfer(BaseAPIEx_HIDKey &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch, ModuleExchange way,
                CmdSet *request, CmdSet *reply, RecvParser_SModule *)
{
    ProtocalParam_HIDKey param;
    return exchangeWith(t, param, h, c, ch, way, request, reply);
}

// The bridge's transport refuses a missing record; a zeroed one gives what a
// missing one would: the 1,000-byte read, the write flag set by the transport.
CosRet transfer(BaseAPIEx_FelvoModule &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch,
                ModuleExchange way, CmdSet *request, CmdSet *reply, RecvParser_SModule *)
{
    ProtocalParam_FelvoModule param;
    return exchangeWith(t, param, h, c, ch, way, request, reply);
}

CosRet transfer(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch,
                ModuleExchange way, CmdSet *request, CmdSet *reply, RecvParser_SModule *parser)
{
    ProtocalParam_SerialFPModule param;
    if (way == ModuleExchange::Retrying)
        return t.sendCommand(h, c, ch, nullptr, &param, static_cast<CmdSet_SModule *>(request),
                             static_cast<CmdSet_SModule *>(reply), parser);
    return exchangeWith(t, param, h, c, ch, way, request, reply);
}

CosRet transfer(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, CmdCryptParam *ch, ModuleExchange way,
                CmdSet *request, CmdSet *reply, RecvParser_SModule *)
{
    ProtocalParam_WBFKey param;
    return exchangeWith(t, param, h, c, ch, way, request, reply);
}

// The arguments of the raw-frame slots after their fixed ones: the caller's
// bytes, their length, the reply buffer and its length.
struct RawFrameArgs {
    const uint8_t *data;
    uint64_t length;
    uint8_t *out;
    uint64_t *outLength;
};
RawFrameArgs takeRawFrameArgs(va_list args)
{
    RawFrameArgs a{};
    a.data = va_arg(args, const uint8_t *);
    a.length = va_arg(args, uint64_t);
    a.out = va_arg(args, uint8_t *);
    a.outLength = va_arg(args, uint64_t *);
    return a;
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

template <class Transport> CosRet ModuleFamilyAPI<Transport>::opens(const ModuleOpRow &row) const
{
    return row.way == ModuleExchange::Absent ? CosRet::NOT_SUPPORTED : ready();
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
    rc = transfer(*this->m_transport, handle, ctx.get(), channel, row.way, &request, &reply, m_parser.get());
    if (rc != CosRet::OK || !mapStatus || row.way == ModuleExchange::SendOnly)
        return rc;
    return static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_status));
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, m_table->info.supportedMask);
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
    if (!m_table->info.reports)
        return CosRet::NOT_SUPPORTED;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    if ((mask & ~m_table->info.supportedMask) != 0)
        return CosRet::NOT_SUPPORTED;

    // Device information (0xA1); with fixed capacity the record's capacity
    // and first index are the family's, the command still runs for any flag
    // of its group.
    const uint32_t infoFlags =
        COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_VERSION | COSAPI_DEVINFO_CAPACITY | COSAPI_DEVINFO_FIRSTINDEX;
    if ((mask & infoFlags) != 0) {
        uint32_t parsed = mask & infoFlags;
        if (m_table->info.fixedCapacity)
            parsed &= ~(COSAPI_DEVINFO_CAPACITY | COSAPI_DEVINFO_FIRSTINDEX);
        rc = infoGroup(handle, context, m_table->info.deviceInfo, WBFMODULE_CMD_DEVICEINFO, parsed, info);
        if (rc != CosRet::OK)
            return rc;
        if (m_table->info.fixedCapacity) {
            if ((mask & COSAPI_DEVINFO_CAPACITY) != 0)
                info->capacity = kFixedCapacity;
            if ((mask & COSAPI_DEVINFO_FIRSTINDEX) != 0)
                info->firstEnrollIndex = kFixedFirstIndex;
        }
    }
    if ((mask & (COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2)) != 0) {
        if (m_table->info.presses.way == ModuleExchange::Absent) {
            const ModuleInfoRow &fixed = m_table->info;
            info->enrollPresses =
                fixed.fixedPresses != 0 ? fixed.fixedPresses : static_cast<uint32_t>(m_pressesPerEnrol);
            info->firstPhasePresses =
                fixed.fixedFirstPhase != 0 ? fixed.fixedFirstPhase : static_cast<uint32_t>(m_firstPhasePresses);
        } else {
            rc = infoGroup(handle, context, m_table->info.presses, WBFMODULE_CMD_PRESSES,
                           mask & (COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2), info);
            if (rc != CosRet::OK)
                return rc;
        }
    }
    if ((mask & COSAPI_DEVINFO_PRODUCTID) != 0) {
        if (!m_feature->m_productIdQuery && !m_table->info.productIdAlways) {
            // A module that cannot report its product identifier: the
            // customer code stands in for it, nothing is sent.
            info->productId = m_feature->m_customerCode;
        } else {
            rc = infoGroup(handle, context, m_table->info.infoText, WBFMODULE_CMD_PRODUCTID, COSAPI_DEVINFO_PRODUCTID,
                           info);
            if (rc != CosRet::OK)
                return rc;
        }
    }
    if ((mask & COSAPI_DEVINFO_FIRMWARETEXT) != 0) {
        rc = infoGroup(handle, context, m_table->info.infoText, WBFMODULE_CMD_VERSIONTEXT, COSAPI_DEVINFO_FIRMWARETEXT,
                       info);
        if (rc != CosRet::OK)
            return rc;
    }
    if ((mask & COSAPI_DEVINFO_MODULEID) != 0) {
        rc = infoGroup(handle, context, m_table->info.moduleId, WBFMODULE_CMD_MODULEID, COSAPI_DEVINFO_MODULEID, info);
        if (rc != CosRet::OK)
            return rc;
    }
    return CosRet::OK;
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::formatDevice(void *handle, _cosDeviceContext *context, uint8_t, const uint8_t *,
                                                uint64_t)
{
    const CosRet rc = opens(m_table->format);
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    return run(handle, context, m_table->format, kCmdFormat, nullptr, 0, reply);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::signWithSM2(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                               uint64_t length, uint8_t *signature, uint64_t *signatureLength)
{
    CosRet rc = opens(m_table->sign);
    if (rc != CosRet::OK)
        return rc;
    if (signatureLength == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    rc = run(handle, context, m_table->sign, kCmdSign, data, length, reply);
    if (rc != CosRet::OK)
        return rc;
    return DevAPI_HandBack(reply, signature, signatureLength);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                              uint64_t nameLength)
{
    if (m_table->connect.mutexOnly) {
        if (this->m_transport == nullptr)
            return CosRet::BASEAPI_INVALID;
        return this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), nameLength);
    }
    if (!m_table->connect.steps)
        return CosRet::OK;
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    rc = this->m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), nameLength);
    if (rc != CosRet::OK)
        return rc;
    if (m_table->connect.drainMs != 0)
        (void)drainQueued(handle, context);
    if (m_table->connect.calibration != ModuleCalibration::None) {
        rc = calibrate_communication(handle, context);
        if (rc != CosRet::OK && m_table->connect.calibration == ModuleCalibration::Required)
            return rc;
    }

    rc = publishInStep(handle, context);
    if (rc != CosRet::OK)
        return rc;
    if (m_table->connect.sleepMs != 0)
        g_sleep(static_cast<int>(m_table->connect.sleepMs));

    CmdSet_SModule iv;
    rc = run(handle, context, m_table->connect.channelIv, kCmdChannelIv, nullptr, 0, iv);
    if (rc != CosRet::OK)
        return rc;
    WBFModuleChannel_StoreIv(this->m_transport->m_cryptParam, iv.m_inData, iv.m_inDataLen);
    if (m_table->connect.moduleCheck)
        return checkModule(handle, context);
    return CosRet::OK;
}

namespace
{
// A module that babbles must not hold a connection for ever.
constexpr unsigned kDrainReads = 16;
// Connection's first command asked at most this often while late replies
// keep arriving.
constexpr unsigned kPublishRounds = 4;
} // namespace

template <class Transport>
unsigned ModuleFamilyAPI<Transport>::drainQueued(void *handle, _cosDeviceContext *context)
{
    // The read must carry the timeout: a receive without one would wait for
    // ever.
    const OpContext drain(context, m_table->connect.drainMs);
    if (drain.status() != CosRet::OK)
        return 0;
    unsigned taken = 0;
    while (taken < kDrainReads) {
        CmdSet_SModule stale;
        if (stale.resetInData() != CosRet::OK)
            break;
        const CosRet rc = transfer(*this->m_transport, handle, drain.get(), nullptr, ModuleExchange::ReceiveOnly,
                                   nullptr, &stale, nullptr);
        // A frame came (whole or garbled); anything else (nothing within the
        // time, the device gone) ends the drain.
        if (rc != CosRet::OK && rc != CosRet::RECEIVE_DATA_INVALID)
            break;
        ++taken;
    }
    return taken;
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::publishInStep(void *handle, _cosDeviceContext *context)
{
    // The protocol numbers no exchange: a host that went away while the
    // module was still working on its command (a killed service) leaves an
    // answer that comes after this connection's first command was sent, and
    // is read as that command's answer; every exchange after it would read
    // the one before. The module answers in order, one reply per command, so
    // a reply that follows the first command's is this connection's own, and
    // the command is asked again once the line is quiet.
    CosRet rc = CosRet::OK;
    for (unsigned round = 0; round < kPublishRounds; ++round) {
        rc = WBFModuleChannel_PublishFeatures(*this, handle, context, m_cosType, *m_feature,
                                              this->m_transport->m_feature);
        if (m_table->connect.drainMs == 0 || drainQueued(handle, context) == 0)
            return rc;
    }
    // Still out of step: the caller connects again.
    return rc == CosRet::OK ? CosRet::RECEIVE_DATA_INVALID : rc;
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
    const ModuleOpRow row = retrying(true, m_table->connect.calibrationTimeoutMs);
    CmdSet_SModule reply;
    const CosRet rc = run(handle, context, row, kCmdCalibrate, pattern, sizeof pattern, reply, false);
    return m_table->connect.calibration == ModuleCalibration::Required ? rc : CosRet::OK;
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
    if (m_table->loader.toLoader.way == ModuleExchange::Absent)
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
    if (m_table->loader.toLoader.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    const ModuleLoaderRow &loader = m_table->loader;
    if (loader.checks != ModuleReadyCheck::Parser && this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (loader.checks != ModuleReadyCheck::Transport && !m_parser)
        return CosRet::RECVPARSER_INVALID;
    CmdSet_SModule reply;
    const CosRet rc = run(handle, context, loader.toLoader, kCmdToLoader, WBFModule_ToLoaderGuard,
                          sizeof WBFModule_ToLoaderGuard, reply, loader.statusMapped);
    // The module may leave the bus for its boot loader before it answers.
    return rc == CosRet::COMMUNICATE_FAIL && loader.unansweredIsSuccess ? CosRet::OK : rc;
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
    CosRet rc = opens(m_table->writeSN);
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
CosRet ModuleFamilyAPI<Transport>::setUSBSelectiveSuspend(void *handle, _cosDeviceContext *context, uint64_t idleMs)
{
    if (!m_table->selectiveSuspend)
        return DevAPI::setUSBSelectiveSuspend(handle, context, idleMs);
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    _cosDeviceContext local;
    CosRet rc = BaseAPIEx::init_cosctx(context, &local);
    if (rc != CosRet::OK)
        return rc;
    uint64_t idle = idleMs;
    local.specialOp = kSpecialIdleCloser;
    local.specialParam = &idle;
    CmdSet_SModule request;
    rc = request.compose(kCmdClear, nullptr, 0);
    if (rc != CosRet::OK)
        return rc;
    return transfer(*this->m_transport, handle, &local, nullptr, ModuleExchange::SendOnly, &request, nullptr,
                    nullptr);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::setCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                                   uint64_t keyLength)
{
    CosRet rc = opens(m_table->keys.sessionKey);
    if (rc != CosRet::OK)
        return rc;
    OpContext ctx(context, m_table->keys.sessionKeyContextMs);
    if (ctx.status() != CosRet::OK)
        return ctx.status();
    Transport &t = *this->m_transport;
    if (key == nullptr || keyLength == 0) {
        t.m_curCryptParam = nullptr;
        return CosRet::OK;
    }
    if (!m_table->keys.sessionKeyAlwaysSent) {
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
    rc = run(handle, ctx.get(), m_table->keys.sessionKey, kCmdSessionKey, wrapped.get(), wrappedLength, reply);
    if (rc != CosRet::OK)
        return rc;
    return WBFModuleChannel_SwitchOn(t.m_cryptParam, t.m_curCryptParam, key, keyLength);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::importCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                                      uint64_t keyLength)
{
    if (m_table->keys.keyImport.way == ModuleExchange::Absent)
        return CosRet::NOT_SUPPORTED;
    if (m_table->keys.keyImportChecksTransport && this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (!m_parser)
        return CosRet::RECVPARSER_INVALID;
    CmdSet_SModule reply;
    return run(handle, context, m_table->keys.keyImport, kCmdKeyImport, key, keyLength, reply);
}

template <class Transport> CosRet ModuleFamilyAPI<Transport>::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const RawFrameArgs a = takeRawFrameArgs(args);
    va_end(args);
    if (!m_table->raw.frames)
        return CosRet::NOT_SUPPORTED;
    if (m_table->raw.argCheck && this->m_transport != nullptr && (a.data == nullptr || a.outLength == nullptr))
        return CosRet::ARGUMENTBAD;
    return sendRaw(handle, context, COSAPI_CMDSET_MODULE_FRAME, a.data, a.length, a.out, a.outLength);
}

template <class Transport>
CosRet ModuleFamilyAPI<Transport>::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                                 ...)
{
    if (!m_table->raw.framesEx)
        return CosRet::NOT_SUPPORTED;
    va_list args;
    va_start(args, type);
    const RawFrameArgs a = takeRawFrameArgs(args);
    va_end(args);
    return sendRaw(handle, context, type, a.data, a.length, a.out, a.outLength);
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
    return transfer(transport, handle, context, nullptr, ModuleExchange::Plain, &request, &reply, nullptr);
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
        return rc != CosRet::OK ? rc : DevAPI_HandBack(reply, out, outLength);
    }
    if (type == COSAPI_CMDSET_BYTE_STREAM) {
        CmdSet_BinStream reply;
        const CosRet rc = exchangeRaw(*this->m_transport, handle, context, data, length, reply);
        return rc != CosRet::OK ? rc : DevAPI_HandBack(reply, out, outLength);
    }
    return CosRet::NOT_SUPPORTED;
}

template class ModuleFamilyAPI<BaseAPIEx_HIDKey>;
template class ModuleFamilyAPI<BaseAPIEx_FelvoModule>;
template class ModuleFamilyAPI<BaseAPIEx_SerialFPModule>;
template class ModuleFamilyAPI<BaseAPIEx_WBFKey>;

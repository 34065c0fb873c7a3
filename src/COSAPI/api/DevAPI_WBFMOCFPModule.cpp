/*
 * Each module request here is one command exchange. A ModuleCommand row gives the command byte,
 * says whether it travels on the transport's current channel, and says whether the reply status is
 * mapped to a CosRet. run() wraps the data into a request, sends it and fills the reply. Public
 * operations check the link, pick a row, and pass the reply data either to the info parser or back
 * to the caller through handBack's size-query convention. Caller-built frames skip the table and
 * always go plain. The channel state lives in the transport: initdevice stores the IV,
 * setCommCryptKey switches the channel on, and run reads that state on every call.
 */
#include "DevAPI_WBFMOCFPModule.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "DevAPI_Common.h"
#include "WBFModuleChannel.h"
#include "WBFModuleGuards.h"
#include "WBFModuleInfo.h"

namespace
{

// toLoader accepts only this value in its third variadic argument.
constexpr int kFPModuleForm = 1;
// setUSBSelectiveSuspend puts this special-operation code into a local copy of the context, for
// the transport to act on.
constexpr int32_t kSpecialIdleCloser = 8;

} // namespace

// Command table of the family.
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kDeviceInfo = {
    WBFMODULE_CMD_DEVICEINFO, true, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kPresses = {WBFMODULE_CMD_PRESSES,
                                                                                      true, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kProductId = {
    WBFMODULE_CMD_PRODUCTID, true, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kVersionText = {
    WBFMODULE_CMD_VERSIONTEXT, true, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kModuleId = {WBFMODULE_CMD_MODULEID,
                                                                                       true, true};
// The IV, session-key and key-import rows always go plain, so they work whether or not a channel
// is currently on.
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kChannelIv = {0xB1, false, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kSessionKey = {0xB5, false, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kKeyImport = {0xB0, false, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kFormat = {0xB2, true, true};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kSign = {0xB4, true, true};
// This is the only row with mapStatus false. run returns the transport result as it is, so a
// status byte reporting failure does not fail the call.
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kToLoader = {0xFD, false, false};
const DevAPI_WBFMOCFPModulePure::ModuleCommand DevAPI_WBFMOCFPModulePure::kClear = {0xFE, true, true};

// ---------------------------------------------------------------- Pure

DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey *transport)
    : TransportAPI(transport), m_parser(new (std::nothrow) RecvParser_SModule),
      m_feature(std::make_unique<COSFeature_FPModule>())
{
}

DevAPI_WBFMOCFPModulePure::~DevAPI_WBFMOCFPModulePure() = default;

// Most operations start with this link check. clearUserCOS, sendRaw and setUSBSelectiveSuspend
// check only that the transport pointer is set.
CosRet DevAPI_WBFMOCFPModulePure::ready() const
{
    return linkReady(m_transport, m_parser);
}

// Builds the request from the command byte and data, then empties the reply's input buffer so no
// data from an earlier exchange survives. A failing compose or reset returns before anything is
// sent. For a channel row the transport's current channel pointer is passed; it is null while the
// channel is off, so the same row goes plain or encrypted by that state alone. A transport failure
// is returned as it is; otherwise the reply status decides the result, unless the row says not to
// map it.
CosRet DevAPI_WBFMOCFPModulePure::run(void *handle, const _cosDeviceContext *context, const ModuleCommand &command,
                                      const uint8_t *data, uint64_t length, CmdSet_SModule &reply)
{
    CmdSet_SModule request;
    CosRet rc = request.compose(command.code, data, length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_WBFKey param;
    CmdCryptParam *channel = command.onChannel ? m_transport->m_curCryptParam : nullptr;
    rc = m_transport->sendCommand(handle, context, channel, nullptr, &param, &request, &reply);
    if (rc != CosRet::OK || !command.mapStatus)
        return rc;
    return static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_status));
}

// Size-query convention: a null buffer returns OK with *outLength set to the data length. A
// smaller buffer gives BUFFER_TOO_SMALL with *outLength unchanged. Otherwise the data is copied
// and *outLength set. Example: a 64-byte reply fails into a 32-byte buffer, and into a 128-byte
// buffer succeeds with *outLength 64. outLength must not be null; every caller checks it first.
CosRet DevAPI_WBFMOCFPModulePure::handBack(const CmdSet &reply, uint8_t *out, uint64_t *outLength)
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

CosRet DevAPI_WBFMOCFPModulePure::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kSupportedDevInfo);
}

// Sends one information command with no data. WBFModuleInfo_ParseReply then fills only the fields
// for the flags passed, keyed by the command byte.
CosRet DevAPI_WBFMOCFPModulePure::infoGroup(void *handle, _cosDeviceContext *context,
                                            const ModuleCommand &command, uint32_t flags, _COSAPI_DevInfo *info)
{
    CmdSet_SModule reply;
    const CosRet rc = run(handle, context, command, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return WBFModuleInfo_ParseReply(command.code, reply.m_inData, reply.m_inDataLen, flags, info);
}

// Example: a mask of SERIALNUMBER|VERSION sends 0xA1 once, carrying both flags. A mask of 0 sends
// nothing and returns OK, once the link and info checks have passed.
CosRet DevAPI_WBFMOCFPModulePure::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                                _COSAPI_DevInfo *info)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    uint32_t supported = 0;
    rc = getSupportedDevInfo(&supported);
    if (rc != CosRet::OK)
        return rc;
    // Any asked bit outside the supported mask fails the whole call before any command is sent, so
    // info stays untouched.
    if ((mask & ~supported) != 0)
        return CosRet::NOT_SUPPORTED;

    // The groups in the order they are served; each only when one of its
    // flags is asked.
    struct Group {
        uint32_t flags;
        const ModuleCommand *command;
    };
    const Group groups[] = {
        {COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_VERSION | COSAPI_DEVINFO_CAPACITY |
             COSAPI_DEVINFO_FIRSTINDEX,
         &kDeviceInfo},
        {COSAPI_DEVINFO_PRESSES | COSAPI_DEVINFO_PRESSES2, &kPresses},
        {COSAPI_DEVINFO_PRODUCTID, &kProductId},
        {COSAPI_DEVINFO_FIRMWARETEXT, &kVersionText},
        {COSAPI_DEVINFO_MODULEID, &kModuleId},
    };
    // Each group is sent at most once, with only its own asked flags. A failure in a later group
    // returns after earlier groups have already written into info.
    for (const Group &g : groups) {
        if ((mask & g.flags) == 0)
            continue;
        if (g.command == &kProductId && !m_feature->m_productIdQuery) {
            // A module that cannot report its product identifier: the
            // customer code stands in for it, nothing is sent.
            info->productId = m_feature->m_customerCode;
            continue;
        }
        rc = infoGroup(handle, context, *g.command, mask & g.flags, info);
        if (rc != CosRet::OK)
            return rc;
    }
    return CosRet::OK;
}

// The variadic arguments are ignored.
CosRet DevAPI_WBFMOCFPModulePure::clearCOS(void *handle, _cosDeviceContext *context, ...)
{
    return clearUserCOS(handle, context);
}

// Sends the clear command with the guard bytes as its data. Unlike most operations, this checks
// only the transport pointer, not ready().
CosRet DevAPI_WBFMOCFPModulePure::clearUserCOS(void *handle, _cosDeviceContext *context)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_SModule reply;
    return run(handle, context, kClear, WBFModule_ClearGuard, sizeof WBFModule_ClearGuard, reply);
}

// Reads three variadic arguments: two uint64_t values that are skipped, then an int form. The
// caller must pass exactly these types for va_arg to read them correctly. Any form other than
// kFPModuleForm gives ARGUMENTBAD without contacting the module.
CosRet DevAPI_WBFMOCFPModulePure::toLoader(void *handle, _cosDeviceContext *context, ...)
{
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

// kToLoader leaves the status unmapped, so the result reflects only whether the exchange itself
// went through.
CosRet DevAPI_WBFMOCFPModulePure::fpModuleToLoader(void *handle, _cosDeviceContext *context)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    rc = run(handle, context, kToLoader, WBFModule_ToLoaderGuard, sizeof WBFModule_ToLoaderGuard, reply);
    // The module may leave the bus for its boot loader before it answers.
    return rc == CosRet::COMMUNICATE_FAIL ? CosRet::OK : rc;
}

// Takes the frame, its length, the output buffer and the output length from the variadic list, in
// that order. It sends the frame as a module frame set.
CosRet DevAPI_WBFMOCFPModulePure::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const uint8_t *frame = va_arg(args, const uint8_t *);
    const uint64_t length = va_arg(args, uint64_t);
    uint8_t *out = va_arg(args, uint8_t *);
    uint64_t *outLength = va_arg(args, uint64_t *);
    va_end(args);
    return sendRaw(handle, context, COSAPI_CMDSET_MODULE_FRAME, frame, length, out, outLength);
}

// Takes the same four variadic arguments, but the set kind comes from type. Only the module-frame
// and byte-stream kinds are served.
CosRet DevAPI_WBFMOCFPModulePure::sendCommandEx(void *handle, _cosDeviceContext *context,
                                                _COSAPI_CMDSET_TYPE type, ...)
{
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
template <class Set>
CosRet exchangeRaw(BaseAPIEx_WBFKey &transport, void *handle, const _cosDeviceContext *context,
                   const uint8_t *data, uint64_t length, Set &reply)
{
    // Unlike run, compose gets only the caller's bytes, with no command byte. No channel is
    // passed, so these exchanges go plain even while the channel is on.
    Set request;
    CosRet rc = request.compose(data, length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_WBFKey param;
    return transport.sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
}

} // namespace

// A null output buffer is allowed and acts as a size query through handBack. A null data or length
// pointer gives BASEAPI_INVALID, and that check comes before the type test. Any set kind other
// than the two shown gives NOT_SUPPORTED.
CosRet DevAPI_WBFMOCFPModulePure::sendRaw(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                          const uint8_t *data, uint64_t length, uint8_t *out,
                                          uint64_t *outLength)
{
    if (m_transport == nullptr || data == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (type == COSAPI_CMDSET_MODULE_FRAME) {
        CmdSet_SModuleBin reply;
        const CosRet rc = exchangeRaw(*m_transport, handle, context, data, length, reply);
        return rc != CosRet::OK ? rc : handBack(reply, out, outLength);
    }
    if (type == COSAPI_CMDSET_BYTE_STREAM) {
        CmdSet_BinStream reply;
        const CosRet rc = exchangeRaw(*m_transport, handle, context, data, length, reply);
        return rc != CosRet::OK ? rc : handBack(reply, out, outLength);
    }
    return CosRet::NOT_SUPPORTED;
}

// Works on a local copy of the context, so the special operation never reaches the caller's
// context. idle lives in this stack frame, so the transport can use its pointer only during
// sendOutput.
CosRet DevAPI_WBFMOCFPModulePure::setUSBSelectiveSuspend(void *handle, _cosDeviceContext *context,
                                                         uint64_t idleMs)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    _cosDeviceContext local;
    CosRet rc = BaseAPIEx::init_cosctx(context, &local);
    if (rc != CosRet::OK)
        return rc;
    uint64_t idle = idleMs;
    local.specialOp = kSpecialIdleCloser;
    local.specialParam = &idle;
    // The frame is wrapped but the transport, seeing the special operation,
    // sends nothing: it starts the handle's idle closer instead.
    CmdSet_SModule request;
    rc = request.compose(kClear.code, nullptr, 0);
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_WBFKey param;
    return m_transport->sendOutput(handle, &local, nullptr, nullptr, &param, &request);
}

// ---------------------------------------------------------------- full class

DevAPI_WBFMOCFPModule::DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey *transport, _COSAPI_COSTYPE cosType)
    : DevAPI_WBFMOCFPModulePure(transport), m_cosType(cosType)
{
}

DevAPI_WBFMOCFPModule::~DevAPI_WBFMOCFPModule() = default;

// The mode and data parameters are ignored, and the format command is sent with no data.
CosRet DevAPI_WBFMOCFPModule::formatDevice(void *handle, _cosDeviceContext *context, uint8_t, const uint8_t *,
                                           uint64_t)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    return run(handle, context, kFormat, nullptr, 0, reply);
}

// The caller's bytes go to the module as they are. The reply data is the signature and is returned
// through handBack, so a null signature buffer asks for its length.
CosRet DevAPI_WBFMOCFPModule::signWithSM2(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                          uint64_t length, uint8_t *signature, uint64_t *signatureLength)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (signatureLength == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule reply;
    rc = run(handle, context, kSign, data, length, reply);
    if (rc != CosRet::OK)
        return rc;
    return handBack(reply, signature, signatureLength);
}

// The key bytes go plain as given. Only the reply status decides the result.
CosRet DevAPI_WBFMOCFPModule::importCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                                 uint64_t keyLength)
{
    const CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_SModule reply;
    return run(handle, context, kKeyImport, key, keyLength, reply);
}

// Order matters: the communication mutex is set up from the name before any exchange, then the
// stale queue is drained, then the features are published, and only then is the IV asked for.
CosRet DevAPI_WBFMOCFPModule::initdevice(void *handle, _cosDeviceContext *context, const uint8_t *name,
                                         uint64_t nameLength)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    _cosDeviceContext local;
    rc = BaseAPIEx::init_cosctx(context, &local);
    if (rc != CosRet::OK)
        return rc;
    // The short timeout is set only in the local context used by the drain. The later commands run
    // with the caller's context.
    local.timeoutGiven = 1;
    local.timeout = kDrainTimeoutMs;

    rc = m_transport->initCommunicateMutex(reinterpret_cast<const char *>(name), nameLength);
    if (rc != CosRet::OK)
        return rc;

    // Drop whatever the module still had queued from an earlier host; a
    // receive without the timeout would wait for ever.
    {
        CmdSet_SModule stale;
        ProtocalParam_WBFKey param;
        // Whatever the drain returns, initialisation goes on, and a failed reset simply skips the
        // drain.
        if (stale.resetInData() == CosRet::OK)
            (void)m_transport->sendInput(handle, &local, nullptr, nullptr, &param, &stale);
    }

    rc = WBFModuleChannel_PublishFeatures(*this, handle, context, m_cosType, *m_feature, m_transport->m_feature);
    if (rc != CosRet::OK)
        return rc;

    CmdSet_SModule iv;
    // kChannelIv is a plain row, so the IV comes back unencrypted whatever the channel state.
    rc = run(handle, context, kChannelIv, nullptr, 0, iv);
    if (rc != CosRet::OK)
        return rc;
    // Stored as the module gives it; setCommCryptKey checks its length before
    // the channel can use it. The channel itself stays as it was.
    WBFModuleChannel_StoreIv(m_transport->m_cryptParam, iv.m_inData, iv.m_inDataLen);
    return CosRet::OK;
}

// A null or empty key turns the channel off on the host side only, without sending anything, so
// later channel rows go plain. When the transport has no secure-channel feature, a real key is
// accepted and nothing is done. Otherwise initdevice must first have stored an IV of
// kChannelKeyLength bytes; if not, the result is RECEIVE_DATA_INVALID.
CosRet DevAPI_WBFMOCFPModule::setCommCryptKey(void *handle, _cosDeviceContext *context, const uint8_t *key,
                                              uint64_t keyLength)
{
    CosRet rc = ready();
    if (rc != CosRet::OK)
        return rc;
    if (key == nullptr || keyLength == 0) {
        m_transport->m_curCryptParam = nullptr;
        return CosRet::OK;
    }
    if (m_transport->m_feature == nullptr || !m_transport->m_feature->m_secureChannel)
        return CosRet::OK;
    // SM4-CBC takes a 16-byte key and IV: refuse before the module is told of
    // a key the host could not speak with.
    if (keyLength != kChannelKeyLength)
        return CosRet::ARGUMENTBAD;
    if (m_transport->m_cryptParam.m_iv == nullptr || m_transport->m_cryptParam.m_ivLen != kChannelKeyLength)
        return CosRet::RECEIVE_DATA_INVALID;

    std::unique_ptr<uint8_t[]> wrapped;
    uint64_t wrappedLength = 0;
    rc = WBFModuleChannel_WrapKey(key, keyLength, wrapped, &wrappedLength);
    if (rc != CosRet::OK)
        return rc;

    CmdSet_SModule reply;
    // The wrapped key is sent on a plain row. If the module refuses it, this returns before the
    // switch, and the channel stays as it was.
    rc = run(handle, context, kSessionKey, wrapped.get(), wrappedLength, reply);
    if (rc != CosRet::OK)
        return rc;
    // The module now holds the new key: the host stores it, and only then
    // speaks on the channel. A key it cannot store leaves no channel on.
    return WBFModuleChannel_SwitchOn(m_transport->m_cryptParam, m_transport->m_curCryptParam, key, keyLength);
}

/*
 * Implements the fingerprint lock modules' device operations. A shared template decodes the
 * variadic slots, prepares the context and calls the module's lockCommand or rawFrame. The HID
 * module sends each command as one short APDU through lockApdu, whose RV258 record carries the
 * timeout; the status word decides the result. The serial module writes each command as one
 * package to address FF FF FF FF, reads one reply package and maps its confirmation code. Each
 * parser is made without throwing, so the parser pointer can be null.
 */
#include "DevAPI_LockModules.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "DevAPI_Common.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "LockModuleGuards.h"
#include "OpContext.h"
#include "ProtocalParam.h"
#include "RawPassThrough.h"

namespace
{

// Only selector 1 reaches the module; any other value is ARGUMENTBAD with nothing sent.
constexpr int kFPModuleForm = 1;

// The selector of the variadic to-loader slot: two values, then the int.
int toLoaderSelector(va_list args)
{
    (void)va_arg(args, uint64_t);
    (void)va_arg(args, uint64_t);
    // The two leading values must be passed as 64-bit values, or the int is read from the wrong
    // place.
    return va_arg(args, int);
}

constexpr uint8_t kLockCla = 0x80;
constexpr uint8_t kInsFirmwareText = 0xFB;
constexpr uint8_t kInsToLoader = 0xFE;
constexpr uint8_t kInsClear = 0x1A;
// Longest firmware text: the record's field keeps a terminating zero.
constexpr uint64_t kFirmwareTextMax = sizeof(_COSAPI_DevInfo::firmwareVersion) - 1;

// One short APDU with the transport's current cipher parameters and the
// RV258 record; the status word mapped, the reply data left in `reply`. The
// HID transport waits for each report as long as the record says (none when
// 0), whatever the context holds, so an operation's own timeout goes there.
CosRet lockApdu(BaseAPIEx_HIDKey *transport, void *handle, const _cosDeviceContext *context,
                CmdSet_UKey &request, CmdSet_UKey &reply, uint64_t timeoutMs = 0)
{
    // A fresh record is made for each call. Example: the to-loader command passes 1000 here, while
    // clear and the firmware-text read keep 0.
    ProtocalParam_RV258 param;
    param.m_timeout = timeoutMs;
    return DevAPI_StatusExchange(transport, handle, context, transport->m_curCryptParam, &param, request,
                                 reply);
}

} // namespace

// ============================================================ shared shape

template <class Transport, class Parser>
DevAPI_LockModule<Transport, Parser>::DevAPI_LockModule(Transport *transport)
    : TransportAPI<DevAPI, Transport>(transport), m_recvParser(new (std::nothrow) Parser)
{
}

template <class Transport, class Parser> DevAPI_LockModule<Transport, Parser>::~DevAPI_LockModule()
{
    // The parser can be null after a failed nothrow allocation; deleting null does nothing.
    delete m_recvParser;
}

template <class Transport, class Parser>
CosRet DevAPI_LockModule<Transport, Parser>::toLoader(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const bool moduleForm = toLoaderSelector(args) == kFPModuleForm;
    va_end(args);
    return moduleForm ? fpModuleToLoader(handle, context) : CosRet::ARGUMENTBAD;
}

template <class Transport, class Parser>
CosRet DevAPI_LockModule<Transport, Parser>::fpModuleToLoader(void *handle, _cosDeviceContext *context)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // OpContext gives a copy of the caller's context with a 1000 ms timeout, and its failure
    // returns before anything is sent. The HID module's lockCommand also puts the 1000 ms into its
    // record.
    const OpContext local(context, kToLoaderTimeoutMs);
    if (local.status() != CosRet::OK)
        return local.status();
    return lockCommand(handle, local.get(), LockCommand::ToLoader);
}

template <class Transport, class Parser>
CosRet DevAPI_LockModule<Transport, Parser>::clearCOS(void *handle, _cosDeviceContext *context, ...)
{
    return clearUserCOS(handle, context);
}

template <class Transport, class Parser>
CosRet DevAPI_LockModule<Transport, Parser>::clearUserCOS(void *handle, _cosDeviceContext *context)
{
    if (this->m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // Clearing gets no timeout of its own: init_cosctx fills the local copy from the caller's
    // context, and its failure ends the call.
    _cosDeviceContext local{};
    const CosRet rc = BaseAPIEx::init_cosctx(context, &local);
    if (rc != CosRet::OK)
        return rc;
    return lockCommand(handle, &local, LockCommand::Clear);
}

template <class Transport, class Parser>
CosRet DevAPI_LockModule<Transport, Parser>::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    // A null type selects the module's plain raw form; RawPassThrough_Read takes data, length, out
    // and outLength in that order.
    const CosRet rc = rawFrame(handle, context, nullptr, RawPassThrough_Read(args));
    va_end(args);
    return rc;
}

template <class Transport, class Parser>
CosRet DevAPI_LockModule<Transport, Parser>::sendCommandEx(void *handle, _cosDeviceContext *context,
                                                           _COSAPI_CMDSET_TYPE type, ...)
{
    va_list args;
    va_start(args, type);
    // The type is passed by address so that rawFrame can tell sendCommandEx from sendCommand.
    const CosRet rc = rawFrame(handle, context, &type, RawPassThrough_Read(args));
    va_end(args);
    return rc;
}

template class DevAPI_LockModule<BaseAPIEx_HIDKey, RecvParser_SKF>;
template class DevAPI_LockModule<BaseAPIEx_SerialLockFPModule, RecvParser_LockModule>;

// ============================================================ HID lock module

CosRet DevAPI_HIDLockFPModule::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kSupportedDevInfo);
}

CosRet DevAPI_HIDLockFPModule::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                             _COSAPI_DevInfo *info)
{
    // Without the firmware-text flag nothing is sent.
    const CosRet checked = DevAPI_InfoChecks(m_transport, m_recvParser, info, mask, kSupportedDevInfo);
    // A mask that passes the checks but lacks the firmware-text bit returns OK with nothing sent.
    if (checked != CosRet::OK || (mask & kSupportedDevInfo) == 0)
        return checked;
    CmdSet_UKey request;
    CmdSet_UKey reply;
    CosRet rc = request.compose(kLockCla, kInsFirmwareText, 0x00, 0x00, uint64_t{0});
    if (rc == CosRet::OK)
        rc = lockApdu(m_transport, handle, context, request, reply);
    if (rc != CosRet::OK)
        return rc;
    // A reply too long for the field plus its terminating zero is refused before anything is
    // written, so the record stays untouched.
    if (reply.m_inDataLen > kFirmwareTextMax)
        return CosRet::RECEIVE_DATA_INVALID;
    // An empty reply writes only the terminator, which leaves an empty text.
    if (reply.m_inDataLen > 0)
        std::memcpy(info->firmwareVersion, reply.m_inData, reply.m_inDataLen);
    info->firmwareVersion[reply.m_inDataLen] = '\0';
    return CosRet::OK;
}

CosRet DevAPI_HIDLockFPModule::lockCommand(void *handle, const _cosDeviceContext *context,
                                           LockCommand command)
{
    CmdSet_UKey request;
    CmdSet_UKey reply;
    // To loader carries the guard bytes as command data; clear sends no data, only Le 00.
    const bool toLoader = command == LockCommand::ToLoader;
    const CosRet rc = toLoader ? request.compose(kLockCla, kInsToLoader, 0x00, 0x00, LockModule_ToLoaderGuard,
                                                 sizeof LockModule_ToLoaderGuard)
                               : request.compose(kLockCla, kInsClear, 0x00, 0x00, uint64_t{0});
    if (rc != CosRet::OK)
        return rc;
    // Only the to-loader command gets the 1000 ms record timeout, because the HID transport does
    // not take its wait from the context copy.
    return lockApdu(m_transport, handle, context, request, reply, toLoader ? kToLoaderTimeoutMs : 0);
}

CosRet DevAPI_HIDLockFPModule::rawFrame(void *handle, const _cosDeviceContext *context,
                                        const _COSAPI_CMDSET_TYPE *type, const RawPassThroughArgs &args)
{
    // The record keeps its default timeout. Plain sendCommand takes the caller's bytes as a ready
    // APDU; sendCommandEx frames them by the given type.
    ProtocalParam_RV258 param;
    if (type == nullptr)
        return RawPassThrough<CmdSet_UKeyBin>(m_transport, &param, handle, context, args);
    return RawPassThroughByType<CmdSet_SModuleBin>(m_transport, &param, handle, context, *type, args);
}

// ============================================================ serial lock module

namespace
{
constexpr uint8_t kAllModules[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kCodeToLoader = 0xFE;
constexpr uint8_t kCodeClear = 0x1A;
constexpr uint8_t kCodeLineSpeed = 0x0E;
constexpr uint8_t kLineSpeedLead = 0x04;
} // namespace

CosRet DevAPI_SerialLockFPModule::getSupportedDevInfo(uint32_t *mask)
{
    // The serial module offers no device information: its mask is 0, and getDeviceInfo refuses
    // every request without looking at its arguments.
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_SerialLockFPModule::getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI_SerialLockFPModule::package(void *handle, const _cosDeviceContext *context, uint8_t code,
                                          const uint8_t *payload, uint64_t length)
{
    // Precondition: m_transport is not null. Each caller checks it before calling here.
    CmdSet_LockModule request;
    CmdSet_LockModule reply;
    CosRet rc =
        request.compose_package(CmdSet_LockModule::PACKAGE_COMMAND, kAllModules, code, payload, length);
    // The reply is reset only after the request has composed; either failure returns before
    // anything goes onto the line.
    if (rc == CosRet::OK)
        rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    // The write and the read are separate calls with no record or parser. A failed write never
    // reads, and a failed read returns the transport's code.
    rc = m_transport->sendOutput(handle, context, m_transport->m_curCryptParam, nullptr, nullptr, &request);
    if (rc != CosRet::OK)
        return rc;
    rc = m_transport->sendInput(handle, context, m_transport->m_curCryptParam, nullptr, nullptr, &reply);
    if (rc != CosRet::OK)
        return rc;
    // Only the reply's confirmation code decides the result, through RecvParser_LockModule's
    // static map; no payload is returned.
    return static_cast<CosRet>(RecvParser_LockModule::receiveData2COSRet(reply.m_code));
}

CosRet DevAPI_SerialLockFPModule::lockCommand(void *handle, const _cosDeviceContext *context,
                                              LockCommand command)
{
    if (command == LockCommand::ToLoader)
        return package(handle, context, kCodeToLoader, LockModule_ToLoaderGuard,
                       sizeof LockModule_ToLoaderGuard);
    return package(handle, context, kCodeClear, LockModule_ClearGuard, sizeof LockModule_ClearGuard);
}

CosRet DevAPI_SerialLockFPModule::switchSerialParameter(void *handle, _cosDeviceContext *context,
                                                        uint32_t baudRate, uint8_t, uint8_t, uint8_t, uint8_t)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // The module's speed byte counts units of 9600: a speed between them
    // would be set to another than asked.
    if (baudRate < kBaudUnit || baudRate > kMaxBaud || baudRate % kBaudUnit != 0)
        return CosRet::ARGUMENTBAD;
    // Flow control, data bits, parity and stop bits are ignored. Only the speed is sent, on a
    // context copy with an 800 ms timeout.
    const OpContext local(context, kLineSpeedTimeoutMs);
    if (local.status() != CosRet::OK)
        return local.status();
    const uint8_t payload[2] = {kLineSpeedLead, static_cast<uint8_t>(baudRate / kBaudUnit)};
    return package(handle, local.get(), kCodeLineSpeed, payload, sizeof payload);
}

CosRet DevAPI_SerialLockFPModule::rawFrame(void *handle, const _cosDeviceContext *context,
                                           const _COSAPI_CMDSET_TYPE *type, const RawPassThroughArgs &args)
{
    // The typed null gives the templates the serial record type while passing no record. Both
    // forms build the same package set, and the typed form also passes on the type.
    auto *none = static_cast<ProtocalParam_SerialLockFPModule *>(nullptr);
    if (type == nullptr)
        return RawPassThrough<CmdSet_LockModuleBin>(m_transport, none, handle, context, args);
    return RawPassThroughByType<CmdSet_LockModuleBin>(m_transport, none, handle, context, *type, args);
}

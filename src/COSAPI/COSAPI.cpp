/*
 * Exposes the library's C entry points and routes each of them into a per-device COS instance.
 * COSAPI_EnumDevice lists each transport device once per COS type it maps to. COSAPI_Connect opens
 * the transport handle, builds a _COSAPIContext holding the handle, instance and COS type, and
 * runs the device object's initdevice. Later calls forward through forwardTo to the instance's
 * DevAPI or AuthAPI member with the stored handle. COSAPI_DisConnect closes the device and frees
 * the context, which is gone afterwards whatever status it returns.
 */
#include "COSAPI.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "BaseAPIEx.h"
#include "COSAPI_Forward.h"
#include "COSAPI_Inner.h"
#include "COSFactory.h"
#include "COSInstance.h"

using cosapi_detail::forwardTo;

namespace
{

// The process-wide library configuration byte.
std::atomic<uint8_t> g_libraryConfigure{0};

// Room for the transport's elements in one enumeration.
constexpr uint64_t kEnumCapacity = 256;
// Room for one device type's COS types.
constexpr uint64_t kCOSTypesRoom = 32;
// cosTypes in COSAPI_EnumDevice is sized by kCOSTypesRoom, so it must hold the longest list the
// factory can return. The second check keeps the published constant equal to that length.
static_assert(kCOSTypesRoom >= COSFactory::kMaxCOSTypesPerDevType, "room for the longest list");
static_assert(COSAPI_MAX_COSTYPES_PER_DEVTYPE == COSFactory::kMaxCOSTypesPerDevType,
              "the published room is the factory's longest list");

// Turns a transport status into a CosRet through the common converter.
CosRet convert(uint32_t transportCode)
{
    return static_cast<CosRet>(COSCommon_DeviceIoRetConvert(transportCode));
}

// Gives the transport handle up for good: closes it through its row and frees
// it even when the close fails, so no handle outlives its context.
void releaseHandle(void *handle, const _cosDeviceContext *deviceContext)
{
    // A handle that was never opened has nothing to release.
    if (handle != nullptr)
        DeviceIo_Inner_DisConnectRelease(handle, deviceContext);
}

} // namespace

// Pairs a transport handle with a COS instance made by build, and *context is cleared first so a
// failing call leaves no stale pointer. On success the new context holds both the handle and the
// instance. On failure the handle is not closed here; the caller still holds it.
CosRet COSAPI_Inner_InitContext(void *handle, _COSAPI_COSTYPE cosType, COSAPI_InstanceBuilder build,
                                _COSAPIContext **context)
{
    if (context == nullptr || build == nullptr)
        return CosRet::ARGUMENTBAD;
    *context = nullptr;
    auto *created = new (std::nothrow) _COSAPIContext();
    if (created == nullptr)
        return CosRet::HOST_MEMORY;
    COSInstance *instance = nullptr;
    const CosRet ret = build(handle, cosType, &instance);
    if (ret != CosRet::OK) {
        // build may have produced an instance before failing, so that instance is released
        // together with the unfilled context.
        COSFactory::releaseCOSInstance(instance);
        delete created;
        return ret;
    }
    created->handle = handle;
    created->instance = instance;
    created->cosType = cosType;
    *context = created;
    return CosRet::OK;
}

void COSAPI_Inner_FreeContext(_COSAPIContext *context)
{
    if (context == nullptr)
        return;
    // Releases the instance but not the handle; callers close the handle first or release it
    // themselves.
    COSFactory::releaseCOSInstance(context->instance);
    context->instance = nullptr;
    delete context;
}

CosRet COSAPI_Inner_Connect(const _COSAPI_ENUM_ELEMENT *element, const _cosDeviceContext *deviceContext,
                            COSAPI_InstanceBuilder build, _COSAPIContext **context)
{
    if (element == nullptr || context == nullptr || build == nullptr)
        return CosRet::ARGUMENTBAD;
    _DEV_DEVTYPE devType = 0;
    // The element's COS type selects the transport device type, so an unknown COS type fails
    // before any connect.
    CosRet ret = COSFactory::devTypeFromCOSType(element->cosType, &devType);
    if (ret != CosRet::OK)
        return ret;

    _deviceEnumElement device{};
    device.type = devType;
    // The whole fixed-size path array is copied as enumeration filled it.
    std::memcpy(device.path, element->path, sizeof device.path);
    _cosDeviceContext copy{};
    // A private copy of the caller's context is used for connect, initdevice and any release, so
    // the caller's record is never written.
    BaseAPIEx::init_cosctx(deviceContext, &copy);

    void *handle = nullptr;
    const uint32_t rc = DeviceIo_Connect_Ex(&device, &copy, &handle);
    if (rc != 0)
        return convert(rc);

    _COSAPIContext *created = nullptr;
    ret = COSAPI_Inner_InitContext(handle, element->cosType, build, &created);
    if (ret == CosRet::OK) {
        // An instance without a device object cannot be initialised, so the connect fails with
        // NOT_SUPPORTED.
        DevAPI *dev = created->instance->m_devAPI;
        ret = dev == nullptr ? CosRet::NOT_SUPPORTED
                             : dev->initdevice(handle, &copy, reinterpret_cast<const uint8_t *>(device.path),
                                               sizeof device.path);
    }
    // Any failure after the transport connect closes and frees the handle and frees the context.
    // FreeContext returns at once on the null left by a failed InitContext.
    if (ret != CosRet::OK) {
        releaseHandle(handle, &copy);
        COSAPI_Inner_FreeContext(created);
        return ret;
    }
    *context = created;
    return CosRet::OK;
}

extern "C" uint32_t COSAPI_SetLibraryConfigure(uint32_t value)
{
    // Only the low byte is kept, so 0x1FF stores 0xFF. The call always reports OK.
    g_libraryConfigure.store(static_cast<uint8_t>(value));
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_EnumDevice(const _cosDeviceContext *deviceContext, _COSAPI_ENUM_ELEMENT *elements,
                                      uint64_t *count)
{
    // count is in and out: on entry it is the room in elements, and on return it is the number
    // needed or written.
    if (count == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // The transport fills at most kEnumCapacity elements; foundCount goes in as that room.
    std::unique_ptr<_deviceEnumElement[]> found(new (std::nothrow) _deviceEnumElement[kEnumCapacity]);
    if (!found)
        return toU32(CosRet::HOST_MEMORY);
    uint64_t foundCount = kEnumCapacity;
    const uint32_t rc = DeviceIo_EnumDevice_Ex(deviceContext, found.get(), &foundCount);
    if (rc != 0)
        return toU32(convert(rc));
    // A reported count above the room given is refused rather than used to index found.
    if (foundCount > kEnumCapacity)
        return toU32(CosRet::ENUM_FAIL);

    // A device whose type has no COS family (another vendor's device on a
    // user row, a type the factory does not list) is skipped: it must not
    // hide the devices that can be driven.
    _COSAPI_COSTYPE cosTypes[kCOSTypesRoom];
    uint64_t total = 0;
    // The first pass only counts. A device type without a COS family is skipped, and any other
    // factory error ends the enumeration.
    for (uint64_t i = 0; i < foundCount; ++i) {
        uint64_t n = 0;
        const CosRet ret = COSFactory::cosTypesFromDevType(found[i].type, nullptr, &n);
        if (ret == CosRet::DEV_TYPE_UNSUPPORT)
            continue;
        if (ret != CosRet::OK)
            return toU32(ret);
        // Example: two devices, one whose type maps to two COS types and one whose type is
        // unsupported, give total 2. Both elements carry the first device's path.
        total += n;
    }
    // With no output array the call is a size query and returns the count needed.
    if (elements == nullptr) {
        *count = total;
        return toU32(CosRet::OK);
    }
    // When there is too little room the call returns the needed count with BUFFER_TOO_SMALL and
    // writes no elements.
    if (*count < total) {
        *count = total;
        return toU32(CosRet::BUFFER_TOO_SMALL);
    }

    uint64_t written = 0;
    for (uint64_t i = 0; i < foundCount; ++i) {
        uint64_t n = 0;
        // The second pass repeats the lookup with the array and skips a device that fails now. The
        // written < total test keeps writes within the room checked above.
        if (COSFactory::cosTypesFromDevType(found[i].type, cosTypes, &n) != CosRet::OK)
            continue;
        for (uint64_t k = 0; k < n && written < total; ++k, ++written) {
            elements[written].cosType = cosTypes[k];
            std::memcpy(elements[written].path, found[i].path, sizeof elements[written].path);
        }
    }
    *count = written;
    return toU32(CosRet::OK);
}

extern "C" uint32_t COSAPI_Connect(const _COSAPI_ENUM_ELEMENT *element,
                                   const _cosDeviceContext *deviceContext, _COSAPIContext **context)
{
    // Real connections use the factory's instance builder.
    return toU32(COSAPI_Inner_Connect(element, deviceContext, COSFactory::getCOSInstance, context));
}

extern "C" uint32_t COSAPI_DisConnect(_COSAPIContext *context, const _cosDeviceContext *deviceContext)
{
    if (context == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    _cosDeviceContext copy{};
    BaseAPIEx::init_cosctx(deviceContext, &copy);
    // Without a device object the result is NOT_SUPPORTED, and the handle and context are still
    // released.
    CosRet ret = CosRet::NOT_SUPPORTED;
    DevAPI *dev = context->instance == nullptr ? nullptr : context->instance->m_devAPI;
    if (dev != nullptr)
        ret = dev->uninitdevice(context->handle, &copy);
    // A device object that could not close (or is missing) leaves the handle
    // held: close and free it here, since the context goes in every case.
    if (ret != CosRet::OK)
        releaseHandle(context->handle, &copy);
    context->handle = nullptr;
    // The context is freed on every path past the null check, while the status returned is that of
    // uninitdevice. The caller must drop the pointer whatever comes back.
    COSAPI_Inner_FreeContext(context);
    return toU32(ret);
}

extern "C" uint32_t COSAPI_GetDeviceInfo(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                         uint32_t mask, _COSAPI_DevInfo *info)
{
    if (context == nullptr || info == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // info is zeroed first, so fields the mask does not ask for read as zero.
    std::memset(info, 0, sizeof *info);
    if (mask & COSAPI_DEVINFO_COSTYPE)
        info->cosType = static_cast<uint8_t>(context->cosType);
    return forwardTo(context, &COSInstance::m_devAPI, [&](DevAPI &dev, void *handle) {
        // The COS type bit is taken out of the mask because the context answers it, not the device
        // object.
        return dev.getDeviceInfo(handle, deviceContext, mask & ~uint32_t{COSAPI_DEVINFO_COSTYPE}, info);
    });
}

extern "C" uint32_t COSAPI_DevTypeFromCOSType(uint32_t cosType, _DEV_DEVTYPE *devType)
{
    return toU32(COSFactory::devTypeFromCOSType(cosType, devType));
}

extern "C" uint32_t COSAPI_COSTypesFromDevType(_DEV_DEVTYPE devType, uint32_t *cosTypes, uint64_t *count)
{
    return toU32(COSFactory::cosTypesFromDevType(devType, cosTypes, count));
}

// ------------------------------------------------------------ device object

#define COSAPI_DEV(call)                                                                                     \
    forwardTo(context, &COSInstance::m_devAPI, [&](DevAPI &dev, void *handle) { return call; })
// Works like COSAPI_DEV but selects the instance's AuthAPI. Both macros name context in their
// expansion, so each wrapper's parameter must be called context. forwardTo hands the chosen object
// and the stored handle to the lambda, which captures the rest by reference.
#define COSAPI_PIN(call)                                                                                     \
    forwardTo(context, &COSInstance::m_authAPI, [&](AuthAPI &auth, void *handle) { return call; })

extern "C" uint32_t COSAPI_ImportCommCryptKey(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                              const uint8_t *key, uint64_t length)
{
    return COSAPI_DEV(dev.importCommCryptKey(handle, deviceContext, key, length));
}

extern "C" uint32_t COSAPI_SetCommCryptKey(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                           const uint8_t *key, uint64_t length)
{
    return COSAPI_DEV(dev.setCommCryptKey(handle, deviceContext, key, length));
}

extern "C" uint32_t COSAPI_FormatDevice(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                        uint8_t kind, const uint8_t *data, uint64_t length)
{
    return COSAPI_DEV(dev.formatDevice(handle, deviceContext, kind, data, length));
}

extern "C" uint32_t COSAPI_SignWithSM2(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                       const uint8_t *data, uint64_t length, uint8_t *signature,
                                       uint64_t *signatureLength)
{
    return COSAPI_DEV(dev.signWithSM2(handle, deviceContext, data, length, signature, signatureLength));
}

extern "C" uint32_t COSAPI_SwitchSerialParameter(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                                 uint32_t baudRate, uint8_t flowControl, uint8_t dataBits,
                                                 uint8_t parity, uint8_t stopBits)
{
    return COSAPI_DEV(
        dev.switchSerialParameter(handle, deviceContext, baudRate, flowControl, dataBits, parity, stopBits));
}

extern "C" uint32_t COSAPI_SendCommand(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                       const uint8_t *command, uint64_t length, uint8_t *reply,
                                       uint64_t *replyLength)
{
    return COSAPI_DEV(dev.sendCommand(handle, deviceContext, command, length, reply, replyLength));
}

extern "C" uint32_t COSAPI_SendCommandEx(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                         uint32_t kind, const uint8_t *command, uint64_t length,
                                         uint8_t *reply, uint64_t *replyLength)
{
    // kind is cast to the command set enum as given.
    return COSAPI_DEV(dev.sendCommandEx(handle, deviceContext, static_cast<_COSAPI_CMDSET_TYPE>(kind),
                                        command, length, reply, replyLength));
}

extern "C" uint32_t COSAPI_Shuffle(_COSAPIContext *context, _cosDeviceContext *deviceContext)
{
    return COSAPI_DEV(dev.shuffle(handle, deviceContext));
}

extern "C" uint32_t COSAPI_SetUSBSelectiveSuspend(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                                  uint64_t idleMs)
{
    return COSAPI_DEV(dev.setUSBSelectiveSuspend(handle, deviceContext, idleMs));
}

// The form selector of the fingerprint-module form of updateCOS and toLoader.
static constexpr int kFPModuleForm = 1;

extern "C" uint32_t COSAPI_FPModule_UpdateCOS(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                              const uint8_t *image, uint64_t length,
                                              COSAPI_ProgressCallback callback, void *argument)
{
    // updateCOS and toLoader both receive kFPModuleForm as their form selector.
    return COSAPI_DEV(dev.updateCOS(handle, deviceContext, image, length, callback, argument, kFPModuleForm));
}

extern "C" uint32_t COSAPI_FPModule_ToLoader(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                             uint64_t value1, uint64_t value2)
{
    return COSAPI_DEV(dev.toLoader(handle, deviceContext, value1, value2, kFPModuleForm));
}

extern "C" uint32_t COSAPI_FPModule_DownloadCOS(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                                const uint8_t *image, uint64_t length,
                                                COSAPI_ProgressCallback callback, void *argument)
{
    // downloadCOS takes no form selector, unlike updateCOS and toLoader.
    return COSAPI_DEV(dev.downloadCOS(handle, deviceContext, image, length, callback, argument));
}

extern "C" uint32_t COSAPI_FPModule_ClearCOS(_COSAPIContext *context, _cosDeviceContext *deviceContext)
{
    return COSAPI_DEV(dev.clearCOS(handle, deviceContext));
}

extern "C" uint32_t COSAPI_FPModule_WriteSN(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                            const uint8_t *serial, uint64_t length)
{
    return COSAPI_DEV(dev.writeSN(handle, deviceContext, serial, length));
}

// ------------------------------------------------------------ PIN object

extern "C" uint32_t COSAPI_InitPIN(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                                   const uint8_t *pin, uint64_t length)
{
    // kind is narrowed to a byte before it reaches the PIN object, so 0x101 arrives as 0x01. The
    // same narrowing applies to every PIN call below.
    return COSAPI_PIN(auth.initPIN(handle, deviceContext, static_cast<uint8_t>(kind), pin, length));
}

extern "C" uint32_t COSAPI_VerifyPIN(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                                     const uint8_t *pin, uint64_t length)
{
    return COSAPI_PIN(auth.verifyPIN(handle, deviceContext, static_cast<uint8_t>(kind), pin, length));
}

extern "C" uint32_t COSAPI_ChangePIN(_COSAPIContext *context, _cosDeviceContext *deviceContext, uint32_t kind,
                                     const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                                     uint64_t newLength)
{
    return COSAPI_PIN(auth.changePIN(handle, deviceContext, static_cast<uint8_t>(kind), oldPin, oldLength,
                                     newPin, newLength));
}

extern "C" uint32_t COSAPI_GetRetryCount(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                         uint32_t kind, uint64_t *remaining)
{
    return COSAPI_PIN(auth.getRetryCount(handle, deviceContext, static_cast<uint8_t>(kind), remaining));
}

extern "C" uint32_t COSAPI_GetPINInitState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                           uint32_t kind, uint8_t *state)
{
    return COSAPI_PIN(auth.getPINInitState(handle, deviceContext, static_cast<uint8_t>(kind), state));
}

extern "C" uint32_t COSAPI_ClearPINState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                         uint32_t kind)
{
    return COSAPI_PIN(auth.clearPINState(handle, deviceContext, static_cast<uint8_t>(kind)));
}

extern "C" uint32_t COSAPI_GetPINVerifyState(_COSAPIContext *context, _cosDeviceContext *deviceContext,
                                             uint32_t kind, uint8_t *state)
{
    // Like the other PIN calls, this returns what forwardTo reports for the context's AuthAPI.
    return COSAPI_PIN(auth.getPINVerifyState(handle, deviceContext, static_cast<uint8_t>(kind), state));
}

// The firmware update every new connection tries first: when the module's
// version is older than the built-in image's, switch it to its boot loader,
// write the image, and find the module again under its new path.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "CommUtil_Log.h"
#include "ConfigManager.h"
#include "FingerDevice.h"
#include "FirmwareSource.h"
#include "FirmwareVersion.h"
#include "ruvex_util.h"

namespace
{

constexpr int kToLoaderSettleMs = 800;
constexpr int kAfterUpdateSettleMs = 1100;

uint32_t code(CosRet r)
{
    return toU32(r);
}

struct Enumeration {
    std::vector<_COSAPI_ENUM_ELEMENT> elements;
};

uint32_t enumerate(const _cosDeviceContext *context, Enumeration &out)
{
    out.elements.assign(kFingerEnumCapacity, _COSAPI_ENUM_ELEMENT{});
    uint64_t count = out.elements.size();
    const uint32_t rc = COSAPI_EnumDevice(context, out.elements.data(), &count);
    if (rc != 0)
        return rc;
    if (count > out.elements.size())
        return code(CosRet::BUFFER_TOO_SMALL);
    out.elements.resize(count);
    for (_COSAPI_ENUM_ELEMENT &e : out.elements)
        e.path[sizeof(e.path) - 1] = '\0';
    return 0;
}

// Distinct device paths among the elements `match` accepts, and the first
// such element.
template <class Match>
size_t distinctPaths(const Enumeration &list, Match match, const _COSAPI_ENUM_ELEMENT **first)
{
    std::set<std::string> paths;
    for (const _COSAPI_ENUM_ELEMENT &e : list.elements) {
        if (!match(e))
            continue;
        if (paths.empty() && first != nullptr)
            *first = &e;
        paths.insert(e.path);
    }
    return paths.size();
}

size_t pathsOfCosType(const Enumeration &list, uint32_t cosType, const _COSAPI_ENUM_ELEMENT **first)
{
    return distinctPaths(
        list, [cosType](const _COSAPI_ENUM_ELEMENT &e) { return e.cosType == cosType; }, first);
}

// Physical modules present now, each once: a device offers every family of
// its device type (the loader's among them) under one path, in main mode
// and in its boot loader alike, which the bus does not tell apart.
size_t modulesPresent(const Enumeration &list, uint32_t cosType, uint32_t loaderCosType)
{
    _DEV_DEVTYPE devType{};
    const bool typed = COSAPI_DevTypeFromCOSType(cosType, &devType) == 0;
    return distinctPaths(
        list,
        [&](const _COSAPI_ENUM_ELEMENT &e) {
            _DEV_DEVTYPE t{};
            const bool sameType = typed && COSAPI_DevTypeFromCOSType(e.cosType, &t) == 0 && t == devType;
            return sameType || e.cosType == cosType || e.cosType == loaderCosType;
        },
        nullptr);
}

// The one element of cosType on the bus: none, or several devices offering
// it, give ENUM_FAIL (the update must not reach a wrong device).
uint32_t findSole(const _cosDeviceContext *context, uint32_t cosType, const char *what,
                  _COSAPI_ENUM_ELEMENT *found)
{
    Enumeration list;
    const uint32_t rc = enumerate(context, list);
    if (rc != 0)
        return rc;
    const _COSAPI_ENUM_ELEMENT *first = nullptr;
    const size_t paths = pathsOfCosType(list, cosType, &first);
    if (paths == 0) {
        RUVEX_LOG("enum found no %s device", what);
        return code(CosRet::ENUM_FAIL);
    }
    if (paths > 1) {
        RUVEX_LOG("enum found %zd %s devices, cannot tell which one to use", paths, what);
        return code(CosRet::ENUM_FAIL);
    }
    *found = *first;
    return 0;
}

} // namespace

extern "C" void update_firmware_callback(void *, uint64_t progress)
{
    RUVEX_LOG("update firmware: %zd", static_cast<size_t>(progress));
}

bool FingerDevice::check_need_update(const char *target, const char *device)
{
    // Older only: a module as new as the image or newer is never rewritten.
    return Ruvex_FirmwareIsOlder(target, device);
}

int FingerDevice::parse_ver_string(const char *text, uint8_t *major, uint8_t *minor, uint8_t *patch,
                                   uint8_t *build)
{
    uint64_t f[kFirmwareVersionFields];
    if (!Ruvex_ParseFirmwareVersion(text, f))
        return 0;
    for (uint64_t v : f)
        if (v > 0xFF)
            return 0;
    uint8_t *out[kFirmwareVersionFields] = {major, minor, patch, build};
    for (size_t i = 0; i < kFirmwareVersionFields; ++i)
        if (out[i] != nullptr)
            *out[i] = static_cast<uint8_t>(f[i]);
    return 1;
}

uint32_t FingerDevice::try_update_firmware(_COSAPI_ENUM_ELEMENT *element, const _cosDeviceContext *context,
                                           bool inLoader)
{
    if (element == nullptr)
        return code(CosRet::ARGUMENTBAD);
    element->path[sizeof(element->path) - 1] = '\0';
    DevConfigAll *config = nullptr;
    uint32_t rc = ConfigManager::getInstance()->getCurConfig(&config);
    if (rc != 0)
        return rc;
    const DevConfigSupportCOSType *type = nullptr;
    for (uint64_t i = 0; i < config->getSupportCOSTypeCount() && type == nullptr; ++i)
        if (config->getSupportCOSType(i)->getCOSType() == element->cosType)
            type = config->getSupportCOSType(i);
    if (type == nullptr)
        return code(CosRet::NOT_SUPPORTED);
    const _T7410FirmwareImage *image = Ruvex_Firmware_Get();
    const bool noImage = image == nullptr || image->versionText == nullptr;
    // A module in its boot loader runs nothing else until an image is sent:
    // without one the open cannot succeed, and the device node is not why.
    if (inLoader && (noImage || type->get_update_firmware_valid() == 0)) {
        if (noImage)
            RUVEX_LOG_ERROR("the fingerprint module is in its boot loader (a firmware update was cut short) and "
                            "this driver carries no firmware image to finish it: the module is not opened; "
                            "install a driver built with the module's image (cmake -DT7410_FIRMWARE_IMAGE=...), "
                            "whose next open finishes the update");
        else
            RUVEX_LOG_ERROR("the fingerprint module is in its boot loader (a firmware update was cut short) and "
                            "\"update_firmware_valid\" is 0 for COS type %u in the configuration file \"%s\": "
                            "the module is not opened; set it to 1, and the next open finishes the update",
                            static_cast<unsigned>(element->cosType), ConfigManager::getConfigPath().c_str());
        return code(CosRet::DEV_STATE_INVALID);
    }
    // Said only once the update can be finished.
    if (inLoader)
        RUVEX_LOG_NOTICE("module found in its boot loader, finishing the firmware update");
    if (type->get_update_firmware_valid() == 0) {
        RUVEX_LOG_NOTICE(
            "no firmware update: \"update_firmware_valid\" is 0 for COS type %u in the configuration "
            "file \"%s\"",
            static_cast<unsigned>(element->cosType), ConfigManager::getConfigPath().c_str());
        return 0;
    }
    if (!inLoader && Ruvex_Util_GetUpdateFWFlag()) {
        if (Ruvex_Util_UpdateFWFlagMadeHere())
            RUVEX_LOG_NOTICE(
                "no firmware update: the update this process made is the one on record in the "
                "configuration file \"%s\" (the \"update_firmware\" entry in \"operation_logs\")",
                ConfigManager::getConfigPath().c_str());
        else
            RUVEX_LOG_NOTICE(
                "no firmware update: the configuration file \"%s\" records one already (an "
                "\"update_firmware\" entry in \"operation_logs\"), and one update is made per file; only to "
                "update another module or to a newer image, stop the service and remove that entry",
                ConfigManager::getConfigPath().c_str());
        return 0;
    }
    if (noImage) {
        RUVEX_LOG_NOTICE("no firmware update: this driver was built without a firmware image "
                         "(cmake -DT7410_FIRMWARE_IMAGE=...)");
        return 0;
    }
    const uint32_t loaderCosType = type->get_loader_cos_type();

    // With a second module or loader on the bus the switch to the loader,
    // the download or the reconnection could reach the wrong device.
    {
        Enumeration present;
        rc = enumerate(context, present);
        if (rc != 0)
            return rc;
        const size_t modules = modulesPresent(present, element->cosType, loaderCosType);
        if (modules > 1) {
            RUVEX_LOG_WARN(
                "no firmware update: %zu modules are on the bus (each counted once, in its boot loader or not), "
                "and an update needs its module alone there; a module whose firmware is older than this "
                "driver's image %s is updated by the next discovery or open with it alone on the bus, one with "
                "that version or a newer one needs no update",
                modules, image->versionText);
            return 0;
        }
    }

    _cosDeviceContext ctx{};
    if (context != nullptr)
        ctx = *context;
    _COSAPIContext *connection = nullptr;
    rc = COSAPI_Connect(element, &ctx, &connection);
    if (rc != 0 && rc != code(CosRet::DEV_STATE_INVALID)) {
        RUVEX_LOG("connect failed, iRtn = 0x%x", rc);
        return rc;
    }
    // (A connection that met the loader after this check says so itself.)
    if (rc != 0 && !inLoader)
        RUVEX_LOG_NOTICE("module found in its boot loader, finishing the firmware update");
    if (rc == 0) {
        // The module runs its main firmware: compare versions, then send it
        // to its loader. (DEV_STATE_INVALID: it is in its loader already.)
        _COSAPI_DevInfo info;
        rc = COSAPI_GetDeviceInfo(connection, nullptr, kFingerFirmwareTextMask, &info);
        if (rc != 0) {
            COSAPI_DisConnect(connection, nullptr);
            return rc;
        }
        info.firmwareVersion[sizeof(info.firmwareVersion) - 1] = '\0';
        RUVEX_LOG("dest version: %s, device module version: %s\n", image->versionText, info.firmwareVersion);
        if (!check_need_update(image->versionText, info.firmwareVersion)) {
            RUVEX_LOG_NOTICE(
                "no firmware update: the module's firmware %s is not older than the driver's image %s",
                info.firmwareVersion, image->versionText);
            COSAPI_DisConnect(connection, nullptr);
            return 0;
        }
        rc = COSAPI_FPModule_ToLoader(connection, &ctx, 0, 0);
        if (rc != 0) {
            COSAPI_DisConnect(connection, nullptr);
            return rc;
        }
        RUVEX_LOG("to loader success");
        COSAPI_DisConnect(connection, &ctx);
        connection = nullptr;
        CommUtil_Sleep(kToLoaderSettleMs);
    }

    _COSAPI_ENUM_ELEMENT loader{};
    rc = findSole(&ctx, loaderCosType, "loader", &loader);
    if (rc != 0)
        return rc;
    rc = COSAPI_Connect(&loader, &ctx, &connection);
    if (rc != 0)
        return rc;
    RUVEX_LOG("connect loader success");
    // The image's digest is checked before the first block goes out.
    rc = T7410Firmware_Update(connection, &ctx, image, update_firmware_callback, nullptr);
    if (rc != 0) {
        COSAPI_DisConnect(connection, nullptr);
        return rc;
    }
    RUVEX_LOG("update firmware success");
    COSAPI_DisConnect(connection, nullptr);
    CommUtil_Sleep(kAfterUpdateSettleMs);

    _COSAPI_ENUM_ELEMENT target{};
    rc = findSole(&ctx, element->cosType, "target", &target);
    if (rc != 0)
        return rc;
    *element = target;
    Ruvex_Util_SetUpdateFWFlag();
    return 0;
}

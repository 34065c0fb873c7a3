// The firmware update every new connection tries first: when the module's
// version is older than the built-in image's, switch it to its boot loader,
// write the image, and find the module again under its new path.
#include <atomic>
#include <chrono>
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

// A module that leaves the bus (to its boot loader, or back from it with the
// new image) comes back when its firmware and the hub are through: a slow
// hub takes seconds. It is looked for again every kLookAgainMs until it is
// there, for kComeBackBoundMs at most.
constexpr int kComeBackBoundMs = 10000;
constexpr int kLookAgainMs = 100;
// Rounds of the update that may fail (a connection, a switch or a download
// cut short by a late or lost reply) before the update gives up; each
// failed round starts again from what the module is then.
constexpr unsigned kFailedRoundsAllowed = 3;
// After a failed exchange the module may still answer it; the next round
// waits this long without reading, so that a late answer is not taken for
// the answer to a later command.
constexpr int kLateAnswerMs = 2000;

std::atomic<bool> g_leftUnfinished{false};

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

using Clock = std::chrono::steady_clock;

// Waits for the one element of cosType on the bus that is not at `left`
// (a path the module has left or is about to leave; empty: any path).
// Several devices offering it give ENUM_FAIL at once (the update must not
// reach a wrong device); none by the deadline gives ENUM_FAIL.
uint32_t waitForSole(const _cosDeviceContext *context, uint32_t cosType, const char *what,
                     const std::string &left, Clock::time_point deadline, _COSAPI_ENUM_ELEMENT *found)
{
    for (;;) {
        Enumeration list;
        // A failed enumeration while devices come and go is looked at again.
        if (enumerate(context, list) == 0) {
            const _COSAPI_ENUM_ELEMENT *first = nullptr;
            const size_t paths = distinctPaths(
                list, [&](const _COSAPI_ENUM_ELEMENT &e) { return e.cosType == cosType && left != e.path; },
                &first);
            if (paths == 1) {
                *found = *first;
                return 0;
            }
            if (paths > 1) {
                RUVEX_LOG("enum found %zd %s devices, cannot tell which one to use", paths, what);
                return code(CosRet::ENUM_FAIL);
            }
        }
        if (Clock::now() >= deadline) {
            RUVEX_LOG("enum found no %s device", what);
            return code(CosRet::ENUM_FAIL);
        }
        CommUtil_Sleep(kLookAgainMs);
    }
}

// The element of cosType at the module's path, where it is now.
uint32_t atPath(const _cosDeviceContext *context, uint32_t cosType, const char *path, _COSAPI_ENUM_ELEMENT *found)
{
    Enumeration list;
    const uint32_t rc = enumerate(context, list);
    if (rc != 0)
        return rc;
    for (const _COSAPI_ENUM_ELEMENT &e : list.elements)
        if (e.cosType == cosType && std::strcmp(e.path, path) == 0) {
            *found = e;
            return 0;
        }
    RUVEX_LOG("enum found no loader device");
    return code(CosRet::ENUM_FAIL);
}

// Ends an update that cannot go on, in words: what happened, and what the
// next discovery or open does.
uint32_t giveUp(uint32_t rc, const std::string &what)
{
    g_leftUnfinished = true;
    RUVEX_LOG_WARN("the firmware update of the fingerprint module did not finish: %s (0x%x); the module may be "
                   "left in its boot loader, and the next open finishes the update once the module is on the "
                   "bus and answers",
                   what.c_str(), rc);
    return rc;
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
    g_leftUnfinished = false;

    // Each round connects to the module where it is now and takes the next
    // step from what it answers: main firmware older than the image goes to
    // its boot loader, the boot loader takes the image, main firmware after
    // the download ends the update. Between rounds the module is looked for
    // again (not at the path it left) until it is there.
    _COSAPI_ENUM_ELEMENT at = *element;
    bool switched = false;   // sent to its boot loader by this update
    bool downloaded = false; // the boot loader took the whole image
    bool announced = inLoader;
    unsigned failedRounds = 0;
    const auto started = [&] { return switched || downloaded || announced || failedRounds != 0; };
    for (;;) {
        std::string left;
        bool switchAsked = false;
        const unsigned roundsBefore = failedRounds;
        Clock::time_point stepEnded = Clock::now();
        _COSAPIContext *connection = nullptr;
        rc = COSAPI_Connect(&at, &ctx, &connection);
        if (rc == 0) {
            // Main firmware: compare versions.
            _COSAPI_DevInfo info;
            rc = COSAPI_GetDeviceInfo(connection, nullptr, kFingerFirmwareTextMask, &info);
            if (rc == 0) {
                info.firmwareVersion[sizeof(info.firmwareVersion) - 1] = '\0';
                RUVEX_LOG("dest version: %s, device module version: %s\n", image->versionText,
                          info.firmwareVersion);
                if (!check_need_update(image->versionText, info.firmwareVersion)) {
                    COSAPI_DisConnect(connection, nullptr);
                    if (switched || downloaded || announced) {
                        *element = at;
                        Ruvex_Util_SetUpdateFWFlag();
                        return 0;
                    }
                    RUVEX_LOG_NOTICE(
                        "no firmware update: the module's firmware %s is not older than the driver's image %s",
                        info.firmwareVersion, image->versionText);
                    return 0;
                }
                if (downloaded) {
                    COSAPI_DisConnect(connection, nullptr);
                    return giveUp(code(CosRet::DEV_STATE_INVALID),
                                  std::string("the module came back with its firmware ") + info.firmwareVersion +
                                      ", not the driver's image " + image->versionText);
                }
                // Back in main firmware after a switch: it did not stay in
                // its boot loader, so that round failed.
                if (switched && ++failedRounds == kFailedRoundsAllowed) {
                    COSAPI_DisConnect(connection, nullptr);
                    return giveUp(code(CosRet::DEV_STATE_INVALID),
                                  "the module did not stay in its boot loader after the switch");
                }
                // Checked before the module is sent to its boot loader,
                // where a damaged image would leave it; only then, as an
                // open that updates nothing need not hash the image.
                if (!switched && T7410Firmware_Check(image) != 0) {
                    COSAPI_DisConnect(connection, nullptr);
                    RUVEX_LOG_NOTICE("no firmware update: the driver's firmware image %s does not have the digest "
                                     "it was built with; reinstall the driver",
                                     image->versionText);
                    return 0;
                }
                rc = COSAPI_FPModule_ToLoader(connection, &ctx, 0, 0);
                // The module leaves as it answers: the time it has to come
                // back runs from here, however long the disconnection takes.
                stepEnded = Clock::now();
                switchAsked = true;
                if (rc == 0) {
                    RUVEX_LOG("to loader success");
                    switched = true;
                    left = at.path;
                    COSAPI_DisConnect(connection, &ctx);
                    connection = nullptr;
                }
            }
            if (rc != 0) {
                COSAPI_DisConnect(connection, nullptr);
                // Before any step nothing has changed on the module; a
                // switch whose answer was lost may have happened, so the
                // module is looked for again.
                if (!started() && !switchAsked)
                    return rc;
                if (++failedRounds == kFailedRoundsAllowed)
                    return giveUp(rc, switchAsked ? "the switch to the boot loader failed"
                                                  : "the module's main firmware did not answer");
            }
        } else if (rc == code(CosRet::DEV_STATE_INVALID)) {
            // The boot loader answers: (re)write the image, from its start.
            if (!announced && !switched)
                RUVEX_LOG_NOTICE("module found in its boot loader, finishing the firmware update");
            announced = true;
            _COSAPI_ENUM_ELEMENT loader{};
            rc = atPath(&ctx, loaderCosType, at.path, &loader);
            if (rc == 0)
                rc = COSAPI_Connect(&loader, &ctx, &connection);
            if (rc == 0) {
                RUVEX_LOG("connect loader success");
                rc = T7410Firmware_Update(connection, &ctx, image, update_firmware_callback, nullptr);
                stepEnded = Clock::now();
                COSAPI_DisConnect(connection, nullptr);
                connection = nullptr;
            }
            if (rc == 0) {
                RUVEX_LOG("update firmware success");
                downloaded = true;
                left = loader.path;
            } else if (++failedRounds == kFailedRoundsAllowed) {
                return giveUp(rc, "the download through the boot loader failed " +
                                      std::to_string(kFailedRoundsAllowed) + " times");
            } else {
                RUVEX_LOG_NOTICE("the firmware download through the boot loader failed (0x%x): starting it "
                                 "again from its first block",
                                 rc);
            }
        } else {
            RUVEX_LOG("connect failed, iRtn = 0x%x", rc);
            if (!started())
                return rc;
            if (++failedRounds == kFailedRoundsAllowed)
                return giveUp(rc, "the module did not take a connection");
        }
        if (failedRounds != roundsBefore) {
            CommUtil_Sleep(kLateAnswerMs);
            stepEnded = Clock::now();
        }
        // The module as it is now: after the switch and after the download
        // it leaves the bus and comes back at a new path.
        rc = waitForSole(&ctx, element->cosType, downloaded ? "target" : "loader", left,
                         stepEnded + std::chrono::milliseconds(kComeBackBoundMs), &at);
        if (rc != 0)
            return giveUp(rc, std::string(downloaded      ? "after the download"
                                          : left.empty() ? "after a failed step"
                                                         : "after the switch to its boot loader") +
                                  " the module did not come back on the bus within " +
                                  std::to_string(kComeBackBoundMs / 1000) + " s");
    }
}

bool Ruvex_Util_UpdateLeftUnfinished()
{
    return g_leftUnfinished;
}

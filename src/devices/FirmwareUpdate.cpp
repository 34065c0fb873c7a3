// The firmware update every new connection tries first: when the module's
// version is older than the built-in image's, switch it to its boot loader,
// write the image, and find the module again under its new path.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "CommUtil_Log.h"
#include "ConfigManager.h"
#include "CommUtil_File.h"
#include "CommUtil_KeyFile.h"
#include "FingerDevice.h"
#include "FingerStorage.h"
#include "FirmwareRefusals.h"
#include "FirmwareSource.h"
#include "FirmwareVersion.h"
#include "ruvex_util.h"

extern "C" void update_firmware_callback(void *, uint64_t progress);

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

// The open (or discovery) this thread runs, whose update may give up.
thread_local bool *t_leftUnfinished = nullptr;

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

// What the next discovery or open does after an update gave up: the module
// may sit in its boot loader, which that open finds and finishes from.
constexpr const char *kNextOpenFinishes = "the module may be left in its boot loader, and the next open finishes "
                                          "the update once the module is on the bus and answers";

// Ends an update that cannot go on, in words: what happened, and what the
// next discovery or open does.
uint32_t giveUp(uint32_t rc, const std::string &what, const char *next = kNextOpenFinishes)
{
    if (t_leftUnfinished != nullptr)
        *t_leftUnfinished = true;
    RUVEX_LOG_WARN("the firmware update of the fingerprint module did not finish: %s (0x%x); %s", what.c_str(), rc,
                   next);
    return rc;
}

// The record of images modules did not take (FirmwareRefusals.h), in the
// driver's store directory. Its readers and its writer in this process
// take turns; another process that updates meanwhile at worst records a
// refusal twice.
std::mutex g_refusals;

std::string refusalsPath()
{
    std::string dir = CommUtil_StoreDirOr(kFingerStorageDir);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + kFirmwareRefusalsFile;
}

// The refusals on record. A missing record is none; one that cannot be read
// or does not parse is none as well, said at warning level (it is not
// trusted: the update goes on as if nothing was recorded).
std::vector<FirmwareRefusal> readRefusals(const std::string &path)
{
    std::vector<FirmwareRefusal> out;
    size_t size = 0;
    bool notRegular = false;
    CommUtilFd fd(CommUtil_OpenRegular(path.c_str(), 0, &size, &notRegular));
    if (fd.fd < 0) {
        if (notRegular || errno != ENOENT)
            RUVEX_LOG_WARN("the firmware refusal record \"%s\" cannot be read (%s): it is not used",
                           path.c_str(), notRegular ? "not a regular file" : std::strerror(errno));
        return out;
    }
    std::vector<uint8_t> bytes(size < kFirmwareRefusalsBytesMax ? size + 1 : kFirmwareRefusalsBytesMax + 1);
    const ssize_t n = CommUtil_ReadUpTo(fd.fd, bytes.data(), bytes.size());
    if (n < 0) {
        RUVEX_LOG_WARN("the firmware refusal record \"%s\" cannot be read (%s): it is not used", path.c_str(),
                       std::strerror(errno));
        return out;
    }
    size_t line = 0;
    const FirmwareRefusalsError e =
        Ruvex_ParseFirmwareRefusals(bytes.data(), static_cast<size_t>(n), &out, &line);
    if (e != FirmwareRefusalsError::None)
        RUVEX_LOG_WARN("the firmware refusal record \"%s\" is damaged (%s, line %zu; each line is a module "
                       "identifier of 64 hexadecimal digits, a space and an image's version text): it is not "
                       "trusted, and the next refusal rewrites it",
                       path.c_str(), Ruvex_FirmwareRefusalsErrorName(e), line);
    return out;
}

// Whether any module is on record as refusing this image.
bool refusalsOnRecord(const char *version)
{
    std::lock_guard<std::mutex> hold(g_refusals);
    for (const FirmwareRefusal &r : readRefusals(refusalsPath()))
        if (r.imageVersion == version)
            return true;
    return false;
}

bool refusedBefore(const ModuleId &id, const char *version)
{
    std::lock_guard<std::mutex> hold(g_refusals);
    for (const FirmwareRefusal &r : readRefusals(refusalsPath()))
        if (r.moduleId == id && r.imageVersion == version)
            return true;
    return false;
}

// Adds the refusal (once) and rewrites the record whole. 0 or the errno of
// the step that failed.
int recordRefusal(const ModuleId &id, const char *version)
{
    if (!Ruvex_FirmwareRefusalVersionOk(version))
        return EINVAL;
    std::lock_guard<std::mutex> hold(g_refusals);
    const std::string path = refusalsPath();
    std::vector<FirmwareRefusal> list = readRefusals(path);
    for (const FirmwareRefusal &r : list)
        if (r.moduleId == id && r.imageVersion == version)
            return 0;
    list.push_back(FirmwareRefusal{id, version});
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    const std::string text = Ruvex_FormatFirmwareRefusals(list);
    return CommUtil_RewriteKeepingOwner(path, text.data(), text.size(), "the firmware refusal record");
}

// The module's identifier on a main-firmware connection. One too short to
// name a module (a cut reply, say) is no identifier: no refusal is
// recorded or looked up under it.
uint32_t readModuleId(_COSAPIContext *connection, ModuleId *id)
{
    _COSAPI_DevInfo info{};
    const uint32_t rc = COSAPI_GetDeviceInfo(connection, nullptr, COSAPI_DEVINFO_MODULEID, &info);
    if (rc != 0)
        return rc;
    std::memcpy(id->data(), info.moduleId, id->size());
    return moduleIdStem(id->data()) < kModuleIdLeastStem ? code(CosRet::RECEIVE_DATA_INVALID) : 0;
}

// One update as a table of steps. Each step talks to the module where it
// is now and says how it went; the table says where that leads. Every
// failed round (a connection, a switch or a download cut short, a module
// that did not stay in its boot loader, a download that ends in the boot
// loader again) counts against kFailedRoundsAllowed, and each step is
// entered a bounded number of times, so the update ends.
enum class Step : uint8_t { MainFirmware, Switch, BootLoader, Download, Back };

// How a step went: its part done, its alternative taken, a failed round
// (the module is looked for again), or the update over (*rc its result).
enum class Went : uint8_t { Next, Other, Failed, Over };

struct Update {
    const _T7410FirmwareImage *image = nullptr;
    uint32_t cosType = 0;
    uint32_t loaderCosType = 0;
    _cosDeviceContext ctx{};
    _COSAPI_ENUM_ELEMENT at{};     // the module where it is now
    _COSAPIContext *connection = nullptr;
    std::string left;              // the path it left or is leaving
    std::string before;            // its firmware when the update began
    bool switched = false;         // sent to its boot loader by this update
    bool downloaded = false;       // the boot loader took the whole image
    bool announced = false;        // the finishing of an update was said
    unsigned failedRounds = 0;
    bool lateAnswer = false;       // the failed step may still be answered
    std::string why;               // the last failed round, in words
    Clock::time_point stepEnded = Clock::now();
    uint32_t rc = 0;

    bool started() const { return switched || downloaded || announced || failedRounds != 0; }
    void hangUp()
    {
        if (connection != nullptr)
            COSAPI_DisConnect(connection, nullptr);
        connection = nullptr;
    }
    Went fail(uint32_t code, std::string what, bool late)
    {
        hangUp();
        rc = code;
        why = std::move(what);
        lateAnswer = late;
        return Went::Failed;
    }
    Went over(uint32_t code)
    {
        hangUp();
        rc = code;
        return Went::Over;
    }
};

// Main firmware: compare versions, and after a download see whether the
// module took the image.
Went mainFirmware(Update &u)
{
    u.rc = COSAPI_Connect(&u.at, &u.ctx, &u.connection);
    if (u.rc == code(CosRet::DEV_STATE_INVALID)) {
        u.connection = nullptr;
        return Went::Other; // the boot loader answers
    }
    if (u.rc != 0) {
        u.connection = nullptr;
        RUVEX_LOG("connect failed, iRtn = 0x%x", u.rc);
        // Before any step nothing has changed on the module.
        if (!u.started())
            return u.over(u.rc);
        return u.fail(u.rc, "the module did not take a connection", true);
    }
    _COSAPI_DevInfo info;
    const uint32_t rc = COSAPI_GetDeviceInfo(u.connection, nullptr, kFingerFirmwareTextMask, &info);
    if (rc != 0) {
        if (!u.started())
            return u.over(rc);
        return u.fail(rc, "the module's main firmware did not answer", true);
    }
    info.firmwareVersion[sizeof(info.firmwareVersion) - 1] = '\0';
    const char *target = u.image->versionText;
    RUVEX_LOG("dest version: %s, device module version: %s\n", target, info.firmwareVersion);
    if (!FingerDevice::check_need_update(target, info.firmwareVersion)) {
        if (u.started()) {
            Ruvex_Util_SetUpdateFWFlag();
            return u.over(0);
        }
        RUVEX_LOG_NOTICE("no firmware update: the module's firmware %s is not older than the driver's image %s",
                         info.firmwareVersion, target);
        return u.over(0);
    }
    if (u.downloaded) {
        // The boot loader took the whole image and the module runs what it
        // ran: it does not take this image. It is used as it is, and this
        // image is not sent to it again.
        ModuleId id{};
        const uint32_t idRc = readModuleId(u.connection, &id);
        const int saved = idRc == 0 ? recordRefusal(id, target) : 0;
        const std::string path = refusalsPath();
        const std::string before = u.before.empty() ? std::string() : " (it ran " + u.before + " before)";
        if (idRc == 0 && saved == 0)
            RUVEX_LOG_WARN("the fingerprint module did not take the firmware image %s: its boot loader accepted "
                           "the whole download, but the module came back with its firmware %s%s; it is used "
                           "with that firmware, and this driver does not send it this image again (recorded in "
                           "\"%s\"; remove that file to try again)",
                           target, info.firmwareVersion, before.c_str(), path.c_str());
        else
            RUVEX_LOG_WARN("the fingerprint module did not take the firmware image %s: its boot loader accepted "
                           "the whole download, but the module came back with its firmware %s%s; it is used "
                           "with that firmware, but the refusal could not be recorded in \"%s\" (%s), so the "
                           "next open sends the image again",
                           target, info.firmwareVersion, before.c_str(), path.c_str(),
                           idRc != 0 ? "its identifier did not read" : std::strerror(saved));
        return u.over(0);
    }
    if (u.switched) {
        // Back in main firmware after a switch: it did not stay in its
        // boot loader, so that round failed; the switch is asked again.
        u.rc = code(CosRet::DEV_STATE_INVALID);
        u.why = "the module did not stay in its boot loader after the switch";
        if (++u.failedRounds >= kFailedRoundsAllowed) {
            // It runs the firmware it had, which is used as it is.
            (void)giveUp(u.rc, u.why + ", " + std::to_string(kFailedRoundsAllowed) + " times",
                         "the module keeps its firmware and is used with it; the next open tries the update "
                         "again");
            return u.over(0);
        }
        RUVEX_LOG_NOTICE("the fingerprint module did not stay in its boot loader after the switch: asking again");
        return Went::Next;
    }
    if (u.before.empty())
        u.before = info.firmwareVersion;
    if (!u.started()) {
        // A module that did not take this image before is used as it is.
        // Asked only when something is on record, so an update that finds
        // none reads nothing more from the module.
        ModuleId id{};
        if (refusalsOnRecord(target) && readModuleId(u.connection, &id) == 0 && refusedBefore(id, target)) {
            RUVEX_LOG_NOTICE("no firmware update: this module did not take the driver's image %s before (it kept "
                             "its firmware %s), as recorded in \"%s\"; remove that file to try again",
                             target, info.firmwareVersion, refusalsPath().c_str());
            return u.over(0);
        }
        // Checked before the module is sent to its boot loader, where a
        // damaged image would leave it; only then, as an open that updates
        // nothing need not hash the image.
        if (T7410Firmware_Check(u.image) != 0) {
            RUVEX_LOG_NOTICE("no firmware update: the driver's firmware image %s does not have the digest it was "
                             "built with; reinstall the driver",
                             target);
            return u.over(0);
        }
    }
    return Went::Next;
}

// Switch to the boot loader; the module leaves the bus as it answers.
Went switchToLoader(Update &u)
{
    const uint32_t rc = COSAPI_FPModule_ToLoader(u.connection, &u.ctx, 0, 0);
    // The time it has to come back runs from here, however long the
    // disconnection takes.
    u.stepEnded = Clock::now();
    if (rc != 0)
        // A switch whose answer was lost may have happened: the module is
        // looked for again.
        return u.fail(rc, "the switch to the boot loader failed", true);
    RUVEX_LOG("to loader success");
    u.switched = true;
    u.left = u.at.path;
    COSAPI_DisConnect(u.connection, &u.ctx);
    u.connection = nullptr;
    return Went::Next;
}

// The boot loader answers: connect to it where the module is.
Went bootLoader(Update &u)
{
    if (u.downloaded) {
        // Back in the boot loader after a download it took whole: that
        // round failed too, or such a loader would be written to forever.
        u.downloaded = false;
        u.why = "the module came back in its boot loader after the download";
        if (++u.failedRounds >= kFailedRoundsAllowed)
            return u.over(giveUp(code(CosRet::DEV_STATE_INVALID),
                                 u.why + ", " + std::to_string(kFailedRoundsAllowed) + " times",
                                 "its boot loader does not start this image, and the module cannot be used until "
                                 "it runs a firmware; the next open sends the image again, as many times at most"));
        RUVEX_LOG_NOTICE("the fingerprint module came back in its boot loader after the download: sending the "
                         "image again");
    } else if (!u.announced && !u.switched) {
        RUVEX_LOG_NOTICE("module found in its boot loader, finishing the firmware update");
    }
    u.announced = true;
    _COSAPI_ENUM_ELEMENT loader{};
    uint32_t rc = atPath(&u.ctx, u.loaderCosType, u.at.path, &loader);
    if (rc == 0)
        rc = COSAPI_Connect(&loader, &u.ctx, &u.connection);
    if (rc != 0) {
        u.connection = nullptr;
        return u.fail(rc, "the download through the boot loader failed " + std::to_string(kFailedRoundsAllowed) +
                              " times",
                      true);
    }
    RUVEX_LOG("connect loader success");
    u.left = loader.path;
    return Went::Next;
}

// The whole image, from its first block.
Went download(Update &u)
{
    const uint32_t rc = T7410Firmware_Update(u.connection, &u.ctx, u.image, update_firmware_callback, nullptr);
    u.stepEnded = Clock::now();
    u.hangUp();
    if (rc != 0) {
        u.left.clear();
        if (u.failedRounds + 1 < kFailedRoundsAllowed)
            RUVEX_LOG_NOTICE("the firmware download through the boot loader failed (0x%x): starting it again "
                             "from its first block",
                             rc);
        return u.fail(rc, "the download through the boot loader failed " + std::to_string(kFailedRoundsAllowed) +
                              " times",
                      true);
    }
    RUVEX_LOG("update firmware success");
    u.downloaded = true;
    return Went::Next;
}

// The module as it is now: after the switch and after the download it
// leaves the bus and comes back at a new path.
Went back(Update &u)
{
    if (u.lateAnswer) {
        // A late answer to the failed exchange is let come and go first.
        CommUtil_Sleep(kLateAnswerMs);
        u.stepEnded = Clock::now();
        u.lateAnswer = false;
    }
    const uint32_t rc = waitForSole(&u.ctx, u.cosType, u.downloaded ? "target" : "loader", u.left,
                                    u.stepEnded + std::chrono::milliseconds(kComeBackBoundMs), &u.at);
    if (rc != 0)
        return u.over(giveUp(rc, std::string(u.downloaded     ? "after the download"
                                             : u.left.empty() ? "after a failed step"
                                                              : "after the switch to its boot loader") +
                                     " the module did not come back on the bus within " +
                                     std::to_string(kComeBackBoundMs / 1000) + " s"));
    u.left.clear();
    u.stepEnded = Clock::now();
    return Went::Next;
}

struct UpdateStepRow {
    Step step;
    Went (*run)(Update &);
    Step next;          // its part done
    Step other;         // its alternative (main firmware: the boot loader answers)
    unsigned maxVisits; // entered at most this often in one update
};

// A failed round always goes to Back (after the quiet wait when a late
// answer may come); Back failing ends the update. The visits bound each
// step whatever the module does: at most one download per failed round
// allowed, a switch likewise, and the main firmware and the looks for the
// module once per step before them.
constexpr unsigned kRoundSteps = kFailedRoundsAllowed;
constexpr unsigned kLooks = 1 + 3 * kRoundSteps;
constexpr UpdateStepRow kUpdateSteps[] = {
    {Step::MainFirmware, mainFirmware, Step::Switch, Step::BootLoader, kLooks},
    {Step::Switch, switchToLoader, Step::Back, Step::Back, kRoundSteps},
    {Step::BootLoader, bootLoader, Step::Download, Step::Download, kRoundSteps + 1},
    {Step::Download, download, Step::Back, Step::Back, kRoundSteps},
    {Step::Back, back, Step::MainFirmware, Step::MainFirmware, kLooks},
};

uint32_t runUpdate(Update &u)
{
    unsigned visits[sizeof kUpdateSteps / sizeof kUpdateSteps[0]] = {};
    Step step = Step::MainFirmware;
    for (;;) {
        const size_t i = static_cast<size_t>(step);
        const UpdateStepRow &row = kUpdateSteps[i];
        if (++visits[i] > row.maxVisits) {
            u.hangUp();
            return giveUp(code(CosRet::DEV_STATE_INVALID), "the update went round more often than it may (" +
                                                               std::to_string(row.maxVisits) + " times through one step)");
        }
        switch (row.run(u)) {
        case Went::Next:
            step = row.next;
            break;
        case Went::Other:
            step = row.other;
            break;
        case Went::Failed:
            if (++u.failedRounds >= kFailedRoundsAllowed)
                return giveUp(u.rc, u.why);
            step = Step::Back;
            break;
        case Went::Over:
            return u.rc;
        }
    }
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

    Update u;
    u.image = image;
    u.cosType = element->cosType;
    u.loaderCosType = loaderCosType;
    if (context != nullptr)
        u.ctx = *context;
    u.at = *element;
    u.announced = inLoader;
    rc = runUpdate(u);
    if (rc == 0)
        *element = u.at;
    return rc;
}

FirmwareUpdateWatch::FirmwareUpdateWatch() : m_outer(t_leftUnfinished)
{
    t_leftUnfinished = &m_leftUnfinished;
}

FirmwareUpdateWatch::~FirmwareUpdateWatch()
{
    t_leftUnfinished = m_outer;
}

bool Ruvex_Util_UpdateLeftUnfinished()
{
    return t_leftUnfinished != nullptr && *t_leftUnfinished;
}

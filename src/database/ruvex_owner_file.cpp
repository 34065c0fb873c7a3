// The owner file on disk: read whole, rewritten whole under a temporary name
// in its own directory and renamed over the old one (or in place through a
// journal, where a new file could not keep its owner). Every read-change-write
// holds a lock within the process and an flock on a lock file beside the
// owner file, so neither two operations of the driver nor two processes that
// load it (the service and a tool) lose each other's lines. The owner file
// itself cannot carry the flock: each rewrite replaces it.
//
// Neither lock is waited for without bound: a process that holds the flock
// and never lets it go (a tool stopped mid-update, a frozen process) would
// otherwise hang every enrolment, open and deletion, and the stop meant to
// end them. Both are tried without blocking, at short steps, until the wait
// limit or a stop.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "COSCommon.h"
#include "CommUtil_File.h"
#include "CommUtil_Log.h"
#include "ConfigManager.h"
#include "ruvex_owner_record.h"

namespace
{

// A plain mutex taken by polling try_lock: a timed lock would wait in
// pthread_mutex_clocklock, which ThreadSanitizer's runtime here does not
// see, and every later unlock would be reported as a misuse.
std::mutex g_ownerLock;

constexpr uint32_t kUnreadable = toU32(CosRet::FILE_NOT_FOUND);
constexpr std::chrono::milliseconds kLockStep{10};
static_assert(kRuvexOwnerLockBusy == toU32(CosRet::MUTEX_ERROR), "the lock's error is the library's MUTEX_ERROR");

// Set while a RuvexOwnerNoAccountNames lives on the thread.
thread_local bool t_noAccountNames = false;

// "uid N (name)", or "uid N" when the account database has no name for it
// or is not to be asked on this thread.
std::string account(uid_t uid, std::string *name)
{
    struct passwd entry = {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(4096);
    const std::string number = std::to_string(uid);
    *name = !t_noAccountNames && getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                    found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0'
                ? found->pw_name
                : number;
    return "uid " + number + (*name != number ? " (" + *name + ")" : "");
}

// A file beside the configuration that is there but refuses this process
// (EACCES, EPERM): the folder is then not the cause. Most often a run as root
// (biohost, or the service before its user was set) made it root's and 0600.
// Says whose it is, its mode, who this process is and the fix (removing
// costs what removeCost says); empty when the file is not there, or cannot
// be looked at, and the folder's access is what to check, or when its owner
// and mode would let this process in.
std::string refusedFileCause(const std::string &path, int err, const char *removeCost, bool removeFirst)
{
    struct stat st = {};
    if ((err != EACCES && err != EPERM) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    const uid_t self = ::geteuid();
    if (st.st_uid == self && (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR))
        return std::string(); // neither owner nor mode: something else refuses (the folder, a policy)
    std::string ownerName;
    std::string selfName;
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string text = "the file belongs to " + account(st.st_uid, &ownerName) + " with mode " + mode +
                       ", and this process runs as " + account(self, &selfName) + ": ";
    const std::string remove = std::string("remove it (") + removeCost + ")";
    const std::string give = st.st_uid != self ? "give it to this user (chown " + selfName + " \"" + path + "\")"
                                               : std::string("let its owner read and write it (chmod 0600 \"") +
                                                     path + "\")";
    text += st.st_uid == self ? "its mode keeps its owner out; "
            : st.st_uid == 0  ? "most often a run as root made it; "
                              : "a run as that user made it; ";
    text += removeFirst ? remove + " or " + give : give + ", or " + remove;
    return text;
}

// The owner file and its lock are opened without following a link (a link
// there would let the file or the lock sit elsewhere than the folder made for
// them): an open refused for that is told as such.
bool isLink(const std::string &path, int err)
{
    struct stat st = {};
    return err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

uint32_t loadLocked(const std::string &path, std::vector<RuvexSlotOwner> *out)
{
    out->clear();
    // A rewrite in place that a kill cut short is finished first.
    const int finished = CommUtil_FinishRewrite(path);
    if (finished != 0) {
        RUVEX_LOG_ERROR("the slot owner file \"%s\" cannot be read: its rewrite that was cut short cannot be "
                        "finished (%s)",
                        path.c_str(), std::strerror(finished));
        return kUnreadable;
    }
    size_t size = 0;
    bool notRegular = false;
    CommUtilFd file(CommUtil_OpenRegular(path.c_str(), O_NOFOLLOW, &size, &notRegular));
    if (file.fd < 0 && !notRegular) {
        const int err = errno;
        if (err == ENOENT)
            return 0;
        if (isLink(path, err)) {
            const std::string target = CommUtil_ResolveLink(path);
            RUVEX_LOG_ERROR("the slot owner file \"%s\" is a symbolic link, which the driver does not follow: no "
                            "slot is deleted by synchronisation, and no enrolment is started, until the file it "
                            "names takes its place (mv \"%s\" \"%s\", as the files' owner)",
                            path.c_str(), target.c_str(), path.c_str());
            return kUnreadable;
        }
        const std::string cause =
            refusedFileCause(path, err, "this loses which user each slot was enrolled for", false);
        RUVEX_LOG_ERROR("the slot owner file \"%s\" cannot be opened: %s%s%s", path.c_str(), std::strerror(err),
                        cause.empty() ? "" : "; ", cause.c_str());
        return kUnreadable;
    }
    if (file.fd < 0) {
        RUVEX_LOG_ERROR("the slot owner file \"%s\" is not a regular file", path.c_str());
        return kUnreadable;
    }
    // One byte more than the largest file, so a larger one is seen as such.
    std::string text;
    text.resize(kRuvexOwnerMaxFileSize + 1);
    const ssize_t done = CommUtil_ReadUpTo(file.fd, &text[0], text.size());
    if (done < 0) {
        RUVEX_LOG_ERROR("the slot owner file \"%s\" cannot be read: %s", path.c_str(), std::strerror(errno));
        return kUnreadable;
    }
    std::string why;
    const uint32_t rc = ruvex_owner_parse(text.data(), static_cast<size_t>(done), out, &why);
    if (rc != 0)
        RUVEX_LOG_ERROR("the slot owner file \"%s\" is corrupt (%s): no slot is deleted by synchronisation, "
                        "and no enrolment is started, until the file is repaired or removed",
                        path.c_str(), why.c_str());
    return rc;
}

uint32_t storeLocked(const std::string &path, const std::vector<RuvexSlotOwner> &owners)
{
    const std::string text = ruvex_owner_format(owners);
    const int err = CommUtil_RewriteKeepingOwner(path, text.data(), text.size(), "the slot owner file");
    if (err != 0) {
        RUVEX_LOG_ERROR("the slot owner file \"%s\" cannot be written: %s", path.c_str(), std::strerror(err));
        return kUnreadable;
    }
    return 0;
}

} // namespace

std::string ruvex_owner_path()
{
    // Beside the file the configuration path names, not beside a link to it:
    // the folder the configuration really is in is the one made for it.
    const std::string config = CommUtil_ResolveLink(ConfigManager::getConfigPath());
    const size_t slash = config.rfind('/');
    return (slash == std::string::npos ? std::string() : config.substr(0, slash + 1)) + kRuvexOwnerFileName;
}

uint32_t ruvex_owner_load(std::vector<RuvexSlotOwner> *out)
{
    if (out == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    // A read needs no flock on the lock file (a rewrite is a rename, or in
    // place through a journal the read finishes), only this process's
    // writers to be through, which each take a bounded time.
    std::unique_lock<std::mutex> lock(g_ownerLock, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + kRuvexOwnerLockWait;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kLockStep);
    if (!lock.owns_lock()) {
        RUVEX_LOG_ERROR("the slot owner file \"%s\" is not read: another update of this process held it for "
                        "more than %lld ms",
                        ruvex_owner_path().c_str(), static_cast<long long>(kRuvexOwnerLockWait.count()));
        return kRuvexOwnerLockBusy;
    }
    return loadLocked(ruvex_owner_path(), out);
}

namespace
{

// Reads the owner list, lets change edit it, and writes it back when change
// says it changed; all under the lock, so two updates never lose one another.
// change(path, owners) returns 0 (changed), kUnchanged, or a code to return.
constexpr uint32_t kUnchanged = 1;
constexpr const char *kLockSuffix = ".lock";

// Takes the lock within the process and then the flock on lockFile, each
// without blocking, retried every few milliseconds until the wait limit: 0,
// or the stop's 0x80000029 once stop() says so, or kRuvexOwnerLockBusy with
// the lock file named in the log.
uint32_t takeLocks(std::unique_lock<std::mutex> &inProcess, int lockFile, const std::string &lockPath,
                   const RuvexOwnerStop &stop)
{
    const auto deadline = std::chrono::steady_clock::now() + kRuvexOwnerLockWait;
    for (;;) {
        if (stop && stop()) {
            RUVEX_LOG("the wait for the slot owner lock \"%s\" ends: a stop was asked", lockPath.c_str());
            return toU32(CosRet::DEV_OP_CANCEL);
        }
        if (!inProcess.owns_lock())
            (void)inProcess.try_lock();
        if (inProcess.owns_lock()) {
            if (::flock(lockFile, LOCK_EX | LOCK_NB) == 0)
                return 0;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                RUVEX_LOG_ERROR("the slot owner lock \"%s\" cannot be taken: %s", lockPath.c_str(),
                                std::strerror(errno));
                return kUnreadable;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kLockStep);
    }
    RUVEX_LOG_ERROR("the slot owner lock \"%s\" is held by %s for more than %lld ms: the slot owners are not "
                    "changed and the operation fails; unless an enrolment or deletion is under way there, end the "
                    "process that holds it (fuser -v \"%s\" names it)",
                    lockPath.c_str(), inProcess.owns_lock() ? "another process" : "another update of this process",
                    static_cast<long long>(kRuvexOwnerLockWait.count()), lockPath.c_str());
    return kRuvexOwnerLockBusy;
}

template <typename Change>
uint32_t updateOwners(const RuvexOwnerStop &stop, Change change)
{
    std::unique_lock<std::mutex> lock(g_ownerLock, std::defer_lock);
    const std::string path = ruvex_owner_path();
    const std::string lockPath = path + kLockSuffix;
    bool lockNotRegular = false;
    CommUtilFd lockFile(CommUtil_OpenOrCreateRegular(lockPath.c_str(), O_NOFOLLOW, 0600, &lockNotRegular));
    if (lockFile.fd < 0) {
        const int err = errno;
        // A folder at the lock's path fails the open itself (EISDIR), before
        // its kind can be looked at: no access would help there either.
        lockNotRegular = lockNotRegular || err == EISDIR;
        const std::string cause =
            lockNotRegular
                ? std::string()
                : refusedFileCause(lockPath, err, "while no program uses the driver: the driver makes it again",
                                   true);
        if (lockNotRegular) {
            RUVEX_LOG_ERROR("the slot owner lock \"%s\" is not a regular file", lockPath.c_str());
        } else if (isLink(lockPath, err)) {
            RUVEX_LOG_ERROR("the slot owner lock \"%s\" is a symbolic link, which the driver does not follow: the "
                            "slot owners are not changed and the operation fails; remove the link (the driver makes "
                            "the lock again)",
                            lockPath.c_str());
        } else if (!cause.empty()) {
            RUVEX_LOG_ERROR("the slot owner lock \"%s\" cannot be opened: %s; %s", lockPath.c_str(),
                            std::strerror(err), cause.c_str());
        } else {
            const size_t slash = lockPath.rfind('/');
            const std::string folder =
                slash == std::string::npos ? "." : slash == 0 ? "/" : lockPath.substr(0, slash);
            RUVEX_LOG_ERROR("the slot owner lock \"%s\" cannot be opened: %s; the service needs write and search "
                            "access to the folder \"%s\", where the owner file and its lock are made beside the "
                            "configuration (or name a configuration in a folder it owns with ZEL_T7410_CONFIG)",
                            lockPath.c_str(), std::strerror(err), folder.c_str());
        }
        return kUnreadable;
    }
    const uint32_t taken = takeLocks(lock, lockFile.fd, lockPath, stop);
    if (taken != 0)
        return taken;
    // Closing the lock file at return releases the flock.
    std::vector<RuvexSlotOwner> owners;
    uint32_t rc = loadLocked(path, &owners);
    if (rc == 0)
        rc = change(path, owners);
    if (rc == kUnchanged)
        return 0;
    return rc != 0 ? rc : storeLocked(path, owners);
}

} // namespace

uint32_t ruvex_owner_set(const uint8_t serial[kRuvexOwnerSerialSize], uint32_t slot, int32_t uid,
                         const RuvexOwnerStop &stop)
{
    if (serial == nullptr || uid < 0)
        return toU32(CosRet::ARGUMENTBAD);
    return updateOwners(stop, [&](const std::string &path, std::vector<RuvexSlotOwner> &owners) -> uint32_t {
        bool replaced = false;
        for (RuvexSlotOwner &o : owners) {
            if (o.slot == slot && std::memcmp(o.serial, serial, kRuvexOwnerSerialSize) == 0) {
                o.uid = uid;
                replaced = true;
            }
        }
        if (replaced)
            return 0;
        if (owners.size() >= kRuvexOwnerMaxEntries) {
            const size_t before = owners.size();
            const size_t dropped = ruvex_owner_trim(&owners, serial, kRuvexOwnerMaxEntries - 1);
            if (owners.size() >= kRuvexOwnerMaxEntries) {
                const size_t marks = static_cast<size_t>(
                    std::count_if(owners.begin(), owners.end(),
                                  [](const RuvexSlotOwner &o) { return o.slot == kRuvexOwnerDroppedSlot; }));
                const std::string kept =
                    marks == 0 ? std::string()
                               : " and " + std::to_string(marks) +
                                     " that each keep the slots of a module whose lines were dropped";
                RUVEX_LOG_ERROR("the slot owner file \"%s\" holds %zu lines of this module's slots%s, and keeps at "
                                "most %zu: the enrolment is refused; remove the lines of slots this module no longer "
                                "holds (synchronisation does, when \"sync_device_records\" is 1)",
                                path.c_str(), owners.size() - marks, kept.c_str(), kRuvexOwnerMaxEntries);
                return toU32(CosRet::DEV_STORAGE_FULL);
            }
            RUVEX_LOG_NOTICE("the slot owner file \"%s\" held %zu lines, and keeps at most %zu: the %zu oldest lines "
                             "of other modules' slots are dropped (if one of those modules is plugged in again, its "
                             "slots without a line are kept: a line in the file says its lines were dropped)",
                             path.c_str(), before, kRuvexOwnerMaxEntries, dropped);
        }
        RuvexSlotOwner entry{};
        std::memcpy(entry.serial, serial, kRuvexOwnerSerialSize);
        entry.slot = slot;
        entry.uid = uid;
        owners.push_back(entry);
        return 0;
    });
}

uint32_t ruvex_owner_check(const RuvexOwnerStop &stop)
{
    return updateOwners(stop, [](const std::string &, std::vector<RuvexSlotOwner> &) { return kUnchanged; });
}

RuvexOwnerNoAccountNames::RuvexOwnerNoAccountNames() : m_outer(t_noAccountNames)
{
    t_noAccountNames = true;
}

RuvexOwnerNoAccountNames::~RuvexOwnerNoAccountNames()
{
    t_noAccountNames = m_outer;
}

uint32_t ruvex_owner_forget(const uint8_t serial[kRuvexOwnerSerialSize], const std::vector<uint32_t> &slots,
                            const RuvexOwnerStop &stop)
{
    if (serial == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    return updateOwners(stop, [&](const std::string &, std::vector<RuvexSlotOwner> &owners) -> uint32_t {
        const size_t before = owners.size();
        owners.erase(std::remove_if(owners.begin(), owners.end(),
                                    [&](const RuvexSlotOwner &o) {
                                        return std::memcmp(o.serial, serial, kRuvexOwnerSerialSize) == 0 &&
                                               std::find(slots.begin(), slots.end(), o.slot) != slots.end();
                                    }),
                     owners.end());
        return owners.size() == before ? kUnchanged : 0;
    });
}

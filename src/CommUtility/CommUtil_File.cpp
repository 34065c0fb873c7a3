#include "CommUtil_File.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommUtil_Log.h"

namespace
{

// Runs step(done), which moves up to the rest of count bytes from offset done
// and returns how many it moved, until all count are moved; an interrupted
// step is repeated. Stops early at a step that moves nothing (end of file, or
// no progress). Returns the bytes moved, or -1 (errno set) when a step fails.
template <class Step> ssize_t repeatUntilDone(size_t count, Step step)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t CommUtil_ReadUpTo(int fd, void *buf, size_t count)
{
    unsigned char *bytes = static_cast<unsigned char *>(buf);
    return repeatUntilDone(count, [&](size_t done) { return ::read(fd, bytes + done, count - done); });
}

bool CommUtil_WriteAll(int fd, const void *data, size_t count)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    return repeatUntilDone(count, [&](size_t done) { return ::write(fd, bytes + done, count - done); }) ==
           static_cast<ssize_t>(count);
}

namespace
{

// Opens without blocking, so that a FIFO or a device node at the path never
// holds the caller (opening a FIFO waits for its other end), then examines
// what was opened: anything but a regular file is refused, and a regular
// file goes back to blocking reads and writes.
int openRegular(const char *path, int flags, mode_t mode, size_t *size, bool *notRegular)
{
    *notRegular = false;
    CommUtilFd file(::open(path, flags | O_CLOEXEC | O_NONBLOCK, mode));
    if (file.fd < 0)
        return -1;
    struct stat st = {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *notRegular = true;
        return -1;
    }
    const int status = ::fcntl(file.fd, F_GETFL);
    if (status < 0 || ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return -1;
    if (size != nullptr)
        *size = static_cast<size_t>(st.st_size);
    return file.release();
}

} // namespace

int CommUtil_OpenRegular(const char *path, int extraFlags, size_t *size, bool *notRegular)
{
    return openRegular(path, O_RDONLY | extraFlags, 0, size, notRegular);
}

int CommUtil_OpenOrCreateRegular(const char *path, int extraFlags, mode_t mode, bool *notRegular)
{
    return openRegular(path, O_RDWR | O_CREAT | extraFlags, mode, nullptr, notRegular);
}

namespace
{

// Gives the temporary file the old one's owner, group and mode. An owner
// the process may not give is told in *change (the group is still kept
// where the process is a member of it); 0, or the errno of a failed fchmod.
int keepOwnerAndMode(int fd, const struct stat &old, CommUtilOwnerChange *change)
{
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        struct stat now = {};
        if (::fstat(fd, &now) != 0)
            return errno;
        change->changed = now.st_uid != old.st_uid || now.st_gid != old.st_gid;
        change->oldUid = old.st_uid;
        change->oldGid = old.st_gid;
        change->newUid = now.st_uid;
        change->newGid = now.st_gid;
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

} // namespace

int CommUtil_ReplaceFile(const std::string &target, const void *data, size_t size, bool keepOwner, bool *tempMade,
                         CommUtilOwnerChange *change)
{
    CommUtilOwnerChange scratch;
    if (change == nullptr)
        change = &scratch;
    *change = CommUtilOwnerChange();
    if (tempMade != nullptr)
        *tempMade = false;
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";

    CommUtilFd file(::mkostemp(&temp[0], O_CLOEXEC)); // created 0600
    if (file.fd < 0)
        return errno;
    if (tempMade != nullptr)
        *tempMade = true;
    struct stat old = {};
    bool ok = true;
    if (keepOwner && ::stat(target.c_str(), &old) == 0) {
        const int err = keepOwnerAndMode(file.fd, old, change);
        if (err != 0) {
            ::unlink(temp.c_str());
            return err;
        }
    }
    ok = ok && CommUtil_WriteAll(file.fd, data, size) && ::fsync(file.fd) == 0;
    ok = (::close(file.release()) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int err = errno != 0 ? errno : EIO;
        ::unlink(temp.c_str());
        return err;
    }
    // Make the rename itself durable; the new content is already in place.
    CommUtilFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0)
        (void)::fsync(directory.fd);
    return 0;
}

namespace
{

// "uid N (name)" or "gid N (name)", without the name when none is known.
std::string account(bool user, unsigned id)
{
    std::vector<char> buffer(4096);
    std::string name;
    if (user) {
        struct passwd entry = {};
        struct passwd *found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_name != nullptr)
            name = found->pw_name;
    } else {
        struct group entry = {};
        struct group *found = nullptr;
        if (::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->gr_name != nullptr)
            name = found->gr_name;
    }
    return std::string(user ? "uid " : "gid ") + std::to_string(id) + (name.empty() ? "" : " (" + name + ")");
}

} // namespace

int CommUtil_RewriteKeepingOwner(const std::string &target, const void *data, size_t size, const char *what)
{
    CommUtilOwnerChange change;
    const int err = CommUtil_ReplaceFile(target, data, size, true, nullptr, &change);
    if (err == 0 && change.changed)
        RUVEX_LOG_WARN("%s \"%s\" was rewritten by %s, which may not give a file to another user: it belonged to "
                       "%s, %s and now belongs to %s, %s (its mode is kept); a service running as its old owner may "
                       "no longer be able to rewrite it: give it back with chown %u:%u \"%s\"",
                       what, target.c_str(), account(true, ::geteuid()).c_str(), account(true, change.oldUid).c_str(),
                       account(false, change.oldGid).c_str(), account(true, change.newUid).c_str(),
                       account(false, change.newGid).c_str(), static_cast<unsigned>(change.oldUid),
                       static_cast<unsigned>(change.oldGid), target.c_str());
    return err;
}

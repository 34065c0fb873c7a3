#include "CommUtil_File.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The access control list a file carries beyond its mode bits. Copied as the
// kernel hands it over, never parsed: the bytes go back to the same kernel.
constexpr const char *kAccessAcl = "system.posix_acl_access";

bool noAclHere(int err)
{
    return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP;
}

// Reads path's access ACL into *acl (left empty when the file has none, or
// its file system keeps none); 0 or the errno of a failed read.
int readAcl(const std::string &path, std::vector<char> *acl)
{
    acl->clear();
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t need = ::getxattr(path.c_str(), kAccessAcl, nullptr, 0);
        if (need < 0)
            return noAclHere(errno) ? 0 : errno;
        acl->resize(static_cast<size_t>(need));
        const ssize_t got = ::getxattr(path.c_str(), kAccessAcl, acl->data(), acl->size());
        if (got >= 0) {
            acl->resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) // ERANGE: it grew between the two calls
            return noAclHere(errno) ? (acl->clear(), 0) : errno;
    }
    return ERANGE;
}

// Gives the temporary file the old one's owner, group, mode and ACL, as far
// as the process may; *whole tells whether all of them were carried. What
// could not be carried never widens access: under another group, or without
// the old ACL, the group bits are at most the others' (with an ACL, the
// group bits are its mask, the most any named user or group had, and under
// another group they would reach other people). An ACL the temporary file
// inherited from a default ACL of the folder goes: the old file did not
// grant it. 0, or the errno of a step that failed.
int carryAccess(int fd, const std::string &path, const struct stat &old, CommUtilOwnerChange *change, bool *whole)
{
    *whole = false;
    std::vector<char> acl;
    const int aclErr = readAcl(path, &acl);
    if (aclErr != 0)
        return aclErr;
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid); // the group alone, where the process is in it
    struct stat now = {};
    if (::fstat(fd, &now) != 0)
        return errno;
    const bool ownerKept = now.st_uid == old.st_uid;
    const bool groupKept = now.st_gid == old.st_gid;
    if (::fremovexattr(fd, kAccessAcl) != 0 && !noAclHere(errno))
        return errno;
    mode_t mode = old.st_mode & 07777;
    // The ACL goes on after the mode: setting it sets the group bits to its mask.
    const bool aclKept = acl.empty() || (groupKept && ::fchmod(fd, mode) == 0 &&
                                         ::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0);
    if (!groupKept || !aclKept) {
        const mode_t others = mode & S_IRWXO;
        mode = (mode & ~static_cast<mode_t>(S_IRWXG | S_ISGID)) | (mode & (others << 3));
    }
    if (!ownerKept)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if ((acl.empty() || !aclKept) && ::fchmod(fd, mode) != 0)
        return errno;
    *whole = ownerKept && groupKept && aclKept;
    change->changed = !*whole;
    change->aclDropped = !aclKept;
    change->oldUid = old.st_uid;
    change->oldGid = old.st_gid;
    change->newUid = now.st_uid;
    change->newGid = now.st_gid;
    return 0;
}

constexpr int kNotWritable = -1;

// Writes data over the file at path itself, which keeps whatever the file
// carries (owner, group, mode, ACL, links to it). Taken only where a renamed
// file could not carry them all: a rename is whole at once, this is not.
// So that a failure never leaves a mix of old and new, the room for the new
// content is reserved before any byte changes (a full disk or a size limit
// then fails first, with the file as it was), and a write that still fails
// puts the old bytes, read beforehand, back into room they had. What stays
// open is the process or the machine stopping between the write's first
// byte and its flush, which a rename would have covered; the files written
// so are small (one write call, most often one page). Returns 0,
// the errno of a failed step (the old content back in place), or
// kNotWritable when the process may not write the file (or not read back
// what it would have to restore), which leaves it untouched.
int rewriteInPlace(const std::string &path, const struct stat &old, const void *data, size_t size)
{
    CommUtilFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st = {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != old.st_dev ||
        st.st_ino != old.st_ino)
        return kNotWritable;
    std::vector<unsigned char> before(static_cast<size_t>(st.st_size));
    if (CommUtil_ReadUpTo(file.fd, before.data(), before.size()) != static_cast<ssize_t>(before.size()))
        return kNotWritable;
    if (size > before.size()) {
        // The size stays as it is until the write: a reader in between sees
        // the old content, not a tail of zeros.
        struct rlimit limit = {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
            return EFBIG;
        if (::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            return errno;
    }
    auto put = [&](const void *bytes, size_t count) {
        return ::lseek(file.fd, 0, SEEK_SET) == 0 && CommUtil_WriteAll(file.fd, bytes, count) &&
               ::ftruncate(file.fd, static_cast<off_t>(count)) == 0 && ::fsync(file.fd) == 0;
    };
    errno = 0;
    if (put(data, size))
        return 0;
    const int err = errno != 0 ? errno : EIO;
    (void)put(before.data(), before.size());
    return err;
}

} // namespace

std::string CommUtil_ResolveLink(const std::string &path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

int CommUtil_ReplaceFile(const std::string &target, const void *data, size_t size, bool keepOwner, bool *tempMade,
                         CommUtilOwnerChange *change)
{
    CommUtilOwnerChange scratch;
    if (change == nullptr)
        change = &scratch;
    *change = CommUtilOwnerChange();
    if (tempMade != nullptr)
        *tempMade = false;
    // A symbolic link to a file kept beside the configuration is not the
    // file: its target is rewritten, beside itself, and the link stays. A
    // link to nothing is refused, not followed into a new file. (The stores,
    // which ask for no owner to be kept, replace a name as they find it.)
    struct stat link = {};
    std::string path = target;
    if (keepOwner && ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(target.c_str(), resolved) == nullptr)
            return errno;
        path = resolved;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";

    CommUtilFd file(::mkostemp(&temp[0], O_CLOEXEC)); // created 0600
    if (file.fd < 0)
        return errno;
    if (tempMade != nullptr)
        *tempMade = true;
    struct stat old = {};
    if (keepOwner && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        bool whole = false;
        int err = carryAccess(file.fd, path, old, change, &whole);
        if (err == 0 && !whole) {
            err = rewriteInPlace(path, old, data, size);
            if (err != kNotWritable) {
                ::unlink(temp.c_str());
                *change = CommUtilOwnerChange();
                return err;
            }
            err = 0; // replaced all the same, with what could be carried: the caller says what changed
        }
        if (err != 0) {
            *change = CommUtilOwnerChange();
            ::unlink(temp.c_str());
            return err;
        }
    }
    errno = 0;
    bool ok = CommUtil_WriteAll(file.fd, data, size) && ::fsync(file.fd) == 0;
    ok = (::close(file.release()) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno != 0 ? errno : EIO;
        ::unlink(temp.c_str());
        *change = CommUtilOwnerChange();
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
    if (err == 0 && change.changed) {
        // The file is the process's now, so its next rewrite keeps it and
        // says nothing. The fix is for a file that must be given back: it
        // also lets the process write it, so that later rewrites go in place
        // and keep what it is given (a file of the process's own that only
        // lacked the owner's write bit needs that bit, not an ACL entry).
        const std::string file = CommUtil_ResolveLink(target);
        const unsigned self = static_cast<unsigned>(::geteuid());
        const std::string letWrite = change.oldUid == self
                                         ? "chmod u+w \"" + file + "\""
                                         : "setfacl -m u:" + std::to_string(self) + ":rw \"" + file + "\"";
        RUVEX_LOG_WARN("%s \"%s\" was rewritten by %s, which may neither write the file nor give a file to "
                       "another user: it belonged to %s, %s and now belongs to %s, %s%s (no one else gains access "
                       "by it); later rewrites by this user keep it so and say nothing; to give it back its owner "
                       "and group, and let this user write it so that later rewrites keep them: chown %u:%u "
                       "\"%s\"; %s",
                       what, file.c_str(), account(true, self).c_str(), account(true, change.oldUid).c_str(),
                       account(false, change.oldGid).c_str(), account(true, change.newUid).c_str(),
                       account(false, change.newGid).c_str(),
                       change.aclDropped ? ", without its access control list" : "",
                       static_cast<unsigned>(change.oldUid), static_cast<unsigned>(change.oldGid), file.c_str(),
                       letWrite.c_str());
    }
    return err;
}

#include "CommUtil_File.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "CommUtil_KeyFile.h"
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

// The journal of a rewrite in place. Its header: a magic, the device and
// inode of the file it is for, the content's length and an FNV-1a checksum
// of the header's other fields and the content, each 8 bytes in this
// machine's order (a journal never leaves the machine). A journal cut short,
// with blocks a power loss left unwritten, or for another file (one renamed
// over since) fails the check and is only removed.
constexpr unsigned char kJournalMagic[8] = {'z', 'e', 'l', '-', 'r', 'w', '1', '\n'};
constexpr size_t kJournalHeader = 40;
constexpr size_t kJournalMaxContent = size_t{64} << 20;
constexpr std::chrono::milliseconds kRewriteLockWait{5000};
constexpr std::chrono::milliseconds kRewriteLockStep{10};

uint64_t fnv1a(uint64_t hash, const unsigned char *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    return hash;
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

void syncFolder(const std::string &folder)
{
    CommUtilFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0)
        (void)::fsync(directory.fd);
}

// Takes an flock on the file, without blocking, retried at short steps up to
// the wait limit (a writer holds it for a few writes and flushes): 0 or the
// errno (EWOULDBLOCK once the limit has passed).
int lockFile(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kRewriteLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(kRewriteLockStep);
    }
}

// Writes count bytes of data over the open file from its start, cuts it to
// that length and flushes it.
bool putWhole(int fd, const void *data, size_t count)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 && CommUtil_WriteAll(fd, data, count) &&
           ::ftruncate(fd, static_cast<off_t>(count)) == 0 && ::fsync(fd) == 0;
}

// With the file open and locked (st its stat): copies a whole journal of it
// over it, and removes every journal of it found. 0, or the errno of a step
// that failed (the journal then left for the next reader).
int finishLocked(int fd, const struct stat &st, const std::string &path)
{
    for (const std::string &journal : {CommUtil_RewriteJournalBeside(path), CommUtil_RewriteJournalInStore(path)}) {
        size_t size = 0;
        bool notRegular = false;
        CommUtilFd in(CommUtil_OpenRegular(journal.c_str(), O_NOFOLLOW, &size, &notRegular));
        if (in.fd < 0 && !notRegular)
            continue; // none there (or none this process may read)
        std::vector<unsigned char> bytes;
        if (in.fd >= 0 && size <= kJournalHeader + kJournalMaxContent) {
            bytes.resize(size);
            if (CommUtil_ReadUpTo(in.fd, bytes.data(), size) != static_cast<ssize_t>(size))
                bytes.clear();
        }
        const unsigned char *content = nullptr;
        size_t length = 0;
        if (CommUtil_ParseRewriteJournal(bytes.data(), bytes.size(), st.st_dev, st.st_ino, &content, &length)) {
            errno = 0;
            if (!putWhole(fd, content, length))
                return errno != 0 ? errno : EIO;
        }
        if (::unlink(journal.c_str()) == 0)
            syncFolder(folderOf(journal));
    }
    return 0;
}

// Writes the journal of data for the file st (path): beside it, or in the
// store folder when the process may make no file beside it. *journal names
// it. 0, or the errno of the step that failed (no journal left then).
int writeJournal(const std::string &path, const struct stat &st, const void *data, size_t size, std::string *journal)
{
    if (size > kJournalMaxContent)
        return EFBIG;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    *journal = CommUtil_RewriteJournalBeside(path);
    CommUtilFd out(::open(journal->c_str(), flags, 0600));
    const int besideErr = errno;
    if (out.fd < 0 && (besideErr == EACCES || besideErr == EPERM || besideErr == EROFS)) {
        const std::string store = CommUtil_StoreDir();
        (void)::mkdir(store.c_str(), 0700);
        *journal = CommUtil_RewriteJournalInStore(path);
        out.fd = ::open(journal->c_str(), flags, 0600);
        if (out.fd < 0) {
            const int storeErr = errno;
            const std::string folder = folderOf(path);
            RUVEX_LOG_ERROR("the file \"%s\" is not rewritten: this user may write it but make no file beside it "
                            "in \"%s\" (%s) nor in the driver's store folder \"%s\" (%s), and a rewrite in place "
                            "needs one of them for its journal; give this user write access to \"%s\", or create "
                            "\"%s\" as this user with mode 0700",
                            path.c_str(), folder.c_str(), std::strerror(besideErr), store.c_str(),
                            std::strerror(storeErr), folder.c_str(), store.c_str());
            return besideErr;
        }
    } else if (out.fd < 0) {
        return besideErr;
    }
    unsigned char header[kJournalHeader];
    const uint64_t fields[3] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                static_cast<uint64_t>(size)};
    std::memcpy(header, kJournalMagic, 8);
    std::memcpy(header + 8, fields, sizeof(fields));
    const uint64_t sum = fnv1a(fnv1a(kFnvBasis, header, 32), static_cast<const unsigned char *>(data), size);
    std::memcpy(header + 32, &sum, 8);
    struct stat made = {};
    errno = 0;
    const bool ok = ::fstat(out.fd, &made) == 0 && S_ISREG(made.st_mode) &&
                    CommUtil_WriteAll(out.fd, header, sizeof(header)) && CommUtil_WriteAll(out.fd, data, size) &&
                    ::fsync(out.fd) == 0;
    const int err = errno != 0 ? errno : EIO;
    if (!ok || ::close(out.release()) != 0) {
        ::unlink(journal->c_str());
        return ok ? EIO : err;
    }
    syncFolder(folderOf(*journal)); // its name must outlast a power loss before the file is touched
    return 0;
}

// Writes data over the file at path itself, which keeps whatever the file
// carries (owner, group, mode, ACL, links to it). Taken where a renamed file
// could not carry them all, or where no file can be made beside it. A
// rewrite in place is not whole at once as a rename is, so the new content
// goes to a journal first (above), made durable before the file is touched:
// a kill or a power loss in the file's write leaves a whole journal that the
// next reader or writer copies over it. Under an flock on the file, so that
// a reader never finishes a journal under a writer. The room for the new
// content is reserved before the write, so a full disk fails with the file
// untouched;
// a write that still fails puts the old bytes back (and removes the
// journal, so the failed rewrite is not finished later). Returns 0, the
// errno of a failed step (the old content in place), or kNotWritable when
// the process may not write the file (or read what it would restore).
int rewriteInPlace(const std::string &path, const struct stat &old, const void *data, size_t size)
{
    CommUtilFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st = {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != old.st_dev ||
        st.st_ino != old.st_ino)
        return kNotWritable;
    const int locked = lockFile(file.fd);
    if (locked != 0)
        return locked;
    const int finished = finishLocked(file.fd, st, path);
    if (finished != 0)
        return finished;
    if (::fstat(file.fd, &st) != 0)
        return errno;
    std::vector<unsigned char> before(static_cast<size_t>(st.st_size));
    if (::lseek(file.fd, 0, SEEK_SET) != 0 ||
        CommUtil_ReadUpTo(file.fd, before.data(), before.size()) != static_cast<ssize_t>(before.size()))
        return kNotWritable;
    // The journal, larger than the content, meets a size limit (and a full
    // disk it shares with the file) first; the room reserved then keeps the
    // size as it is until the write: a reader in between sees the old
    // content, not a tail of zeros.
    std::string journal;
    const int journalErr = writeJournal(path, st, data, size, &journal);
    if (journalErr != 0)
        return journalErr;
    if (size > before.size() && ::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        const int err = errno;
        if (::unlink(journal.c_str()) == 0)
            syncFolder(folderOf(journal));
        return err;
    }
    errno = 0;
    if (putWhole(file.fd, data, size)) {
        if (::unlink(journal.c_str()) == 0)
            syncFolder(folderOf(journal));
        return 0;
    }
    const int err = errno != 0 ? errno : EIO;
    // Back to the old content; where even that fails, the journal stays and
    // the next reader makes the file the new content, whole.
    if (putWhole(file.fd, before.data(), before.size()) && ::unlink(journal.c_str()) == 0)
        syncFolder(folderOf(journal));
    return err;
}

} // namespace

std::string CommUtil_RewriteJournalBeside(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folderOf(path) + "." + base + ".rewrite";
}

std::string CommUtil_RewriteJournalInStore(const std::string &path)
{
    std::string store = CommUtil_StoreDir();
    if (!store.empty() && store.back() != '/')
        store += '/';
    char name[40];
    std::snprintf(name, sizeof(name), ".rewrite-%016llx",
                  static_cast<unsigned long long>(
                      fnv1a(kFnvBasis, reinterpret_cast<const unsigned char *>(path.data()), path.size())));
    return store + name;
}

bool CommUtil_ParseRewriteJournal(const unsigned char *bytes, size_t size, dev_t dev, ino_t ino,
                                  const unsigned char **content, size_t *length)
{
    if (bytes == nullptr || size < kJournalHeader || std::memcmp(bytes, kJournalMagic, 8) != 0)
        return false;
    uint64_t fields[4];
    std::memcpy(fields, bytes + 8, sizeof(fields));
    if (fields[0] != static_cast<uint64_t>(dev) || fields[1] != static_cast<uint64_t>(ino) ||
        fields[2] != size - kJournalHeader)
        return false;
    if (fnv1a(fnv1a(kFnvBasis, bytes, 32), bytes + kJournalHeader, size - kJournalHeader) != fields[3])
        return false;
    *content = bytes + kJournalHeader;
    *length = size - kJournalHeader;
    return true;
}

int CommUtil_FinishRewrite(const std::string &path)
{
    struct stat st = {};
    if (::lstat(CommUtil_RewriteJournalBeside(path).c_str(), &st) != 0 &&
        ::lstat(CommUtil_RewriteJournalInStore(path).c_str(), &st) != 0)
        return 0; // nothing cut short: the common case costs two lookups
    CommUtilFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0)
        return errno == ENOENT ? 0 : errno;
    if (::fstat(file.fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return 0;
    const int locked = lockFile(file.fd);
    return locked != 0 ? locked : finishLocked(file.fd, st, path);
}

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
    struct stat old = {};
    const bool oldThere = keepOwner && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (oldThere) {
        // A rewrite in place that a kill cut short is finished first: left,
        // its journal would later be copied over what this one writes.
        const int finished = CommUtil_FinishRewrite(path);
        if (finished != 0)
            return finished;
        if (::stat(path.c_str(), &old) != 0)
            return errno;
    }

    CommUtilFd file(::mkostemp(&temp[0], O_CLOEXEC)); // created 0600
    if (file.fd < 0) {
        // A file the process may write in a folder where it may make none
        // (granted by its group or an ACL): written in place, its journal in
        // the store folder.
        const int err = errno;
        if (oldThere && (err == EACCES || err == EPERM)) {
            const int inPlace = rewriteInPlace(path, old, data, size);
            return inPlace == kNotWritable ? err : inPlace;
        }
        return err;
    }
    if (tempMade != nullptr)
        *tempMade = true;
    if (oldThere) {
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

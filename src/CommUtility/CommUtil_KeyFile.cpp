/*
 * Keeps per-installation key files and append-only files in the driver's store directory, creating
 * the directory (0700) and files (0600) on demand. A key is read from an existing file opened
 * without following links and is accepted only at the exact length; when the file is absent,
 * random bytes are written under a temporary name and linked into place, and losing that race to
 * another creator sends the caller back to read the winner's file. Names are plain file names
 * resolved against an open directory descriptor.
 */
#include "CommUtil_KeyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommUtil_File.h"

namespace {

constexpr const char *kDefaultStoreDir = "/etc/vqfingers/com.zel.t7410/";

// Closes the descriptor it holds when the scope ends; not copyable, so exactly one owner closes
// it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool plain_name(const char *name)
{
    // Refuses any name that could leave the store directory: one with a slash, "." or "..", or an
    // empty one.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) {
        return false;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Creates the missing components of an absolute or relative directory path
// with mode 0700.
bool ensure_dir(const std::string &dir)
{
    std::string path;
    size_t pos = 0;
    // Tries each prefix ending before a slash, then the whole path: "/a/b" tries "/a" and "/a/b",
    // skipping the empty prefix of an absolute path. Existing directories keep their own mode, and
    // the final stat catches a component that exists but is not a directory.
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) {
            next = dir.size();
        }
        path = dir.substr(0, next);
        if (!path.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        pos = next + 1;
    }
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool random_bytes(unsigned char *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // getrandom may return fewer bytes than asked, so the loop continues where it stopped; an
        // interrupted call is retried, and an error or zero return fails.
        const ssize_t n = getrandom(out + done, len - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens the existing file without following a link. Returns KEYFILE_OK with
// the key read, or an error; ENOENT is reported through *missing.
int32_t read_existing(int dirfd, const char *name, unsigned char *key, size_t len, bool *missing)
{
    *missing = false;
    // O_NOFOLLOW turns a symbolic link into ELOOP, reported as not regular; O_NONBLOCK keeps the
    // open of a FIFO from waiting, and the fstat below then refuses it.
    Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return KEYFILE_IO;
        }
        return errno == ELOOP ? KEYFILE_NOT_REGULAR : KEYFILE_IO;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return KEYFILE_IO;
    }
    if (!S_ISREG(st.st_mode)) {
        return KEYFILE_NOT_REGULAR;
    }
    // A file of any other length is neither read nor replaced.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != len) {
        return KEYFILE_WRONG_SIZE;
    }
    return CommUtil_ReadUpTo(fd.get(), key, len) == static_cast<ssize_t>(len) ? KEYFILE_OK : KEYFILE_IO;
}

// Writes fresh random bytes under a temporary name and links it to the final
// name; fails with EEXIST (reported through *raced) when another process made
// the file first.
int32_t create_new(int dirfd, const char *name, unsigned char *key, size_t len, bool *raced)
{
    *raced = false;
    if (!random_bytes(key, len)) {
        return KEYFILE_RANDOM;
    }
    unsigned char suffix[6];
    if (!random_bytes(suffix, sizeof suffix)) {
        return KEYFILE_RANDOM;
    }
    char tmp[256];
    // Twelve random hex digits keep concurrent creators apart; a name too long for the buffer is
    // reported as a bad argument.
    const int n = snprintf(tmp, sizeof tmp, ".%s.%02x%02x%02x%02x%02x%02x.tmp", name, suffix[0], suffix[1],
                           suffix[2], suffix[3], suffix[4], suffix[5]);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof tmp) {
        return KEYFILE_BAD_ARGUMENT;
    }
    {
        Fd fd(openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            return KEYFILE_IO;
        }
        // fchmod sets exactly 0600 whatever the umask made of the creation mode; the data is
        // flushed before it gets its final name.
        const bool ok = fchmod(fd.get(), 0600) == 0 && CommUtil_WriteAll(fd.get(), key, len) && fsync(fd.get()) == 0;
        if (!ok) {
            unlinkat(dirfd, tmp, 0);
            return KEYFILE_IO;
        }
    }
    // linkat never replaces an existing name, unlike rename.
    const int linked = linkat(dirfd, tmp, dirfd, name, 0);
    const int linkErr = errno;
    // The temporary name is removed on success and failure alike: after a link the final name
    // still holds the data.
    unlinkat(dirfd, tmp, 0);
    if (linked != 0) {
        *raced = linkErr == EEXIST;
        return KEYFILE_IO;
    }
    // Flushes the directory so the new name survives a crash; the result is not checked.
    fsync(dirfd);
    return KEYFILE_OK;
}

} // namespace

extern "C" {

const char *CommUtil_StoreDirOr(const char *fallback)
{
    // secure_getenv gives null in a secure-execution process, and an empty value counts as unset.
    const char *dir = secure_getenv("ZEL_T7410_STORAGE_DIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : fallback;
}

const char *CommUtil_StoreDir(void)
{
    return CommUtil_StoreDirOr(kDefaultStoreDir);
}

int32_t CommUtil_LoadOrCreateKeyFile(const char *name, unsigned char *key, size_t len)
{
    if (key == nullptr || len == 0 || !plain_name(name)) {
        return KEYFILE_BAD_ARGUMENT;
    }
    const std::string dir = CommUtil_StoreDir();
    int32_t rc = KEYFILE_IO;
    if (ensure_dir(dir)) {
        Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirfd.get() >= 0) {
            // Two rounds: a file another process creates between our look
            // and our link is read on the second.
            for (int round = 0; round < 2; ++round) {
                bool missing = false;
                rc = read_existing(dirfd.get(), name, key, len, &missing);
                if (!missing) {
                    break;
                }
                bool raced = false;
                // Should this also lose the race in the second round, rc stays KEYFILE_IO and the
                // loop ends.
                rc = create_new(dirfd.get(), name, key, len, &raced);
                if (!raced) {
                    break;
                }
            }
        }
    }
    if (rc != KEYFILE_OK) {
        // Also wipes random bytes that a failed creation never stored.
        explicit_bzero(key, len);
    }
    return rc;
}
}

extern "C" int CommUtil_OpenStoreFileForAppend(const char *name)
{
    if (!plain_name(name)) {
        return -1;
    }
    const std::string dir = CommUtil_StoreDir();
    if (!ensure_dir(dir)) {
        return -1;
    }
    Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0) {
        return -1;
    }
    // O_APPEND puts every write at the current end; O_NONBLOCK keeps a FIFO in its place from
    // blocking the open, and fstat then refuses it.
    const int fd = openat(dirfd.get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

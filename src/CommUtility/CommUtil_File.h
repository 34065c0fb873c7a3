// Whole-file reads and atomic replacement, shared by every host store (the
// configuration, the slot owners, the template and key files).
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// A file descriptor owned by one scope: closed when the scope ends, so that
// no early return leaks one.
struct CommUtilFd {
    int fd = -1;
    explicit CommUtilFd(int f) : fd(f) {}
    CommUtilFd(const CommUtilFd &) = delete;
    CommUtilFd &operator=(const CommUtilFd &) = delete;
    ~CommUtilFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Hands the descriptor over to the caller.
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Reads up to count bytes from fd, retrying interrupted reads and stopping
// early only at end of file. Returns the bytes read, or -1 (errno set) when a
// read fails.
ssize_t CommUtil_ReadUpTo(int fd, void *buf, size_t count);
// Writes all count bytes to fd, retrying interrupted writes; false when a
// write fails or makes no progress (a full disk or a size limit).
bool CommUtil_WriteAll(int fd, const void *data, size_t count);

// Opens path read-only and close-on-exec (plus extraFlags, e.g. O_NOFOLLOW)
// when it is a regular file, and gives its size. Returns the descriptor (the
// caller closes it); -1 when it cannot be opened (errno set, *notRegular
// false) or is not a regular file or cannot be examined (*notRegular true).
// Never blocks on what it finds: a FIFO or a device node at the path is
// refused as not a regular file, without waiting for the other end.
int CommUtil_OpenRegular(const char *path, int extraFlags, size_t *size, bool *notRegular);
// As CommUtil_OpenRegular, read-write, creating a missing file with mode
// (a lock file, for instance).
int CommUtil_OpenOrCreateRegular(const char *path, int extraFlags, mode_t mode, bool *notRegular);

// The file a path names: the target of a symbolic link at path (resolved
// whole), or path itself when it is no link or its target cannot be found.
std::string CommUtil_ResolveLink(const std::string &path);

// Who a replaced file belonged to and belongs to now, when the process could
// neither carry the old file's owner, group and access control list over to
// the new file (only root may give a file away) nor write the old file in
// place: the new file is the process's, and *aclDropped tells whether an
// access control list was lost with it.
struct CommUtilOwnerChange {
    bool changed = false;
    bool aclDropped = false;
    uid_t oldUid = 0;
    gid_t oldGid = 0;
    uid_t newUid = 0;
    gid_t newGid = 0;
};

// Replaces the file at target with size bytes of data: written to a hidden
// temporary file ".<name>.XXXXXX" in the same directory (0600), flushed,
// renamed over it and the rename flushed, so a reader sees the old content
// or the new, never a part. With keepOwner, a symbolic link at target
// stays: its target is the file replaced (a link to nothing is refused with
// its errno), and the new file gets the old one's owner, group, mode and
// access control list; where the process may not give them all, the old
// file is written in place instead when the process may write it (never
// left half written: see rewriteInPlace and the journal below; also where
// no temporary file can be made beside it), and otherwise replaced with what
// could be carried, giving the group and others never more than they had.
// Returns 0 or the errno of the step that failed (EIO when a step failed
// without one); *tempMade tells whether the temporary file could be made,
// *change what could not be kept. A failure leaves the old file as it was
// and no temporary file behind.
int CommUtil_ReplaceFile(const std::string &target, const void *data, size_t size, bool keepOwner,
                         bool *tempMade = nullptr, CommUtilOwnerChange *change = nullptr);
// A rewrite written in place goes through a journal first: the whole new
// content, with a header naming the file (device and inode), its length and
// a checksum, is made durable in ".<name>.rewrite" beside the file, or, when
// the process may make no file there, in the driver's store folder
// (CommUtil_StoreDir()) as ".rewrite-<16 hex digits of the path>". Only then
// is the file itself written; the journal goes once that is flushed.
// CommUtil_FinishRewrite(path) is what every reader of such a file calls
// before it opens the file: a whole journal for the file is copied over it
// (a kill or a power loss cut its rewrite short), a partial or stale one is
// removed (the file was not touched yet). It holds an flock on the file
// meanwhile, as the writer does. Returns 0, or the errno of a step that
// failed (the file then as the reader finds it).
int CommUtil_FinishRewrite(const std::string &path);
// The two places a journal of path may be (beside it, in the store folder).
std::string CommUtil_RewriteJournalBeside(const std::string &path);
std::string CommUtil_RewriteJournalInStore(const std::string &path);
// Checks a journal's bytes: true, with *content pointing into bytes and
// *length set, when they are whole and name the file dev/ino.
bool CommUtil_ParseRewriteJournal(const unsigned char *bytes, size_t size, dev_t dev, ino_t ino,
                                  const unsigned char **content, size_t *length);

// The rewrite of a file the driver keeps beside the configuration (what
// names it in messages: "the configuration file", "the slot owner file"):
// CommUtil_ReplaceFile keeping owner, group, mode and access control list;
// where they could not be kept, a warning says whose the file was and is,
// and how to keep its owner at later rewrites. Returns as
// CommUtil_ReplaceFile.
int CommUtil_RewriteKeepingOwner(const std::string &target, const void *data, size_t size, const char *what);

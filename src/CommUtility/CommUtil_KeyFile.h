// Per-installation keys: a key the host alone uses is made once with
// getrandom() and kept in a 0600 file of the driver's store directory. A lost
// key file means the data it protected is unreadable and must be made again.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Results of CommUtil_LoadOrCreateKeyFile.
enum CommUtilKeyFileRet : int32_t {
    KEYFILE_OK = 0,
    KEYFILE_BAD_ARGUMENT = -1, // null buffer, zero length or a name that is not a plain file name
    KEYFILE_IO = -2,           // the directory or file cannot be opened, read, written or renamed
    KEYFILE_WRONG_SIZE = -3,   // the file exists with another size; it is left as it is
    KEYFILE_NOT_REGULAR = -4,  // a symbolic link or something other than a regular file is in its place
    KEYFILE_RANDOM = -5,       // the system's random source failed
};

// The driver's store directory: $ZEL_T7410_STORAGE_DIR when set (tests),
// else "/etc/vqfingers/com.zel.t7410/".
const char *CommUtil_StoreDir(void);
// $ZEL_T7410_STORAGE_DIR when set, else `fallback`: the override that points
// every host store of the driver at one directory (tests, the demo).
const char *CommUtil_StoreDirOr(const char *fallback);

// Fills key with the len bytes of the key file `name` in the store directory,
// creating the directory (0700) and the file (0600, fresh random bytes;
// written to a temporary name, flushed and renamed) when missing. Never
// replaces an existing file. On failure key is zeroed.
int32_t CommUtil_LoadOrCreateKeyFile(const char *name, unsigned char *key, size_t len);
}

extern "C" {

// Opens the file `name` of the store directory for appending: the directory
// is created as for key files (0700), the file, when new, with mode 0600; a
// symbolic link in its place is refused (O_NOFOLLOW), as is anything other
// than a regular file. Returns the descriptor (the caller closes it) or -1;
// a name that is not a plain file name gives -1.
int CommUtil_OpenStoreFileForAppend(const char *name);
}

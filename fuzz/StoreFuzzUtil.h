// Shared by the host store fuzzers: a private key store in a temporary
// directory, so the stores' key files are made there once. The directory is
// in memory where the system has /dev/shm, so the stores' syncs cost nothing.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ftw.h>
#include <unistd.h>

inline std::string &storeFuzzDir()
{
    static std::string dir;
    return dir;
}

inline void storeFuzzCleanUp()
{
    nftw(
        storeFuzzDir().c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Makes the directory (removed when the fuzzer exits) and returns its path.
inline std::string storeFuzzSetUp(const char *tag)
{
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/zel-fuzz-" + tag + "-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        abort();
    }
    setenv("ZEL_T7410_STORAGE_DIR", (dir + "/keys").c_str(), 1);
    storeFuzzDir() = dir;
    atexit(storeFuzzCleanUp);
    return dir;
}

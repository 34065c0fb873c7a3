// The algorithm fuzzers' key store: a private temporary directory holding the
// fixed test key their seeds were sealed with, set as the store directory, and
// the envelope sealing that lets a fuzzer hand the readers sealed records.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_lib_record.h"

namespace g3fuzz
{

inline std::string &storeDir()
{
    static std::string dir;
    return dir;
}

inline void removeStore()
{
    unlink((storeDir() + "/" G3_KEY_FILE_NAME).c_str());
    rmdir(storeDir().c_str());
}

// Makes /tmp/zel-fuzz-<name>-XXXXXX with the key file (byte i = i * 37 + 11),
// removed at exit, and points ZEL_T7410_STORAGE_DIR at it. Aborts on failure.
inline void useTestKeyStore(const char *name)
{
    std::string pattern = std::string("/tmp/zel-fuzz-") + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        abort();
    }
    storeDir() = pattern;
    atexit(removeStore);
    uint8_t key[G3_KEY_FILE_SIZE];
    for (size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::string path = storeDir() + "/" G3_KEY_FILE_NAME;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, key, sizeof key) != static_cast<ssize_t>(sizeof key) || close(fd) != 0) {
        abort();
    }
    setenv("ZEL_T7410_STORAGE_DIR", storeDir().c_str(), 1);
}

// The bytes, sealed in their envelope under `selector` when asked (as given
// when sealing refuses them).
inline std::vector<uint8_t> sealedIf(const uint8_t *data, size_t size, bool seal, int32_t selector)
{
    std::vector<uint8_t> out(data, data + size);
    if (seal && size > 0) {
        out.resize(size + 8);
        int32_t n = static_cast<int32_t>(size);
        if (g3api_encrypt_feature(out.data(), &n, selector) == 0) {
            out.resize(static_cast<size_t>(n));
        } else {
            out.resize(size);
        }
    }
    return out;
}

} // namespace g3fuzz

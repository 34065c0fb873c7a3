// Feeds two packed templates of arbitrary bytes to the duplicate check of two
// templates, each either as given or sealed first in its envelope under the
// fixed test key (written as the key file of a temporary store), so that the
// envelope opener, the E reader and the template comparison all see
// attacker-chosen records. Each template is an exact heap copy.
//
// Input: flags byte (bit 0 seal A, bit 1 seal B, bit 2 pass a threshold),
// length of A (16-bit little-endian), A's bytes, then B's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "FuzzInput.h"
#include "KernelSysLib.h"
#include "ZuroAlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_lib_record.h"
#include "g3_swipe.h"

namespace
{
char g_storeDir[] = "/tmp/zel-fuzz-dupcheck-XXXXXX";

void removeStore()
{
    const std::string key = std::string(g_storeDir) + "/" G3_KEY_FILE_NAME;
    unlink(key.c_str());
    rmdir(g_storeDir);
}

// Key byte i is i * 37 + 11, as the verify fuzzer's seeds use.
void writeTestKey()
{
    uint8_t key[G3_KEY_FILE_SIZE];
    for (size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::string path = std::string(g_storeDir) + "/" G3_KEY_FILE_NAME;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, key, sizeof key) != static_cast<ssize_t>(sizeof key) || close(fd) != 0) {
        abort();
    }
}

std::vector<uint8_t> prepare(const uint8_t *data, size_t size, bool seal)
{
    std::vector<uint8_t> out(data, data + size);
    if (seal && size > 0) {
        out.resize(size + 8);
        int32_t n = static_cast<int32_t>(size);
        if (g3api_encrypt_feature(out.data(), &n, G3_TEMPLATE_KEY_SELECTOR) == 0) {
            out.resize(static_cast<size_t>(n));
        } else {
            out.resize(size);
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkdtemp(g_storeDir) == nullptr) {
        abort();
    }
    atexit(removeStore);
    writeTestKey();
    setenv("ZEL_T7410_STORAGE_DIR", g_storeDir, 1);
    g_log_level = 7;
    const uint8_t zeros[64] = {};
    if (algorithm_initialization_by_sensor(zeros, 64, 29, 0) != 0) {
        abort();
    }
    g_opt->ml_descriptor = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 3 + 2 * 65535) {
        return 0;
    }
    const uint8_t flags = data[0];
    size_t alen = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    alen = alen > size - 3 ? size - 3 : alen;
    const std::vector<uint8_t> a = prepare(data + 3, alen, (flags & 1) != 0);
    const std::vector<uint8_t> b = prepare(data + 3 + alen, size - 3 - alen, (flags & 2) != 0);
    auto ca = fuzzsupport::exactCopy(a.data(), a.size());
    auto cb = fuzzsupport::exactCopy(b.data(), b.size());
    const int32_t threshold = 40;
    const int32_t rc = g3api_algo_enroll_duplicate_check(ca.get(), cb.get(), static_cast<int32_t>(a.size()),
                                                         static_cast<int32_t>(b.size()),
                                                         (flags & 4) != 0 ? &threshold : nullptr);
    const bool known = rc == 101 || rc == 104 || (rc <= -1000 && rc >= -1030);
    if (!known) {
        abort();
    }
    return 0;
}

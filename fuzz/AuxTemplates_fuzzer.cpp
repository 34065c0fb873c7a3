// Feeds a packed template of arbitrary bytes, as given or first sealed in its
// envelope under the fixed test key, to the template entry points of the
// auxiliary interface: the check, the quality figures, the easy-mode switch
// (which rewrites the caller's bytes in place) and the duplicate-check
// database of an enrolment. Every template is an exact heap copy; the stated
// length may exceed the limits, but never the bytes handed in.
//
// Input: flags byte (bit 0 seal), then the template's bytes.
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
#include "g3_aux_api.h"
#include "g3_session.h"

namespace
{
char g_storeDir[] = "/tmp/zel-fuzz-auxtpl-XXXXXX";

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
    if (size < 1 || size > 1 + 300000) {
        return 0;
    }
    const std::vector<uint8_t> t = prepare(data + 1, size - 1, (data[0] & 1) != 0);
    const auto known = [](int32_t rc) { return rc == 0 || (rc <= -1000 && rc >= -1030); };
    auto c = fuzzsupport::exactCopy(t.data(), t.size());
    const uint32_t len = static_cast<uint32_t>(t.size());
    if (!known(g3api_algo_check_enroll_template(c.get(), len))) {
        abort();
    }
    uint32_t a = 0, b = 0, e = 0;
    if (!known(g3api_evaluate_enroll_quality(c.get(), len, &a, &b, &e)) || a > 100000 || b > 100) {
        abort();
    }
    uint8_t *ptrs[1] = {c.get()};
    int32_t lens[1] = {static_cast<int32_t>(len)};
    _verify_init_ vi{ptrs, lens, 1};
    if (!known(g3api_disable_easy_mode(&vi)) || lens[0] > static_cast<int32_t>(len)) {
        abort();
    }
    g3_enroll_context *ctx = enroll_init();
    if (ctx == nullptr) {
        abort();
    }
    lens[0] = static_cast<int32_t>(len);
    ptrs[0] = c.get();
    if (!known(g3api_algo_enroll_setDB(ctx, &vi))) {
        abort();
    }
    enroll_uninit(ctx);
    return 0;
}

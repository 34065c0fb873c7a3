// Reads arbitrary bytes as the account file the BIOS fingerprint mode looks a
// uid up in (the first four input bytes are the uid). A name found is an
// account of the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "bios_info/bios_account.h"

namespace
{

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzzsupport::inputFileFor("ZEL_T7410_PASSWD", "/tmp/zel-fuzz-passwd-XXXXXX", "passwd");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int32_t uid = 0;
    if (size >= sizeof uid) {
        std::memcpy(&uid, data, sizeof uid);
        data += sizeof uid;
        size -= sizeof uid;
    }
    fuzzsupport::writeInput(g_path, data, size);
    std::string name;
    if (ruvex_bios_account_name(uid, name) &&
        (name.size() > size || memmem(data, size, name.data(), name.size()) == nullptr))
        std::abort();
    return 0;
}

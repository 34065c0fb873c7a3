// Reads arbitrary bytes as the firmware's fingerprint user table. Every taken
// record must come back with terminated names and at most ten records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bios_info/bios_info.h"
#include "FuzzInput.h"

namespace
{

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzzsupport::inputFileFor("ZEL_T7410_BIOS_INFO", "/tmp/zel-fuzz-bios-XXXXXX", "bios_info");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::writeInput(g_path, data, size);

    _USER_INFO users[kBiosUserMax];
    uint64_t count = 0;
    if (get_bios_user_info(users, &count) == 0) {
        if (count > kBiosUserMax)
            std::abort();
        for (uint64_t i = 0; i < count; ++i)
            if (memchr(users[i].userName, 0, sizeof users[i].userName) == nullptr ||
                memchr(users[i].text, 0, sizeof users[i].text) == nullptr)
                std::abort();
    }
    std::string name;
    std::vector<uint8_t> sn;
    (void)get_user_name_and_sn_by_bio_id(size != 0 ? data[0] : 0, name, sn);
    return 0;
}

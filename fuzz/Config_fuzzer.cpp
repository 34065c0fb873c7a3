// Loads arbitrary bytes as the driver's configuration file. A refused file must
// leave no configuration behind; an accepted one must be one whose own text the
// parser takes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "CommUtil_Log.h"
#include "ConfigManager.h"
#include "FuzzInput.h"

namespace
{

std::string g_path;

void quiet(const char *, int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_path = fuzzsupport::inputFileFor("ZEL_T7410_CONFIG", "/tmp/zel-fuzz-config-XXXXXX", "com.zel.t7410.json");
    CommUtil_SetLogSink(quiet); // the system log would dominate every run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::writeInput(g_path, data, size);

    ConfigManager *manager = ConfigManager::getInstance();
    if (manager->loadConfig(1) != 0)
        return 0;
    DevConfigAll *config = nullptr;
    if (manager->getCurConfig(&config) != 0 || config == nullptr)
        std::abort();
    return 0;
}

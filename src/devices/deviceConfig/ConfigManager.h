// Process-wide owner of the driver's configuration: reads the file on first
// use and writes it back after an operation-log append. No lock: the first
// use happens before the framework runs operations concurrently.
#pragma once
#include <cstdint>
#include <string>

#include "DevConfigAll.h"

// The configuration file; ZEL_T7410_CONFIG names another one (tests, demo).
constexpr const char *kConfigFilePath = "/usr/lib/biometric-authentication/drivers/t7410//com.zel.t7410.json";
constexpr const char *kConfigPathVariable = "ZEL_T7410_CONFIG";
// A larger file is refused as invalid rather than read into memory.
constexpr uint64_t kConfigFileMaxSize = 16 * 1024 * 1024;

class ConfigManager
{
public:
    static ConfigManager *getInstance();

    // The loaded configuration, loading it first when needed. It stays owned
    // by the manager and valid until process exit.
    uint32_t getCurConfig(DevConfigAll **out);
    // Loads the file; force drops a loaded configuration first.
    uint32_t loadConfig(uint8_t force);
    // Writes the current configuration's text over the file.
    uint32_t storeConfig();
    // Whole file into buf, terminated. A null buf asks for the size needed
    // (file size + 1); a smaller len gets 0x80000008 and the size needed.
    uint32_t readFile(char *buf, uint64_t *len);
    // Replaces the file with text: written to a temporary file in the same
    // directory, flushed and renamed over it, keeping the old file's mode
    // (0600 for a new one). A failure leaves the old file as it was.
    uint32_t writeFile(const char *text);

    static std::string getConfigPath();
    // Replaces the file at target with size bytes of data: written to a hidden
    // temporary file in the same directory (0600, or the old file's mode when
    // keepMode), flushed, renamed over it and the rename flushed, so a reader
    // sees the old content or the new, never a part. Returns 0 or the errno of
    // the step that failed; a failure leaves the old file as it was.
    static int replaceFile(const std::string &target, const char *data, size_t size, bool keepMode);

private:
    ConfigManager() = default;
    ~ConfigManager() = default;

    class _GarbageCollector
    {
    public:
        ~_GarbageCollector();
    };

    DevConfigAll *m_curConfig = nullptr;

    static ConfigManager *m_instance;
    static _GarbageCollector m_gc;
};

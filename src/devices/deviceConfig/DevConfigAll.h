// The whole configuration file: hardware type, USB identifiers, driver
// names and codes, accepted product identifiers and COS types, the
// operation log, the serial line settings and the BIOS fingers.
#pragma once
#include <ctime>
#include <memory>
#include <vector>

#include "DevConfigBIOSFinger.h"
#include "DevConfigDriverConfig.h"
#include "DevConfigOpLog.h"
#include "DevConfigSupportCOSType.h"
#include "DevConfigUSBID.h"
#include "JsonObject.h"

enum _devConfigHardwareType : uint32_t {
    DEV_CONFIG_HW_INVALID = 0,
    DEV_CONFIG_HW_USB = 1,
    DEV_CONFIG_HW_UART = 2,
};

// Room for an operation-log timestamp and its terminator.
constexpr size_t kDevConfigTimeStringSize = 1024;
// The longest operation-log entry, as compact JSON text.
constexpr size_t kDevConfigOpLogEntryMax = 2047;

class DevConfigAll : public JsonObject
{
public:
    DevConfigAll() = default;
    DevConfigAll(const DevConfigAll &) = delete;
    DevConfigAll &operator=(const DevConfigAll &) = delete;
    ~DevConfigAll() override { clear(); }

    void clear() override;
    uint32_t parseJson(const char *text) override;
    // Why the last parse refused the text, in words (the field and what was
    // expected there); empty after a parse that succeeded.
    const std::string &getParseError() const { return m_parseError; }

    _devConfigHardwareType getHardwareType() const { return m_hwType; }
    // "hw_type" as the file writes it (for a message about a type not known).
    const std::string &getHardwareTypeText() const { return m_hwTypeText; }
    uint64_t getUSBIDTableCount() const { return m_usbIds.size(); }
    const DevConfigUSBID *getUSBID(uint64_t i) const { return m_usbIds.at(i).get(); }
    const DevConfigDriverConfig *getDriverConfig() const { return m_driverConfig.get(); }
    uint64_t getSupportPIDCount() const { return m_supportPids.size(); }
    uint32_t getSupportPID(uint64_t i) const { return m_supportPids.at(i); }
    uint64_t getSupportCOSTypeCount() const { return m_supportCosTypes.size(); }
    const DevConfigSupportCOSType *getSupportCOSType(uint64_t i) const
    {
        return m_supportCosTypes.at(i).get();
    }
    uint64_t getOpLogCount() const { return m_opLogs.size(); }
    const DevConfigOpLog *getOpLog(uint64_t i) const { return m_opLogs.at(i).get(); }
    int32_t getUartBaudrate() const { return m_uartBaudrate; }
    uint64_t getUartPathCount() const { return m_uartPaths.size(); }
    const char *getUartPath(uint64_t i) const { return m_uartPaths.at(i).c_str(); }
    const DevConfigBIOSFinger *getBiosFingers() const { return &m_biosFingers; }

    // Adds an entry as the newest of the operation log, in the objects and in
    // the stored text; the caller writes the file (ConfigManager::storeConfig).
    uint32_t appendOpLog(const char *serial, const char *operation);

    static const char *getHwTypeString(_devConfigHardwareType type);
    static _devConfigHardwareType getHwTypeFromString(const char *text);
    // The current local time as an operation-log timestamp
    // ("2024-03-02 09:05:03:007"); buf holds size bytes.
    static char *getTimeString(char *buf, size_t size);
    // The same format for a given time (seconds since the epoch, microseconds).
    static char *formatTimeString(time_t seconds, long microseconds, char *buf, size_t size);

private:
    uint32_t parseTree(const struct cJSON *root, const char *text);
    // Sets the parse error for a field (null: the whole file), its element
    // (-1: none) and member (null: none), saying what was found (null:
    // nothing) and what was expected; returns 0x8000000E.
    uint32_t refuse(const char *field, long element, const char *member, const struct cJSON *found,
                    const char *expected);
    // A section object (index -1) or an array of them, read under the rules
    // of its members; a refusal names the element and member.
    template <typename T>
    uint32_t readSection(const struct cJSON *element, long index, const struct DevConfigSectionRule &rules,
                         std::unique_ptr<T> &out);
    template <typename T>
    uint32_t readSectionArray(const struct cJSON *root, const struct DevConfigSectionRule &rules,
                              std::vector<std::unique_ptr<T>> &list);

    std::string m_parseError;

    _devConfigHardwareType m_hwType = DEV_CONFIG_HW_INVALID;
    std::string m_hwTypeText;
    std::vector<std::unique_ptr<DevConfigUSBID>> m_usbIds;
    std::unique_ptr<DevConfigDriverConfig> m_driverConfig;
    std::vector<uint32_t> m_supportPids;
    std::vector<std::unique_ptr<DevConfigSupportCOSType>> m_supportCosTypes;
    std::vector<std::unique_ptr<DevConfigOpLog>> m_opLogs; // newest first
    int32_t m_uartBaudrate = 0;
    std::vector<std::string> m_uartPaths;
    DevConfigBIOSFinger m_biosFingers;
};

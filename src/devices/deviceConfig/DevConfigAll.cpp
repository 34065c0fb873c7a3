#include "DevConfigAll.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "COSCommon.h"
#include "ConfigJson.h"
#include "ConfigLog.h"

namespace
{

// Prints an element back to formatted JSON text and has a section object of
// type T parse it.
template <typename T> uint32_t parseSection(const cJSON *element, std::unique_ptr<T> &section)
{
    if (!cJSON_IsObject(element))
        return toU32(CosRet::IN_DATA_INVALID);
    config_json::Text text(cJSON_Print(element));
    if (!text)
        return toU32(CosRet::IN_DATA_INVALID);
    auto object = std::make_unique<T>();
    uint32_t rc = object->parseJson(text.get());
    if (rc == 0)
        section = std::move(object);
    return rc;
}

// Every element of an array member parsed into a section object of type T,
// in file order.
template <typename T>
uint32_t parseSectionArray(const cJSON *root, const char *key, std::vector<std::unique_ptr<T>> &list)
{
    const cJSON *array = config_json::member(root, key);
    if (!cJSON_IsArray(array))
        return toU32(CosRet::IN_DATA_INVALID);
    const cJSON *element = nullptr;
    cJSON_ArrayForEach(element, array)
    {
        std::unique_ptr<T> section;
        uint32_t rc = parseSection(element, section);
        if (rc != 0)
            return rc;
        list.push_back(std::move(section));
    }
    return 0;
}

} // namespace

void DevConfigAll::clear()
{
    // Unlike the sections this empties the lists whatever the flag says, so
    // a failed parse leaves nothing half-built.
    m_hwType = DEV_CONFIG_HW_INVALID;
    m_usbIds.clear();
    m_driverConfig.reset();
    m_supportPids.clear();
    m_supportCosTypes.clear();
    m_opLogs.clear();
    m_uartBaudrate = 0;
    m_uartPaths.clear();
    m_biosFingers.clear();
    m_json.clear();
    m_parsed = 0;
}

uint32_t DevConfigAll::parseTree(const cJSON *root, const char *text)
{
    if (!cJSON_IsObject(root))
        return toU32(CosRet::IN_DATA_INVALID);

    std::string hwType;
    if (!config_json::readString(root, "hw_type", hwType))
        return toU32(CosRet::IN_DATA_INVALID);
    m_hwType = getHwTypeFromString(hwType.c_str());

    uint32_t rc = parseSectionArray(root, "usb_id_table", m_usbIds);
    if (rc != 0)
        return rc;

    rc = parseSection(config_json::member(root, "driver_config"), m_driverConfig);
    if (rc != 0)
        return rc;

    const cJSON *pids = config_json::member(root, "support_pids");
    if (!cJSON_IsArray(pids))
        return toU32(CosRet::IN_DATA_INVALID);
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, pids)
    {
        if (!cJSON_IsNumber(item))
            return toU32(CosRet::IN_DATA_INVALID);
        m_supportPids.push_back(static_cast<uint32_t>(item->valueint));
    }

    rc = parseSectionArray(root, "support_cos_types", m_supportCosTypes);
    if (rc != 0)
        return rc;
    rc = parseSectionArray(root, "operation_logs", m_opLogs);
    if (rc != 0)
        return rc;

    if (!config_json::readInt(root, "uart_baudrate", m_uartBaudrate))
        return toU32(CosRet::IN_DATA_INVALID);

    const cJSON *paths = config_json::member(root, "uart_paths");
    if (!cJSON_IsArray(paths))
        return toU32(CosRet::IN_DATA_INVALID);
    cJSON_ArrayForEach(item, paths)
    {
        const char *path = cJSON_IsString(item) ? cJSON_GetStringValue(item) : nullptr;
        if (path == nullptr)
            return toU32(CosRet::IN_DATA_INVALID);
        m_uartPaths.emplace_back(path);
    }

    // A missing or malformed "bios_fingers" only leaves the BIOS mode off.
    (void)m_biosFingers.parseJson(text);
    return 0;
}

uint32_t DevConfigAll::parseJson(const char *text)
{
    CONFIG_LOG_ENTER();
    uint32_t rc = toU32(CosRet::ARGUMENTBAD);
    if (text != nullptr) {
        clear();
        config_json::Doc doc = config_json::parse(text);
        rc = doc ? parseTree(doc.get(), text) : toU32(CosRet::IN_DATA_INVALID);
        if (rc == 0) {
            m_json = text;
            m_parsed = 1;
        } else {
            clear();
        }
    }
    CONFIG_LOG_LEAVE(rc);
    return rc;
}

uint32_t DevConfigAll::appendOpLog(const char *serial, const char *operation)
{
    CONFIG_LOG_ENTER();
    uint32_t rc = 0;
    do {
        if (serial == nullptr || operation == nullptr) {
            rc = toU32(CosRet::ARGUMENTBAD);
            break;
        }
        if (!m_parsed) {
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }
        char timestamp[kDevConfigTimeStringSize];
        getTimeString(timestamp, sizeof(timestamp));

        // The entry is built as JSON, not pasted into a text template, so any
        // quote or backslash in a value is escaped.
        config_json::Doc entry(cJSON_CreateObject());
        if (!entry || !cJSON_AddStringToObject(entry.get(), "device_sn", serial) ||
            !cJSON_AddStringToObject(entry.get(), "operation", operation) ||
            !cJSON_AddStringToObject(entry.get(), "timestamp", timestamp)) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        config_json::Text entryText(cJSON_PrintUnformatted(entry.get()));
        if (!entryText) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        if (std::strlen(entryText.get()) > kDevConfigOpLogEntryMax) {
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }

        config_json::Doc doc = config_json::parse(m_json.c_str());
        cJSON *logs = doc ? cJSON_GetObjectItem(doc.get(), "operation_logs") : nullptr;
        if (!cJSON_IsArray(logs)) {
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }

        auto opLog = std::make_unique<DevConfigOpLog>();
        rc = opLog->parseJson(entryText.get());
        if (rc != 0)
            break;

        if (!cJSON_InsertItemInArray(logs, 0, entry.get())) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        entry.release(); // now owned by the document

        config_json::Text printed(cJSON_Print(doc.get()));
        if (!printed) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        // Nothing has changed until here: objects and text change together.
        m_json = printed.get();
        m_opLogs.insert(m_opLogs.begin(), std::move(opLog));
    } while (false);
    CONFIG_LOG_LEAVE(rc);
    return rc;
}

const char *DevConfigAll::getHwTypeString(_devConfigHardwareType type)
{
    switch (type) {
    case DEV_CONFIG_HW_USB:
        return "usb";
    case DEV_CONFIG_HW_UART:
        return "uart";
    default:
        return "invalid";
    }
}

_devConfigHardwareType DevConfigAll::getHwTypeFromString(const char *text)
{
    if (text == nullptr)
        return DEV_CONFIG_HW_INVALID;
    if (std::strcmp(text, "usb") == 0)
        return DEV_CONFIG_HW_USB;
    if (std::strcmp(text, "uart") == 0)
        return DEV_CONFIG_HW_UART;
    return DEV_CONFIG_HW_INVALID;
}

char *DevConfigAll::formatTimeString(time_t seconds, long microseconds, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return buf;
    struct tm local = {};
    tzset(); // localtime_r alone may miss a changed TZ
    if (localtime_r(&seconds, &local) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    std::snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d:%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, microseconds / 1000);
    return buf;
}

char *DevConfigAll::getTimeString(char *buf, size_t size)
{
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    return formatTimeString(now.tv_sec, now.tv_usec, buf, size);
}

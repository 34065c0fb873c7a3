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
// What each member of the file must hold, as the error says it.
constexpr const char *kExpectHwType = "a text, \"usb\" or \"uart\"";
constexpr const char *kExpectUsbIds =
    "an array of objects with \"vid\" and \"pid\" (hexadecimal texts) and \"description\" (a text)";
constexpr const char *kExpectDriverConfig =
    "an object with the texts \"device_name\" and \"full_name\" and the numbers \"biotype\", "
    "\"stotype\", \"eigtype\", \"vertype\", \"idtype\" and \"bustype\"";
constexpr const char *kExpectPids = "an array of numbers";
constexpr const char *kExpectCosTypes =
    "an array of objects with the numbers \"cos_type\", \"sn_binding\", \"max_user_record_count\" and "
    "\"max_total_record_count\" (and \"loader_cos_type\" when \"update_firmware_valid\" is set; "
    "optional members are numbers)";
constexpr const char *kExpectOpLogs =
    "an array of objects with the texts \"device_sn\", \"operation\" and \"timestamp\"";
constexpr const char *kExpectBaudrate = "a number";
constexpr const char *kExpectUartPaths = "an array of texts";

} // namespace

uint32_t DevConfigAll::refuse(const char *field, long element, const char *expected)
{
    m_parseError = std::string("\"") + field + "\"";
    if (element >= 0)
        m_parseError += " element " + std::to_string(element);
    m_parseError += std::string(" is not valid: expected ") + expected;
    return toU32(CosRet::IN_DATA_INVALID);
}

namespace
{

// Every element of an array member parsed into a section object of type T,
// in file order; the failing element is named.
template <typename T>
uint32_t parseSectionArray(const cJSON *root, const char *key, std::vector<std::unique_ptr<T>> &list,
                           long *failed)
{
    *failed = -1;
    const cJSON *array = config_json::member(root, key);
    if (!cJSON_IsArray(array))
        return toU32(CosRet::IN_DATA_INVALID);
    const cJSON *element = nullptr;
    long index = 0;
    cJSON_ArrayForEach(element, array)
    {
        std::unique_ptr<T> section;
        uint32_t rc = parseSection(element, section);
        if (rc != 0) {
            *failed = index;
            return rc;
        }
        list.push_back(std::move(section));
        ++index;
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
        return refuse("(the whole file)", -1, "one JSON object");

    std::string hwType;
    if (!config_json::readString(root, "hw_type", hwType))
        return refuse("hw_type", -1, kExpectHwType);
    m_hwType = getHwTypeFromString(hwType.c_str());

    long failed = -1;
    if (parseSectionArray(root, "usb_id_table", m_usbIds, &failed) != 0)
        return refuse("usb_id_table", failed, kExpectUsbIds);

    if (parseSection(config_json::member(root, "driver_config"), m_driverConfig) != 0)
        return refuse("driver_config", -1, kExpectDriverConfig);

    const cJSON *pids = config_json::member(root, "support_pids");
    if (!cJSON_IsArray(pids))
        return refuse("support_pids", -1, kExpectPids);
    const cJSON *item = nullptr;
    long index = 0;
    cJSON_ArrayForEach(item, pids)
    {
        if (!cJSON_IsNumber(item))
            return refuse("support_pids", index, "a number");
        m_supportPids.push_back(static_cast<uint32_t>(item->valueint));
        ++index;
    }

    if (parseSectionArray(root, "support_cos_types", m_supportCosTypes, &failed) != 0)
        return refuse("support_cos_types", failed, kExpectCosTypes);
    if (parseSectionArray(root, "operation_logs", m_opLogs, &failed) != 0)
        return refuse("operation_logs", failed, kExpectOpLogs);

    if (!config_json::readInt(root, "uart_baudrate", m_uartBaudrate))
        return refuse("uart_baudrate", -1, kExpectBaudrate);

    const cJSON *paths = config_json::member(root, "uart_paths");
    if (!cJSON_IsArray(paths))
        return refuse("uart_paths", -1, kExpectUartPaths);
    index = 0;
    cJSON_ArrayForEach(item, paths)
    {
        const char *path = cJSON_IsString(item) ? cJSON_GetStringValue(item) : nullptr;
        if (path == nullptr)
            return refuse("uart_paths", index, "a text");
        m_uartPaths.emplace_back(path);
        ++index;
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
        m_parseError.clear();
        config_json::Doc doc = config_json::parse(text);
        if (doc) {
            rc = parseTree(doc.get(), text);
        } else {
            // Where the parser stopped, as a line number of the text.
            const char *stop = cJSON_GetErrorPtr();
            long line = 1;
            for (const char *p = text; stop != nullptr && p < stop && *p != '\0'; ++p)
                line += *p == '\n';
            m_parseError = "the text is not valid JSON (it breaks off or is malformed at line " +
                           std::to_string(line) + ")";
            rc = toU32(CosRet::IN_DATA_INVALID);
        }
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

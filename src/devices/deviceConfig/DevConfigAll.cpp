/*
 * Parses the driver's JSON configuration into typed section objects and keeps the accepted text
 * for writing back. parseJson parses the whole text with cJSON. parseTree then walks the top-level
 * members in a fixed order and hands each section element to its own class's parser as reprinted
 * text. The rule tables only explain a refusal: they let m_parseError name the member, element and
 * value to blame. appendOpLog adds a new entry at the front of both the section list and the
 * stored text at once, and the time helpers stamp it.
 */
#include "DevConfigAll.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "COSCommon.h"
#include "ConfigJson.h"
#include "ConfigLog.h"

// The members of a section, as the refusal of a section names them: the
// section parsers read the same members by the same rules.
enum class DevConfigKind { Number, Text, HexId };
// Required members must be present and Optional ones may be absent. WhenUpdating members are
// required only when the element's update_firmware_valid is a nonzero number; otherwise they are
// not checked.
enum class DevConfigNeed { Required, Optional, WhenUpdating };
struct DevConfigMemberRule {
    const char *name;
    DevConfigKind kind;
    DevConfigNeed need;
};
// Describes one top-level section: its key in the root object, its member rules, and the text a
// refusal gives when no single member is to blame.
struct DevConfigSectionRule {
    const char *key;
    const DevConfigMemberRule *members;
    size_t count;
    const char *expected; // the whole member, as the refusal says it
};

namespace
{

// N is deduced from the array, so count always matches the table's length.
template <size_t N>
constexpr DevConfigSectionRule section(const char *key, const DevConfigMemberRule (&members)[N],
                                       const char *expected)
{
    return DevConfigSectionRule{key, members, N, expected};
}

// Rows are checked in table order, so the first broken row listed is the one a refusal names.
constexpr DevConfigMemberRule kUsbIdMembers[] = {
    {"vid", DevConfigKind::HexId, DevConfigNeed::Required},
    {"pid", DevConfigKind::HexId, DevConfigNeed::Required},
    {"description", DevConfigKind::Text, DevConfigNeed::Required},
};
constexpr DevConfigMemberRule kDriverConfigMembers[] = {
    {"device_name", DevConfigKind::Text, DevConfigNeed::Required},
    {"full_name", DevConfigKind::Text, DevConfigNeed::Required},
    {"biotype", DevConfigKind::Number, DevConfigNeed::Required},
    {"stotype", DevConfigKind::Number, DevConfigNeed::Required},
    {"eigtype", DevConfigKind::Number, DevConfigNeed::Required},
    {"vertype", DevConfigKind::Number, DevConfigNeed::Required},
    {"idtype", DevConfigKind::Number, DevConfigNeed::Required},
    {"bustype", DevConfigKind::Number, DevConfigNeed::Required},
};
constexpr DevConfigMemberRule kCosTypeMembers[] = {
    {"cos_type", DevConfigKind::Number, DevConfigNeed::Required},
    {"sn_binding", DevConfigKind::Number, DevConfigNeed::Required},
    {"max_user_record_count", DevConfigKind::Number, DevConfigNeed::Required},
    {"max_total_record_count", DevConfigKind::Number, DevConfigNeed::Required},
    {"start_enroll_id", DevConfigKind::Number, DevConfigNeed::Optional},
    {"sync_device_records", DevConfigKind::Number, DevConfigNeed::Optional},
    {"update_firmware_valid", DevConfigKind::Number, DevConfigNeed::Optional},
    {"loader_cos_type", DevConfigKind::Number, DevConfigNeed::WhenUpdating},
    {"record_is_vector", DevConfigKind::Number, DevConfigNeed::Optional},
    {"support_usb_selective_suspend", DevConfigKind::Number, DevConfigNeed::Optional},
};
constexpr DevConfigMemberRule kOpLogMembers[] = {
    {"device_sn", DevConfigKind::Text, DevConfigNeed::Required},
    {"operation", DevConfigKind::Text, DevConfigNeed::Required},
    {"timestamp", DevConfigKind::Text, DevConfigNeed::Required},
};

constexpr DevConfigSectionRule kUsbIds =
    section("usb_id_table", kUsbIdMembers,
            "an array of objects with \"vid\" and \"pid\" (hexadecimal texts) and \"description\" (a text)");
constexpr DevConfigSectionRule kDriverConfig = section(
    "driver_config", kDriverConfigMembers,
    "an object with the texts \"device_name\" and \"full_name\" and the numbers \"biotype\", \"stotype\", "
    "\"eigtype\", \"vertype\", \"idtype\" and \"bustype\"");
constexpr DevConfigSectionRule kCosTypes = section(
    "support_cos_types", kCosTypeMembers,
    "an array of objects with the numbers \"cos_type\", \"sn_binding\", \"max_user_record_count\" and "
    "\"max_total_record_count\" (and \"loader_cos_type\" when \"update_firmware_valid\" is set; optional "
    "members are numbers)");
constexpr DevConfigSectionRule kOpLogs =
    section("operation_logs", kOpLogMembers,
            "an array of objects with the texts \"device_sn\", \"operation\" and "
            "\"timestamp\" (an empty array when nothing was done yet)");

// Prints an element back to formatted JSON text and has a section object of
// type T parse it.
template <typename T> uint32_t parseSection(const cJSON *element, std::unique_ptr<T> &section)
{
    // Non-objects fail before any printing; the section class sees only text and parses it with
    // its own parseJson.
    if (!cJSON_IsObject(element))
        return toU32(CosRet::IN_DATA_INVALID);
    config_json::Text text(cJSON_Print(element));
    if (!text)
        return toU32(CosRet::IN_DATA_INVALID);
    // The section is built apart and moved into the caller's pointer only when it parses, so a
    // failure leaves that pointer untouched.
    auto object = std::make_unique<T>();
    uint32_t rc = object->parseJson(text.get());
    if (rc == 0)
        section = std::move(object);
    return rc;
}

constexpr const char *kExpectObject = "an object";
constexpr const char *kExpectHwType = "a text, \"usb\" or \"uart\"";
constexpr const char *kExpectPids =
    "an array of decimal numbers, the USB product identifiers the driver opens (29712 for 0x7410; an empty "
    "array opens any)";
constexpr const char *kExpectPid = "a decimal number (29712 for 0x7410)";
constexpr const char *kExpectBaudrate = "a number";
constexpr const char *kExpectUartPaths = "an array of texts (an empty array for \"usb\")";

// HexId falls out of the switch to the final return, which also serves any value outside the
// enumerators.
const char *expectedOf(DevConfigKind kind)
{
    switch (kind) {
    case DevConfigKind::Number:
        return "a number";
    case DevConfigKind::Text:
        return "a text";
    case DevConfigKind::HexId:
        break;
    }
    return "a text of 2 to 8 hexadecimal digits, an even count (\"4B9D\")";
}

bool fits(const cJSON *item, DevConfigKind kind)
{
    uint16_t id = 0;
    switch (kind) {
    case DevConfigKind::Number:
        return cJSON_IsNumber(item);
    case DevConfigKind::Text:
        return cJSON_IsString(item);
    case DevConfigKind::HexId:
        break;
    }
    // A hexadecimal identifier must be a string that DevConfigUSBID::parseHexId accepts; the
    // parsed value itself is discarded.
    return cJSON_IsString(item) && DevConfigUSBID::parseHexId(cJSON_GetStringValue(item), id);
}

// The first member of an element that breaks its rule; null when none does
// (the section refused the element for another reason).
const DevConfigMemberRule *brokenMember(const cJSON *element, const DevConfigSectionRule &rules)
{
    // A missing or non-number update_firmware_valid counts as not updating, so loader_cos_type
    // then goes unchecked.
    int32_t flag = 0;
    const bool updating = config_json::readInt(element, "update_firmware_valid", flag) && flag != 0;
    for (size_t i = 0; i < rules.count; ++i) {
        const DevConfigMemberRule &rule = rules.members[i];
        if (rule.need == DevConfigNeed::WhenUpdating && !updating)
            continue; // not looked at
        const cJSON *item = config_json::member(element, rule.name);
        // A missing member breaks its rule unless it is Optional, since a WhenUpdating member that
        // reaches here is required. A present member breaks its rule when its type or hex form
        // does not fit. Example: with update_firmware_valid 1 and no loader_cos_type, that rule is
        // returned and reported missing.
        if (item == nullptr ? rule.need != DevConfigNeed::Optional : !fits(item, rule.kind))
            return &rule;
    }
    return nullptr;
}

// What a refused value is, in words: its JSON type and a short value.
std::string describe(const cJSON *item)
{
    // Texts longer than 40 characters are cut: a 50-character text shows its first 40 followed by
    // "...".
    constexpr size_t kShown = 40;
    if (cJSON_IsNumber(item)) {
        char number[48];
        // %.15g prints up to 15 significant digits without trailing zeros, so 9600 prints as 9600
        // and 0.5 as 0.5.
        std::snprintf(number, sizeof(number), "%.15g", cJSON_GetNumberValue(item));
        return std::string("a number (") + number + ")";
    }
    if (cJSON_IsString(item)) {
        std::string text = cJSON_GetStringValue(item);
        if (text.size() > kShown)
            text = text.substr(0, kShown) + "...";
        return "a text (\"" + text + "\")";
    }
    if (cJSON_IsArray(item))
        return "an array";
    if (cJSON_IsObject(item))
        return "an object";
    if (cJSON_IsBool(item))
        return cJSON_IsTrue(item) ? "true" : "false";
    // Any item of none of the types above, JSON null among them, is described as null.
    return "null";
}

} // namespace

uint32_t DevConfigAll::refuse(const char *field, long element, const char *member, const cJSON *found,
                              const char *expected)
{
    // Example: field "support_pids", element 2, and a found text "abc" give "support_pids" element
    // 2 is a text ("abc"): expected a decimal number... A null field names the whole file; element
    // -1 or a null member leaves that part out.
    m_parseError = field != nullptr ? std::string("\"") + field + "\"" : std::string("the whole file");
    if (element >= 0)
        m_parseError += " element " + std::to_string(element);
    if (member != nullptr)
        m_parseError += std::string(" member \"") + member + "\"";
    m_parseError +=
        (found != nullptr ? " is " + describe(found) : std::string(" is missing")) + ": expected " + expected;
    // Always returns IN_DATA_INVALID, so callers return the result directly.
    return toU32(CosRet::IN_DATA_INVALID);
}

template <typename T>
uint32_t DevConfigAll::readSection(const cJSON *element, long index, const DevConfigSectionRule &rules,
                                   std::unique_ptr<T> &out)
{
    // The rules are consulted only after the section's own parser refuses, to find what to name.
    if (parseSection(element, out) == 0)
        return 0;
    // An array element (index 0 and up) that is not an object is told to be an object; a
    // non-object single section is given the whole section's description.
    if (!cJSON_IsObject(element))
        return refuse(rules.key, index, nullptr, element, index >= 0 ? kExpectObject : rules.expected);
    if (const DevConfigMemberRule *broken = brokenMember(element, rules))
        return refuse(rules.key, index, broken->name, config_json::member(element, broken->name),
                      expectedOf(broken->kind));
    // No member rule is broken, so the refusal came from a check the rules do not describe, and
    // the whole section's expectation is given.
    return refuse(rules.key, index, nullptr, element, rules.expected);
}

// Every element of an array member parsed into a section object of type T,
// in file order; the failing element and member are named.
template <typename T>
uint32_t DevConfigAll::readSectionArray(const cJSON *root, const DevConfigSectionRule &rules,
                                        std::vector<std::unique_ptr<T>> &list)
{
    const cJSON *array = config_json::member(root, rules.key);
    // A missing key gives a null array, which refuse reports as missing.
    if (!cJSON_IsArray(array))
        return refuse(rules.key, -1, nullptr, array, rules.expected);
    const cJSON *element = nullptr;
    long index = 0;
    cJSON_ArrayForEach(element, array)
    {
        std::unique_ptr<T> section;
        // The first refused element stops the loop; elements already pushed stay in list until
        // parseJson's clear empties it.
        uint32_t rc = readSection(element, index, rules, section);
        if (rc != 0)
            return rc;
        list.push_back(std::move(section));
        ++index;
    }
    return 0;
}

void DevConfigAll::clear()
{
    // Unlike the sections this empties the lists whatever the flag says, so
    // a failed parse leaves nothing half-built.
    m_hwType = DEV_CONFIG_HW_INVALID;
    m_hwTypeText.clear();
    m_usbIds.clear();
    m_driverConfig.reset();
    m_supportPids.clear();
    m_supportCosTypes.clear();
    m_opLogs.clear();
    m_uartBaudrate = 0;
    m_uartPaths.clear();
    m_biosFingers.clear();
    m_json.clear();
    // Setting m_parsed back to 0 makes appendOpLog refuse until a parse succeeds.
    m_parsed = 0;
}

uint32_t DevConfigAll::parseTree(const cJSON *root, const char *text)
{
    // The checks run in a fixed order and each returns at once, so only the first broken member is
    // reported.
    if (!cJSON_IsObject(root))
        return refuse(nullptr, -1, nullptr, root, "one JSON object");

    const cJSON *hwType = config_json::member(root, "hw_type");
    // Any string is accepted here; one other than "usb" or "uart" is kept as text and maps to
    // DEV_CONFIG_HW_INVALID without a refusal.
    if (!cJSON_IsString(hwType))
        return refuse("hw_type", -1, nullptr, hwType, kExpectHwType);
    m_hwTypeText = cJSON_GetStringValue(hwType);
    m_hwType = getHwTypeFromString(m_hwTypeText.c_str());

    uint32_t rc = readSectionArray(root, kUsbIds, m_usbIds);
    if (rc == 0)
        rc = readSection(config_json::member(root, kDriverConfig.key), -1, kDriverConfig, m_driverConfig);
    if (rc != 0)
        return rc;

    const cJSON *pids = config_json::member(root, "support_pids");
    if (!cJSON_IsArray(pids))
        return refuse("support_pids", -1, nullptr, pids, kExpectPids);
    const cJSON *item = nullptr;
    long index = 0;
    cJSON_ArrayForEach(item, pids)
    {
        if (!cJSON_IsNumber(item))
            return refuse("support_pids", index, nullptr, item, kExpectPid);
        // valueint drops the fraction, so an entry of 29712.7 is stored as 29712.
        m_supportPids.push_back(static_cast<uint32_t>(item->valueint));
        ++index;
    }

    rc = readSectionArray(root, kCosTypes, m_supportCosTypes);
    if (rc == 0)
        rc = readSectionArray(root, kOpLogs, m_opLogs);
    if (rc != 0)
        return rc;

    // The item is fetched separately only so that a refusal can describe what was found; readInt
    // does the check and the read.
    const cJSON *baudrate = config_json::member(root, "uart_baudrate");
    if (!config_json::readInt(root, "uart_baudrate", m_uartBaudrate))
        return refuse("uart_baudrate", -1, nullptr, baudrate, kExpectBaudrate);

    const cJSON *paths = config_json::member(root, "uart_paths");
    if (!cJSON_IsArray(paths))
        return refuse("uart_paths", -1, nullptr, paths, kExpectUartPaths);
    index = 0;
    cJSON_ArrayForEach(item, paths)
    {
        const char *path = cJSON_IsString(item) ? cJSON_GetStringValue(item) : nullptr;
        if (path == nullptr)
            return refuse("uart_paths", index, nullptr, item, "a text");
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
    // A null text returns ARGUMENTBAD without clearing, so the earlier configuration stays as it
    // was.
    uint32_t rc = toU32(CosRet::ARGUMENTBAD);
    if (text != nullptr) {
        // Cleared first so that sections from an earlier parse are not appended to.
        clear();
        m_parseError.clear();
        config_json::Doc doc = config_json::parse(text);
        if (doc) {
            // The original text, not a reprint, is passed on so that the BIOS section can parse it
            // itself.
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
            // The accepted text is kept verbatim; appendOpLog reparses it and getJSON returns it
            // for storing.
            m_json = text;
            m_parsed = 1;
        } else {
            // A second clear drops the sections built before the failing member.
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
        // m_parsed guarantees that m_json holds text that parsed with an operation_logs array.
        if (!m_parsed) {
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }
        char timestamp[kDevConfigTimeStringSize];
        // Format: year-month-day hour:minute:second:milliseconds, built by formatTimeString.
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
        // The limit applies to the compact printed form with its escapes, so each quote in a value
        // counts as two bytes.
        if (std::strlen(entryText.get()) > kDevConfigOpLogEntryMax) {
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }

        // Reparsing the stored text gives a document whose print will replace it;
        // cJSON_GetObjectItem matches the key without regard to letter case, as the loader's
        // lookups do.
        config_json::Doc doc = config_json::parse(m_json.c_str());
        cJSON *logs = doc ? cJSON_GetObjectItem(doc.get(), "operation_logs") : nullptr;
        if (!cJSON_IsArray(logs)) {
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }

        auto opLog = std::make_unique<DevConfigOpLog>();
        // The new entry passes the same DevConfigOpLog parser as a loaded one, before the document
        // changes, so a refused entry changes nothing.
        rc = opLog->parseJson(entryText.get());
        if (rc != 0)
            break;

        // Index 0 puts the newest entry first, matching the front insertion into m_opLogs. If the
        // insert fails, entry still owns the object and frees it.
        if (!cJSON_InsertItemInArray(logs, 0, entry.get())) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        entry.release(); // now owned by the document

        // Printed formatted, so the stored text keeps an indented layout after an append.
        config_json::Text printed(cJSON_Print(doc.get()));
        if (!printed) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        // Nothing has changed until here: objects and text change together.
        m_json = printed.get();
        // The file is not written here; ConfigManager::storeConfig saves m_json afterwards.
        opLog->markAppendedHere();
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
    // Matching is exact and case-sensitive: "USB" maps to DEV_CONFIG_HW_INVALID.
    if (std::strcmp(text, "usb") == 0)
        return DEV_CONFIG_HW_USB;
    if (std::strcmp(text, "uart") == 0)
        return DEV_CONFIG_HW_UART;
    return DEV_CONFIG_HW_INVALID;
}

char *DevConfigAll::formatTimeString(time_t seconds, long microseconds, char *buf, size_t size)
{
    // A null or zero-size buffer is returned with nothing written.
    if (buf == nullptr || size == 0)
        return buf;
    struct tm local = {};
    // localtime_r reads the time zone once per process and changes no
    // shared state after; tzset would rewrite the zone names each call, which
    // two threads writing the operation log at once would race on.
    if (localtime_r(&seconds, &local) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    // microseconds / 1000 gives milliseconds, so 123456 microseconds prints as 123; snprintf cuts
    // the text to fit a short buffer.
    std::snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d:%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, microseconds / 1000);
    return buf;
}

char *DevConfigAll::getTimeString(char *buf, size_t size)
{
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    // The seconds and microseconds of the current wall-clock time are formatted as local time.
    return formatTimeString(now.tv_sec, now.tv_usec, buf, size);
}

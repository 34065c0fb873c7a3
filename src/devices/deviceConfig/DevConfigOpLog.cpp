/*
 * Parses one operation-log entry, which needs "device_sn", "operation" and "timestamp" as strings.
 */
#include "DevConfigOpLog.h"

#include "COSCommon.h"
#include "ConfigJson.h"

void DevConfigOpLog::reset()
{
    m_sn.clear();
    m_operation.clear();
    m_timestamp.clear();
}

void DevConfigOpLog::clear()
{
    if (!m_parsed)
        return;
    reset();
    m_parsed = 0;
}

uint32_t DevConfigOpLog::parseJson(const char *text)
{
    if (text == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    clear();
    config_json::Doc doc = config_json::parse(text);
    if (!config_json::readString(doc.get(), "device_sn", m_sn) ||
        !config_json::readString(doc.get(), "operation", m_operation) ||
        !config_json::readString(doc.get(), "timestamp", m_timestamp)) {
        // Fields read before the failing key are emptied, so a refused entry keeps none of them.
        reset();
        return toU32(CosRet::IN_DATA_INVALID);
    }
    // The text is stored only on success, so getJSON stays "" after a refusal.
    m_json = text;
    m_parsed = 1;
    return toU32(CosRet::OK);
}

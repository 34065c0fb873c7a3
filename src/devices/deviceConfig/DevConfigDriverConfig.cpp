/*
 * Parses "driver_config" into two names and six one-byte type codes. A missing or wrongly typed
 * key fails the whole section.
 */
#include "DevConfigDriverConfig.h"

#include "COSCommon.h"
#include "ConfigJson.h"

namespace
{

// The code is the low byte of the JSON integer.
bool readCode(const cJSON *object, const char *key, uint8_t &code)
{
    int32_t value = 0;
    if (!config_json::readInt(object, key, value))
        return false;
    // A value of 300 is kept as 44.
    code = static_cast<uint8_t>(value);
    return true;
}

} // namespace

void DevConfigDriverConfig::reset()
{
    m_deviceName.clear();
    m_fullName.clear();
    m_bioType = m_stoType = m_eigType = m_verType = m_idType = m_busType = 0;
}

void DevConfigDriverConfig::clear()
{
    // Nothing was parsed, so there is nothing to reset.
    if (!m_parsed)
        return;
    reset();
    m_parsed = 0;
}

uint32_t DevConfigDriverConfig::parseJson(const char *text)
{
    if (text == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    clear();
    config_json::Doc doc = config_json::parse(text);
    const cJSON *root = doc.get();
    // Keys are read in this order, and the first failure stops the rest.
    if (!config_json::readString(root, "device_name", m_deviceName) ||
        !config_json::readString(root, "full_name", m_fullName) || !readCode(root, "biotype", m_bioType) ||
        !readCode(root, "stotype", m_stoType) || !readCode(root, "eigtype", m_eigType) ||
        !readCode(root, "vertype", m_verType) || !readCode(root, "idtype", m_idType) ||
        !readCode(root, "bustype", m_busType)) {
        // Keys read before the failing one are already written, so every field goes back to its
        // fresh value.
        reset();
        return toU32(CosRet::IN_DATA_INVALID);
    }
    m_json = text;
    m_parsed = 1;
    return toU32(CosRet::OK);
}

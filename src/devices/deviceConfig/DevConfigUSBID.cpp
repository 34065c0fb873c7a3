/*
 * Parses one USB ID entry: "vid" and "pid" as hex strings turned into 16-bit values, plus
 * "description".
 */
#include "DevConfigUSBID.h"

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "ConfigJson.h"

bool DevConfigUSBID::parseHexId(const char *text, uint16_t &value)
{
    unsigned char bytes[4] = {};
    // On the way in, this is the room in the buffer; on the way out, the number of bytes decoded.
    uint64_t length = sizeof(bytes);
    if (text == nullptr || CommUtil_String2Hex(text, bytes, &length) != 0 || length == 0)
        return false;
    // "5D3B" decodes to 5D 3B and gives 0x5D3B. "5D" has length 1 and gives 0x5D00.
    value = static_cast<uint16_t>(bytes[0] << 8 | (length > 1 ? bytes[1] : 0));
    return true;
}

namespace
{

bool readHexId(const cJSON *object, const char *key, uint16_t &value)
{
    std::string text;
    // A value that is not a string fails before any hex is decoded.
    return config_json::readString(object, key, text) && DevConfigUSBID::parseHexId(text.c_str(), value);
}

} // namespace

void DevConfigUSBID::reset()
{
    m_vid = 0;
    m_pid = 0;
    m_description.clear();
}

void DevConfigUSBID::clear()
{
    if (!m_parsed)
        return;
    reset();
    m_parsed = 0;
}

uint32_t DevConfigUSBID::parseJson(const char *text)
{
    if (text == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    clear();
    config_json::Doc doc = config_json::parse(text);
    if (!readHexId(doc.get(), "vid", m_vid) || !readHexId(doc.get(), "pid", m_pid) ||
        !config_json::readString(doc.get(), "description", m_description)) {
        // A partial read leaves no vid or pid behind.
        reset();
        return toU32(CosRet::IN_DATA_INVALID);
    }
    m_json = text;
    m_parsed = 1;
    return toU32(CosRet::OK);
}

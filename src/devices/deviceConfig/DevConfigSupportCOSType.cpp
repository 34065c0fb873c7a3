#include "DevConfigSupportCOSType.h"

#include "COSCommon.h"
#include "ConfigJson.h"

namespace
{

// Outcome of reading an optional number: absent keeps the default, a value
// of another JSON type invalidates the element.
enum class Optional { Absent, Present, Invalid };

Optional readOptional(const cJSON *object, const char *key, int32_t &value)
{
    if (config_json::member(object, key) == nullptr)
        return Optional::Absent;
    return config_json::readInt(object, key, value) ? Optional::Present : Optional::Invalid;
}

// Counts and indexes are sign-extended from the JSON integer (-1 is the
// largest value).
uint64_t widen(int32_t value)
{
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

} // namespace

void DevConfigSupportCOSType::clear()
{
    if (!m_parsed)
        return;
    // The other fields are all rewritten by the next parse.
    m_cosType = 0;
    m_snBinding = 0;
    m_parsed = 0;
}

bool DevConfigSupportCOSType::readAll(const cJSON *object)
{
    int32_t value = 0;

    // Defaults first, so a failed parse leaves no value of an earlier file.
    m_startEnrollId = 0;
    m_startEnrollIdValid = 0;
    m_syncDeviceRecords = 1;
    m_updateFirmwareValid = 0;
    m_loaderCosType = 0;
    m_recordIsVector = 0;
    m_supportUsbSelectiveSuspend = 0;

    if (!config_json::readInt(object, "cos_type", value))
        return false;
    m_cosType = static_cast<uint32_t>(value);
    if (!config_json::readInt(object, "sn_binding", value))
        return false;
    m_snBinding = static_cast<uint8_t>(value);
    if (!config_json::readInt(object, "max_user_record_count", value))
        return false;
    m_maxUserRecordCount = widen(value);
    if (!config_json::readInt(object, "max_total_record_count", value))
        return false;
    m_maxTotalRecordCount = widen(value);

    Optional state = readOptional(object, "start_enroll_id", value);
    if (state == Optional::Invalid)
        return false;
    if (state == Optional::Present) {
        m_startEnrollId = widen(value);
        m_startEnrollIdValid = 1;
    }

    state = readOptional(object, "sync_device_records", value);
    if (state == Optional::Invalid)
        return false;
    if (state == Optional::Present)
        m_syncDeviceRecords = static_cast<uint8_t>(value);

    state = readOptional(object, "update_firmware_valid", value);
    if (state == Optional::Invalid)
        return false;
    if (state == Optional::Present)
        m_updateFirmwareValid = value != 0 ? 1 : 0;

    // The loader's COS type matters only when updates are allowed; it is not
    // looked at otherwise.
    if (m_updateFirmwareValid) {
        if (!config_json::readInt(object, "loader_cos_type", value))
            return false;
        m_loaderCosType = static_cast<uint32_t>(value);
    }

    state = readOptional(object, "record_is_vector", value);
    if (state == Optional::Invalid)
        return false;
    if (state == Optional::Present)
        m_recordIsVector = static_cast<uint8_t>(value);

    state = readOptional(object, "support_usb_selective_suspend", value);
    if (state == Optional::Invalid)
        return false;
    if (state == Optional::Present)
        m_supportUsbSelectiveSuspend = static_cast<uint8_t>(value);
    return true;
}

uint32_t DevConfigSupportCOSType::parseJson(const char *text)
{
    if (text == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    clear();
    config_json::Doc doc = config_json::parse(text);
    if (!readAll(doc.get())) {
        m_cosType = 0;
        m_snBinding = 0;
        return toU32(CosRet::IN_DATA_INVALID);
    }
    m_json = text;
    m_parsed = 1;
    return toU32(CosRet::OK);
}

/*
 * Reads the "bios_fingers" array into user entries and fills each from the firmware's user table.
 * A successful parse replaces the list and turns the mode on.
 */
#include "DevConfigBIOSFinger.h"

#include <cstring>

#include "COSCommon.h"
#include "ConfigJson.h"
#include "bios_info/bios_info.h"

int32_t DevConfigBIOSFinger::userTypeFromString(const char *text)
{
    // The position plus one is the type, so "secadm" gives 2. Null or any other text gives 0.
    static const char *const kNames[] = {"root", "secadm", "auditadm", "common"};
    for (size_t i = 0; text != nullptr && i < sizeof(kNames) / sizeof(kNames[0]); ++i)
        if (std::strcmp(text, kNames[i]) == 0)
            return static_cast<int32_t>(i + 1);
    return 0;
}

void DevConfigBIOSFinger::clear()
{
    if (!m_parsed)
        return;
    m_valid = 0;
    m_users.clear();
    m_parsed = 0;
}

uint32_t DevConfigBIOSFinger::parseJson(const char *text)
{
    if (text == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    clear();
    m_users.clear();
    config_json::Doc doc = config_json::parse(text);
    const cJSON *fingers = config_json::member(doc.get(), "bios_fingers");
    if (!cJSON_IsArray(fingers))
        return toU32(CosRet::IN_DATA_INVALID);

    // The list is built apart, so a bad element returns before m_users is touched.
    std::vector<userDetail> users;
    const cJSON *element = nullptr;
    cJSON_ArrayForEach(element, fingers)
    {
        int32_t fingerId = 0;
        std::string userType;
        if (!config_json::readInt(element, "finger_id", fingerId) ||
            !config_json::readString(element, "user_type", userType))
            return toU32(CosRet::IN_DATA_INVALID);
        // Only the low byte of the slot is passed on, so slot 261 is looked up as bio id 5. Each
        // lookup reads the firmware table again. Any failure there (no file, no match) drops the
        // element instead of failing the parse.
        userDetail user;
        user.fingerId = fingerId;
        user.userType = userTypeFromString(userType.c_str());
        // The low byte of the slot is the firmware's bio id; a slot the
        // firmware table does not name is left out.
        if (get_user_name_and_sn_by_bio_id(static_cast<uint8_t>(fingerId), user.userName, user.serial) != 0)
            continue;
        users.push_back(std::move(user));
    }
    m_users = std::move(users);
    m_json = text;
    m_parsed = 1;
    // An empty array still succeeds: the mode is on with no users.
    m_valid = 1;
    return toU32(CosRet::OK);
}

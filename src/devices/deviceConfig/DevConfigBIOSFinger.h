// "bios_fingers": the module slots the firmware enrolled for its accounts.
// Present and well-formed, it switches the BIOS fingerprint mode on.
#pragma once
#include <vector>

#include "JsonObject.h"

class DevConfigBIOSFinger : public JsonObject
{
public:
    struct userDetail {
        int64_t fingerId = 0;        // the slot of the firmware's template
        int32_t userType = 0;        // "root" 1, "secadm" 2, "auditadm" 3, "common" 4, else 0
        std::string userName;        // from the firmware's user table
        std::vector<uint8_t> serial; // from the firmware's user table
    };

    ~DevConfigBIOSFinger() override { clear(); }

    void clear() override;
    // Takes the whole configuration text and reads its "bios_fingers" array.
    uint32_t parseJson(const char *text) override;

    // 1 when the mode is on.
    uint8_t getValid() const { return m_valid; }
    uint64_t getUserDetailCount() const { return m_users.size(); }
    const userDetail &getUserDetail(uint64_t i) const { return m_users.at(i); }

    static int32_t userTypeFromString(const char *text);

private:
    uint8_t m_valid = 0;
    std::vector<userDetail> m_users;
};

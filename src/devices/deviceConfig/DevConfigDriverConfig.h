// "driver_config": the names and type codes announced to the framework.
#pragma once
#include "JsonObject.h"

class DevConfigDriverConfig : public JsonObject
{
public:
    ~DevConfigDriverConfig() override { clear(); }

    void clear() override;
    uint32_t parseJson(const char *text) override;

    const char *getDeviceName() const { return m_deviceName.c_str(); }
    const char *getFullName() const { return m_fullName.c_str(); }
    uint8_t getBioType() const { return m_bioType; }
    uint8_t getStoType() const { return m_stoType; }
    uint8_t getEigType() const { return m_eigType; }
    uint8_t getVerType() const { return m_verType; }
    uint8_t getIdType() const { return m_idType; }
    uint8_t getBusType() const { return m_busType; }

private:
    // Back to the values of a fresh object, whatever the parsed flag says.
    void reset();

    std::string m_deviceName;
    std::string m_fullName;
    uint8_t m_bioType = 0;
    uint8_t m_stoType = 0;
    uint8_t m_eigType = 0;
    uint8_t m_verType = 0;
    uint8_t m_idType = 0;
    uint8_t m_busType = 0;
};

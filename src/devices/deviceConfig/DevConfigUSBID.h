// One element of "usb_id_table": a USB vendor/product pair the framework
// watches, with its description.
#pragma once
#include "JsonObject.h"

class DevConfigUSBID : public JsonObject
{
public:
    ~DevConfigUSBID() override { clear(); }

    void clear() override;
    uint32_t parseJson(const char *text) override;

    uint16_t getVID() const { return m_vid; }
    uint16_t getPID() const { return m_pid; }
    const char *getDesc() const { return m_description.c_str(); }

    // "5D3B" -> 0x5D3B: 2 to 8 hex digits, an even count; the first byte is
    // the high byte, the second (0 when there is none) the low byte, the rest
    // ignored. False for any other text.
    static bool parseHexId(const char *text, uint16_t &value);

private:
    // Back to the values of a fresh object, whatever the parsed flag says.
    void reset();

    uint16_t m_vid = 0;
    uint16_t m_pid = 0;
    std::string m_description;
};

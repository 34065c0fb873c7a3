// Base of every configuration object: the JSON text it was parsed from and
// whether the parse succeeded. Sections override clear() and parseJson().
#pragma once
#include <cstdint>
#include <string>

class JsonObject
{
public:
    JsonObject() = default;
    JsonObject(const JsonObject &) = default;
    JsonObject &operator=(const JsonObject &) = default;
    virtual ~JsonObject() = default;

    virtual void clear() {}
    // Not parseable by the base: 0x8000000C.
    virtual uint32_t parseJson(const char *text);
    // The text of the last successful parse, or "" when there was none.
    virtual const char *getJSON() const;

protected:
    std::string m_json;
    uint8_t m_parsed = 0;
};

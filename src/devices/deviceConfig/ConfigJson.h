// cJSON helpers shared by the configuration sections (not part of their
// public headers): owning pointers and typed member reads that apply the
// file's type rules.
#pragma once
#include <cjson/cJSON.h>
#include <cstdint>
#include <memory>
#include <string>

namespace config_json
{

struct DocDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Doc = std::unique_ptr<cJSON, DocDeleter>;

struct TextDeleter {
    void operator()(char *text) const { cJSON_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// The whole text must be one JSON value; trailing bytes other than white
// space make it invalid.
inline Doc parse(const char *text)
{
    return Doc(cJSON_ParseWithOpts(text, nullptr, 1));
}

// Member lookup ignores the letter case of the key.
inline const cJSON *member(const cJSON *object, const char *key)
{
    return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, key) : nullptr;
}

// A number member as cJSON's integer value (fraction dropped, clamped to the
// signed 32-bit range). False when missing or not a number.
inline bool readInt(const cJSON *object, const char *key, int32_t &value)
{
    const cJSON *item = member(object, key);
    if (!cJSON_IsNumber(item))
        return false;
    value = item->valueint;
    return true;
}

inline bool readString(const cJSON *object, const char *key, std::string &value)
{
    const cJSON *item = member(object, key);
    const char *text = cJSON_IsString(item) ? cJSON_GetStringValue(item) : nullptr;
    if (text == nullptr)
        return false;
    value = text;
    return true;
}

} // namespace config_json

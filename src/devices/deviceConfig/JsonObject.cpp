/*
 * The base has no parse of its own, and it shows no text until a parse succeeds.
 */
#include "JsonObject.h"

#include "COSCommon.h"

uint32_t JsonObject::parseJson(const char *text)
{
    (void)text;
    return toU32(CosRet::NOT_SUPPORTED);
}

const char *JsonObject::getJSON() const
{
    return m_parsed ? m_json.c_str() : "";
}

// The one rule of every forwarding call: a NULL context gives ARGUMENTBAD, a
// connection without the target object NOT_SUPPORTED; otherwise the object's
// operation runs with the connection's handle and its code is returned.
#pragma once
#include "COSAPI.h"
#include "COSInstance.h"

namespace cosapi_detail
{

template <class Object, class Call>
uint32_t forwardTo(const _COSAPIContext *context, Object *COSInstance::*member, Call call)
{
    if (context == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    if (context->instance == nullptr || context->instance->*member == nullptr)
        return toU32(CosRet::NOT_SUPPORTED);
    return toU32(call(*(context->instance->*member), context->handle));
}

} // namespace cosapi_detail

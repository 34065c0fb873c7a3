// Smart-key interface objects of the key-store families. Each is constructed
// with the connection's transport object (kept, not owned), sends nothing and
// answers every operation with NOT_SUPPORTED.
#pragma once

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"

class SKFAPI_SKFKey : public TransportAPI<SKFAPI, BaseAPIEx_HIDKey>
{
public:
    using TransportAPI::TransportAPI;
};
class SKFAPI_SKFUKey : public TransportAPI<SKFAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class SKFAPI_SKFUartUKey : public TransportAPI<SKFAPI, BaseAPIEx_WBFKey>
{
public:
    using TransportAPI::TransportAPI;
};
class SKFAPI_SKFSerial : public TransportAPI<SKFAPI, BaseAPIEx_SerialFPModule>
{
public:
    using TransportAPI::TransportAPI;
};
class SKFAPI_7315Tavrel : public TransportAPI<SKFAPI, BaseAPIEx_7315Tavrel>
{
public:
    using TransportAPI::TransportAPI;
};

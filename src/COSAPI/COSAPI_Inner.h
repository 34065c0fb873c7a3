// Internal steps of the function interface, open to the library and its tests:
// context set-up and release, and the connection with the instance builder
// made explicit (COSAPI_Connect uses the factory's).
#pragma once
#include "COSAPI.h"
#include "COSCommon.h"

// Builds the objects of a connection (COSFactory::getCOSInstance's shape);
// *out is NULL on failure.
using COSAPI_InstanceBuilder = CosRet (*)(void *handle, _COSAPI_COSTYPE cosType, COSInstance **out);

// A new context holding the handle, the instance built by `build` and the COS
// type; on failure *context is NULL and the builder's code is returned.
CosRet COSAPI_Inner_InitContext(void *handle, _COSAPI_COSTYPE cosType, COSAPI_InstanceBuilder build,
                                _COSAPIContext **context);
// Releases the instance and the context (NULL accepted); the handle is not
// closed.
void COSAPI_Inner_FreeContext(_COSAPIContext *context);
// COSAPI_Connect with the instance built by `build`.
CosRet COSAPI_Inner_Connect(const _COSAPI_ENUM_ELEMENT *element, const _cosDeviceContext *deviceContext,
                            COSAPI_InstanceBuilder build, _COSAPIContext **context);

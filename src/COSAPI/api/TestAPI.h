// Self-tests of a connected device. Every operation answers NOT_SUPPORTED
// unless a family overrides it.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// Each operation takes the opaque device handle and the caller's context first and reports through
// CosRet; outputs are written through pointer arguments.
class TestAPI
{
public:
    TestAPI() = default;
    // Virtual, so deleting a derived self-test object through a TestAPI pointer runs the derived
    // destructor and frees its members.
    virtual ~TestAPI();

    virtual CosRet testSM4(void *handle, _cosDeviceContext *context, uint8_t kind);
    virtual CosRet testSM2(void *handle, _cosDeviceContext *context, uint8_t *result, uint64_t *length);
    virtual CosRet checkDeviceValid(void *handle, _cosDeviceContext *context);
    virtual CosRet writeIndexFile(void *handle, _cosDeviceContext *context, uint8_t fileKind, uint16_t index,
                                  const uint8_t *data);
    virtual CosRet getQuantumKeyUsage(void *handle, _cosDeviceContext *context, uint8_t kind,
                                      uint32_t *usage);

    // Copying and assignment are deleted, so objects are held and passed by pointer or reference
    // only.
    TestAPI(const TestAPI &) = delete;
    TestAPI &operator=(const TestAPI &) = delete;
};

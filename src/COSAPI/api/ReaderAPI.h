// Smart-card reader slots of a connected reader. Every operation belongs to
// the family; the base fixes only their order.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

// All five operations are pure virtual and each takes a slot index, so a family class must
// override every one before it can be instantiated.
class ReaderAPI
{
public:
    ReaderAPI() = default;
    // Virtual, so deleting a family reader through a ReaderAPI pointer runs the family destructor.
    virtual ~ReaderAPI();

    // powerOn, warmReset and coldReset share one signature, each handing bytes back through atr
    // and atrLength.
    virtual CosRet powerOn(void *handle, _cosDeviceContext *context, uint64_t slot, uint8_t *atr,
                           uint64_t *atrLength) = 0;
    virtual CosRet powerOff(void *handle, _cosDeviceContext *context, uint64_t slot) = 0;
    virtual CosRet sendAPDU(void *handle, _cosDeviceContext *context, uint64_t slot, const uint8_t *command,
                            uint64_t length, uint8_t *reply, uint64_t *replyLength) = 0;
    virtual CosRet warmReset(void *handle, _cosDeviceContext *context, uint64_t slot, uint8_t *atr,
                             uint64_t *atrLength) = 0;
    virtual CosRet coldReset(void *handle, _cosDeviceContext *context, uint64_t slot, uint8_t *atr,
                             uint64_t *atrLength) = 0;

    // Because a copy constructor is declared, no implicit move exists either, so a reader object
    // can be neither copied nor moved.
    ReaderAPI(const ReaderAPI &) = delete;
    ReaderAPI &operator=(const ReaderAPI &) = delete;
};

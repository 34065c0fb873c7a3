// Base of every transport class. A transport object owns its family's
// command protocol; its exchange operations (sendCommand, sendOutput,
// sendInput) are not virtual: each subclass offers them with its own
// protocol-parameter type.
#pragma once
#include <cstdint>

#include "COSCommon.h"
#include "DeviceContext.h"

class CmdProtocal;

class BaseAPIEx
{
public:
    BaseAPIEx() = default;
    // Subclasses delete the protocol they created.
    virtual ~BaseAPIEx();
    // Creates the transport's exchange lock named after `name`; the base has
    // none.
    virtual CosRet initCommunicateMutex(const char *name, uint64_t length);

    // Copies a caller's context into the per-exchange record; a NULL source
    // gives a record of zeros.
    static CosRet init_devctx(const _cosDeviceContext *source, _deviceContext *destination);
    // Copies a caller's context; a NULL source gives a record of zeros.
    static CosRet init_cosctx(const _cosDeviceContext *source, _cosDeviceContext *destination);

    BaseAPIEx(const BaseAPIEx &) = delete;
    BaseAPIEx &operator=(const BaseAPIEx &) = delete;

protected:
    CmdProtocal *m_cmdProtocal = nullptr;
};

// The CCID families: a plain smart card behind a CCID reader (raw
// pass-through and reader resets) and a fingerprint-module loader behind a
// CCID interface, which runs a firmware script of short APDUs. All three
// objects borrow the connection's BaseAPIEx_CCIDKey.
#pragma once
#include <cstdint>

#include "BaseAPIEx_CCIDKey.h"
#include "CardReplies.h"
#include "DefaultAPI.h"
#include "DevAPI_PassThrough.h"
#include "RecvParser_SKF.h"

class DevAPI_CCIDCommon : public PassThroughDevAPI<BaseAPIEx_CCIDKey, ProtocalParam_CCIDKey>
{
public:
    using Ctx = _cosDeviceContext;
    using PassThroughDevAPI::PassThroughDevAPI;
};

class DevAPI_CCIDFPLoader : public DevAPI_CCIDCommon
{
public:
    using ProgressCallback = void (*)(void *argument, uint64_t percent);

    explicit DevAPI_CCIDFPLoader(BaseAPIEx_CCIDKey *transport);
    ~DevAPI_CCIDFPLoader() override;

    // For tests: an object whose reply parser was never made.
    void dropParser();

    // The exchange lock, then a reset of the reader (its answer-to-reset is
    // not kept).
    CosRet initdevice(void *handle, Ctx *context, const uint8_t *path, uint64_t length) override;
    // ...: const uint8_t *script, uint64_t length, ProgressCallback, void *argument
    CosRet downloadCOS(void *handle, Ctx *context, ...) override;
    // Sends the script line by line; the first failing line ends it with its
    // code (the lines before it have run on the device). The callback gets
    // the percentage consumed before each line and 100 at the end.
    CosRet downloadCOSFile(void *handle, Ctx *context, const uint8_t *script, uint64_t length,
                           ProgressCallback callback, void *argument);

private:
    RecvParser_SKF *m_recvParser;
};

class ReaderAPI_CCIDCommon : public TransportAPI<ReaderAPI, BaseAPIEx_CCIDKey>
{
public:
    using Ctx = _cosDeviceContext;
    using TransportAPI::TransportAPI;

    // Power and APDU slots are NOT_SUPPORTED; the slot number is never used.
    CosRet powerOn(void *handle, Ctx *context, uint64_t slot, uint8_t *atr, uint64_t *atrLength) override;
    CosRet powerOff(void *handle, Ctx *context, uint64_t slot) override;
    CosRet sendAPDU(void *handle, Ctx *context, uint64_t slot, const uint8_t *command, uint64_t length,
                    uint8_t *reply, uint64_t *replyLength) override;
    // Special operations 6 and 7 of the transport, with no request bytes and
    // the caller's buffer as the reply.
    CosRet warmReset(void *handle, Ctx *context, uint64_t slot, uint8_t *atr, uint64_t *atrLength) override;
    CosRet coldReset(void *handle, Ctx *context, uint64_t slot, uint8_t *atr, uint64_t *atrLength) override;

private:
    CosRet reset(void *handle, Ctx *context, DeviceSpecialOp op, uint8_t *atr, uint64_t *atrLength);
};

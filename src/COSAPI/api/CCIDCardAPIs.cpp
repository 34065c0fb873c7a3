/*
 * Implements the CCID loader's setup and firmware download and the CCID reader's reset operations.
 * The loader extends the pass-through device with a reader reset after initdevice. It sends each
 * script line as a short APDU through the transport, stopping at the first failing send or status
 * word. The reader maps warm and cold reset to a special operation on a device context and hands
 * it straight to DeviceIo, with no command composition.
 */
#include "CCIDCardAPIs.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "DevAPI_Common.h"
#include "CmdSet_APDU.h"
#include "DeviceIo.h"

// ---- the loader

DevAPI_CCIDFPLoader::DevAPI_CCIDFPLoader(BaseAPIEx_CCIDKey *transport)
    : DevAPI_CCIDCommon(transport), m_recvParser(new (std::nothrow) RecvParser_SKF())
{
}

DevAPI_CCIDFPLoader::~DevAPI_CCIDFPLoader()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// Leaves the pointer null, so downloadCOSFile then answers RECVPARSER_INVALID, and the
// destructor's later delete of null does nothing.
void DevAPI_CCIDFPLoader::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet DevAPI_CCIDFPLoader::initdevice(void *handle, Ctx *context, const uint8_t *path, uint64_t length)
{
    // A failing base initdevice returns before any reset of the reader is attempted.
    const CosRet rc = DevAPI_CCIDCommon::initdevice(handle, context, path, length);
    if (rc != CosRet::OK)
        return rc;
    uint64_t atrLength = 0;
    // With a null buffer and a length of 0, the reset's answer is not kept.
    return m_transport->resetReader(handle, context, nullptr, &atrLength);
}

CosRet DevAPI_CCIDFPLoader::downloadCOS(void *handle, Ctx *context, ...)
{
    // The variable arguments are read in a fixed order. Length is read as uint64_t, so the caller
    // must pass a value of that exact type.
    va_list args;
    va_start(args, context);
    const auto *script = va_arg(args, const uint8_t *);
    const auto length = va_arg(args, uint64_t);
    auto callback = va_arg(args, ProgressCallback);
    auto *argument = va_arg(args, void *);
    va_end(args);
    if (script == nullptr)
        return CosRet::ARGUMENTBAD;
    return downloadCOSFile(handle, context, script, length, callback, argument);
}

CosRet DevAPI_CCIDFPLoader::downloadCOSFile(void *handle, Ctx *context, const uint8_t *script,
                                            uint64_t length, ProgressCallback callback, void *argument)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (script == nullptr)
        return CosRet::ARGUMENTBAD;
    // A heap allocation without exceptions; if it fails, the download returns HOST_MEMORY.
    std::unique_ptr<ccidscript::Line> line(new (std::nothrow) ccidscript::Line());
    if (!line)
        return CosRet::HOST_MEMORY;
    uint64_t offset = 0;
    for (;;) {
        // Reported before each line, as the share of the script consumed so far.
        if (callback != nullptr)
            callback(argument, ccidscript::progress(offset, length));
        // Parses the line at `offset`. A malformed line ends the download with the reader's code.
        CosRet rc = ccidscript::readLine(script, length, offset, *line);
        if (rc != CosRet::OK)
            return rc;
        if (line->end) {
            if (callback != nullptr)
                callback(argument, 100);
            return CosRet::OK;
        }
        const uint8_t *apdu = line->apdu;
        CmdSet_UKey command;
        // Short APDU layout: CLA, INS, P1, P2, Lc, then Lc data bytes from byte 5. For example, 80
        // E0 00 00 03 followed by three bytes sends 3 bytes of data.
        command.compose(apdu[0], apdu[1], apdu[2], apdu[3], apdu + 5, apdu[4]);
        CmdSet_UKey reply;
        ProtocalParam_CCIDKey param;
        // No cipher record and no control record are used.
        rc = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &command, &reply);
        if (rc != CosRet::OK)
            return rc;
        // Every line must answer with a success status word, or the download stops at that line.
        rc = static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(reply.m_sw));
        if (rc != CosRet::OK)
            return rc;
        offset = line->next;
    }
}

// ---- the reader

CosRet ReaderAPI_CCIDCommon::powerOn(void *, Ctx *, uint64_t, uint8_t *, uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet ReaderAPI_CCIDCommon::powerOff(void *, Ctx *, uint64_t)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet ReaderAPI_CCIDCommon::sendAPDU(void *, Ctx *, uint64_t, const uint8_t *, uint64_t, uint8_t *,
                                      uint64_t *)
{
    return CosRet::NOT_SUPPORTED;
}

// The slot number is ignored.
CosRet ReaderAPI_CCIDCommon::warmReset(void *handle, Ctx *context, uint64_t, uint8_t *atr,
                                       uint64_t *atrLength)
{
    return reset(handle, context, DeviceSpecialOp::WarmReset, atr, atrLength);
}

CosRet ReaderAPI_CCIDCommon::coldReset(void *handle, Ctx *context, uint64_t, uint8_t *atr,
                                       uint64_t *atrLength)
{
    return reset(handle, context, DeviceSpecialOp::ColdReset, atr, atrLength);
}

CosRet ReaderAPI_CCIDCommon::reset(void *handle, Ctx *context, DeviceSpecialOp op, uint8_t *atr,
                                   uint64_t *atrLength)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // The ATR buffer itself is not checked here and is passed on to DeviceIo as given.
    if (atrLength == nullptr)
        return CosRet::ARGUMENTBAD;
    _deviceContext deviceContext;
    const CosRet rc = BaseAPIEx::init_devctx(context, &deviceContext);
    if (rc != CosRet::OK)
        return rc;
    // Set after init_devctx so that the initialisation cannot overwrite it.
    deviceContext.specialOp = static_cast<uint32_t>(op);
    const uint32_t code = DeviceIo_SendCmd_Ex(handle, &deviceContext, nullptr, 0, atr, atrLength);
    // A DeviceIo code of 0 is success; any other code is converted by COSCommon.
    return code == 0 ? CosRet::OK : static_cast<CosRet>(COSCommon_DeviceIoRetConvert(code));
}

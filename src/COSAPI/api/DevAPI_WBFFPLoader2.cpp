/*
 * Drives the fingerprint module's boot loader over the WBFKey transport. Every APDU goes through
 * exchangeApdu, which sends it with a fresh ProtocalParam_WBFKey and maps the status word.
 * simpleCommand and sendBlock build the data-less and block commands on top of it, and
 * getDeviceInfo and updateFPModuleCOS are built from those. sendCommand and sendCommandEx bypass
 * APDUs: they pass the caller's bytes through passThrough as a module frame or a raw stream.
 * m_recvParser comes from a nothrow allocation, so updateFPModuleCOS and passThrough test it
 * before doing anything.
 */
#include "DevAPI_WBFFPLoader2.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "DevAPI_Common.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "CmdProtocal_WBFKey.h"
#include "DevAPI_WBFFPLoader2_Replies.h"
#include "LoaderImages.h"

namespace
{

constexpr uint8_t kCla = 0x00;
constexpr uint8_t kInsSerial = 0x30;
constexpr uint8_t kInsVersion = 0x31;
constexpr uint8_t kInsDownload = 0x32;
constexpr uint8_t kInsClose = 0x33;
// P1 of the download command.
constexpr uint8_t kDownloadStart = 0x00;
constexpr uint8_t kDownloadBlock = 0x01;
constexpr uint8_t kDownloadEnd = 0x02;

// The only selector of the variadic update slot this family answers.
constexpr int kFPModuleForm = 1;

// Reported once after the close, separately from the per-block shares.
constexpr unsigned long kFullProgress = 100;

// The share of the image already sent (the loaders' common rule).
unsigned long progressOf(unsigned long sent, unsigned long total)
{
    return LoaderImage_Progress(sent, total);
}

} // namespace

DevAPI_WBFFPLoader2::DevAPI_WBFFPLoader2(BaseAPIEx_WBFKey *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF)
{
}

DevAPI_WBFFPLoader2::~DevAPI_WBFFPLoader2()
{
    // The parser is owned through this raw pointer; deleting NULL does nothing when the nothrow
    // allocation failed.
    delete m_recvParser;
}

CosRet DevAPI_WBFFPLoader2::calc_add_sum(const unsigned char *data, unsigned long length, unsigned short &sum)
{
    if (data == nullptr)
        return CosRet::ARGUMENTBAD;
    unsigned short s = 0;
    for (unsigned long i = 0; i < length; ++i)
        s = static_cast<unsigned short>(s + data[i]);
    sum = s;
    return CosRet::OK;
}

CosRet DevAPI_WBFFPLoader2::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kSupportedDevInfo);
}

CosRet DevAPI_WBFFPLoader2::exchangeApdu(void *handle, _cosDeviceContext *context, CmdSet &command,
                                         CmdSet &reply)
{
    ProtocalParam_WBFKey param;
    // The static_cast requires reply to really be a CmdSet_UKeyEx2; each caller in this file
    // passes one.
    return DevAPI_StatusExchange(m_transport, handle, context, nullptr, &param, command,
                                 static_cast<CmdSet_UKeyEx2 &>(reply));
}

CosRet DevAPI_WBFFPLoader2::simpleCommand(void *handle, _cosDeviceContext *context, uint8_t ins, uint8_t p1)
{
    CmdSet_UKeyEx2 command;
    CmdSet_UKeyEx2 reply;
    CosRet rc = command.compose(kCla, ins, p1, 0x00, uint64_t{0});
    if (rc != CosRet::OK)
        return rc;
    return exchangeApdu(handle, context, command, reply);
}

CosRet DevAPI_WBFFPLoader2::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                          _COSAPI_DevInfo *info)
{
    // Transport, parser, info and mask are validated before any command goes out, so a rejected
    // call sends nothing.
    const CosRet checked = DevAPI_InfoChecks(m_transport, m_recvParser, info, mask, kSupportedDevInfo);
    if (checked != CosRet::OK)
        return checked;

    // One information command; the reply data stays in `reply` for the reader.
    auto ask = [&](uint8_t ins, CmdSet_UKeyEx2 &reply) {
        CmdSet_UKeyEx2 command;
        CosRet rc = command.compose(kCla, ins, 0x00, 0x00, uint64_t{0});
        if (rc != CosRet::OK)
            return rc;
        return exchangeApdu(handle, context, command, reply);
    };

    // The serial number is asked for first. If it fails, the version is never asked for; if the
    // version step fails later, the serial number already read stays in info.
    if ((mask & COSAPI_DEVINFO_SERIALNUMBER) != 0) {
        CmdSet_UKeyEx2 reply;
        CosRet rc = ask(kInsSerial, reply);
        if (rc == CosRet::OK)
            rc = WBFFPLoader2_ReadSerial(reply.m_inData, reply.m_inDataLen, info->pbSerialNumber);
        if (rc != CosRet::OK)
            return rc;
    }
    if ((mask & COSAPI_DEVINFO_VERSION) != 0) {
        CmdSet_UKeyEx2 reply;
        CosRet rc = ask(kInsVersion, reply);
        // The version goes into a local and is stored only after both the exchange and the reader
        // succeed, so info->version is untouched on failure.
        uint32_t version = 0;
        if (rc == CosRet::OK)
            rc = WBFFPLoader2_ReadVersion(reply.m_inData, reply.m_inDataLen, &version);
        if (rc != CosRet::OK)
            return rc;
        info->version = version;
    }
    return CosRet::OK;
}

CosRet DevAPI_WBFFPLoader2::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const auto *image = va_arg(args, const unsigned char *);
    const auto length = va_arg(args, unsigned long);
    const auto progress = va_arg(args, ProgressCallback);
    void *argument = va_arg(args, void *);
    // The selector is the last argument, so all five must be passed even though it decides whether
    // the others are used.
    const int selector = va_arg(args, int);
    va_end(args);
    if (selector != kFPModuleForm)
        return CosRet::ARGUMENTBAD;
    return updateFPModuleCOS(handle, context, image, length, progress, argument);
}

CosRet DevAPI_WBFFPLoader2::sendBlock(void *handle, _cosDeviceContext *context, const unsigned char *block,
                                      unsigned char *body)
{
    unsigned short sum = 0;
    // The sum covers the source block; for the last block, that block already contains its 0xFF
    // padding.
    CosRet rc = calc_add_sum(block, kBlockSize, sum);
    if (rc != CosRet::OK)
        return rc;
    // The copy is skipped when the caller built the block in body itself, because memcpy does not
    // allow the source and destination to overlap.
    if (body != block)
        std::memcpy(body, block, kBlockSize);
    // The checksum follows the 4096 data bytes, high byte first, and fills out the 4098 bytes of
    // command data.
    body[kBlockSize] = static_cast<unsigned char>(sum >> 8);
    body[kBlockSize + 1] = static_cast<unsigned char>(sum & 0xFF);

    CmdSet_UKeyEx2 command;
    CmdSet_UKeyEx2 reply;
    rc = command.compose(kCla, kInsDownload, kDownloadBlock, 0x00, body, kBlockCommandSize);
    if (rc != CosRet::OK)
        return rc;
    return exchangeApdu(handle, context, command, reply);
}

CosRet DevAPI_WBFFPLoader2::updateFPModuleCOS(void *handle, _cosDeviceContext *context,
                                              const unsigned char *image, unsigned long length,
                                              ProgressCallback progress, void *argument)
{
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;

    // Start goes out before the image pointer is checked, so a NULL image with a nonzero length
    // returns ARGUMENTBAD only at the first block, after start was acknowledged.
    CosRet rc = simpleCommand(handle, context, kInsDownload, kDownloadStart);
    if (rc != CosRet::OK)
        return rc;

    std::vector<unsigned char> body;
    // A zero-length image needs no buffer: both block stages are skipped, and only start, end and
    // close go out.
    if (length > 0) {
        try {
            body.resize(kBlockCommandSize);
        } catch (const std::bad_alloc &) {
            return CosRet::HOST_MEMORY;
        }
    }

    unsigned long pos = 0;
    // Full blocks are sent while at least 4096 bytes remain. pos never passes length, so the
    // unsigned difference cannot wrap. Example: 10,000 bytes send blocks at 0 and 4096, leaving
    // 1,808 bytes from 8192.
    for (; length - pos >= kBlockSize; pos += kBlockSize) {
        if (progress != nullptr)
            progress(argument, progressOf(pos, length));
        if (image == nullptr)
            return CosRet::ARGUMENTBAD;
        rc = sendBlock(handle, context, image + pos, body.data());
        if (rc != CosRet::OK)
            return rc;
    }
    if (pos < length) {
        if (progress != nullptr)
            progress(argument, progressOf(pos, length));
        if (image == nullptr)
            return CosRet::ARGUMENTBAD;
        // The last block: what is left of the image, then 0xFF; the sum covers the padding.
        std::memset(body.data(), 0xFF, kBlockSize);
        // In the 10,000-byte example, this copies 1,808 image bytes over the first part of the
        // fill, leaving 2,288 bytes of 0xFF after them.
        std::memcpy(body.data(), image + pos, length - pos);
        // block and body are the same buffer here, so sendBlock skips its copy and appends the sum
        // in place.
        rc = sendBlock(handle, context, body.data(), body.data());
        if (rc != CosRet::OK)
            return rc;
    }

    // End follows the last block and close follows end; a failure at either returns before the
    // final progress call.
    rc = simpleCommand(handle, context, kInsDownload, kDownloadEnd);
    if (rc != CosRet::OK)
        return rc;
    rc = simpleCommand(handle, context, kInsClose, 0x00);
    if (rc != CosRet::OK)
        return rc;
    if (progress != nullptr)
        progress(argument, kFullProgress);
    return CosRet::OK;
}

template <class Set>
CosRet DevAPI_WBFFPLoader2::passThrough(void *handle, _cosDeviceContext *context, const unsigned char *data,
                                        unsigned long length, unsigned char *out, unsigned long *outLength)
{
    // These are the same checks as the raw pass-through, plus the readiness mark, and all come
    // before any set is built.
    if (m_transport == nullptr || outLength == nullptr || data == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    Set command;
    Set reply;
    CosRet rc = command.compose(data, length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_WBFKey param;
    // No cipher or control record is sent, and no status is mapped; DevAPI_HandBack returns
    // whatever the reply holds.
    rc = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &command, &reply);
    if (rc != CosRet::OK)
        return rc;
    return DevAPI_HandBack(reply, out, outLength);
}

CosRet DevAPI_WBFFPLoader2::sendFrame(void *handle, _cosDeviceContext *context, const unsigned char *frame,
                                      unsigned long length, unsigned char *out, unsigned long *outLength)
{
    // CmdSet_SModuleBin treats the bytes as a module frame; sendStream differs only in using
    // CmdSet_BinStream.
    return passThrough<CmdSet_SModuleBin>(handle, context, frame, length, out, outLength);
}

CosRet DevAPI_WBFFPLoader2::sendStream(void *handle, _cosDeviceContext *context, const unsigned char *data,
                                       unsigned long length, unsigned char *out, unsigned long *outLength)
{
    return passThrough<CmdSet_BinStream>(handle, context, data, length, out, outLength);
}

CosRet DevAPI_WBFFPLoader2::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const auto *frame = va_arg(args, const unsigned char *);
    const auto length = va_arg(args, unsigned long);
    auto *out = va_arg(args, unsigned char *);
    auto *outLength = va_arg(args, unsigned long *);
    va_end(args);
    // The variadic form always goes out as a module frame.
    return sendFrame(handle, context, frame, length, out, outLength);
}

CosRet DevAPI_WBFFPLoader2::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                          ...)
{
    va_list args;
    va_start(args, type);
    const auto *data = va_arg(args, const unsigned char *);
    const auto length = va_arg(args, unsigned long);
    auto *out = va_arg(args, unsigned char *);
    auto *outLength = va_arg(args, unsigned long *);
    va_end(args);
    // The type argument is ignored; every call goes out as a raw stream.
    return sendStream(handle, context, data, length, out, outLength);
}

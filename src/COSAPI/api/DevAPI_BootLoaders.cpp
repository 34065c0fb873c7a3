/*
 * Bootloader device objects for five loader families: a hex-text script over a WBF key, raw USB
 * packets, serial records, an N715 loader with a JRX link plus a separately owned module link, and
 * APDU records over HID for two protocol parameter types. Shared helpers in the anonymous
 * namespace unpack the variadic image arguments, dispatch updateCOS to updateFPModuleCOS, report
 * progress and run one serial module exchange with its status mapped. Each download or update
 * walks the image one unit at a time through a LoaderImage_* parser. It reports progress before
 * each unit, stops at the first failure and reports kFullProgress only after the last unit
 * succeeds. The sendCommand and sendCommandEx overrides hand raw bytes to the RawPassThrough
 * helpers.
 */
#include "DevAPI_BootLoaders.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "DevAPI_Common.h"
#include "COSFeature.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "LoaderImages.h"
#include "OpContext.h"
#include "RawPassThrough.h"
#include "CommUtil_Helper.h"

namespace
{

// The only form selector updateModuleForm accepts; any other value returns ARGUMENTBAD before the
// image is used.
constexpr int kFPModuleForm = 1;
// Reported once, after every unit of an image has been accepted, as the final progress value.
constexpr unsigned long kFullProgress = 100;
// The one info group the serial loaders answer; the other loaders report an empty group set.
constexpr uint32_t kVersionGroup = COSAPI_DEVINFO_VERSION; // 0x10

// The image arguments of updateCOS / downloadCOS.
struct ImageArgs {
    const unsigned char *image;
    unsigned long length;
    // May be null; report skips the call in that case, so loaders pass it along unchecked.
    LoaderProgressCallback progress;
    void *argument;
};

// Reads image, length, progress and argument in that order. The caller must pass the length as
// unsigned long and the callback as a LoaderProgressCallback for va_arg to read them correctly.
ImageArgs readImageArgs(va_list args)
{
    ImageArgs a;
    a.image = va_arg(args, const unsigned char *);
    a.length = va_arg(args, unsigned long);
    a.progress = va_arg(args, LoaderProgressCallback);
    a.argument = va_arg(args, void *);
    return a;
}

// updateCOS of every loader: the image arguments and the form selector; only
// the module form is taken (another is ARGUMENTBAD with nothing sent).
template <class Loader>
CosRet updateModuleForm(Loader &loader, void *handle, _cosDeviceContext *context, va_list args)
{
    const ImageArgs a = readImageArgs(args);
    // The selector is the fifth variadic argument, following the four image arguments.
    const int selector = va_arg(args, int);
    if (selector != kFPModuleForm)
        return CosRet::ARGUMENTBAD;
    // Loader must provide updateFPModuleCOS with this signature; the template is instantiated for
    // the WBF, serial, N715 and HID loaders.
    return loader.updateFPModuleCOS(handle, context, a.image, a.length, a.progress, a.argument);
}

void report(LoaderProgressCallback progress, void *argument, unsigned long value)
{
    if (progress != nullptr)
        progress(argument, value);
}

// A NULL image with a length is refused before anything is sent.
bool missingImage(const unsigned char *image, unsigned long length)
{
    // A null image with length 0 passes as an empty image. The loops then send no units and report
    // full progress, or, for the WBF loader, stop at once.
    return image == nullptr && length != 0;
}

// One module command on a serial module transport (no cipher, control or
// parameter record); the reply status mapped. The reply data stays in `reply`.
CosRet moduleCommand(BaseAPIEx_SerialFPModule *transport, void *handle, const _cosDeviceContext *context,
                     uint8_t command, const uint8_t *data, uint64_t length, CmdSet_SModule &reply)
{
    // Checked before composing, so a missing transport sends nothing and leaves `reply` untouched.
    if (transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_SModule request;
    // A zero length passes a null data pointer whatever `data` holds.
    CosRet rc = request.compose(command, length == 0 ? nullptr : data, length);
    if (rc != CosRet::OK)
        return rc;
    rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    // The casts pick the sendCommand overload; the null parameter pointer means no parameter
    // record is attached.
    rc = transport->sendCommand(handle, context, nullptr, nullptr,
                                static_cast<ProtocalParam_SerialFPModule *>(nullptr),
                                static_cast<CmdSet *>(&request), static_cast<CmdSet *>(&reply));
    if (rc != CosRet::OK)
        return rc;
    // A completed exchange is not yet a success: the module's status byte decides the result.
    return static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_status));
}

// The loader commands of the serial loaders: module command 0xEE whose data
// is a loader record. The queries are records of class E0 without data.
constexpr uint8_t kLoaderCommand = 0xEE;
constexpr uint8_t kQueryClass = 0xE0;
constexpr uint8_t kQueryVersionSerialFP = 0xEE;
constexpr uint8_t kQueryVersionN715 = 0x04;
constexpr uint8_t kQueryRecordCount = 0x01;

CosRet loaderQuery(BaseAPIEx_SerialFPModule *transport, void *handle, const _cosDeviceContext *context,
                   uint8_t code, CmdSet_SModule &reply)
{
    // The record carries the query class and code with the other bytes zero. It is sent whole as
    // the data of command 0xEE, and the answer stays in `reply`.
    const uint8_t record[kLoaderRecordHeader] = {kQueryClass, code, 0, 0, 0, 0, 0};
    return moduleCommand(transport, handle, context, kLoaderCommand, record, sizeof record, reply);
}

} // namespace

// ============================================================ hex text script

DevAPI_WBFFPLoader::DevAPI_WBFFPLoader(BaseAPIEx_WBFKey *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SModule),
      m_feature(new (std::nothrow) COSFeature_FPModule)
{
}

// Either pointer may be null after a failed nothrow allocation; deleting null does nothing.
DevAPI_WBFFPLoader::~DevAPI_WBFFPLoader()
{
    delete m_feature;
    delete m_recvParser;
}

CosRet DevAPI_WBFFPLoader::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_WBFFPLoader::getDeviceInfo(void *, _cosDeviceContext *, uint32_t mask, _COSAPI_DevInfo *info)
{
    // Only the shared argument checks run, with no groups allowed; nothing is asked of the device.
    return DevAPI_InfoChecks(m_transport, m_recvParser, info, mask, 0);
}

CosRet DevAPI_WBFFPLoader::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const CosRet rc = updateModuleForm(*this, handle, context, args);
    va_end(args);
    return rc;
}

CosRet DevAPI_WBFFPLoader::updateFPModuleCOS(void *handle, _cosDeviceContext *context,
                                             const unsigned char *image, unsigned long length,
                                             LoaderProgressCallback progress, void *argument)
{
    // Index of the status byte in a loader reply.
    constexpr uint64_t kStatusIndex = 8;
    // Two hex characters decode to one byte, so a line of at most kLoaderHexLineMax characters
    // gives at most half as many frame bytes.
    constexpr uint64_t kFrameMax = kLoaderHexLineMax / 2;

    // A failed parser allocation stops the update before any line is sent.
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (missingImage(image, length))
        return CosRet::ARGUMENTBAD;
    uint64_t position = 0;
    for (;;) {
        // Progress goes out before each line is parsed, so the first report is
        // LoaderImage_Progress(0, length).
        report(progress, argument, LoaderImage_Progress(position, length));
        LoaderImageUnit line;
        // An empty image is not parsed; it is handled as an immediate end in the next test.
        CosRet rc = length == 0 ? CosRet::OK : LoaderImage_HexLine(image, length, position, &line);
        if (rc != CosRet::OK)
            return rc;
        // The end line is neither decoded nor sent, and any image bytes after it are ignored.
        if (length == 0 || line.end) {
            report(progress, argument, kFullProgress);
            return CosRet::OK;
        }
        // The copy fits only while line.size stays at or below kLoaderHexLineMax; the extra byte
        // holds the terminator the converter needs.
        char text[kLoaderHexLineMax + 1];
        std::memcpy(text, image + line.begin, line.size);
        text[line.size] = '\0';
        unsigned char frame[kFrameMax];
        // Starts at the frame's capacity and is passed by address to the converter; the request
        // then uses the value it leaves.
        uint64_t frameLength = sizeof frame;
        rc =
            static_cast<CosRet>(COSCommon_CommUtilRetConvert(CommUtil_String2Hex(text, frame, &frameLength)));
        if (rc != CosRet::OK)
            return rc;

        // Checked for each line after decoding, so a malformed line is reported even without a
        // transport.
        if (m_transport == nullptr)
            return CosRet::BASEAPI_INVALID;
        CmdSet_BinStream request;
        CmdSet_BinStream reply;
        rc = request.compose(frame, frameLength);
        if (rc == CosRet::OK)
            rc = reply.resetInData();
        if (rc != CosRet::OK)
            return rc;
        ProtocalParam_WBFKey param;
        rc = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
        if (rc != CosRet::OK)
            return rc;
        // The status sits at index 8, so a reply needs at least 9 bytes. An 8-byte reply (indices
        // 0–7) has none and gives RECEIVE_DATA_INVALID.
        if (reply.m_inDataLen <= kStatusIndex)
            return CosRet::RECEIVE_DATA_INVALID;
        rc = static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(reply.m_inData[kStatusIndex]));
        if (rc != CosRet::OK)
            return rc;
        // The position advances only after the device accepted the line, so any failure leaves the
        // lines after it unsent.
        position = line.next;
    }
}

CosRet DevAPI_WBFFPLoader::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    ProtocalParam_WBFKey param;
    return RawPassThrough<CmdSet_SModuleBin>(m_transport, &param, handle, context, a);
}

// `type` selects the command set through RawPassThroughByType, with CmdSet_SModuleBin and the WBF
// parameter as defaults.
CosRet DevAPI_WBFFPLoader::sendCommandEx(void *handle, _cosDeviceContext *context, _COSAPI_CMDSET_TYPE type,
                                         ...)
{
    va_list args;
    va_start(args, type);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    ProtocalParam_WBFKey param;
    return RawPassThroughByType<CmdSet_SModuleBin>(m_transport, &param, handle, context, type, a);
}

// ============================================================ raw packets

CosRet DevAPI_USBZuroBootLoader::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_USBZuroBootLoader::getDeviceInfo(void *, _cosDeviceContext *, uint32_t mask,
                                               _COSAPI_DevInfo *info)
{
    // Order of checks: a missing transport, then a null info, then any requested group. Mask 0
    // returns OK without touching info.
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    return mask != 0 ? CosRet::NOT_SUPPORTED : CosRet::OK;
}

CosRet DevAPI_USBZuroBootLoader::downloadCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const ImageArgs a = readImageArgs(args);
    va_end(args);
    return downloadFPModuleCOS(handle, context, a.image, a.length, a.progress, a.argument);
}

// Dereferences m_transport unchecked; downloadFPModuleCOS checks it before the first packet.
CosRet DevAPI_USBZuroBootLoader::packet(void *handle, _cosDeviceContext *context, const uint8_t *bytes,
                                        uint64_t length)
{
    CmdSet_PureBinStream request;
    CmdSet_PureBinStream reply;
    CosRet rc = request.compose(bytes, length);
    if (rc == CosRet::OK)
        rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_WBFKey param;
    rc = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
    if (rc != CosRet::OK)
        return rc;
    // Success is a reply starting with two zero bytes; a shorter reply or any other leading bytes
    // gives DEV_RUN_COMMAND_FAIL, and later bytes are ignored.
    if (reply.m_inDataLen < 2 || reply.m_inData[0] != 0x00 || reply.m_inData[1] != 0x00)
        return CosRet::DEV_RUN_COMMAND_FAIL;
    return CosRet::OK;
}

CosRet DevAPI_USBZuroBootLoader::downloadFPModuleCOS(void *handle, _cosDeviceContext *context,
                                                     const unsigned char *image, unsigned long length,
                                                     LoaderProgressCallback progress, void *argument)
{
    // The start, set-up and end packets are fixed byte sequences sent through packet unchanged;
    // kData opens every data packet.
    static constexpr uint8_t kStart[] = {0x10};
    static constexpr uint8_t kSetUp[] = {0x22, 0x00, 0x00, 0x00, 0x80, 0x00,
                                         0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    static constexpr uint8_t kEnd[] = {0x12, 0x01};
    constexpr uint8_t kData = 0x21;

    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (missingImage(image, length))
        return CosRet::ARGUMENTBAD;
    // Sized once for the largest packet and reused for every data packet; only the first
    // kPacketHeader + count bytes are sent each time.
    std::vector<uint8_t> body;
    try {
        body.resize(kPacketHeader + kPacketData);
    } catch (const std::bad_alloc &) {
        // The allocation is tried before anything is sent, so a failure leaves the device
        // untouched.
        return CosRet::HOST_MEMORY;
    }

    report(progress, argument, 0);
    // Start and set-up are sent in that order; set-up is skipped when start fails.
    CosRet rc = packet(handle, context, kStart, sizeof kStart);
    if (rc == CosRet::OK)
        rc = packet(handle, context, kSetUp, sizeof kSetUp);
    if (rc != CosRet::OK)
        return rc;

    uint64_t offset = 0;
    // Starts at kFirstAddress and moves on by kPacketData after each full packet, so the address
    // always matches the image offset sent.
    uint32_t address = kFirstAddress;
    // One data packet of `count` image bytes from `offset` at `address`.
    auto data = [&](uint64_t count) {
        body[0] = kData;
        for (int i = 0; i < 4; ++i)
            body[1 + i] = static_cast<uint8_t>(address >> (8 * i));
        body[5] = 0x01;
        body[6] = static_cast<uint8_t>(count);
        body[7] = static_cast<uint8_t>(count >> 8);
        body[8] = 0x00;
        body[9] = 0x00;
        // A zero count copies nothing, so an empty image may be null here.
        if (count > 0)
            std::memcpy(body.data() + kPacketHeader, image + offset, count);
        return packet(handle, context, body.data(), kPacketHeader + count);
    };
    // Full packets go out while at least kPacketData bytes remain; the rest goes in one final
    // packet below.
    while (length - offset >= kPacketData) {
        rc = data(kPacketData);
        if (rc != CosRet::OK)
            return rc;
        offset += kPacketData;
        address += static_cast<uint32_t>(kPacketData);
        report(progress, argument, LoaderImage_Progress(offset, length));
    }
    // This packet is always sent, even with zero bytes. Example: length 2 * kPacketData gives two
    // full packets, then one with count 0.
    rc = data(length - offset);
    if (rc != CosRet::OK)
        return rc;
    // The end packet's reply is checked like every other: a loader that
    // refuses the image must not be reported as done.
    rc = packet(handle, context, kEnd, sizeof kEnd);
    if (rc != CosRet::OK)
        return rc;
    // Full progress is reported only after the end packet was accepted.
    report(progress, argument, kFullProgress);
    return CosRet::OK;
}

CosRet DevAPI_USBZuroBootLoader::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    ProtocalParam_WBFKey param;
    return RawPassThrough<CmdSet_SModuleBin>(m_transport, &param, handle, context, a);
}

CosRet DevAPI_USBZuroBootLoader::sendCommandEx(void *handle, _cosDeviceContext *context,
                                               _COSAPI_CMDSET_TYPE type, ...)
{
    va_list args;
    va_start(args, type);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    ProtocalParam_WBFKey param;
    return RawPassThroughByType<CmdSet_SModuleBin>(m_transport, &param, handle, context, type, a);
}

// ============================================================ serial loader records

DevAPI_SerialFPLoader::DevAPI_SerialFPLoader(BaseAPIEx_SerialFPModule *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SModule)
{
}

DevAPI_SerialFPLoader::~DevAPI_SerialFPLoader()
{
    delete m_recvParser;
}

CosRet DevAPI_SerialFPLoader::getSupportedDevInfo(uint32_t *mask)
{
    // The serial loader answers only the version group.
    return DevAPI_SupportedMask(mask, kVersionGroup);
}

CosRet DevAPI_SerialFPLoader::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                            _COSAPI_DevInfo *info)
{
    const CosRet checked = DevAPI_InfoChecks(m_transport, m_recvParser, info, mask, kVersionGroup);
    if (checked != CosRet::OK)
        return checked;
    // With the version group not requested, the checks are the whole answer and the device is not
    // queried.
    if ((mask & kVersionGroup) == 0)
        return CosRet::OK;
    CmdSet_SModule reply;
    const CosRet rc = loaderQuery(m_transport, handle, context, kQueryVersionSerialFP, reply);
    if (rc != CosRet::OK)
        return rc;
    // An empty answer has no version byte to read.
    if (reply.m_inDataLen == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    // The loader counts its versions from 0: the version is the byte plus one,
    // in the low byte of the version word alone.
    reinterpret_cast<uint8_t *>(info)[offsetof(_COSAPI_DevInfo, version)] =
        static_cast<uint8_t>(reply.m_inData[0] + 1);
    return CosRet::OK;
}

CosRet DevAPI_SerialFPLoader::initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length)
{
    return DevAPI_InitLock(m_transport, path, length);
}

CosRet DevAPI_SerialFPLoader::downloadCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const ImageArgs a = readImageArgs(args);
    va_end(args);
    return downloadCOSFile(handle, context, a.image, a.length, a.progress, a.argument);
}

// Sends nothing and never calls progress. The image arguments are ignored, and the result reflects
// only whether a transport is present.
CosRet DevAPI_SerialFPLoader::downloadCOSFile(void *, _cosDeviceContext *, const unsigned char *,
                                              unsigned long, LoaderProgressCallback, void *)
{
    return m_transport == nullptr ? CosRet::BASEAPI_INVALID : CosRet::OK;
}

CosRet DevAPI_SerialFPLoader::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const CosRet rc = updateModuleForm(*this, handle, context, args);
    va_end(args);
    return rc;
}

CosRet DevAPI_SerialFPLoader::updateFPModuleCOS(void *handle, _cosDeviceContext *context,
                                                const unsigned char *image, unsigned long length,
                                                LoaderProgressCallback progress, void *argument)
{
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (missingImage(image, length))
        return CosRet::ARGUMENTBAD;
    // Every record is sent with local.get() in place of the caller's context, and the derived
    // context's status is checked before the first record.
    const OpContext local(context, kRecordTimeoutMs);
    CosRet rc = local.status();
    if (rc != CosRet::OK)
        return rc;
    // Progress is reported before each record; an empty image skips the loop and reports full
    // progress.
    for (uint64_t offset = 0; offset < length;) {
        report(progress, argument, LoaderImage_Progress(offset, length));
        LoaderImageUnit record;
        rc = LoaderImage_Record(image, length, offset, &record);
        if (rc != CosRet::OK)
            return rc;
        CmdSet_SModule reply;
        // Each record is sent whole, header included, as the data of command 0xEE, and its reply
        // status decides whether the walk goes on.
        rc = moduleCommand(m_transport, handle, local.get(), kLoaderCommand, image + record.begin,
                           record.size, reply);
        if (rc != CosRet::OK)
            return rc;
        offset = record.next;
    }
    report(progress, argument, kFullProgress);
    return CosRet::OK;
}

CosRet DevAPI_SerialFPLoader::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    // The null parameter pointer selects the serial module overload with no parameter record.
    return RawPassThrough<CmdSet_SModuleBin>(
        m_transport, static_cast<ProtocalParam_SerialFPModule *>(nullptr), handle, context, a);
}

CosRet DevAPI_SerialFPLoader::sendCommandEx(void *handle, _cosDeviceContext *context,
                                            _COSAPI_CMDSET_TYPE type, ...)
{
    va_list args;
    va_start(args, type);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    return RawPassThroughByType<CmdSet_SModuleBin>(
        m_transport, static_cast<ProtocalParam_SerialFPModule *>(nullptr), handle, context, type, a);
}

// ============================================================ N715 loader

DevAPI_SerialN715Loader::DevAPI_SerialN715Loader(BaseAPIEx_SerialJRX *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SModule),
      m_moduleTransport(new (std::nothrow) BaseAPIEx_SerialFPModule),
      m_moduleRecvParser(new (std::nothrow) RecvParser_SModule)
{
}

// Deletes all three owned objects; m_transport is not owned here.
DevAPI_SerialN715Loader::~DevAPI_SerialN715Loader()
{
    delete m_moduleRecvParser;
    delete m_moduleTransport;
    delete m_recvParser;
}

CosRet DevAPI_SerialN715Loader::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, kVersionGroup);
}

CosRet DevAPI_SerialN715Loader::getDeviceInfo(void *handle, _cosDeviceContext *context, uint32_t mask,
                                              _COSAPI_DevInfo *info)
{
    constexpr uint64_t kVersionLength = 4;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    // Mask 0 passes this test, so the version is read from the device even when no group is asked
    // for.
    if ((mask & ~kVersionGroup) != 0)
        return CosRet::NOT_SUPPORTED;
    CmdSet_SModule reply;
    // The query goes over m_moduleTransport, not m_transport; moduleCommand returns
    // BASEAPI_INVALID when that allocation failed.
    const CosRet rc = loaderQuery(m_moduleTransport, handle, context, kQueryVersionN715, reply);
    if (rc != CosRet::OK)
        return rc;
    if (reply.m_inDataLen < kVersionLength)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint8_t *v = reply.m_inData;
    // The four bytes are read low byte first: 01 02 03 04 gives version 0x04030201.
    info->version = static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                    static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
    return CosRet::OK;
}

CosRet DevAPI_SerialN715Loader::initdevice(void *, _cosDeviceContext *, const uint8_t *path, uint64_t length)
{
    return DevAPI_InitLock(m_transport, path, length);
}

CosRet DevAPI_SerialN715Loader::switchSerialParameter(void *handle, _cosDeviceContext *context,
                                                      uint32_t baudRate, uint8_t, uint8_t, uint8_t, uint8_t)
{
    // 00 60, then the speed as the decimal digits 11 52 00.
    static constexpr uint8_t kSwitch115200[] = {0x00, 0x60, 0x11, 0x52, 0x00};
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    // Only kLoaderBaud is accepted; the four other serial settings are ignored.
    if (baudRate != kLoaderBaud)
        return CosRet::ARGUMENTBAD;
    CmdSet_JRXBinCmd request;
    CmdSet_JRXBinCmd reply;
    const CosRet rc = request.compose(kSwitch115200, sizeof kSwitch115200);
    if (rc != CosRet::OK)
        return rc;
    return DevAPI_StatusExchange(m_transport, handle, context, nullptr,
                                 static_cast<ProtocalParam_SerialJRX *>(nullptr), request, reply);
}

CosRet DevAPI_SerialN715Loader::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const CosRet rc = updateModuleForm(*this, handle, context, args);
    va_end(args);
    return rc;
}

CosRet DevAPI_SerialN715Loader::updateFPModuleCOS(void *handle, _cosDeviceContext *context,
                                                  const unsigned char *image, unsigned long length,
                                                  LoaderProgressCallback progress, void *argument)
{
    constexpr uint64_t kCountLength = 4;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (missingImage(image, length))
        return CosRet::ARGUMENTBAD;
    CmdSet_SModule countReply;
    // The loader is first asked how many frames it already holds, before any frame is sent.
    CosRet rc = loaderQuery(m_moduleTransport, handle, context, kQueryRecordCount, countReply);
    if (rc != CosRet::OK)
        return rc;
    if (countReply.m_inDataLen < kCountLength)
        return CosRet::RECEIVE_DATA_INVALID;
    // The count is the first two reply bytes, high byte first: 00 03 means three frames to skip.
    // The reply must still carry at least four bytes.
    uint64_t held = static_cast<uint64_t>(countReply.m_inData[0]) << 8 | countReply.m_inData[1];

    uint64_t offset = 0;
    // The frames the loader already holds: read (so a count past the image's
    // frames is refused) and skipped.
    for (; held > 0; --held) {
        // A count past the image's frames: refused before anything is
        // reported for the frame that is not there.
        if (offset >= length)
            return CosRet::IN_DATA_INVALID;
        // Skipped frames also report progress, so after a resumed start the reports begin past
        // zero.
        report(progress, argument, LoaderImage_Progress(offset, length));
        LoaderImageUnit frame;
        rc = LoaderImage_ModuleFrame(image, length, offset, &frame);
        if (rc != CosRet::OK)
            return rc;
        offset = frame.next;
    }
    while (offset < length) {
        report(progress, argument, LoaderImage_Progress(offset, length));
        LoaderImageUnit frame;
        rc = LoaderImage_ModuleFrame(image, length, offset, &frame);
        if (rc != CosRet::OK)
            return rc;
        CmdSet_SModule reply;
        // A frame's first byte becomes the module command, and its remaining frame.size - 1 bytes
        // become that command's data.
        rc = moduleCommand(m_moduleTransport, handle, context, image[frame.begin], image + frame.begin + 1,
                           frame.size - 1, reply);
        if (rc != CosRet::OK)
            return rc;
        // Sending starts at the first frame past the held count, so only frames the loader does
        // not hold go out.
        offset = frame.next;
    }
    report(progress, argument, kFullProgress);
    return CosRet::OK;
}

CosRet DevAPI_SerialN715Loader::downloadCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const ImageArgs a = readImageArgs(args);
    va_end(args);
    return downloadCOSFile(handle, context, a.image, a.length, a.progress, a.argument);
}

// Sends the image as JRX text lines through m_transport. An end line stops the walk early and
// still reports full progress.
CosRet DevAPI_SerialN715Loader::downloadCOSFile(void *handle, _cosDeviceContext *context,
                                                const unsigned char *image, unsigned long length,
                                                LoaderProgressCallback progress, void *argument)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (missingImage(image, length))
        return CosRet::ARGUMENTBAD;
    for (uint64_t offset = 0; offset < length;) {
        report(progress, argument, LoaderImage_Progress(offset, length));
        LoaderImageUnit line;
        CosRet rc = LoaderImage_JRXLine(image, length, offset, &line);
        if (rc != CosRet::OK)
            return rc;
        if (line.end)
            break;
        CmdSet_JRXTextCmd request;
        CmdSet_JRXTextCmd reply;
        // A failed compose skips the exchange and is returned like a failed exchange.
        rc = request.compose(image + line.begin, line.size);
        if (rc == CosRet::OK)
            rc = DevAPI_StatusExchange(m_transport, handle, context, nullptr,
                                       static_cast<ProtocalParam_SerialJRX *>(nullptr), request, reply);
        if (rc != CosRet::OK)
            return rc;
        offset = line.next;
    }
    report(progress, argument, kFullProgress);
    return CosRet::OK;
}

CosRet DevAPI_SerialN715Loader::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    // m_transport gates the call, but the bytes travel over m_moduleTransport wrapped in
    // CmdSet_BinStream. sendCommandEx below uses CmdSet_SModuleBin instead.
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    return RawPassThrough<CmdSet_BinStream>(
        m_moduleTransport, static_cast<ProtocalParam_SerialFPModule *>(nullptr), handle, context, a);
}

CosRet DevAPI_SerialN715Loader::sendCommandEx(void *handle, _cosDeviceContext *context,
                                              _COSAPI_CMDSET_TYPE type, ...)
{
    va_list args;
    va_start(args, type);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    return RawPassThroughByType<CmdSet_SModuleBin>(
        m_moduleTransport, static_cast<ProtocalParam_SerialFPModule *>(nullptr), handle, context, type, a);
}

// ============================================================ APDU records over HID

template <class Param>
DevAPI_HIDApduLoader<Param>::DevAPI_HIDApduLoader(BaseAPIEx_HIDKey *transport)
    : TransportAPI<DevAPI, BaseAPIEx_HIDKey>(transport), m_recvParser(new (std::nothrow) RecvParser_SKF)
{
}

template <class Param> DevAPI_HIDApduLoader<Param>::~DevAPI_HIDApduLoader()
{
    delete m_recvParser;
}

template <class Param> CosRet DevAPI_HIDApduLoader<Param>::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, 0);
}

template <class Param>
CosRet DevAPI_HIDApduLoader<Param>::getDeviceInfo(void *, _cosDeviceContext *, uint32_t, _COSAPI_DevInfo *)
{
    return CosRet::NOT_SUPPORTED;
}

template <class Param>
CosRet DevAPI_HIDApduLoader<Param>::initdevice(void *, _cosDeviceContext *, const uint8_t *path,
                                               uint64_t length)
{
    // `this->` is required because m_transport lives in a base that depends on the template
    // parameter.
    return DevAPI_InitLock(this->m_transport, path, length);
}

template <class Param>
CosRet DevAPI_HIDApduLoader<Param>::updateCOS(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const CosRet rc = updateModuleForm(*this, handle, context, args);
    va_end(args);
    return rc;
}

template <class Param>
CosRet DevAPI_HIDApduLoader<Param>::updateFPModuleCOS(void *handle, _cosDeviceContext *context,
                                                      const unsigned char *image, unsigned long length,
                                                      LoaderProgressCallback progress, void *argument)
{
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    if (missingImage(image, length))
        return CosRet::ARGUMENTBAD;
    for (uint64_t offset = 0; offset < length;) {
        report(progress, argument, LoaderImage_Progress(offset, length));
        LoaderImageUnit record;
        CosRet rc = LoaderImage_Record(image, length, offset, &record);
        if (rc != CosRet::OK)
            return rc;
        // Checked for each record after it is parsed, so an image error is reported even without a
        // transport.
        if (this->m_transport == nullptr)
            return CosRet::BASEAPI_INVALID;
        const uint8_t *r = image + record.begin;
        CmdSet_UKeyEx_LittleEndian request;
        CmdSet_UKeyEx_LittleEndian reply;
        // Record bytes 0–3 fill the four header fields and the bytes after kLoaderRecordHeader are
        // the data. Any header bytes from index 4 up to kLoaderRecordHeader are not passed on.
        rc = request.compose(r[0], r[1], r[2], r[3], r + kLoaderRecordHeader,
                             record.size - kLoaderRecordHeader);
        if (rc == CosRet::OK)
            rc = reply.resetInData();
        if (rc != CosRet::OK)
            return rc;
        Param param;
        rc = this->m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
        if (rc != CosRet::OK)
            return rc;
        // The reply's status word, mapped by RecvParser_SKF, decides whether the next record is
        // sent.
        rc = static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(reply.m_sw));
        if (rc != CosRet::OK)
            return rc;
        offset = record.next;
    }
    report(progress, argument, kFullProgress);
    return CosRet::OK;
}

template <class Param>
CosRet DevAPI_HIDApduLoader<Param>::sendCommand(void *handle, _cosDeviceContext *context, ...)
{
    va_list args;
    va_start(args, context);
    const RawPassThroughArgs a = RawPassThrough_Read(args);
    va_end(args);
    Param param;
    return RawPassThrough<CmdSet_BinStream>(this->m_transport, &param, handle, context, a);
}

// The member definitions live only in this file, so these two parameter types are the only ones
// other files can use.
template class DevAPI_HIDApduLoader<ProtocalParam_HIDKey>;
template class DevAPI_HIDApduLoader<ProtocalParam_RV258>;

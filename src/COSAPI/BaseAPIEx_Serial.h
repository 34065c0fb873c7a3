// Transport objects of the serial-line families. The request is one write;
// the reply is read in the way its framing allows, since a serial line
// delivers a byte stream, not messages:
//
//   class                          reply read
//   BaseAPIEx_SerialFPModule       sync EF 01 FF FF searched byte by byte (at most 1,023
//                                  mismatching bytes skipped), 4 header bytes, then the
//                                  length from frame bytes 6-7 plus 2 CRC bytes
//   BaseAPIEx_SerialLockFPModule   sync EF 01 (2 bytes, must match), 7 header bytes, then
//                                  the length from frame bytes 7-8
//   BaseAPIEx_SerialSimple         one read of the reply set's capacity
//   BaseAPIEx_SerialJRX            byte by byte up to and including a line feed
//
// sendCommand is sendOutput then sendInput; the two module classes wait 5 ms
// after each half. Transport failures are converted once.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_SerialFPModule.h"
#include "CmdProtocal_SerialLockFPModule.h"
#include "CmdProtocal_Simple.h"
#include "CmdSet.h"

class CmdControlParam;
class COSFeature_FPModule;
class RecvParser_SModule;

// Shape shared by the four classes; `Line` is the class itself (its
// sendInput reads the reply), `Param` the family's record.
template <typename Line, typename Param> class BaseAPIEx_SerialLine : public BaseAPIEx
{
public:
    ~BaseAPIEx_SerialLine() override;

    // sendOutput then the class's sendInput.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, Param *param, CmdSet *command, CmdSet *reply);
    // Wraps and writes the request (direction 1).
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, Param *param, CmdSet *command);

protected:
    // Takes ownership of `protocol`; `pauseMs` is the wait after each half of
    // an exchange.
    BaseAPIEx_SerialLine(CmdProtocal *protocol, uint64_t pauseMs) : m_pauseMs(pauseMs)
    {
        m_cmdProtocal = protocol;
    }
    uint64_t m_pauseMs;
};

class BaseAPIEx_SerialFPModule
    : public BaseAPIEx_SerialLine<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule>
{
public:
    // Mismatching bytes skipped while searching the sync bytes.
    static constexpr uint64_t kMaxSyncMismatches = 1023;
    // Retries of the retrying sendCommand.
    static constexpr unsigned kTransportRetries = 4;
    static constexpr unsigned kChecksumRetries = 10;

    BaseAPIEx_SerialFPModule();

    using BaseAPIEx_SerialLine::sendCommand;
    // Retrying form: a transfer error or timeout is tried up to 4 more times;
    // a reply whose status says the module saw a checksum error, up to 10 more
    // times. Returns the transport result; the reply status is the caller's to
    // read. ARGUMENTBAD without a parser.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_SerialFPModule *param, CmdSet_SModule *command,
                       CmdSet_SModule *reply, RecvParser_SModule *parser);
    // Reads one frame: RECEIVE_DATA_INVALID when no sync appears within
    // kMaxSyncMismatches mismatching bytes.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_SerialFPModule *param, CmdSet *reply);

    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;
    COSFeature_FPModule *m_feature = nullptr;
};

class BaseAPIEx_SerialLockFPModule
    : public BaseAPIEx_SerialLine<BaseAPIEx_SerialLockFPModule, ProtocalParam_SerialLockFPModule>
{
public:
    BaseAPIEx_SerialLockFPModule();

    CmdCryptParam *m_curCryptParam = nullptr;
    CmdCryptParam m_cryptParam;

    // Reads one package; wrong sync bytes are RECEIVE_DATA_INVALID.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_SerialLockFPModule *param, CmdSet *reply);
};

class BaseAPIEx_SerialSimple : public BaseAPIEx_SerialLine<BaseAPIEx_SerialSimple, ProtocalParam_SerialSimple>
{
public:
    BaseAPIEx_SerialSimple();

    // One read of the reply set's capacity (at most 102,400 bytes);
    // ARGUMENTBAD without a reply set or with no room in it.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_SerialSimple *param, CmdSet *reply);

    CmdCryptParam m_cryptParam;
};

class BaseAPIEx_SerialJRX : public BaseAPIEx_SerialLine<BaseAPIEx_SerialJRX, ProtocalParam_SerialJRX>
{
public:
    BaseAPIEx_SerialJRX();

    // Reads one line; 102,400 bytes without a line feed are RECEIVE_DATA_INVALID.
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_SerialJRX *param, CmdSet *reply);
};

// The sync search of the serial module frame over a byte source, apart from
// the transport so it is tested and fuzzed on its own. `next` reads one byte
// (library code). Stores the sync bytes found in `sync` (room for the
// protocol's sync length) and returns OK, RECEIVE_DATA_INVALID after more than
// `maxMismatches` mismatching bytes, or the first failure of `next` or of the
// protocol. A byte that breaks a partial match is tried again as the first
// sync byte.
template <typename Next>
CosRet BaseAPIEx_SerialFindSync(CmdProtocal &protocol, uint64_t syncLen, uint64_t maxMismatches, Next next,
                                uint8_t *sync)
{
    uint64_t position = 0;
    uint64_t mismatches = 0;
    while (position < syncLen) {
        uint8_t byte = 0;
        const CosRet rc = next(byte);
        if (rc != CosRet::OK)
            return rc;
        if (protocol.checkSyncByte(byte, position) == CosRet::OK) {
            sync[position++] = byte;
            continue;
        }
        if (++mismatches > maxMismatches)
            return CosRet::RECEIVE_DATA_INVALID;
        position = 0;
        if (protocol.checkSyncByte(byte, 0) == CosRet::OK)
            sync[position++] = byte;
    }
    return CosRet::OK;
}

// Reads one serial module frame into `frame` (room `capacity`): the sync
// search, 4 more header bytes, then the body length (frame bytes 6-7) and 2
// CRC bytes. `read(at, n)` reads exactly n bytes (library code). *length
// receives the frame's length; a frame beyond `capacity` is
// RECEIVE_DATA_INVALID before its body is read.
template <typename Read>
CosRet BaseAPIEx_SerialReadModuleFrame(CmdProtocal &protocol, uint64_t maxMismatches, Read read,
                                       uint8_t *frame, uint64_t capacity, uint64_t *length)
{
    constexpr uint64_t kHeaderAfterSync = 4;
    constexpr uint64_t kLengthAt = 6;
    constexpr uint64_t kCrcLen = 2;
    uint64_t syncLen = 0;
    CosRet rc = protocol.getSyncByteLen(&syncLen);
    if (rc != CosRet::OK)
        return rc;
    if (syncLen + kHeaderAfterSync < kLengthAt + 2 || syncLen + kHeaderAfterSync > capacity)
        return CosRet::ARGUMENTBAD;
    rc = BaseAPIEx_SerialFindSync(
        protocol, syncLen, maxMismatches, [&](uint8_t &byte) { return read(&byte, 1); }, frame);
    if (rc != CosRet::OK)
        return rc;
    rc = read(frame + syncLen, kHeaderAfterSync);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t body = (static_cast<uint64_t>(frame[kLengthAt]) << 8 | frame[kLengthAt + 1]) + kCrcLen;
    const uint64_t total = syncLen + kHeaderAfterSync + body;
    if (total > capacity)
        return CosRet::RECEIVE_DATA_INVALID;
    rc = read(frame + syncLen + kHeaderAfterSync, body);
    if (rc != CosRet::OK)
        return rc;
    *length = total;
    return CosRet::OK;
}

// Reads one lock-module package: the sync bytes (checked with the protocol's
// checkSyncBytes, a mismatch is RECEIVE_DATA_INVALID), 7 more header bytes and
// the number of bytes in header bytes 7-8. As BaseAPIEx_SerialReadModuleFrame
// otherwise.
template <typename Read>
CosRet BaseAPIEx_SerialReadLockPackage(CmdProtocal &protocol, Read read, uint8_t *package, uint64_t capacity,
                                       uint64_t *length)
{
    constexpr uint64_t kHeaderAfterSync = 7;
    constexpr uint64_t kLengthAt = 7;
    uint64_t syncLen = 0;
    CosRet rc = protocol.getSyncByteLen(&syncLen);
    if (rc != CosRet::OK)
        return rc;
    if (syncLen + kHeaderAfterSync < kLengthAt + 2 || syncLen + kHeaderAfterSync > capacity)
        return CosRet::ARGUMENTBAD;
    rc = read(package, syncLen);
    if (rc != CosRet::OK)
        return rc;
    if (protocol.checkSyncBytes(package, syncLen) != CosRet::OK)
        return CosRet::RECEIVE_DATA_INVALID;
    rc = read(package + syncLen, kHeaderAfterSync);
    if (rc != CosRet::OK)
        return rc;
    const uint64_t body = static_cast<uint64_t>(package[kLengthAt]) << 8 | package[kLengthAt + 1];
    const uint64_t total = syncLen + kHeaderAfterSync + body;
    if (total > capacity)
        return CosRet::RECEIVE_DATA_INVALID;
    if (body != 0) {
        rc = read(package + syncLen + kHeaderAfterSync, body);
        if (rc != CosRet::OK)
            return rc;
    }
    *length = total;
    return CosRet::OK;
}

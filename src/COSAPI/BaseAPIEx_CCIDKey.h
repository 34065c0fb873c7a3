// Transport objects of the APDU keys: CCID keys and readers
// (BaseAPIEx_CCIDKey) and the radio-terminal key (BaseAPIEx_7315Tavrel).
// Only sendCommand exchanges; sendOutput and sendInput answer NOT_SUPPORTED.
// Transport failures are converted once.
#pragma once
#include <cstdint>
#include <functional>

#include "BaseAPIEx.h"
#include "BaseAPIEx_Clock.h"
#include "CmdCryptParam.h"
#include "CmdProtocal.h"
#include "CmdSet.h"
#include "ProtocalParam.h"

class CmdControlParam;

// One APDU exchange of the CCID key: request bytes out, reply into `reply`
// (capacity *replyLen on entry, received length on return); a library code.
using BaseAPIEx_CCIDExchange =
    std::function<CosRet(const uint8_t *request, uint64_t requestLen, uint8_t *reply, uint64_t *replyLen)>;

// The status-word rules applied to the reply of `request` (*replyLen bytes in
// `reply`, whose room is `capacity`): 6C xx sends the request once more with
// its last byte xx and takes that reply, but only when that byte is a short
// Le (a 5-byte request, or 6 + Lc bytes with Lc != 0); otherwise the 6C xx
// reply is kept as it came. 61 xx sends GET RESPONSE 00 C0 00 00 xx while
// the answer says 61, joining the answers' data from the start of `reply`
// and appending the last status word. *replyLen receives the final length.
// Replies under 2 bytes, a card still answering 61 after 256 rounds and
// joined data beyond `capacity` are RECEIVE_DATA_INVALID; exchange failures
// are returned as they come.
CosRet BaseAPIEx_CCIDFollowStatusWords(uint8_t *request, uint64_t requestLen, uint8_t *reply,
                                       uint64_t capacity, uint64_t *replyLen,
                                       const BaseAPIEx_CCIDExchange &exchange);

class BaseAPIEx_CCIDKey : public BaseAPIEx
{
public:
    BaseAPIEx_CCIDKey();
    ~BaseAPIEx_CCIDKey() override;

    // One exchange with the caller's direction, then the status words as
    // BaseAPIEx_CCIDFollowStatusWords applies them, within the 102,400-byte
    // reply buffer.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_CCIDKey *param, CmdSet *command,
                       CmdSet *reply);
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_CCIDKey *param, CmdSet *command);
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_CCIDKey *param, CmdSet *reply);
    // The reader's answer-to-reset (DeviceIo_Reset_Ex); `length` in/out.
    CosRet resetReader(void *handle, const _cosDeviceContext *context, uint8_t *atr, uint64_t *length);

    CmdCryptParam m_cryptParam;
};

class BaseAPIEx_7315Tavrel : public BaseAPIEx
{
public:
    static constexpr uint64_t kRequestBufferSize = 8192;
    static constexpr uint64_t kReplyBufferSize = 16384;
    static constexpr unsigned kMaxReads = 100;

    // Makes its CmdProtocal_7315Tavrel.
    BaseAPIEx_7315Tavrel();
    // Takes ownership of `protocol`; without one every exchange is
    // ARGUMENTBAD.
    explicit BaseAPIEx_7315Tavrel(CmdProtocal *protocol);
    ~BaseAPIEx_7315Tavrel() override;

    // Sends once, then reads up to 100 replies: one that does not begin with
    // "EFAS" is reported on standard output and read again; one the protocol
    // answers DEV_BUSY is read again; anything else ends the exchange. Before
    // read k + 1 it sleeps k ms. DEV_TIMEOUT after the hundredth read.
    CosRet sendCommand(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                       CmdControlParam *control, ProtocalParam_7315Tavrel *param, CmdSet *command,
                       CmdSet *reply);
    CosRet sendOutput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                      CmdControlParam *control, ProtocalParam_7315Tavrel *param, CmdSet *command);
    CosRet sendInput(void *handle, const _cosDeviceContext *context, CmdCryptParam *crypt,
                     CmdControlParam *control, ProtocalParam_7315Tavrel *param, CmdSet *reply);

    void setClock(const BaseAPIEx_Clock &clock) { m_clock = clock; }

    CmdCryptParam m_cryptParam;

private:
    BaseAPIEx_Clock m_clock;
};

/*
 * Fills the link-policy table that linkRow indexes, with one constant row per Link value binding a
 * member name to its APDU set, size limits and three function pointers. The pointers come from
 * small templates, so the table itself holds no per-transport code. record makes a fresh parameter
 * record with nothrow new, so a failed allocation yields null for Operation::ready to report.
 * cipher reads the transport's current channel cipher, and through casts the untyped transport and
 * record back to concrete types before calling sendCommand.
 */
#include "SKFLink.h"

#include <new>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "CmdProtocal_7315Tavrel.h"
#include "CmdProtocal_ModuleFrame.h"
#include "CmdProtocal_SerialFPModule.h"
#include "CmdProtocal_WBFKey.h"

namespace skf
{
namespace
{

// Requests the transports can carry. The envelope's and a HID message's
// length fields hold 65,535 bytes; a module frame's payload the same,
// 65,519 plain bytes once enciphered, and inside an envelope it leaves 65,525
// for the APDU; the serial link writes raw streams from its 102,400-byte
// buffer; the radio-terminal frame must fit the transport's 8,192 bytes.
constexpr uint64_t kEnvelopeBody = CmdProtocal_WBFKey::kMaxBodyLen;
constexpr uint64_t kHidMessage = 0xFFFF;
constexpr uint64_t kFramePayload = kModuleFrameMaxPayload;
constexpr uint64_t kFramePayloadKeyed = kModuleFrameMaxPlainEncrypted;
constexpr uint64_t kSerialRaw = 102400;
constexpr uint64_t kTavrelData = CmdProtocal_7315Tavrel::kMaxDataInOneUnit;

// The sequence number is dropped by every record type except the 7315 one, whose specialisation
// below passes it to the constructor.
template <class Record> std::unique_ptr<ProtocalParam> record(uint16_t)
{
    return std::unique_ptr<ProtocalParam>(new (std::nothrow) Record());
}

template <> std::unique_ptr<ProtocalParam> record<ProtocalParam_7315Tavrel>(uint16_t sequence)
{
    return std::unique_ptr<ProtocalParam>(new (std::nothrow) ProtocalParam_7315Tavrel(sequence));
}

// A null cipher marks the link's channel as plain.
CmdCryptParam *noCipher(void *)
{
    return nullptr;
}

// The serial module's cipher is read at the moment of the call, so the answer follows whatever the
// transport holds then.
CmdCryptParam *serialCipher(void *transport)
{
    return static_cast<BaseAPIEx_SerialFPModule *>(transport)->m_curCryptParam;
}

template <class Transport, class Record>
CosRet through(void *transport, void *handle, _cosDeviceContext *context, CmdCryptParam *crypt,
               ProtocalParam *record, CmdSet *command, CmdSet *reply)
{
    return static_cast<Transport *>(transport)->sendCommand(handle, context, crypt, nullptr,
                                                            static_cast<Record *>(record), command, reply);
}

// Rows are found by the Link value cast to an index, so their order must match the enum. The UART
// row's APDU limits take off kModuleFrameOverhead, while its raw limit keeps the whole envelope
// body.
const LinkRow kLinks[kLinkCount] = {
    {Link::UKey, "SKFAPI_SKFUKey", CmdSetId::UKeyEx, kEnvelopeBody, kEnvelopeBody, kEnvelopeBody,
     record<ProtocalParam_WBFKey>, noCipher, through<BaseAPIEx_WBFKey, ProtocalParam_WBFKey>},
    {Link::UartUKey, "SKFAPI_SKFUartUKey", CmdSetId::UartUKeyEx, kEnvelopeBody - kModuleFrameOverhead,
     kEnvelopeBody - kModuleFrameOverhead, kEnvelopeBody, record<ProtocalParam_WBFKey>, noCipher,
     through<BaseAPIEx_WBFKey, ProtocalParam_WBFKey>},
    {Link::HIDKey, "SKFAPI_SKFKey", CmdSetId::UKeyEx, kHidMessage, kHidMessage, kHidMessage,
     record<ProtocalParam_HIDSKFKey>, noCipher, through<BaseAPIEx_HIDKey, ProtocalParam_HIDKey>},
    {Link::Serial, "SKFAPI_SKFSerial", CmdSetId::UKeyEx, kFramePayload, kFramePayloadKeyed, kSerialRaw,
     record<ProtocalParam_SerialFPModule>, serialCipher,
     through<BaseAPIEx_SerialFPModule, ProtocalParam_SerialFPModule>},
    {Link::Tavrel7315, "SKFAPI_7315Tavrel", CmdSetId::UKeyEx, kTavrelData, kTavrelData, kTavrelData,
     record<ProtocalParam_7315Tavrel>, noCipher, through<BaseAPIEx_7315Tavrel, ProtocalParam_7315Tavrel>},
};

} // namespace

// There is no range check: link must be one of the five enumerators, because the cast value
// indexes the array directly.
const LinkRow &linkRow(Link link)
{
    return kLinks[static_cast<unsigned>(link)];
}

} // namespace skf

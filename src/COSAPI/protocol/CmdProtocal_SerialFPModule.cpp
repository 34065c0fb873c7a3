/*
 * Turns the five command sets this serial protocol accepts into module frames and reads their
 * replies back. wrapCmd and unwrapCmd look the set up in kAccepted and route it to one static
 * routine per set and direction. The status and raw-frame sets go straight to the ModuleFrame
 * builders and parsers, the two APDU sets share buildApduFrame on the way out and readApduReply on
 * the way back, and the stream set passes bytes through unchanged. Channel cipher parameters are
 * handed to the frame code, and the protocol parameter is ignored. The class also offers the four
 * sync bytes for the transport's frame search, and two CRC-16 routines.
 */
#include "CmdProtocal_SerialFPModule.h"

#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "CmdProtocal_Crc16.h"
#include "CmdProtocal_ModuleFrame.h"
#include "CmdProtocal_Wipe.h"

namespace
{

// Set ids that wrapCmd and unwrapCmd hand to dispatchSet; the switches below have one case for
// each of these five.
constexpr CmdSetId kAccepted[] = {
    CmdSetId::SModule, CmdSetId::BinStream, CmdSetId::SModuleBin, CmdSetId::UKeyEx, CmdSetId::UKeyBin,
};
// Only the sizes are compared: the class's sync array and the module frame's sync constant must
// both be four bytes, since checkSyncBytes walks kSyncLen bytes of m_sync.
static_assert(sizeof(CmdProtocal_SerialFPModule::m_sync) == sizeof(kModuleFrameSync));

// Shortest replies that are read any further: a status frame needs a header,
// a status byte and a CRC; an APDU frame a header, a status word and a CRC.
constexpr uint64_t kStatusReplyMin = kModuleFrameOverhead + 1;
// With the 10 bytes of header and CRC these come to 11 bytes for a status reply and 12 for an APDU
// reply.
constexpr uint64_t kApduReplyMin = kModuleFrameOverhead + 2;
// SW1 SW2, the last two bytes of every APDU reply payload.
constexpr uint64_t kStatusWordLen = 2;

using cmdprotocal::buildAndDeliver;
using cmdprotocal::DeliverFn;
using cmdprotocal::WipeOnExit;

// The APDU sets: the set says how long its bytes are and writes them; they
// become the payload of one module frame.
template <typename Set> CosRet buildApduFrame(const CmdCryptParam *crypt, const Set &set, std::vector<uint8_t> &frame)
{
    // Two passes: serialize with a null buffer only reports the length, then writes into a buffer
    // of that size. A plain APDU longer than LEN can express is refused before anything is
    // allocated; on an encrypted channel ModuleFrame_Build checks the padded length again.
    uint64_t apduLen = 0;
    CosRet rc = set.serialize(nullptr, &apduLen);
    if (rc != CosRet::OK)
        return rc;
    if (apduLen > kModuleFrameMaxPayload)
        return CosRet::DATA_LEN_ERROR;
    std::vector<uint8_t> apdu(apduLen);
    // The serialised APDU stays under a WipeOnExit guard on every return path from here on.
    WipeOnExit wipe{apdu};
    uint64_t written = apdu.size();
    rc = set.serialize(apdu.data(), &written);
    if (rc != CosRet::OK)
        return rc;
    // written, not apduLen, is framed, so if the second pass writes fewer bytes only those are
    // sent.
    return ModuleFrame_Build(crypt, apdu.data(), written, frame);
}

uint64_t readBe16(const uint8_t *p)
{
    // Big-endian: bytes 01 02 give 258.
    return static_cast<uint64_t>((p[0] << 8) | p[1]);
}

// The payload of an APDU reply frame. The CRC sits right after the payload,
// where the length field puts it; bytes after it are not part of the frame.
CosRet readApduPayload(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                       std::vector<uint8_t> &payload)
{
    if (inLen < kApduReplyMin)
        return CosRet::RECEIVE_DATA_INVALID;
    // LEN sits at header bytes 6-7; with LEN 5 the frame is 15 bytes, so a 20-byte input is cut to
    // 15 and its last 5 bytes never reach the CRC check.
    const uint64_t frameLen = readBe16(in + 6) + kModuleFrameOverhead;
    if (frameLen > inLen)
        return CosRet::RECEIVE_DATA_INVALID;
    const CosRet rc = ModuleFrame_ReadPayload(crypt, in, frameLen, ModuleFrameLayout::Exact, payload);
    if (rc != CosRet::OK)
        return rc;
    // Checked after decryption, so the two status-word bytes are counted in plaintext.
    return payload.size() < kStatusWordLen ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
}

// The argument checks of both APDU reply routines, then the payload.
CosRet readApduReply(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen, const CmdSet *set,
                     std::vector<uint8_t> &payload)
{
    // Checks run in this order: null input, then too short, then null set, so a short reply with a
    // null set reports RECEIVE_DATA_INVALID.
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen < kApduReplyMin)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    return readApduPayload(crypt, in, inLen, payload);
}

// Both APDU request sets become one module frame around their bytes.
template <typename Set>
CosRet wrapApduSet(const CmdCryptParam *crypt, const Set *set, uint8_t *out, uint64_t *outLen, DeliverFn deliverTo)
{
    // set and outLen are checked here once for both APDU sets; out is passed on as given.
    if (set == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver([&](std::vector<uint8_t> &frame) { return buildApduFrame(crypt, *set, frame); }, out,
                           outLen, deliverTo);
}

} // namespace

ProtocalParam_SerialFPModule::~ProtocalParam_SerialFPModule() = default;

CmdProtocal_SerialFPModule::~CmdProtocal_SerialFPModule() = default;

CosRet CmdProtocal_SerialFPModule::getSyncByteLen(uint64_t *len)
{
    if (len == nullptr)
        return CosRet::ARGUMENTBAD;
    *len = kSyncLen;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialFPModule::checkSyncBytes(const uint8_t *data, uint64_t len)
{
    if (data == nullptr)
        return CosRet::ARGUMENTBAD;
    if (len < kSyncLen)
        return CosRet::RECEIVE_DATA_INVALID;
    for (uint64_t i = 0; i < kSyncLen; ++i)
        if (data[i] != m_sync[i])
            return CosRet::RECEIVE_DATA_INVALID;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialFPModule::checkSyncByte(uint8_t byte, uint64_t position)
{
    // A position past the sync bytes matches nothing rather than reading past them.
    if (position >= kSyncLen || byte != m_sync[position])
        return CosRet::RECEIVE_DATA_INVALID;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialFPModule::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const CmdSet *set,
                                           uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    // dispatchSet checks the set against kAccepted and yields its id; each case then casts to the
    // type that id names.
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::SModule:
        return wrapCmd_SModule(crypt, dynamic_cast<const CmdSet_SModule *>(set), out, outLen);
    case CmdSetId::BinStream:
        return wrapCmd_BinStream(dynamic_cast<const CmdSet_BinStream *>(set), out, outLen);
    case CmdSetId::SModuleBin:
        return wrapCmd_SModuleBin(dynamic_cast<const CmdSet_SModuleBin *>(set), out, outLen);
    case CmdSetId::UKeyEx:
        return wrapCmd_UKeyEx(crypt, dynamic_cast<const CmdSet_UKeyEx *>(set), out, outLen);
    case CmdSetId::UKeyBin:
        return wrapCmd_UKeyBin(crypt, dynamic_cast<const CmdSet_UKeyBin *>(set), out, outLen);
    // Reached for any id outside the five cases.
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_SerialFPModule::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const uint8_t *in,
                                             uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::SModule:
        return unwrapCmd_SModule(crypt, in, inLen, dynamic_cast<CmdSet_SModule *>(set));
    case CmdSetId::BinStream:
        return unwrapCmd_BinStream(in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
    case CmdSetId::SModuleBin:
        return unwrapCmd_SModuleBin(in, inLen, dynamic_cast<CmdSet_SModuleBin *>(set));
    case CmdSetId::UKeyEx:
        return unwrapCmd_UKeyEx(crypt, in, inLen, dynamic_cast<CmdSet_UKeyEx *>(set));
    case CmdSetId::UKeyBin:
        return unwrapCmd_UKeyBin(crypt, in, inLen, dynamic_cast<CmdSet_UKeyBin *>(set));
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_SerialFPModule::wrapCmd_SModule(const CmdCryptParam *crypt, const CmdSet_SModule *set,
                                                   uint8_t *out, uint64_t *outLen)
{
    // A data length of zero may come with null data; the frame then carries only the command byte.
    if (set == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr) || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &frame) { return ModuleFrame_BuildSModule(crypt, *set, frame); }, out, outLen,
        deliver);
}

CosRet CmdProtocal_SerialFPModule::wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out,
                                                     uint64_t *outLen)
{
    // The stream is not framed: its bytes are copied as they are, and its data pointer must be
    // non-null even for zero length.
    if (set == nullptr || set->m_data == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &bytes) {
            bytes.assign(set->m_data, set->m_data + set->m_dataLen);
            return CosRet::OK;
        },
        out, outLen, deliver);
}

CosRet CmdProtocal_SerialFPModule::wrapCmd_SModuleBin(const CmdSet_SModuleBin *set, uint8_t *out,
                                                      uint64_t *outLen)
{
    // More than 8 bytes, so at least one byte follows the header for the CRC to cover.
    if (set == nullptr || set->m_data == nullptr || set->m_dataLen <= kModuleFrameHeaderLen || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver([&](std::vector<uint8_t> &frame) { return ModuleFrame_BuildSModuleBin(*set, frame); },
                           out, outLen, deliver);
}

CosRet CmdProtocal_SerialFPModule::wrapCmd_UKeyEx(const CmdCryptParam *crypt, const CmdSet_UKeyEx *set,
                                                  uint8_t *out, uint64_t *outLen)
{
    return wrapApduSet(crypt, set, out, outLen, deliver);
}

CosRet CmdProtocal_SerialFPModule::wrapCmd_UKeyBin(const CmdCryptParam *crypt, const CmdSet_UKeyBin *set,
                                                   uint8_t *out, uint64_t *outLen)
{
    return wrapApduSet(crypt, set, out, outLen, deliver);
}

CosRet CmdProtocal_SerialFPModule::unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in,
                                                     uint64_t inLen, CmdSet_SModule *set)
{
    // Same check order as readApduReply: null input, under 11 bytes, then null set.
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen < kStatusReplyMin)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    return ModuleFrame_ParseSModule(crypt, in, inLen, *set);
}

CosRet CmdProtocal_SerialFPModule::unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set)
{
    if (in == nullptr || set == nullptr)
        return CosRet::ARGUMENTBAD;
    // Raw bytes: no sync, LEN or CRC is checked.
    return set->setInData(in, inLen);
}

CosRet CmdProtocal_SerialFPModule::unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set)
{
    // The null and length checks on the frame are left to ModuleFrame_ParseSModuleBin.
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    return ModuleFrame_ParseSModuleBin(in, inLen, *set);
}

CosRet CmdProtocal_SerialFPModule::unwrapCmd_UKeyEx(const CmdCryptParam *crypt, const uint8_t *in,
                                                    uint64_t inLen, CmdSet_UKeyEx *set)
{
    std::vector<uint8_t> payload;
    WipeOnExit wipe{payload};
    const CosRet rc = readApduReply(crypt, in, inLen, set, payload);
    if (rc != CosRet::OK)
        return rc;
    // readApduReply guarantees at least two payload bytes, so this cannot wrap; a payload of just
    // 90 00 gives no data and m_sw 0x9000.
    const uint64_t dataLen = payload.size() - kStatusWordLen;
    set->m_sw = static_cast<uint16_t>(readBe16(payload.data() + dataLen));
    return set->setInData(payload.data(), dataLen);
}

CosRet CmdProtocal_SerialFPModule::unwrapCmd_UKeyBin(const CmdCryptParam *crypt, const uint8_t *in,
                                                     uint64_t inLen, CmdSet_UKeyBin *set)
{
    std::vector<uint8_t> payload;
    WipeOnExit wipe{payload};
    const CosRet rc = readApduReply(crypt, in, inLen, set, payload);
    if (rc != CosRet::OK)
        return rc;
    // The status word stays inside the data handed back.
    return set->setInData(payload.data(), payload.size());
}

uint16_t CmdProtocal_SerialFPModule::crc16_calc(const uint8_t *data, uint64_t len)
{
    // The global qualifier reaches the free function of the same name; without it the member would
    // call itself.
    return ::crc16_calc(data, len);
}

uint16_t CmdProtocal_SerialFPModule::crc16_ibm(const uint8_t *data, uint64_t len)
{
    // Reflected form: each input byte is XORed into the low end, then the value shifts right eight
    // times, XORing 0xA001 whenever a 1 bit drops out. The single byte 01 gives C0C1; an empty
    // range gives 0.
    uint16_t crc = 0;
    for (uint64_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

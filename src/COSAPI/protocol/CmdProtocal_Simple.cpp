/*
 * Implements three small protocols that use no channel encryption. SerialSimple passes bytes
 * through unchanged. SerialJRX wraps a command in a 'U' … line-feed text line and decodes the hex
 * reply into a status word and data. USBMockSPI builds a command byte with an optional big-endian
 * field and data, and splits a reply into a status byte and data. Each public wrapCmd or unwrapCmd
 * first asks dispatchSet which accepted set id the set carries, then downcasts the set and
 * forwards it to the per-set method; the cipher and parameter arguments are never read. Built
 * frames reach the caller through deliver, and replies are copied into the set with setInData;
 * nothing is kept between calls.
 */
#include "CmdProtocal_Simple.h"

#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "CmdProtocal_Wipe.h"
#include "CommUtil_Helper.h"

namespace
{

// Each table lists the set ids its protocol hands to dispatchSet, together with the std::size
// count.
constexpr CmdSetId kSerialSimpleSets[] = {CmdSetId::BinStream};
constexpr CmdSetId kJRXSets[] = {CmdSetId::JRXTextCmd, CmdSetId::JRXBinCmd};
constexpr CmdSetId kMockSPISets[] = {CmdSetId::Simplest};

// Values of CmdSet_Simplest::m_kind. Kind 1 puts a length field and the data after the command,
// and kind 2 puts a 16-bit value after it. Any other kind sends the command byte alone.
constexpr uint8_t kMockSPIData = 1;
constexpr uint8_t kMockSPIValue = 2;
// Length of the status word at the end of a decoded JRX reply.
constexpr uint64_t kSWLen = 2;

using cmdprotocal::guarded;

// Only the low 16 bits are kept, high byte first: 0x1234 appends 12 34, and 0x012345 appends 23
// 45.
void putBe16(std::vector<uint8_t> &out, uint64_t value)
{
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// The status word and data of a loader reply line, decoded into `set`.
template <class Set> CosRet unwrapJRXLine(const uint8_t *in, uint64_t inLen, Set *set)
{
    // The line must hold at least kMinReplyLine bytes, open with 'U' and end with a line feed.
    // Because inLen is at least 6 here, inLen - 1 and inLen - 2 below cannot underflow.
    if (set == nullptr || in == nullptr || inLen < CmdProtocal_SerialJRX::kMinReplyLine ||
        in[0] != CmdProtocal_SerialJRX::kLead || in[inLen - 1] != CmdProtocal_SerialJRX::kEnd)
        return CosRet::ARGUMENTBAD;
    return guarded([&] {
        // The hex reader takes NUL-terminated text: a zero byte ends the body.
        const std::string body(reinterpret_cast<const char *>(in + 1), inLen - 2);
        uint64_t decodedLen = 0;
        // The helper is called first with a null buffer to learn decodedLen, then again to fill a
        // buffer of that size. A nonzero result from either call is mapped through
        // COSCommon_ConvertRet.
        uint32_t rc = CommUtil_String2Hex(body.c_str(), nullptr, &decodedLen);
        if (rc != 0)
            return COSCommon_ConvertRet(static_cast<UtilRet>(rc));
        std::vector<uint8_t> decoded(decodedLen);
        rc = CommUtil_String2Hex(body.c_str(), decoded.data(), &decodedLen);
        if (rc != 0)
            return COSCommon_ConvertRet(static_cast<UtilRet>(rc));
        // Fewer than two decoded bytes leave no status word.
        if (decodedLen < kSWLen)
            return CosRet::ARGUMENTBAD;
        const uint64_t dataLen = decodedLen - kSWLen;
        // The last two decoded bytes are the status word, high byte first. For example, decoded 01
        // 02 90 00 gives m_sw 0x9000 and data 01 02.
        set->m_sw = static_cast<uint16_t>(decoded[dataLen] << 8 | decoded[dataLen + 1]);
        return set->setInData(decoded.data(), dataLen);
    });
}

} // namespace

ProtocalParam_USBMockSPI::ProtocalParam_USBMockSPI() = default;
ProtocalParam_USBMockSPI::~ProtocalParam_USBMockSPI() = default;

// ------------------------------------------------------------ serial simple

CmdProtocal_SerialSimple::~CmdProtocal_SerialSimple() = default;

CosRet CmdProtocal_SerialSimple::wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set, uint8_t *out,
                                         uint64_t *outLen)
{
    CmdSetId id;
    // This protocol accepts only one set, so the id that dispatchSet fills is never consulted.
    const CosRet rc = dispatchSet(set, kSerialSimpleSets, std::size(kSerialSimpleSets), &id);
    if (rc != CosRet::OK)
        return rc;
    return wrapCmd_BinStream(dynamic_cast<const CmdSet_BinStream *>(set), out, outLen);
}

CosRet CmdProtocal_SerialSimple::unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in,
                                           uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kSerialSimpleSets, std::size(kSerialSimpleSets), &id);
    if (rc != CosRet::OK)
        return rc;
    return unwrapCmd_BinStream(in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
}

CosRet CmdProtocal_SerialSimple::wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen)
{
    // A null pointer is allowed when the length is zero, which yields an empty frame. A nonzero
    // length needs data.
    if (set == nullptr || outLen == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr))
        return CosRet::ARGUMENTBAD;
    return guarded([&] {
        const std::vector<uint8_t> frame(set->m_data, set->m_data + set->m_dataLen);
        return deliver(frame, out, outLen);
    });
}

CosRet CmdProtocal_SerialSimple::unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set)
{
    // Unlike the wrap side, a null input is refused even when inLen is 0. An empty reply is
    // accepted.
    if (set == nullptr || in == nullptr)
        return CosRet::ARGUMENTBAD;
    return set->setInData(in, inLen);
}

// --------------------------------------------------------------- JRX loader

CmdProtocal_SerialJRX::~CmdProtocal_SerialJRX() = default;

CosRet CmdProtocal_SerialJRX::wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set, uint8_t *out,
                                      uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kJRXSets, std::size(kJRXSets), &id);
    if (rc != CosRet::OK)
        return rc;
    // Any set that dispatchSet accepts other than the text set is the binary set, the only other
    // entry in kJRXSets.
    if (id == CmdSetId::JRXTextCmd)
        return wrapCmd_JRXTextCmd(dynamic_cast<const CmdSet_JRXTextCmd *>(set), out, outLen);
    return wrapCmd_JRXBinCmd(dynamic_cast<const CmdSet_JRXBinCmd *>(set), out, outLen);
}

CosRet CmdProtocal_SerialJRX::unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in,
                                        uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kJRXSets, std::size(kJRXSets), &id);
    if (rc != CosRet::OK)
        return rc;
    if (id == CmdSetId::JRXTextCmd)
        return unwrapCmd_JRXTextCmd(in, inLen, dynamic_cast<CmdSet_JRXTextCmd *>(set));
    return unwrapCmd_JRXBinCmd(in, inLen, dynamic_cast<CmdSet_JRXBinCmd *>(set));
}

CosRet CmdProtocal_SerialJRX::wrapCmd_JRXTextCmd(const CmdSet_JRXTextCmd *set, uint8_t *out, uint64_t *outLen)
{
    // Unlike the BinStream wrap, a null m_data is refused even for a zero length.
    if (set == nullptr || set->m_data == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return guarded([&] {
        std::vector<uint8_t> line;
        // Two extra bytes make room for the lead and the line feed.
        line.reserve(set->m_dataLen + 2);
        line.push_back(kLead);
        line.insert(line.end(), set->m_data, set->m_data + set->m_dataLen);
        line.push_back(kEnd);
        return deliver(line, out, outLen);
    });
}

CosRet CmdProtocal_SerialJRX::wrapCmd_JRXBinCmd(const CmdSet_JRXBinCmd *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || set->m_data == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return guarded([&] {
        uint64_t textSize = 0;
        // A first call with null output learns textSize, which includes the NUL mentioned below.
        // For example, 3 data bytes give 6 digits and textSize 7, so the line is 8 bytes: 'U', the
        // 6 digits, then the line feed over the NUL.
        uint32_t rc = CommUtil_Hex2String(set->m_data, set->m_dataLen, nullptr, &textSize, 1);
        if (rc != 0)
            return COSCommon_ConvertRet(static_cast<UtilRet>(rc));
        // The digits go between the lead and the line feed; the helper's NUL
        // lands where the line feed then goes.
        std::vector<uint8_t> line(1 + textSize);
        line[0] = kLead;
        rc = CommUtil_Hex2String(set->m_data, set->m_dataLen, reinterpret_cast<char *>(line.data() + 1),
                                 &textSize, 1);
        if (rc != 0)
            return COSCommon_ConvertRet(static_cast<UtilRet>(rc));
        line.back() = kEnd;
        return deliver(line, out, outLen);
    });
}

// Text and binary replies share one line format, decoded by unwrapJRXLine.
CosRet CmdProtocal_SerialJRX::unwrapCmd_JRXTextCmd(const uint8_t *in, uint64_t inLen, CmdSet_JRXTextCmd *set)
{
    return unwrapJRXLine(in, inLen, set);
}

CosRet CmdProtocal_SerialJRX::unwrapCmd_JRXBinCmd(const uint8_t *in, uint64_t inLen, CmdSet_JRXBinCmd *set)
{
    return unwrapJRXLine(in, inLen, set);
}

// ------------------------------------------------------------ mock-SPI bridge

CmdProtocal_USBMockSPI::~CmdProtocal_USBMockSPI() = default;

CosRet CmdProtocal_USBMockSPI::wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set, uint8_t *out,
                                       uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kMockSPISets, std::size(kMockSPISets), &id);
    if (rc != CosRet::OK)
        return rc;
    return wrapCmd_Simplest(dynamic_cast<const CmdSet_Simplest *>(set), out, outLen);
}

CosRet CmdProtocal_USBMockSPI::unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in,
                                         uint64_t inLen, CmdSet *set)
{
    // These checks come before dispatchSet. A null reply is ARGUMENTBAD and an empty one is
    // RECEIVE_DATA_INVALID, whatever the set.
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kMockSPISets, std::size(kMockSPISets), &id);
    if (rc != CosRet::OK)
        return rc;
    return unwrapCmd_Simplest(in, inLen, dynamic_cast<CmdSet_Simplest *>(set));
}

CosRet CmdProtocal_USBMockSPI::wrapCmd_Simplest(const CmdSet_Simplest *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    // A data count without data matters only for kind 1, the only kind that copies data.
    if (set->m_kind == kMockSPIData && set->m_dataLen != 0 && set->m_data == nullptr)
        return CosRet::ARGUMENTBAD;
    // Data the 16-bit length field cannot announce would make a frame whose
    // length disagrees with its data.
    if (set->m_kind == kMockSPIData && set->m_dataLen > CmdSet_Simplest::kMaxField)
        return CosRet::DATA_LEN_ERROR;
    return guarded([&] {
        // With m_cmd 0x20, kind 1 and 3 data bytes give 20 00 03 d0 d1 d2. Kind 2 with m_dataLen
        // 0x0102 gives 20 01 02.
        std::vector<uint8_t> frame{set->m_cmd};
        if (set->m_kind == kMockSPIData) {
            putBe16(frame, set->m_dataLen);
            if (set->m_dataLen != 0)
                frame.insert(frame.end(), set->m_data, set->m_data + set->m_dataLen);
        } else if (set->m_kind == kMockSPIValue) {
            // For kind 2, m_dataLen is the value sent, and putBe16 keeps its low 16 bits.
            putBe16(frame, set->m_dataLen);
        }
        return deliver(frame, out, outLen);
    });
}

CosRet CmdProtocal_USBMockSPI::unwrapCmd_Simplest(const uint8_t *in, uint64_t inLen, CmdSet_Simplest *set)
{
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen == 0)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    // The first byte is the status and the rest, possibly empty, is the data. Because inLen is at
    // least 1 here, inLen - 1 cannot underflow.
    set->m_status = in[0];
    return set->setInData(in + 1, inLen - 1);
}

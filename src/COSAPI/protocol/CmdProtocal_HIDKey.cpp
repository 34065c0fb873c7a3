/*
 * Turns each request set into the byte frame a HID key device expects, and parses a reassembled
 * reply frame back into the set. wrapCmd and unwrapCmd check the set against kAccepted through
 * dispatchSet, cast it to its concrete type, and call the per-set static routine; the e-wallet
 * protocol calls these routines directly too. APDU-style sets serialise themselves, reader and
 * byte-stream frames are built here, and module frames are built and parsed by the ModuleFrame
 * functions. Each wrap routine builds a vector through buildAndDeliver with deliver, and
 * status-word replies share unwrapStatusWord.
 */
#include "CmdProtocal_HIDKey.h"

#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "CmdProtocal_Crc16.h"
#include "CmdProtocal_ModuleFrame.h"
#include "CmdProtocal_Wipe.h"

namespace
{

// The ids given to dispatchSet. Each one has its own case in both switches below.
constexpr CmdSetId kAccepted[] = {
    CmdSetId::UKey,   CmdSetId::UKeyEx,    CmdSetId::UKeyEx_LittleEndian, CmdSetId::SModule,
    CmdSetId::Reader, CmdSetId::BinStream, CmdSetId::SModuleBin,          CmdSetId::UKeyBin,
};
constexpr uint64_t kAcceptedCount = sizeof(kAccepted) / sizeof(kAccepted[0]);
// The class byte that opens every reader frame.
constexpr uint8_t kReaderClass = 0x80;
// SW1 SW2, which end APDU and reader replies.
constexpr uint64_t kStatusWordLen = 2;

using cmdprotocal::buildAndDeliver;
using cmdprotocal::DeliverFn;
using cmdprotocal::WipeOnExit;

// The set serialises its own APDU; that is the whole frame.
template <typename Set> CosRet serializedFrame(const Set &set, std::vector<uint8_t> &frame)
{
    // The first serialize call has no buffer and reports the size; the second writes. The frame is
    // then cut to the bytes actually written.
    uint64_t size = 0;
    CosRet rc = set.serialize(nullptr, &size);
    if (rc != CosRet::OK)
        return rc;
    frame.resize(size);
    uint64_t written = size;
    rc = set.serialize(frame.data(), &written);
    if (rc != CosRet::OK)
        return rc;
    frame.resize(written);
    return CosRet::OK;
}

template <typename Set> CosRet wrapApdu(const Set *set, uint8_t *out, uint64_t *outLen, DeliverFn deliverTo)
{
    // A null set or length pointer fails before any frame is built. A null out is passed on to
    // buildAndDeliver.
    if (set == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver([&](std::vector<uint8_t> &frame) { return serializedFrame(*set, frame); }, out,
                           outLen, deliverTo);
}

// APDU and reader replies: the status word is stored first, then the bytes
// before it are delivered.
template <typename Set> CosRet unwrapStatusWord(const uint8_t *in, uint64_t inLen, Set *set)
{
    // The check order fixes the error code: null input is ARGUMENTBAD, fewer than two bytes is
    // RECEIVE_DATA_INVALID, and only then is a null set ARGUMENTBAD.
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen < kStatusWordLen)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    // The SW is the last two bytes, big-endian. Example: reply 01 02 90 00 gives m_sw 0x9000 and
    // data 01 02. A reply of just 90 00 gives empty data.
    const uint64_t dataLen = inLen - kStatusWordLen;
    set->m_sw = static_cast<uint16_t>((in[dataLen] << 8) | in[dataLen + 1]);
    return set->setInData(in, dataLen);
}

} // namespace

CmdProtocal_HIDKey::~CmdProtocal_HIDKey() = default;

uint16_t CmdProtocal_HIDKey::crc16_calc(const uint8_t *data, uint64_t len)
{
    // The global qualifier reaches the shared CRC routine, which this static member of the same
    // name would otherwise hide.
    return ::crc16_calc(data, len);
}

CosRet CmdProtocal_HIDKey::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const CmdSet *set,
                                   uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, kAcceptedCount, &id);
    if (rc != CosRet::OK)
        return rc;
    // Each case casts to the type that matches the id. A null cast result is then rejected by the
    // called routine's own argument checks.
    switch (id) {
    case CmdSetId::UKey:
        return wrapCmd_UKey(dynamic_cast<const CmdSet_UKey *>(set), out, outLen);
    case CmdSetId::UKeyEx:
        return wrapCmd_UKeyEx(dynamic_cast<const CmdSet_UKeyEx *>(set), out, outLen);
    case CmdSetId::UKeyEx_LittleEndian:
        return wrapCmd_UKeyEx_LittleEndian(dynamic_cast<const CmdSet_UKeyEx_LittleEndian *>(set), out,
                                           outLen);
    case CmdSetId::SModule:
        return wrapCmd_SModule(crypt, dynamic_cast<const CmdSet_SModule *>(set), out, outLen);
    case CmdSetId::Reader:
        return wrapCmd_Reader(dynamic_cast<const CmdSet_Reader *>(set), out, outLen);
    case CmdSetId::BinStream:
        return wrapCmd_BinStream(dynamic_cast<const CmdSet_BinStream *>(set), out, outLen);
    case CmdSetId::SModuleBin:
        return wrapCmd_SModuleBin(dynamic_cast<const CmdSet_SModuleBin *>(set), out, outLen);
    case CmdSetId::UKeyBin:
        return wrapCmd_UKeyBin(dynamic_cast<const CmdSet_UKeyBin *>(set), out, outLen);
    // Any id without a case here is reported as unsupported.
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_HIDKey::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const uint8_t *in,
                                     uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, kAcceptedCount, &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::UKey:
        return unwrapCmd_UKey(in, inLen, dynamic_cast<CmdSet_UKey *>(set));
    case CmdSetId::UKeyEx:
        return unwrapCmd_UKeyEx(in, inLen, dynamic_cast<CmdSet_UKeyEx *>(set));
    case CmdSetId::UKeyEx_LittleEndian:
        return unwrapCmd_UKeyEx_LittleEndian(in, inLen, dynamic_cast<CmdSet_UKeyEx_LittleEndian *>(set));
    case CmdSetId::SModule:
        return unwrapCmd_SModule(crypt, in, inLen, dynamic_cast<CmdSet_SModule *>(set));
    case CmdSetId::Reader:
        return unwrapCmd_Reader(in, inLen, dynamic_cast<CmdSet_Reader *>(set));
    case CmdSetId::BinStream:
        return unwrapCmd_BinStream(in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
    case CmdSetId::SModuleBin:
        return unwrapCmd_SModuleBin(in, inLen, dynamic_cast<CmdSet_SModuleBin *>(set));
    case CmdSetId::UKeyBin:
        return unwrapCmd_UKeyBin(in, inLen, dynamic_cast<CmdSet_UKeyBin *>(set));
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_HIDKey::wrapCmd_UKey(const CmdSet_UKey *set, uint8_t *out, uint64_t *outLen)
{
    // A non-zero Lc announces data bytes, so it is refused without data. A null set skips this
    // test and is rejected by wrapApdu.
    if (set != nullptr && set->m_lc != 0 && set->m_data == nullptr)
        return CosRet::ARGUMENTBAD;
    return wrapApdu(set, out, outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_UKeyEx(const CmdSet_UKeyEx *set, uint8_t *out, uint64_t *outLen)
{
    // Extended and little-endian sets are checked only by wrapApdu and by their own serialize.
    return wrapApdu(set, out, outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_UKeyEx_LittleEndian(const CmdSet_UKeyEx_LittleEndian *set, uint8_t *out,
                                                       uint64_t *outLen)
{
    return wrapApdu(set, out, outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_UKeyBin(const CmdSet_UKeyBin *set, uint8_t *out, uint64_t *outLen)
{
    return wrapApdu(set, out, outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_SModule(const CmdCryptParam *crypt, const CmdSet_SModule *set,
                                           uint8_t *out, uint64_t *outLen)
{
    // Data may be absent only when its length is 0. The frame, and its encryption when crypt is
    // given, come from ModuleFrame_BuildSModule.
    if (set == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr) || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &frame) { return ModuleFrame_BuildSModule(crypt, *set, frame); }, out,
        outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_Reader(const CmdSet_Reader *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr) || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    // The length is checked before the frame is built. The cast of m_dataLen to the Lc byte below
    // therefore runs only for accepted lengths.
    if (set->m_dataLen > CmdSet_Reader::kMaxDataLen)
        return CosRet::DATA_LEN_ERROR;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &frame) {
            // Example: cmd 0x12, P1 0x01, P2 0x00 and data AA BB give 80 12 01 00 02 AA BB, five
            // header bytes followed by the data.
            frame.reserve(5 + set->m_dataLen);
            frame.insert(frame.end(), {kReaderClass, set->m_cmd, set->m_p1, set->m_p2,
                                       static_cast<uint8_t>(set->m_dataLen)});
            if (set->m_dataLen != 0)
                frame.insert(frame.end(), set->m_data, set->m_data + set->m_dataLen);
            return CosRet::OK;
        },
        out, outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || outLen == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr))
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &frame) {
            // An empty stream leaves the frame empty instead of failing.
            if (set->m_dataLen != 0)
                frame.assign(set->m_data, set->m_data + set->m_dataLen);
            return CosRet::OK;
        },
        out, outLen, deliver);
}

CosRet CmdProtocal_HIDKey::wrapCmd_SModuleBin(const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen)
{
    // The caller's bytes must hold the module header and at least one byte after it. The CRC
    // appended by ModuleFrame_BuildSModuleBin covers only the bytes past the header.
    if (set == nullptr || set->m_dataLen <= kModuleFrameHeaderLen || set->m_data == nullptr ||
        outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &frame) { return ModuleFrame_BuildSModuleBin(*set, frame); }, out, outLen,
        deliver);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_UKey(const uint8_t *in, uint64_t inLen, CmdSet_UKey *set)
{
    return unwrapStatusWord(in, inLen, set);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_UKeyEx(const uint8_t *in, uint64_t inLen, CmdSet_UKeyEx *set)
{
    return unwrapStatusWord(in, inLen, set);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_UKeyEx_LittleEndian(const uint8_t *in, uint64_t inLen,
                                                         CmdSet_UKeyEx_LittleEndian *set)
{
    return unwrapStatusWord(in, inLen, set);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_Reader(const uint8_t *in, uint64_t inLen, CmdSet_Reader *set)
{
    return unwrapStatusWord(in, inLen, set);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                             CmdSet_SModule *set)
{
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    // A reply no longer than the frame overhead cannot carry the status byte. This case is
    // RECEIVE_DATA_INVALID here, while the SModuleBin reply gives ARGUMENTBAD.
    if (inLen <= kModuleFrameOverhead)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    return ModuleFrame_ParseSModule(crypt, in, inLen, *set);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set)
{
    // ModuleFrame_ParseSModuleBin checks the CRC and never decrypts, so crypt is not needed.
    if (in == nullptr || set == nullptr || inLen <= kModuleFrameOverhead)
        return CosRet::ARGUMENTBAD;
    return ModuleFrame_ParseSModuleBin(in, inLen, *set);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set)
{
    if (in == nullptr || set == nullptr)
        return CosRet::ARGUMENTBAD;
    // The whole reply is stored, and zero bytes are accepted.
    return set->setInData(in, inLen);
}

CosRet CmdProtocal_HIDKey::unwrapCmd_UKeyBin(const uint8_t *in, uint64_t inLen, CmdSet_UKeyBin *set)
{
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    if (inLen < kStatusWordLen)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    // Unlike unwrapStatusWord, m_sw is not set. The status word stays at the end of the stored
    // data.
    return set->setInData(in, inLen);
}

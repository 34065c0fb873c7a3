/*
 * Carries several command sets inside an envelope: the send prefix, a 2-byte big-endian body
 * length, then the body. wrapCmd and unwrapCmd resolve the set id with dispatchSet, downcast the
 * parameter record to ProtocalParam_WBFKey, and switch to one method per set. APDU sets serialize
 * straight into the body, and module sets build or parse their frames with the ModuleFrame
 * helpers. PureBinStream skips the envelope in both directions. Enveloped replies are checked
 * against the receive prefix and the length field before the body is passed on.
 * ProtocalParam_WBFKey owns the two prefix buffers it allocates.
 */
#include "CmdProtocal_WBFKey.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "CmdProtocal_Crc16.h"
#include "CmdProtocal_ModuleFrame.h"
#include "CmdProtocal_Wipe.h"

namespace
{

// Every entry has its own case in both the wrapCmd and the unwrapCmd switch.
constexpr CmdSetId kAccepted[] = {
    CmdSetId::UKeyEx,        CmdSetId::BinStream, CmdSetId::SModuleBin, CmdSetId::SModule,
    CmdSetId::PureBinStream, CmdSetId::UKeyEx2,   CmdSetId::UartUKeyEx,
};
// Size of the big-endian body length that follows the prefix.
constexpr uint64_t kLengthField = 2;
// Shortest replies, in bytes after the prefix, that are read any further.
constexpr uint64_t kApduReplyMinExtra = 4;       // length field and the status word
constexpr uint64_t kModuleBinReplyMinExtra = 13; // length field and an 11-byte frame
constexpr uint64_t kApduMinBody = 2;             // SW1 SW2
// A module body must exceed the frame overhead by at least one byte.
constexpr uint64_t kModuleMinBody = kModuleFrameOverhead + 1;

using cmdprotocal::buildAndDeliver;
using cmdprotocal::guarded;
using cmdprotocal::WipeOnExit;

// A null param fails this check, including the null left by a failed dynamic_cast in wrapCmd, as
// does a record whose prefix allocation failed.
bool prefixReady(const ProtocalParam_WBFKey *param)
{
    return param != nullptr && param->m_sendPrefix != nullptr;
}

bool recvPrefixReady(const ProtocalParam_WBFKey *param)
{
    return param != nullptr && param->m_recvPrefix != nullptr;
}

// Prefix and length field in front of a body of `bodyLen` bytes, which the
// caller appends. DATA_LEN_ERROR when the length field cannot hold it.
CosRet startEnvelope(const ProtocalParam_WBFKey &param, uint64_t bodyLen, std::vector<uint8_t> &env)
{
    // kMaxBodyLen bounds what the two length bytes can announce. For example, a 300-byte body gets
    // the field 01 2C.
    if (bodyLen > CmdProtocal_WBFKey::kMaxBodyLen)
        return CosRet::DATA_LEN_ERROR;
    env.reserve(param.m_sendPrefixLen + kLengthField + bodyLen);
    env.insert(env.end(), param.m_sendPrefix, param.m_sendPrefix + param.m_sendPrefixLen);
    env.push_back(static_cast<uint8_t>(bodyLen >> 8));
    env.push_back(static_cast<uint8_t>(bodyLen & 0xFF));
    return CosRet::OK;
}

CosRet envelopeAround(const ProtocalParam_WBFKey &param, const uint8_t *body, uint64_t bodyLen,
                      std::vector<uint8_t> &env)
{
    const CosRet rc = startEnvelope(param, bodyLen, env);
    if (rc != CosRet::OK)
        return rc;
    if (bodyLen != 0)
        env.insert(env.end(), body, body + bodyLen);
    return CosRet::OK;
}

uint64_t readBe16(const uint8_t *p)
{
    // p[0] and p[1] are promoted to int, so the result always lies in 0..65535.
    return static_cast<uint64_t>((p[0] << 8) | p[1]);
}

// The checks every enveloped reply shares once its own minimum length is met:
// the receive prefix, then a length field that stays within the n bytes
// received. Yields the body.
CosRet readEnvelope(const ProtocalParam_WBFKey &param, const uint8_t *in, uint64_t n, const uint8_t **body,
                    uint64_t *bodyLen)
{
    const uint64_t p = param.m_recvPrefixLen;
    // Testing n < p + 2 first also keeps the memcmp and the length read within the received bytes.
    if (n < p + kLengthField || std::memcmp(in, param.m_recvPrefix, p) != 0)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t len = readBe16(in + p);
    // Comparing against n - p - 2, rather than adding, avoids overflow. With n = p + 6, a field of
    // at most 4 is accepted, and any bytes past the announced body are ignored.
    if (len > n - p - kLengthField)
        return CosRet::RECEIVE_DATA_INVALID;
    *body = in + p + kLengthField;
    *bodyLen = len;
    return CosRet::OK;
}

template <CmdSetId Id>
CosRet unwrapApdu(const ProtocalParam_WBFKey *param, const uint8_t *in, uint64_t n, CmdSet_Apdu<Id> *set)
{
    if (!recvPrefixReady(param) || in == nullptr)
        return CosRet::ARGUMENTBAD;
    // The result order is: bad param or input gives ARGUMENTBAD, a 0- or 1-byte reply gives
    // RECEIVE_DATA_INVALID, and only then is a null set ARGUMENTBAD.
    if (n <= 1)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    // The reply needs room for the prefix, the length field and the status word.
    if (n < param->m_recvPrefixLen + kApduReplyMinExtra)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint8_t *body = nullptr;
    uint64_t len = 0;
    // The length field is read before its bound is checked, so a field too
    // small for the status word is told apart from one past the end.
    if (std::memcmp(in, param->m_recvPrefix, param->m_recvPrefixLen) != 0 ||
        readBe16(in + param->m_recvPrefixLen) < kApduMinBody)
        return CosRet::RECEIVE_DATA_INVALID;
    const CosRet rc = readEnvelope(*param, in, n, &body, &len);
    if (rc != CosRet::OK)
        return rc;
    // len is at least 2 here, so the status word is the last two body bytes and the data is the
    // rest. For example, body 61 62 90 00 gives m_sw 0x9000 and data 61 62.
    set->m_sw = static_cast<uint16_t>(readBe16(body + len - kApduMinBody));
    return set->setInData(body, len - kApduMinBody);
}

} // namespace

ProtocalParam_WBFKey::ProtocalParam_WBFKey()
{
    m_sendPrefix = new (std::nothrow) uint8_t[CmdProtocal_WBFKey::kPrefixLen];
    m_recvPrefix = new (std::nothrow) uint8_t[CmdProtocal_WBFKey::kPrefixLen];
    // A prefix that could not be had stays null: every exchange then refuses
    // with ARGUMENTBAD instead of sending a wrong envelope.
    if (m_sendPrefix != nullptr) {
        std::memcpy(m_sendPrefix, CmdProtocal_WBFKey::kPrefix, CmdProtocal_WBFKey::kPrefixLen);
        m_sendPrefixLen = CmdProtocal_WBFKey::kPrefixLen;
    }
    if (m_recvPrefix != nullptr) {
        std::memcpy(m_recvPrefix, CmdProtocal_WBFKey::kPrefix, CmdProtocal_WBFKey::kPrefixLen);
        m_recvPrefixLen = CmdProtocal_WBFKey::kPrefixLen;
    }
}

// delete[] on a null pointer does nothing, so a prefix whose allocation failed needs no special
// case.
ProtocalParam_WBFKey::~ProtocalParam_WBFKey()
{
    delete[] m_sendPrefix;
    delete[] m_recvPrefix;
}

CmdProtocal_WBFKey::~CmdProtocal_WBFKey() = default;

uint16_t CmdProtocal_WBFKey::crc16_calc(const uint8_t *data, uint64_t len)
{
    // The :: qualifier calls the global crc16_calc, not this member, which would otherwise call
    // itself.
    return ::crc16_calc(data, len);
}

CosRet CmdProtocal_WBFKey::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set,
                                   uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    // A record of another type becomes null here. Every per-set method except the PureBinStream
    // ones then returns ARGUMENTBAD through its prefix check.
    const auto *p = dynamic_cast<const ProtocalParam_WBFKey *>(param);
    switch (id) {
    case CmdSetId::UKeyEx:
        return wrapCmd_UKeyEx(crypt, p, dynamic_cast<const CmdSet_UKeyEx *>(set), out, outLen);
    case CmdSetId::BinStream:
        return wrapCmd_BinStream(crypt, p, dynamic_cast<const CmdSet_BinStream *>(set), out, outLen);
    case CmdSetId::SModuleBin:
        return wrapCmd_SModuleBin(crypt, p, dynamic_cast<const CmdSet_SModuleBin *>(set), out, outLen);
    case CmdSetId::SModule:
        return wrapCmd_SModule(crypt, p, dynamic_cast<const CmdSet_SModule *>(set), out, outLen);
    case CmdSetId::PureBinStream:
        return wrapCmd_PureBinStream(crypt, p, dynamic_cast<const CmdSet_PureBinStream *>(set), out, outLen);
    case CmdSetId::UKeyEx2:
        return wrapCmd_UKeyEx2(crypt, p, dynamic_cast<const CmdSet_UKeyEx2 *>(set), out, outLen);
    case CmdSetId::UartUKeyEx:
        return wrapCmd_UartUKeyEx(crypt, p, dynamic_cast<const CmdSet_UartUKeyEx *>(set), out, outLen);
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_WBFKey::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const uint8_t *in,
                                     uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    const auto *p = dynamic_cast<const ProtocalParam_WBFKey *>(param);
    switch (id) {
    case CmdSetId::UKeyEx:
        return unwrapCmd_UKeyEx(crypt, p, in, inLen, dynamic_cast<CmdSet_UKeyEx *>(set));
    case CmdSetId::BinStream:
        return unwrapCmd_BinStream(crypt, p, in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
    case CmdSetId::SModuleBin:
        return unwrapCmd_SModuleBin(crypt, p, in, inLen, dynamic_cast<CmdSet_SModuleBin *>(set));
    case CmdSetId::SModule:
        return unwrapCmd_SModule(crypt, p, in, inLen, dynamic_cast<CmdSet_SModule *>(set));
    case CmdSetId::PureBinStream:
        return unwrapCmd_PureBinStream(crypt, p, in, inLen, dynamic_cast<CmdSet_PureBinStream *>(set));
    case CmdSetId::UKeyEx2:
        return unwrapCmd_UKeyEx2(crypt, p, in, inLen, dynamic_cast<CmdSet_UKeyEx2 *>(set));
    case CmdSetId::UartUKeyEx:
        return unwrapCmd_UartUKeyEx(crypt, p, in, inLen, dynamic_cast<CmdSet_UartUKeyEx *>(set));
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

namespace
{

// The APDU sets: the set says how long the APDU is, then writes it straight
// into the body.
template <CmdSetId Id>
CosRet buildApduEnvelope(const ProtocalParam_WBFKey &param, const CmdSet_Apdu<Id> &set,
                         std::vector<uint8_t> &env)
{
    uint64_t apduLen = 0;
    // serialize is called first with a null buffer to learn the APDU length, so the length field
    // can be written before the APDU. The second call writes into the space reserved after the
    // field, and written then trims the vector to what was produced.
    CosRet rc = set.serialize(nullptr, &apduLen);
    if (rc != CosRet::OK)
        return rc;
    rc = startEnvelope(param, apduLen, env);
    if (rc != CosRet::OK)
        return rc;
    const size_t start = env.size();
    env.resize(start + apduLen);
    uint64_t written = apduLen;
    rc = set.serialize(env.data() + start, &written);
    if (rc != CosRet::OK)
        return rc;
    env.resize(start + written);
    return CosRet::OK;
}

} // namespace

CosRet CmdProtocal_WBFKey::wrapCmd_UKeyEx(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                          const CmdSet_UKeyEx *set, uint8_t *out, uint64_t *outLen)
{
    if (!prefixReady(param) || outLen == nullptr || set == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver([&](std::vector<uint8_t> &env) { return buildApduEnvelope(*param, *set, env); },
                           out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::wrapCmd_UKeyEx2(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                           const CmdSet_UKeyEx2 *set, uint8_t *out, uint64_t *outLen)
{
    if (!prefixReady(param) || outLen == nullptr || set == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver([&](std::vector<uint8_t> &env) { return buildApduEnvelope(*param, *set, env); },
                           out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::wrapCmd_BinStream(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                             const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen)
{
    if (!prefixReady(param) || set == nullptr || set->m_data == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &env) { return envelopeAround(*param, set->m_data, set->m_dataLen, env); },
        out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::wrapCmd_SModuleBin(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                              const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen)
{
    // A module binary frame must be longer than its header.
    if (set == nullptr || set->m_dataLen <= kModuleFrameHeaderLen || set->m_data == nullptr ||
        param == nullptr || outLen == nullptr || param->m_sendPrefix == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> frame;
    WipeOnExit wipeFrame{frame};
    CosRet rc = ModuleFrame_BuildSModuleBin(*set, frame);
    if (rc != CosRet::OK)
        return rc;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &env) { return envelopeAround(*param, frame.data(), frame.size(), env); },
        out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::wrapCmd_SModule(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                           const CmdSet_SModule *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr) || outLen == nullptr ||
        !prefixReady(param))
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> frame;
    CosRet rc = ModuleFrame_BuildSModule(crypt, *set, frame);
    if (rc != CosRet::OK)
        return rc;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &env) { return envelopeAround(*param, frame.data(), frame.size(), env); },
        out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::wrapCmd_PureBinStream(const CmdCryptParam *, const ProtocalParam_WBFKey *,
                                                 const CmdSet_PureBinStream *set, uint8_t *out,
                                                 uint64_t *outLen)
{
    // No prefix is needed: the bytes go out as they are, without an envelope.
    if (set == nullptr || set->m_data == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &bytes) {
            bytes.assign(set->m_data, set->m_data + set->m_dataLen);
            return CosRet::OK;
        },
        out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::wrapCmd_UartUKeyEx(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                              const CmdSet_UartUKeyEx *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || outLen == nullptr || !prefixReady(param))
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> frame;
    CosRet rc = ModuleFrame_BuildUartUKeyEx(crypt, *set, frame);
    if (rc != CosRet::OK)
        return rc;
    return buildAndDeliver(
        [&](std::vector<uint8_t> &env) { return envelopeAround(*param, frame.data(), frame.size(), env); },
        out, outLen, deliver);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_UKeyEx(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                            const uint8_t *in, uint64_t inLen, CmdSet_UKeyEx *set)
{
    // Both APDU sets share unwrapApdu and differ only in the set type.
    return unwrapApdu(param, in, inLen, set);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_UKeyEx2(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                             const uint8_t *in, uint64_t inLen, CmdSet_UKeyEx2 *set)
{
    return unwrapApdu(param, in, inLen, set);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_BinStream(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                               const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set)
{
    if (!recvPrefixReady(param) || in == nullptr)
        return CosRet::ARGUMENTBAD;
    // A reply of 0 or 1 byte is RECEIVE_DATA_INVALID. Otherwise readEnvelope checks the prefix and
    // length, and the body, possibly empty, goes to the set.
    if (inLen <= 1)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    const uint8_t *body = nullptr;
    uint64_t len = 0;
    const CosRet rc = readEnvelope(*param, in, inLen, &body, &len);
    if (rc != CosRet::OK)
        return rc;
    return set->setInData(body, len);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_SModuleBin(const CmdCryptParam *, const ProtocalParam_WBFKey *param,
                                                const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set)
{
    if (!recvPrefixReady(param) || in == nullptr)
        return CosRet::ARGUMENTBAD;
    // A reply shorter than the prefix plus 13 bytes is ARGUMENTBAD here, where the APDU path
    // reports RECEIVE_DATA_INVALID.
    if (inLen < param->m_recvPrefixLen + kModuleBinReplyMinExtra || set == nullptr)
        return CosRet::ARGUMENTBAD;
    const uint8_t *body = nullptr;
    uint64_t len = 0;
    const CosRet rc = readEnvelope(*param, in, inLen, &body, &len);
    if (rc != CosRet::OK)
        return rc;
    // Enough bytes arrived, but the length field leaves no room for a frame:
    // the reply is malformed, not the caller's arguments.
    if (len < kModuleMinBody)
        return CosRet::RECEIVE_DATA_INVALID;
    return ModuleFrame_ParseSModuleBin(body, len, *set);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_SModule(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                             const uint8_t *in, uint64_t inLen, CmdSet_SModule *set)
{
    if (in == nullptr || set == nullptr || !recvPrefixReady(param))
        return CosRet::ARGUMENTBAD;
    const uint8_t *body = nullptr;
    uint64_t len = 0;
    // The prefix and the floor on the length field are checked before readEnvelope. A field too
    // small for a module frame is therefore reported even when it also lies within the received
    // bytes.
    if (inLen < param->m_recvPrefixLen + kLengthField ||
        std::memcmp(in, param->m_recvPrefix, param->m_recvPrefixLen) != 0)
        return CosRet::RECEIVE_DATA_INVALID;
    if (readBe16(in + param->m_recvPrefixLen) < kModuleMinBody)
        return CosRet::RECEIVE_DATA_INVALID;
    const CosRet rc = readEnvelope(*param, in, inLen, &body, &len);
    if (rc != CosRet::OK)
        return rc;
    return ModuleFrame_ParseSModule(crypt, body, len, *set);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_PureBinStream(const CmdCryptParam *, const ProtocalParam_WBFKey *,
                                                   const uint8_t *in, uint64_t inLen,
                                                   CmdSet_PureBinStream *set)
{
    if (set == nullptr || in == nullptr)
        return CosRet::ARGUMENTBAD;
    // The reply is copied as it came, without any envelope check.
    return set->setInData(in, inLen);
}

CosRet CmdProtocal_WBFKey::unwrapCmd_UartUKeyEx(const CmdCryptParam *crypt, const ProtocalParam_WBFKey *param,
                                                const uint8_t *in, uint64_t inLen, CmdSet_UartUKeyEx *set)
{
    if (set == nullptr || in == nullptr || !recvPrefixReady(param))
        return CosRet::ARGUMENTBAD;
    const uint8_t *body = nullptr;
    uint64_t len = 0;
    // There is no minimum beyond readEnvelope's own checks; ModuleFrame_ParseUartUKeyEx judges the
    // body.
    const CosRet rc = readEnvelope(*param, in, inLen, &body, &len);
    if (rc != CosRet::OK)
        return rc;
    return ModuleFrame_ParseUartUKeyEx(crypt, body, len, *set);
}

/*
 * Builds and reads the packages of the serial lock module: sync bytes, address, an identifier byte
 * at offset 6, a big-endian LEN at offsets 7-8 that counts the body and the checksum, the body,
 * and a 16-bit additive checksum over the identifier, LEN and body. kKinds ties each package type
 * to its identifier and says whether the body opens with a code byte; wrapCmd_LockModule looks it
 * up by type and unwrapCmd_LockModule by identifier. The stream set passes bytes through, and the
 * bin set takes or yields a caller's whole package, adding the checksum on the way out and
 * removing it on the way in. Cipher and protocol parameters are ignored.
 */
#include "CmdProtocal_SerialLockFPModule.h"

#include <cstring>
#include <vector>

namespace
{

// Set ids that wrapCmd and unwrapCmd hand to dispatchSet.
constexpr CmdSetId kAccepted[] = {CmdSetId::LockModule, CmdSetId::BinStream, CmdSetId::LockModuleBin};

constexpr uint64_t kIdOffset = 6;
constexpr uint64_t kLenOffset = 7;
constexpr uint64_t kAddressOffset = 2;
// A received package must be longer than this: header, a code byte and the checksum.
constexpr uint64_t kShortestPackage = 10;
// A caller's package must be longer than this to reach the identifier.
constexpr uint64_t kShortestCallerPackage = 8;

// How each package type travels: its identifier and whether its body opens
// with a code byte.
struct KindRow {
    CmdSet_LockModule::_PackageType type;
    uint8_t id;
    bool hasCode;
};

// Of the four kinds, commands and acknowledgements carry a code byte; data and end-of-data
// packages do not.
constexpr KindRow kKinds[] = {
    {CmdSet_LockModule::PACKAGE_COMMAND, CmdProtocal_SerialLockFPModule::kIdCommand, true},
    {CmdSet_LockModule::PACKAGE_DATA, CmdProtocal_SerialLockFPModule::kIdData, false},
    {CmdSet_LockModule::PACKAGE_END_OF_DATA, CmdProtocal_SerialLockFPModule::kIdEndOfData, false},
    {CmdSet_LockModule::PACKAGE_ACKNOWLEDGEMENT, CmdProtocal_SerialLockFPModule::kIdAcknowledgement, true},
};

// Linear search where the first row whose type matches wins; nullptr means the type has no row,
// which wrapCmd_LockModule reports as NOT_SUPPORTED.
const KindRow *kindOfType(uint8_t type)
{
    for (const KindRow &row : kKinds)
        if (row.type == type)
            return &row;
    return nullptr;
}

// Same search keyed by identifier; an unknown identifier gives nullptr and the reply is refused.
const KindRow *kindOfId(uint8_t id)
{
    for (const KindRow &row : kKinds)
        if (row.id == id)
            return &row;
    return nullptr;
}

void putBe16(std::vector<uint8_t> &out, uint64_t v)
{
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// LEN of a received package, once its length and checksum are found sound:
// the package must hold 9 + LEN bytes, and the sum over the identifier, LEN
// and body must equal the two bytes after the body.
CosRet checkedLen(const uint8_t *in, uint64_t inLen, uint64_t *len)
{
    // LEN counts the checksum, so a LEN below kChecksumLen leaves no room for it and is refused.
    // The sum covers n + 1 bytes from offset 6: the identifier, the two LEN bytes and the body,
    // which is LEN less the two checksum bytes.
    const uint64_t n = static_cast<uint64_t>(in[kLenOffset]) << 8 | in[kLenOffset + 1];
    if (n < CmdProtocal_SerialLockFPModule::kChecksumLen ||
        CmdProtocal_SerialLockFPModule::kHeaderLen + n > inLen)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint16_t sum = CmdProtocal_SerialLockFPModule::checksum(in + kIdOffset, n + 1);
    // The stated checksum is read high byte first from offsets 7 + LEN and 8 + LEN, just past the
    // body, which the length check keeps inside the input.
    const uint16_t stated = static_cast<uint16_t>(in[kLenOffset + n] << 8 | in[kLenOffset + n + 1]);
    if (sum != stated)
        return CosRet::RECEIVE_DATA_INVALID;
    *len = n;
    return CosRet::OK;
}

} // namespace

ProtocalParam_SerialLockFPModule::~ProtocalParam_SerialLockFPModule() = default;

CmdProtocal_SerialLockFPModule::~CmdProtocal_SerialLockFPModule() = default;

uint16_t CmdProtocal_SerialLockFPModule::checksum(const uint8_t *data, uint64_t len)
{
    // The sum is kept to 16 bits: 300 bytes of FF add up to 76500, stored as 10964.
    uint16_t sum = 0;
    for (uint64_t i = 0; i < len; ++i)
        sum = static_cast<uint16_t>(sum + data[i]);
    return sum;
}

CosRet CmdProtocal_SerialLockFPModule::getSyncByteLen(uint64_t *len)
{
    if (len == nullptr)
        return CosRet::ARGUMENTBAD;
    *len = kSyncLen;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialLockFPModule::checkSyncBytes(const uint8_t *data, uint64_t len)
{
    // Every failure, a short buffer or a mismatch included, is reported as ARGUMENTBAD.
    if (data == nullptr || len < kSyncLen || std::memcmp(data, kSync, kSyncLen) != 0)
        return CosRet::ARGUMENTBAD;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialLockFPModule::wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set,
                                               uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::LockModule:
        return wrapCmd_LockModule(dynamic_cast<const CmdSet_LockModule *>(set), out, outLen);
    case CmdSetId::BinStream:
        return wrapCmd_BinStream(dynamic_cast<const CmdSet_BinStream *>(set), out, outLen);
    case CmdSetId::LockModuleBin:
        return wrapCmd_LockModuleBin(dynamic_cast<const CmdSet_LockModuleBin *>(set), out, outLen);
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_SerialLockFPModule::unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in,
                                                 uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::LockModule:
        return unwrapCmd_LockModule(in, inLen, dynamic_cast<CmdSet_LockModule *>(set));
    case CmdSetId::BinStream:
        return unwrapCmd_BinStream(in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
    case CmdSetId::LockModuleBin:
        return unwrapCmd_LockModuleBin(in, inLen, dynamic_cast<CmdSet_LockModuleBin *>(set));
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_SerialLockFPModule::wrapCmd_LockModule(const CmdSet_LockModule *set, uint8_t *out,
                                                          uint64_t *outLen)
{
    if (set == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    const KindRow *kind = kindOfType(set->m_packageType);
    if (kind == nullptr)
        return CosRet::NOT_SUPPORTED;
    // The code byte, when the kind has one, counts toward the body: a command with a code and
    // three payload bytes has a body of 4.
    const uint64_t bodyLen = set->m_payload.size() + (kind->hasCode ? 1 : 0);
    if (bodyLen > kMaxBodyLen)
        return CosRet::DATA_LEN_ERROR;

    // Field order: sync, the address bytes, identifier, LEN (body plus checksum), the code byte if
    // any, then the payload.
    std::vector<uint8_t> package(kSync, kSync + kSyncLen);
    package.insert(package.end(), set->m_address, set->m_address + sizeof(set->m_address));
    package.push_back(kind->id);
    putBe16(package, bodyLen + kChecksumLen);
    if (kind->hasCode)
        package.push_back(set->m_code);
    package.insert(package.end(), set->m_payload.begin(), set->m_payload.end());
    // The checksum is taken before it is appended, from the identifier to the end of the body,
    // matching what checkedLen recomputes on replies.
    putBe16(package, checksum(package.data() + kIdOffset, package.size() - kIdOffset));
    return deliver(package, out, outLen);
}

CosRet CmdProtocal_SerialLockFPModule::wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out,
                                                         uint64_t *outLen)
{
    if (set == nullptr || outLen == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr))
        return CosRet::ARGUMENTBAD;
    // A null out is a size query: only outLen is set.
    if (out == nullptr) {
        *outLen = set->m_dataLen;
        return CosRet::OK;
    }
    if (*outLen < set->m_dataLen)
        return CosRet::BUFFER_TOO_SMALL;
    // A zero length never touches the pointers, so null data is accepted with it.
    if (set->m_dataLen != 0)
        std::memcpy(out, set->m_data, set->m_dataLen);
    *outLen = set->m_dataLen;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialLockFPModule::wrapCmd_LockModuleBin(const CmdSet_LockModuleBin *set, uint8_t *out,
                                                             uint64_t *outLen)
{
    // More than 8 bytes, so the sum from offset 6 covers at least the identifier and LEN.
    if (set == nullptr || set->m_data == nullptr || set->m_dataLen <= kShortestCallerPackage ||
        outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    const uint64_t total = set->m_dataLen + kChecksumLen;
    if (out == nullptr) {
        *outLen = total;
        return CosRet::OK;
    }
    if (*outLen < total)
        return CosRet::BUFFER_TOO_SMALL;
    // The checksum covers the caller's bytes from offset 6: a 12-byte package sums bytes 6 to 11
    // and grows by kChecksumLen.
    const uint16_t sum = checksum(set->m_data + kIdOffset, set->m_dataLen - kIdOffset);
    std::memcpy(out, set->m_data, set->m_dataLen);
    out[set->m_dataLen] = static_cast<uint8_t>(sum >> 8);
    out[set->m_dataLen + 1] = static_cast<uint8_t>(sum & 0xFF);
    *outLen = total;
    return CosRet::OK;
}

CosRet CmdProtocal_SerialLockFPModule::unwrapCmd_LockModule(const uint8_t *in, uint64_t inLen,
                                                            CmdSet_LockModule *set)
{
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    // More than 10 bytes are needed before any field is read; since this check comes before the
    // set check, a short reply with a null set reports RECEIVE_DATA_INVALID.
    if (inLen <= kShortestPackage)
        return CosRet::RECEIVE_DATA_INVALID;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    if (std::memcmp(in, kSync, kSyncLen) != 0)
        return CosRet::RECEIVE_DATA_INVALID;
    uint64_t len = 0;
    CosRet rc = checkedLen(in, inLen, &len);
    if (rc != CosRet::OK)
        return rc;
    const KindRow *kind = kindOfId(in[kIdOffset]);
    if (kind == nullptr)
        return CosRet::RECEIVE_DATA_INVALID;
    // checkedLen has ensured len is at least kChecksumLen, so this does not wrap; a kind with a
    // code byte needs a body of one byte or more.
    const uint64_t bodyLen = len - kChecksumLen;
    if (kind->hasCode && bodyLen < 1)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint8_t *body = in + kHeaderLen;
    const uint8_t code = kind->hasCode ? body[0] : 0;
    const uint64_t skip = kind->hasCode ? 1 : 0;
    // compose_package gets the address from offset 2 of the reply and the body without its code
    // byte.
    return set->compose_package(kind->type, in + kAddressOffset, code, body + skip, bodyLen - skip);
}

CosRet CmdProtocal_SerialLockFPModule::unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen,
                                                           CmdSet_BinStream *set)
{
    if (set == nullptr || in == nullptr)
        return CosRet::ARGUMENTBAD;
    // Raw bytes with no framing checks.
    return set->setInData(in, inLen);
}

CosRet CmdProtocal_SerialLockFPModule::unwrapCmd_LockModuleBin(const uint8_t *in, uint64_t inLen,
                                                               CmdSet_LockModuleBin *set)
{
    // No sync check is made here, and a failure of any of these three checks is ARGUMENTBAD.
    if (in == nullptr || set == nullptr || inLen <= kShortestPackage)
        return CosRet::ARGUMENTBAD;
    uint64_t len = 0;
    const CosRet rc = checkedLen(in, inLen, &len);
    if (rc != CosRet::OK)
        return rc;
    // Once length and checksum pass, the input as received is handed back without its last
    // kChecksumLen bytes.
    return set->setInData(in, inLen - kChecksumLen);
}

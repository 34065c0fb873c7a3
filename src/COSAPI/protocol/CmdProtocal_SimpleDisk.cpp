/*
 * Builds and reads the fingerprint disk loader's commands. wrapCmd and unwrapCmd accept only the
 * NUQ set through dispatchSet, ignore the cipher and parameters, and forward to static helpers.
 * wrapCmd_NUQ assembles the block length, opcode, command, zero-padded parameters and data through
 * buildAndDeliver. unwrapCmd_NUQ copies the reply bytes into the set unchanged.
 */
#include "CmdProtocal_SimpleDisk.h"

#include <iterator>
#include <vector>

#include "CmdProtocal_Wipe.h"

namespace
{

constexpr CmdSetId kSimpleDiskSets[] = {CmdSetId::NUQ};

} // namespace

CmdProtocal_SimpleDisk::~CmdProtocal_SimpleDisk() = default;

CosRet CmdProtocal_SimpleDisk::wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set,
                                       uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kSimpleDiskSets, std::size(kSimpleDiskSets), &id);
    if (rc != CosRet::OK)
        return rc;
    return wrapCmd_NUQ(dynamic_cast<const CmdSet_NUQ *>(set), out, outLen);
}

CosRet CmdProtocal_SimpleDisk::unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in,
                                         uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kSimpleDiskSets, std::size(kSimpleDiskSets), &id);
    if (rc != CosRet::OK)
        return rc;
    return unwrapCmd_NUQ(in, inLen, dynamic_cast<CmdSet_NUQ *>(set));
}

CosRet CmdProtocal_SimpleDisk::wrapCmd_NUQ(const CmdSet_NUQ *set, uint8_t *out, uint64_t *outLen)
{
    if (set == nullptr || outLen == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr))
        return CosRet::ARGUMENTBAD;
    // Parameters count only when both the pointer and the length are set. A null pointer with a
    // length is treated as no parameters rather than refused.
    const bool hasParams = set->m_param != nullptr && set->m_paramLen != 0;
    if (hasParams && set->m_paramLen > kMaxParamLen)
        return CosRet::DATA_LEN_ERROR;
    // After the check above, a nonzero m_dataLen always has data, so hasData is simply whether
    // m_dataLen is nonzero.
    const bool hasData = set->m_data != nullptr && set->m_dataLen != 0;
    return cmdprotocal::buildAndDeliver(
        [&](std::vector<uint8_t> &bytes) {
            // The block length covers opcode, command and parameters. For example, with 5
            // parameter bytes the block is 16. After the length byte, FC, the command and those 5
            // bytes (8 bytes in all), resize appends 9 zeros to reach 1 + 16 = 17 bytes before any
            // data.
            const uint8_t blockLen = hasParams ? kLongBlock : kShortBlock;
            bytes.reserve(1 + blockLen + (hasData ? set->m_dataLen : 0));
            bytes.push_back(blockLen);
            bytes.push_back(kOpcode);
            bytes.push_back(set->m_cmd);
            if (hasParams) {
                bytes.insert(bytes.end(), set->m_param, set->m_param + set->m_paramLen);
                bytes.resize(1 + blockLen, 0);
            }
            if (hasData)
                bytes.insert(bytes.end(), set->m_data, set->m_data + set->m_dataLen);
            return CosRet::OK;
        },
        out, outLen, &deliver);
}

CosRet CmdProtocal_SimpleDisk::unwrapCmd_NUQ(const uint8_t *in, uint64_t inLen, CmdSet_NUQ *set)
{
    if (set == nullptr || in == nullptr)
        return CosRet::ARGUMENTBAD;
    // Any reply, including an empty one, is handed to the set as it came.
    return set->setInData(in, inLen);
}

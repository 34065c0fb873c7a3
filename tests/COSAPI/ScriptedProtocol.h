// A command protocol for the transport classes whose own protocol is the
// business of their family: it wraps a set into a recognisable request
// (for disk records: the command block's length and bytes, then the block
// flag) and answers unwraps from a script of codes, delivering the received
// bytes into a byte-stream set.
#pragma once
#include <deque>
#include <vector>

#include "CmdProtocal.h"
#include "CmdSet_Stream.h"
#include "ProtocalParam_Disk.h"

class ScriptedProtocol : public CmdProtocal
{
public:
    struct Shared {
        std::deque<CosRet> unwrapCodes; // OK once used up
        int unwraps = 0;
    };
    explicit ScriptedProtocol(Shared &shared) : m_shared(shared) {}

    CosRet wrapCmd(const CmdCryptParam *, ProtocalParam *param, const CmdSet *set, uint8_t *out,
                   uint64_t *outLen) override
    {
        if (set == nullptr)
            return CosRet::ARGUMENTBAD;
        std::vector<uint8_t> bytes;
        if (auto *disk = dynamic_cast<ProtocalParam_DiskBlock *>(param)) {
            bytes.push_back(static_cast<uint8_t>(disk->m_cdbPrefixLength));
            if (disk->m_cdbPrefix != nullptr)
                bytes.insert(bytes.end(), disk->m_cdbPrefix, disk->m_cdbPrefix + disk->m_cdbPrefixLength);
            bytes.push_back(disk->m_hasBlock);
        } else if (auto *stream = dynamic_cast<const CmdSet_BinStream *>(set)) {
            bytes.assign(stream->m_data, stream->m_data + stream->m_dataLen);
        }
        return deliver(bytes, out, outLen);
    }
    CosRet unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in, uint64_t inLen,
                     CmdSet *set) override
    {
        ++m_shared.unwraps;
        CosRet rc = CosRet::OK;
        if (!m_shared.unwrapCodes.empty()) {
            rc = m_shared.unwrapCodes.front();
            m_shared.unwrapCodes.pop_front();
        }
        if (rc != CosRet::OK)
            return rc;
        return set != nullptr ? set->setInData(in, inLen) : CosRet::ARGUMENTBAD;
    }

private:
    Shared &m_shared;
};

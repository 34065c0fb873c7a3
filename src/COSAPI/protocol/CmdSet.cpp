#include "CmdSet.h"

#include <cstring>

#include "CommUtil_ExchangeBlock.h"

static_assert(kCmdSetInDataSize == commutil::ExchangeBlock::kSize, "reply sets hold one exchange block");

const std::string &CmdSet_Name(CmdSetId id)
{
    // Built on first use, so a set may be constructed from any static
    // initialiser; indexed by CmdSetId.
    static const std::string names[kCmdSetCount] = {
        "CMDSET_SMODULE",
        "CMDSET_SMODULEBIN",
        "CMDSET_BINSTREAM",
        "CMDSET_PUREBINSTREAM",
        "CMDSET_SIMPLEST",
        "CMDSET_READER",
        "CMDSET_LOCKMODULE",
        "CMDSET_LOCKMODULEBIN",
        "CMDSET_NUQ",
        "CMDSET_JRXBINCMD",
        "CMDSET_JRXTEXTCMD",
        "CMDSET_MERISK",
        "CMDSET_UKEY",
        "CMDSET_UKEYBIN",
        "CMDSET_UKEYEX",
        "CMDSET_UKEYEX2",
        "CMDSET_UKEYEX_LITTLEENDIAN",
        "CMDSET_UARTUKEYEX",
    };
    return names[static_cast<unsigned>(id)];
}

CmdSet::~CmdSet()
{
    // Replies may carry keys or plaintext: what was delivered is wiped as the
    // block goes back.
    commutil::ExchangeBlock::give(m_inData, m_inDataWritten);
}

CosRet CmdSet::resetInData()
{
    if (m_inData == nullptr) {
        m_inData = commutil::ExchangeBlock::take();
        if (m_inData == nullptr)
            return CosRet::HOST_MEMORY;
    }
    m_inDataLen = kCmdSetInDataSize;
    return CosRet::OK;
}

CosRet CmdSet::setInData(const uint8_t *data, uint64_t len)
{
    if (data == nullptr && len != 0)
        return CosRet::ARGUMENTBAD;
    if (m_inData == nullptr) {
        m_inDataLen = len;
        return CosRet::OK;
    }
    // The block is never larger than kCmdSetInDataSize, whatever a caller left
    // in m_inDataLen.
    const uint64_t room = m_inDataLen < kCmdSetInDataSize ? m_inDataLen : kCmdSetInDataSize;
    if (len > room)
        return CosRet::BUFFER_TOO_SMALL;
    if (len != 0)
        std::memcpy(m_inData, data, len);
    if (len > m_inDataWritten)
        m_inDataWritten = len;
    m_inDataLen = len;
    return CosRet::OK;
}

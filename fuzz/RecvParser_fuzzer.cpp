// Feeds arbitrary status bytes and words to every reply parser and arbitrary
// replies to the command set's reply copy. Every answer must be a library code
// (high bit set for failures, 0 for success), and a copy must never deliver
// more than it was given or write past the set's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CmdSet_Stream.h"
#include "RecvParser_LockModule.h"
#include "RecvParser_Merisk.h"
#include "RecvParser_SKF.h"
#include "RecvParser_SModule.h"
#include "RecvParser_Simplest.h"

namespace
{

void expectCode(uint32_t code)
{
    if (code != 0 && (code & 0x80000000u) == 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        expectCode(RecvParser_SModule::receiveData2COSRet(data[i]));
        expectCode(RecvParser_Simplest::receiveData2COSRet(data[i]));
        expectCode(RecvParser_LockModule::receiveData2COSRet(data[i]));
        expectCode(RecvParser_SKF::fpState2COSRet(data[i]));
        if (i + 1 < size) {
            expectCode(RecvParser_Merisk::receiveData2COSRet(data[i], data[i + 1]));
            expectCode(RecvParser_SKF::receiveData2COSRet(static_cast<uint16_t>(data[i] << 8 | data[i + 1])));
        }
    }

    // The reply copy, with a capacity taken from the first two bytes.
    CmdSet_BinStream set;
    if (set.resetInData() != CosRet::OK)
        return 0;
    const uint64_t room = size >= 2 ? (uint64_t{data[0]} << 8 | data[1]) : 0;
    set.m_inDataLen = room;
    const CosRet rc = set.setInData(data, size);
    if (rc == CosRet::OK && (set.m_inDataLen != size || size > room || memcmp(set.m_inData, data, size) != 0))
        std::abort();
    if (rc != CosRet::OK && set.m_inDataLen != room)
        std::abort();
    return 0;
}

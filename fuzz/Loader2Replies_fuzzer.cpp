// Feeds arbitrary bytes, as a reply envelope, to what the USB module boot
// loader's device object reads of its information replies: the APDU unwrap,
// the status word mapping, and the serial-number and version readers, each
// given an exact copy of the reply data so that a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CmdProtocal_WBFKey.h"
#include "DevAPI_WBFFPLoader2_Replies.h"
#include "FuzzInput.h"
#include "RecvParser_SKF.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CmdProtocal_WBFKey protocol;
    ProtocalParam_WBFKey param;
    CmdSet_UKeyEx2 reply;
    if (reply.resetInData() != CosRet::OK)
        return 0;
    auto input = fuzzsupport::exactCopy(data, size);
    if (protocol.unwrapCmd(nullptr, &param, input.get(), size, &reply) != CosRet::OK)
        return 0;
    if (reply.m_inDataLen > size)
        std::abort(); // more reply data than bytes received
    (void)RecvParser_SKF::receiveData2COSRet(reply.m_sw);

    auto replyData = fuzzsupport::exactCopy(reply.m_inData, reply.m_inDataLen);
    uint8_t serial[32];
    std::memset(serial, 0xA5, sizeof serial);
    if (WBFFPLoader2_ReadSerial(replyData.get(), reply.m_inDataLen, serial) == CosRet::OK) {
        if (std::memcmp(serial, replyData.get(), 9) != 0)
            std::abort();
        for (size_t i = 9; i < sizeof serial; ++i)
            if (serial[i] != 0)
                std::abort();
    }
    uint32_t version = 0;
    (void)WBFFPLoader2_ReadVersion(replyData.get(), reply.m_inDataLen, &version);
    return 0;
}

/*
 * Sends an index file to the radio-terminal key in three-part packets and reads its key-usage
 * counter with one APDU. Both methods first check readiness against the marker the constructor
 * allocates, take one sequence number for the call, and pass each request to the transport's
 * sendCommand with null channel and control arguments; any non-OK result ends the call at once.
 */
#include "TestAPI_7315Tavrel.h"

#include <new>
#include <vector>

#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "ModuleReplies.h"
#include "ProtocalParam.h"
#include "RecvParser_SKF.h"

TestAPI_7315Tavrel::TestAPI_7315Tavrel(BaseAPIEx_7315Tavrel *transport)
    : TransportAPI(transport), m_marker(new (std::nothrow) uint8_t(0))
{
}

TestAPI_7315Tavrel::~TestAPI_7315Tavrel() = default;

CosRet TestAPI_7315Tavrel::ready() const
{
    return linkReady(m_transport, m_marker);
}

CosRet TestAPI_7315Tavrel::writeIndexFile(void *handle, _cosDeviceContext *context, uint8_t file, uint16_t count,
                                          const uint8_t *data)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (data == nullptr || (file & 0x80) != 0)
        return CosRet::ARGUMENTBAD;
    if (count == 0)
        return CosRet::OK;
    ProtocalParam_7315TavrelCustom param(m_sequence.next());
    std::vector<uint8_t> packet;
    for (uint32_t k = 0; k < count; ++k) {
        // The product is formed in 32 bits and then masked to two bytes: file 2, count 3, k 1
        // gives number 7.
        const uint16_t number = static_cast<uint16_t>((uint32_t{file} * count + k) & 0xFFFF);
        // Records lie back to back, so the caller's buffer must hold count x 8194 bytes; record 2
        // starts at byte 16,388.
        const uint8_t *record = data + kRecordSize * k;
        // offset runs 0, 3072, 6144 and reaches 8194 after part 2, the whole record.
        uint64_t offset = 0;
        for (uint8_t part = 0; part < 3; ++part) {
            // Part 2's length field says 0x0800 while 2,050 bytes follow: the
            // key reads the packet so, and its format is kept as it is.
            packet.assign({static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number & 0xFF), part,
                           static_cast<uint8_t>(kPartLengthField[part] >> 8),
                           static_cast<uint8_t>(kPartLengthField[part] & 0xFF)});
            // Each packet is the 5 header bytes plus the part: 3077, 3077 and 2055 bytes.
            packet.insert(packet.end(), record + offset, record + offset + kPartSize[part]);
            offset += kPartSize[part];
            CmdSet_BinStream request;
            ret = request.compose(packet.data(), packet.size());
            if (ret != CosRet::OK)
                return ret;
            CmdSet_BinStream reply;
            // A fresh reply stream is prepared for every packet; its contents are not examined
            // afterwards, so only a failing exchange stops the loop.
            ret = reply.resetInData();
            if (ret != CosRet::OK)
                return ret;
            ret = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
            if (ret != CosRet::OK)
                return ret;
        }
    }
    return CosRet::OK;
}

CosRet TestAPI_7315Tavrel::getQuantumKeyUsage(void *handle, _cosDeviceContext *context, uint8_t type,
                                              uint32_t *usage)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (usage == nullptr)
        return CosRet::ARGUMENTBAD;
    ProtocalParam_7315Tavrel param(m_sequence.next());
    CmdSet_UKeyEx request;
    // Class 80, INS EB, P1 and P2 zero, with the one type byte as command data.
    ret = request.compose(0x80, 0xEB, 0x00, 0x00, &type, 1);
    if (ret != CosRet::OK)
        return ret;
    CmdSet_UKeyEx reply;
    ret = reply.resetInData();
    if (ret != CosRet::OK)
        return ret;
    ret = m_transport->sendCommand(handle, context, nullptr, nullptr, &param, &request, &reply);
    if (ret != CosRet::OK)
        return ret;
    // The status word is mapped first, so a refused command returns its code and the payload is
    // never parsed.
    ret = static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(reply.m_sw));
    if (ret != CosRet::OK)
        return ret;
    return modreply::quantumKeyUsage(reply.m_inData, reply.m_inDataLen, usage);
}

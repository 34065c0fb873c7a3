/*
 * Turns module-frame requests into the bridge's vendor SCSI request bytes and checks the module's
 * reply frames. wrapCmd picks the routine by set name and passes the record after a dynamic_cast.
 * The record's write flag then decides, in deliverRequest, whether the request is the read block
 * alone or the write block followed by a frame built by the ModuleFrame helpers. unwrapCmd takes
 * no record. Both reply routines first bound the frame by its length field in frameLength; module
 * frames then go to ModuleFrame_ParseSModule, while caller-built frames are CRC-checked here and
 * stored without their CRC.
 */
#include "CmdProtocal_FelvoModule.h"

#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "CmdProtocal_Crc16.h"
#include "CmdProtocal_ModuleFrame.h"
#include "CmdProtocal_Wipe.h"

namespace
{

constexpr CmdSetId kAccepted[] = {CmdSetId::SModule, CmdSetId::SModuleBin};

using cmdprotocal::buildAndDeliver;
using cmdprotocal::DeliverFn;

uint64_t readBe16(const uint8_t *p)
{
    // Reads 16 bits big-endian, so 01 2C gives 300; the result never exceeds 0xFFFF.
    return static_cast<uint64_t>((p[0] << 8) | p[1]);
}

// Length byte and the vendor command block of a write or a read.
void appendCommandBlock(uint8_t command, std::vector<uint8_t> &out)
{
    out.push_back(CmdProtocal_FelvoModule::kCommandBlockLen);
    out.push_back(CmdProtocal_FelvoModule::kVendorCommand);
    out.push_back(command);
    // 14 zeros fill the 16-byte block after EF and the command byte, making 17 bytes with the
    // length byte.
    out.insert(out.end(), CmdProtocal_FelvoModule::kCommandBlockLen - 2, 0x00);
}

// Builds a request (the read block alone, or the write block followed by the
// frame `appendFrame` adds) and hands it to the caller's buffer; the bytes are
// wiped whatever happens.
template <typename AppendFrame>
CosRet deliverRequest(bool write, AppendFrame appendFrame, uint8_t *out, uint64_t *outLen,
                      DeliverFn deliverTo)
{
    return buildAndDeliver(
        [&](std::vector<uint8_t> &request) {
            appendCommandBlock(write ? CmdProtocal_FelvoModule::kWriteCommand
                                     : CmdProtocal_FelvoModule::kReadCommand,
                               request);
            // A read never calls appendFrame, so the set's contents do not reach the request.
            return write ? appendFrame(request) : CosRet::OK;
        },
        out, outLen, deliverTo);
}

// The shared first checks of both replies: the frame starts at byte 0 and its
// length field L, with header and CRC, stays within the bytes given. Yields
// the frame's own length, L + 10; filler after it is ignored.
CosRet frameLength(const uint8_t *in, uint64_t inLen, uint64_t *n)
{
    if (in == nullptr)
        return CosRet::ARGUMENTBAD;
    // A reply no longer than the fixed overhead cannot hold a frame.
    if (inLen <= kModuleFrameOverhead)
        return CosRet::RECEIVE_DATA_INVALID;
    *n = readBe16(in + 6) + kModuleFrameOverhead;
    return *n > inLen ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
}

} // namespace

ProtocalParam_FelvoModule::~ProtocalParam_FelvoModule() = default;

CmdProtocal_FelvoModule::~CmdProtocal_FelvoModule() = default;

uint16_t CmdProtocal_FelvoModule::crc16_calc(const uint8_t *data, uint64_t len)
{
    return ::crc16_calc(data, len);
}

CosRet CmdProtocal_FelvoModule::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *param, const CmdSet *set,
                                        uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    // p is null when the record has another type, and each per-set routine then returns
    // ARGUMENTBAD.
    const auto *p = dynamic_cast<const ProtocalParam_FelvoModule *>(param);
    if (id == CmdSetId::SModule)
        return wrapCmd_SModule(crypt, p, dynamic_cast<const CmdSet_SModule *>(set), out, outLen);
    return wrapCmd_SModuleBin(p, dynamic_cast<const CmdSet_SModuleBin *>(set), out, outLen);
}

CosRet CmdProtocal_FelvoModule::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const uint8_t *in,
                                          uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, sizeof(kAccepted) / sizeof(kAccepted[0]), &id);
    if (rc != CosRet::OK)
        return rc;
    if (id == CmdSetId::SModule)
        return unwrapCmd_SModule(crypt, in, inLen, dynamic_cast<CmdSet_SModule *>(set));
    return unwrapCmd_SModuleBin(in, inLen, dynamic_cast<CmdSet_SModuleBin *>(set));
}

CosRet CmdProtocal_FelvoModule::wrapCmd_SModule(const CmdCryptParam *crypt,
                                                const ProtocalParam_FelvoModule *param,
                                                const CmdSet_SModule *set, uint8_t *out, uint64_t *outLen)
{
    // The set is checked even for a read, whose request never includes it.
    if (param == nullptr || set == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr) ||
        outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return deliverRequest(
        param->m_write != 0,
        [&](std::vector<uint8_t> &request) { return ModuleFrame_BuildSModule(crypt, *set, request); }, out,
        outLen, deliver);
}

CosRet CmdProtocal_FelvoModule::wrapCmd_SModuleBin(const ProtocalParam_FelvoModule *param,
                                                   const CmdSet_SModuleBin *set, uint8_t *out,
                                                   uint64_t *outLen)
{
    if (set == nullptr || param == nullptr || (set->m_dataLen != 0 && set->m_data == nullptr) ||
        outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    // A write must carry a frame longer than its header; a read accepts an empty set.
    if (param->m_write != 0 && (set->m_data == nullptr || set->m_dataLen <= kModuleFrameHeaderLen))
        return CosRet::ARGUMENTBAD;
    return deliverRequest(
        param->m_write != 0,
        [&](std::vector<uint8_t> &request) { return ModuleFrame_BuildSModuleBin(*set, request); }, out,
        outLen, deliver);
}

CosRet CmdProtocal_FelvoModule::unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in,
                                                  uint64_t inLen, CmdSet_SModule *set)
{
    uint64_t n = 0;
    // The reply is checked before the set, so a short reply reports RECEIVE_DATA_INVALID even when
    // set is null.
    const CosRet rc = frameLength(in, inLen, &n);
    if (rc != CosRet::OK)
        return rc;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    // Cut at the frame's end: its CRC is the last two bytes of what is read.
    return ModuleFrame_ParseSModule(crypt, in, n, *set);
}

CosRet CmdProtocal_FelvoModule::unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen,
                                                     CmdSet_SModuleBin *set)
{
    uint64_t n = 0;
    const CosRet rc = frameLength(in, inLen, &n);
    if (rc != CosRet::OK)
        return rc;
    if (set == nullptr)
        return CosRet::ARGUMENTBAD;
    // The CRC is the frame's last two bytes, read high byte first, and covers only what follows
    // the header.
    const uint64_t crcAt = n - 2;
    if (::crc16_calc(in + kModuleFrameHeaderLen, crcAt - kModuleFrameHeaderLen) != readBe16(in + crcAt))
        return CosRet::RECEIVE_DATA_INVALID;
    // The set receives the header and payload, with the CRC dropped.
    return set->setInData(in, crcAt);
}

/*
 * Accepts only raw byte streams, caller-built module frames and module frames, and hands every
 * wrap, unwrap and CRC to the HID key protocol. wrapCmd and unwrapCmd check the set's name against
 * the accepted table with dispatchSet, then create a local CmdProtocal_HIDKey and call its
 * matching method with a null parameter record. The per-set static routines forward straight to
 * the HID key statics. No state is kept between calls, so they may come in any order.
 */
#include "CmdProtocal_Bluetooth.h"

#include "CmdProtocal_HIDKey.h"

namespace
{

// A subset of the HID key protocol's sets, framed as it frames them.
constexpr CmdSetId kAccepted[] = {CmdSetId::BinStream, CmdSetId::SModuleBin, CmdSetId::SModule};
// Three names. dispatchSet gets this count, so a name outside the table comes back as its error
// before any HID code runs.
constexpr uint64_t kAcceptedCount = sizeof(kAccepted) / sizeof(kAccepted[0]);

} // namespace

ProtocalParam_Bluetooth::~ProtocalParam_Bluetooth() = default;

CmdProtocal_Bluetooth::~CmdProtocal_Bluetooth() = default;

uint16_t CmdProtocal_Bluetooth::crc16_calc(const uint8_t *data, uint64_t len)
{
    return CmdProtocal_HIDKey::crc16_calc(data, len);
}

CosRet CmdProtocal_Bluetooth::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const CmdSet *set,
                                      uint8_t *out, uint64_t *outLen)
{
    CmdSetId id;
    // A failed name check is returned unchanged, before any HID routine sees the set.
    const CosRet rc = dispatchSet(set, kAccepted, kAcceptedCount, &id);
    if (rc != CosRet::OK)
        return rc;
    // A fresh HID protocol object serves each call and gets null instead of the caller's record.
    CmdProtocal_HIDKey hid;
    return hid.wrapCmd(crypt, nullptr, set, out, outLen);
}

CosRet CmdProtocal_Bluetooth::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const uint8_t *in,
                                        uint64_t inLen, CmdSet *set)
{
    CmdSetId id;
    const CosRet rc = dispatchSet(set, kAccepted, kAcceptedCount, &id);
    if (rc != CosRet::OK)
        return rc;
    CmdProtocal_HIDKey hid;
    return hid.unwrapCmd(crypt, nullptr, in, inLen, set);
}

CosRet CmdProtocal_Bluetooth::wrapCmd_BinStream(const CmdSet_BinStream *set, uint8_t *out, uint64_t *outLen)
{
    return CmdProtocal_HIDKey::wrapCmd_BinStream(set, out, outLen);
}

CosRet CmdProtocal_Bluetooth::wrapCmd_SModuleBin(const CmdSet_SModuleBin *set, uint8_t *out, uint64_t *outLen)
{
    return CmdProtocal_HIDKey::wrapCmd_SModuleBin(set, out, outLen);
}

CosRet CmdProtocal_Bluetooth::wrapCmd_SModule(const CmdCryptParam *crypt, const CmdSet_SModule *set,
                                              uint8_t *out, uint64_t *outLen)
{
    return CmdProtocal_HIDKey::wrapCmd_SModule(crypt, set, out, outLen);
}

CosRet CmdProtocal_Bluetooth::unwrapCmd_BinStream(const uint8_t *in, uint64_t inLen, CmdSet_BinStream *set)
{
    return CmdProtocal_HIDKey::unwrapCmd_BinStream(in, inLen, set);
}

CosRet CmdProtocal_Bluetooth::unwrapCmd_SModuleBin(const uint8_t *in, uint64_t inLen, CmdSet_SModuleBin *set)
{
    return CmdProtocal_HIDKey::unwrapCmd_SModuleBin(in, inLen, set);
}

CosRet CmdProtocal_Bluetooth::unwrapCmd_SModule(const CmdCryptParam *crypt, const uint8_t *in, uint64_t inLen,
                                                CmdSet_SModule *set)
{
    return CmdProtocal_HIDKey::unwrapCmd_SModule(crypt, in, inLen, set);
}

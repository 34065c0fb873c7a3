// The device side shared by the key-store fuzz targets: the input's reply
// bytes go through a real protocol's reply routine (the radio-terminal frame,
// the USB envelope or the HID key message), and the link rows' record and
// channel-cipher hooks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "CmdProtocal_7315Tavrel.h"
#include "CmdProtocal_HIDKey.h"
#include "CmdProtocal_WBFKey.h"

namespace skf_fuzz
{

enum class Unwrap { Tavrel, Envelope, HidKey };

// Each routine unwraps `bytes` as its protocol's reply into `reply`. The
// envelope keeps a record of its own; the others use the operation's. They
// stay apart so that a target links only the protocols it uses.
inline CosRet unwrapTavrel(ProtocalParam *record, const uint8_t *bytes, size_t length, CmdSet *reply)
{
    CmdProtocal_7315Tavrel p;
    return p.unwrapCmd(nullptr, record, bytes, length, reply);
}

inline CosRet unwrapEnvelope(const uint8_t *bytes, size_t length, CmdSet *reply)
{
    CmdProtocal_WBFKey p;
    ProtocalParam_WBFKey envelope;
    return p.unwrapCmd(nullptr, &envelope, bytes, length, reply);
}

inline CosRet unwrapHidKey(ProtocalParam *record, const uint8_t *bytes, size_t length, CmdSet *reply)
{
    CmdProtocal_HIDKey p;
    return p.unwrapCmd(nullptr, record, bytes, length, reply);
}

// The HID key message, or the USB envelope when `envelope`.
inline CosRet unwrapKey(bool envelope, ProtocalParam *record, const uint8_t *bytes, size_t length,
                        CmdSet *reply)
{
    return envelope ? unwrapEnvelope(bytes, length, reply) : unwrapHidKey(record, bytes, length, reply);
}

inline CosRet unwrap(Unwrap how, ProtocalParam *record, const uint8_t *bytes, size_t length, CmdSet *reply)
{
    switch (how) {
    case Unwrap::Tavrel:
        return unwrapTavrel(record, bytes, length, reply);
    case Unwrap::Envelope:
        return unwrapEnvelope(bytes, length, reply);
    default:
        return unwrapHidKey(record, bytes, length, reply);
    }
}

// 0 the radio-terminal frame, 1 the USB envelope, anything else the HID key.
inline Unwrap unwrapOf(unsigned choice)
{
    return choice == 0 ? Unwrap::Tavrel : choice == 1 ? Unwrap::Envelope : Unwrap::HidKey;
}

inline CmdCryptParam *noCipher(void *)
{
    return nullptr;
}

inline std::unique_ptr<ProtocalParam> tavrelRecord(uint16_t sequence)
{
    return std::make_unique<ProtocalParam_7315Tavrel>(sequence);
}

inline std::unique_ptr<ProtocalParam> hidRecord(uint16_t)
{
    return std::make_unique<ProtocalParam_HIDSKFKey>();
}

} // namespace skf_fuzz

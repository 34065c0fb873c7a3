// APDU command sets (ISO/IEC 7816-4 command APDUs; replies end in SW1 SW2).
// The protocols never build APDU bytes themselves: they ask the set to
// serialise and wrap the result. The five case-based sets share one layout and
// differ only in how the length fields are written:
//
//   set                         case 2               case 3 / case 4
//   CmdSet_UKey                 Le(1)                Lc(1) data [Le(1)]
//   CmdSet_UKeyEx, _UartUKeyEx  00 Le(2 BE)          00 Lc(2 BE) data [Le(2 BE)]
//   CmdSet_UKeyEx2              Le(2 BE)             Lc(2 BE) data [Le(2 BE)]
//   CmdSet_UKeyEx_LittleEndian  00 Le(2 LE)          00 Lc(2 LE) data [Le(2 LE)]
//
// all after CLA INS P1 P2 (case 1 is those four bytes alone). The trailing Le
// of case 4 never has the 00 byte.
#pragma once
#include <cstdint>
#include <vector>

#include "CmdSet.h"

// How one case-based set writes its length fields.
struct CmdSetApduForm {
    uint8_t lengthBytes; // 1 (short form) or 2 (extended forms)
    bool zeroLead;       // a 00 byte before the first length field
    bool littleEndian;   // length fields low byte first
};

constexpr CmdSetApduForm CmdSet_ApduForm(CmdSetId id)
{
    switch (id) {
    case CmdSetId::UKey:
        return {1, false, false};
    case CmdSetId::UKeyEx2:
        return {2, false, false};
    case CmdSetId::UKeyEx_LittleEndian:
        return {2, true, true};
    default: // UKeyEx, UartUKeyEx
        return {2, true, false};
    }
}

template <CmdSetId Id> class CmdSet_Apdu : public CmdSet
{
    static_assert(Id == CmdSetId::UKey || Id == CmdSetId::UKeyEx || Id == CmdSetId::UKeyEx2 ||
                      Id == CmdSetId::UKeyEx_LittleEndian || Id == CmdSetId::UartUKeyEx,
                  "not a case-based APDU set");

public:
    static constexpr CmdSetApduForm kForm = CmdSet_ApduForm(Id);
    // Largest Lc or Le the set's length fields hold.
    static constexpr uint64_t kMaxLength = kForm.lengthBytes == 1 ? 0xFF : 0xFFFF;

    CmdSet_Apdu() : CmdSet(Id) {}

    // One overload per ISO 7816 case; each stores the case and the fields its
    // arguments name, leaves the others as they were, and never fails.
    CosRet compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    CosRet compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint64_t le);
    // A null data pointer sends lc zero bytes.
    CosRet compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, uint64_t lc);
    CosRet compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, uint64_t lc,
                   uint64_t le);

    // Writes the APDU. ARGUMENTBAD for a null outLen; CMD_TYPE_INVALID for a
    // case outside 1..4 (an uncomposed set); DATA_LEN_ERROR when the case's Lc
    // or Le exceeds kMaxLength. With out null only *outLen receives the size;
    // a capacity *outLen below it gives BUFFER_TOO_SMALL. Every failure writes
    // nothing.
    CosRet serialize(uint8_t *out, uint64_t *outLen) const;

    int32_t m_case = 0;
    uint8_t m_cla = 0;
    uint8_t m_ins = 0;
    uint8_t m_p1 = 0;
    uint8_t m_p2 = 0;
    const uint8_t *m_data = nullptr; // not owned
    uint64_t m_lc = 0;
    uint64_t m_le = 0;
    // Reply status word: SW1 high, SW2 low.
    uint16_t m_sw = 0;
};

// Short APDU: HID keys and lock modules, the CCID loader, e-wallets, the tax
// disk and production-control tokens.
using CmdSet_UKey = CmdSet_Apdu<CmdSetId::UKey>;
// Extended APDU: key-store commands and key device information.
using CmdSet_UKeyEx = CmdSet_Apdu<CmdSetId::UKeyEx>;
// Extended APDU without the 00 byte: the USB module boot loader.
using CmdSet_UKeyEx2 = CmdSet_Apdu<CmdSetId::UKeyEx2>;
// Extended APDU with low-byte-first lengths: loader images of the HID loaders.
using CmdSet_UKeyEx_LittleEndian = CmdSet_Apdu<CmdSetId::UKeyEx_LittleEndian>;
// Written as CmdSet_UKeyEx; its name makes the USB envelope protocol carry the
// APDU inside a module frame.
using CmdSet_UartUKeyEx = CmdSet_Apdu<CmdSetId::UartUKeyEx>;

extern template class CmdSet_Apdu<CmdSetId::UKey>;
extern template class CmdSet_Apdu<CmdSetId::UKeyEx>;
extern template class CmdSet_Apdu<CmdSetId::UKeyEx2>;
extern template class CmdSet_Apdu<CmdSetId::UKeyEx_LittleEndian>;
extern template class CmdSet_Apdu<CmdSetId::UartUKeyEx>;

// APDU bytes prepared by the caller, kept as a copy and sent as they are. Its
// replies are delivered whole, status word included.
class CmdSet_UKeyBin : public CmdSet
{
public:
    CmdSet_UKeyBin() : CmdSet(CmdSetId::UKeyBin) {}

    // Replaces the stored bytes with a copy (empty for len 0). ARGUMENTBAD for
    // a null pointer with a length, HOST_MEMORY when the copy cannot be had; on
    // failure the stored bytes stay.
    CosRet compose(const uint8_t *apdu, uint64_t len);
    // The stored bytes, by the rules of CmdSet_Apdu::serialize.
    CosRet serialize(uint8_t *out, uint64_t *outLen) const;

    std::vector<uint8_t> m_apdu;
};

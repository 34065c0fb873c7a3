/*
 * Gives the APDU-family protocols their accepted-set tables and one shared wrap and unwrap.
 * dispatchSet picks a set id from the instance's table, then a switch passes the set to the
 * matching static routine of the HID key protocol. Each subclass only passes its table to the base
 * constructor. The tables are static arrays that outlive every instance, since the base keeps only
 * the pointer.
 */
#include "CmdProtocal_Apdu.h"

#include "CmdProtocal_HIDKey.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"

namespace
{

constexpr CmdSetId kCCIDSets[] = {CmdSetId::BinStream, CmdSetId::UKeyEx, CmdSetId::UKey};
constexpr CmdSetId kProskSets[] = {CmdSetId::BinStream, CmdSetId::UKeyEx};

// Element count taken from the array's type, so a table and its count cannot drift apart.
template <size_t N> constexpr uint64_t count(const CmdSetId (&)[N])
{
    return N;
}

} // namespace

CmdProtocal_ApduFamily::~CmdProtocal_ApduFamily() = default;

// The routines are the HID key protocol's: the same APDU and stream forms.
CosRet CmdProtocal_ApduFamily::wrapCmd(const CmdCryptParam *, ProtocalParam *, const CmdSet *set,
                                       uint8_t *out, uint64_t *outLen)
{
    CmdSetId id{};
    const CosRet rc = dispatchSet(set, m_accepted, m_count, &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::UKey:
        // dynamic_cast gives null when the set's type does not match its name, and the HID routine
        // receives that null.
        return CmdProtocal_HIDKey::wrapCmd_UKey(dynamic_cast<const CmdSet_UKey *>(set), out, outLen);
    case CmdSetId::UKeyEx:
        return CmdProtocal_HIDKey::wrapCmd_UKeyEx(dynamic_cast<const CmdSet_UKeyEx *>(set), out, outLen);
    case CmdSetId::UKeyEx_LittleEndian:
        return CmdProtocal_HIDKey::wrapCmd_UKeyEx_LittleEndian(
            dynamic_cast<const CmdSet_UKeyEx_LittleEndian *>(set), out, outLen);
    case CmdSetId::BinStream:
        return CmdProtocal_HIDKey::wrapCmd_BinStream(dynamic_cast<const CmdSet_BinStream *>(set), out,
                                                     outLen);
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CosRet CmdProtocal_ApduFamily::unwrapCmd(const CmdCryptParam *, ProtocalParam *, const uint8_t *in,
                                         uint64_t inLen, CmdSet *set)
{
    CmdSetId id{};
    const CosRet rc = dispatchSet(set, m_accepted, m_count, &id);
    if (rc != CosRet::OK)
        return rc;
    switch (id) {
    case CmdSetId::UKey:
        return CmdProtocal_HIDKey::unwrapCmd_UKey(in, inLen, dynamic_cast<CmdSet_UKey *>(set));
    case CmdSetId::UKeyEx:
        return CmdProtocal_HIDKey::unwrapCmd_UKeyEx(in, inLen, dynamic_cast<CmdSet_UKeyEx *>(set));
    case CmdSetId::UKeyEx_LittleEndian:
        return CmdProtocal_HIDKey::unwrapCmd_UKeyEx_LittleEndian(
            in, inLen, dynamic_cast<CmdSet_UKeyEx_LittleEndian *>(set));
    case CmdSetId::BinStream:
        return CmdProtocal_HIDKey::unwrapCmd_BinStream(in, inLen, dynamic_cast<CmdSet_BinStream *>(set));
    default:
        return CosRet::CMDSET_NOT_SUPPORT;
    }
}

CmdProtocal_CCIDKey::CmdProtocal_CCIDKey() : CmdProtocal_ApduFamily(kCCIDSets, count(kCCIDSets)) {}
CmdProtocal_CCIDKey::~CmdProtocal_CCIDKey() = default;

CmdProtocal_Prosk::CmdProtocal_Prosk() : CmdProtocal_ApduFamily(kProskSets, count(kProskSets)) {}
CmdProtocal_Prosk::~CmdProtocal_Prosk() = default;

// A null table with count zero makes dispatchSet refuse every non-null set with
// CMDSET_NOT_SUPPORT; a null set is still ARGUMENTBAD.
CmdProtocal_ProskCryptStore::CmdProtocal_ProskCryptStore() : CmdProtocal_ApduFamily(nullptr, 0) {}
CmdProtocal_ProskCryptStore::~CmdProtocal_ProskCryptStore() = default;

ProtocalParam_Prosk::~ProtocalParam_Prosk() = default;

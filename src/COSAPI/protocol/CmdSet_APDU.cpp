/*
 * Serialises command APDUs for the case-based sets and the set that holds caller-prepared bytes.
 * The compose overloads build on each other: case 4 calls case 3, which calls case 1, and each one
 * then sets its own case number, so m_case always names the last overload called. serialize first
 * works out the size from the case and the set's kForm, then answers a size query or checks the
 * capacity, and only then writes CLA INS P1 P2, the optional 00 byte, the first length field, the
 * data and the trailing Le.
 */
#include "CmdSet_APDU.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace
{

// Writes one length field of `form` at `p` and returns the next position.
uint8_t *putLength(uint8_t *p, const CmdSetApduForm &form, uint64_t value)
{
    // Writes only the low byte in short form; serialize has already refused values above
    // kMaxLength, so nothing is cut off here.
    if (form.lengthBytes == 1) {
        *p++ = static_cast<uint8_t>(value);
    } else if (form.littleEndian) {
        *p++ = static_cast<uint8_t>(value);
        *p++ = static_cast<uint8_t>(value >> 8);
    } else {
        *p++ = static_cast<uint8_t>(value >> 8);
        *p++ = static_cast<uint8_t>(value);
    }
    return p;
}

// Copies `size` prepared bytes by the size-query rule.
CosRet deliver(const uint8_t *bytes, uint64_t size, uint8_t *out, uint64_t *outLen)
{
    // Size query: only the length is reported, and no bytes are copied.
    if (out == nullptr) {
        *outLen = size;
        return CosRet::OK;
    }
    if (*outLen < size)
        return CosRet::BUFFER_TOO_SMALL;
    if (size != 0)
        std::memcpy(out, bytes, size);
    *outLen = size;
    return CosRet::OK;
}

} // namespace

template <CmdSetId Id> CosRet CmdSet_Apdu<Id>::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
{
    m_case = 1;
    m_cla = cla;
    m_ins = ins;
    m_p1 = p1;
    m_p2 = p2;
    return CosRet::OK;
}

template <CmdSetId Id>
CosRet CmdSet_Apdu<Id>::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint64_t le)
{
    // The shorter overload sets m_case to 1 first, and this one then overwrites it, so the stored
    // case is always this overload's.
    compose(cla, ins, p1, p2);
    m_case = 2;
    m_le = le;
    return CosRet::OK;
}

template <CmdSetId Id>
CosRet CmdSet_Apdu<Id>::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                                uint64_t lc)
{
    compose(cla, ins, p1, p2);
    m_case = 3;
    m_data = data;
    m_lc = lc;
    return CosRet::OK;
}

template <CmdSetId Id>
CosRet CmdSet_Apdu<Id>::compose(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                                uint64_t lc, uint64_t le)
{
    // Calling the case 3 overload also stores CLA INS P1 P2, so only Le is left to set here.
    compose(cla, ins, p1, p2, data, lc);
    m_case = 4;
    m_le = le;
    return CosRet::OK;
}

template <CmdSetId Id> CosRet CmdSet_Apdu<Id>::serialize(uint8_t *out, uint64_t *outLen) const
{
    if (outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    if (m_case < 1 || m_case > 4)
        return CosRet::CMD_TYPE_INVALID;
    const bool hasLc = m_case >= 3;
    const bool hasLe = m_case == 2 || m_case == 4;
    // A length its field cannot hold is refused, never cut to its low bits.
    if ((hasLc && m_lc > kMaxLength) || (hasLe && m_le > kMaxLength))
        return CosRet::DATA_LEN_ERROR;

    // For example, CmdSet_UKeyEx case 4 with lc 3 gives 4 + 1 + 2 + 3 + 2 = 12 bytes, while
    // CmdSet_UKey case 2 gives 4 + 0 + 1 = 5.
    const uint64_t lead = kForm.zeroLead ? 1 : 0;
    uint64_t size = 4;
    if (hasLc)
        size += lead + kForm.lengthBytes + m_lc + (hasLe ? kForm.lengthBytes : 0);
    else if (hasLe)
        size += lead + kForm.lengthBytes;

    if (out == nullptr) {
        *outLen = size;
        return CosRet::OK;
    }
    if (*outLen < size)
        return CosRet::BUFFER_TOO_SMALL;

    uint8_t *p = out;
    *p++ = m_cla;
    *p++ = m_ins;
    *p++ = m_p1;
    *p++ = m_p2;
    // In case 2 the single field is Le, and it sits where Lc goes in cases 3 and 4; the 00 byte
    // only ever comes before this first field.
    if (hasLc || hasLe) {
        if (kForm.zeroLead)
            *p++ = 0x00;
        p = putLength(p, kForm, hasLc ? m_lc : m_le);
    }
    if (hasLc) {
        if (m_lc != 0) {
            // If no data pointer was given, lc zero bytes are sent, which keeps the written size
            // equal to the size computed above.
            if (m_data != nullptr)
                std::memcpy(p, m_data, m_lc);
            else
                std::memset(p, 0, m_lc);
        }
        p += m_lc;
        if (hasLe)
            p = putLength(p, kForm, m_le);
    }
    *outLen = static_cast<uint64_t>(p - out);
    return CosRet::OK;
}

// Explicit instantiations that match the extern declarations in the header, so the member bodies
// are compiled only in this file.
template class CmdSet_Apdu<CmdSetId::UKey>;
template class CmdSet_Apdu<CmdSetId::UKeyEx>;
template class CmdSet_Apdu<CmdSetId::UKeyEx2>;
template class CmdSet_Apdu<CmdSetId::UKeyEx_LittleEndian>;
template class CmdSet_Apdu<CmdSetId::UartUKeyEx>;

CosRet CmdSet_UKeyBin::compose(const uint8_t *apdu, uint64_t len)
{
    if (apdu == nullptr && len != 0)
        return CosRet::ARGUMENTBAD;
    // The copy goes into a local vector first, so a failed allocation leaves m_apdu as it was;
    // swap then replaces it without any further allocation.
    std::vector<uint8_t> bytes;
    if (len != 0) {
        try {
            bytes.assign(apdu, apdu + len);
        } catch (const std::bad_alloc &) {
            return CosRet::HOST_MEMORY;
        } catch (const std::length_error &) {
            return CosRet::HOST_MEMORY;
        }
    }
    m_apdu.swap(bytes);
    return CosRet::OK;
}

CosRet CmdSet_UKeyBin::serialize(uint8_t *out, uint64_t *outLen) const
{
    if (outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    return deliver(m_apdu.data(), m_apdu.size(), out, outLen);
}

/*
 * Holds two 128-record lists made at construction. before must run first so that after can compare
 * its own listing against it.
 */
#include "FPSlotLists.h"

#include "FPAPI.h"

FPSlotLists::FPSlotLists()
{
    if (COSAPI_NewFPRecord(kCapacity, &m_before) != 0)
        m_before = nullptr;
    if (COSAPI_NewFPRecord(kCapacity, &m_after) != 0)
        m_after = nullptr;
}

FPSlotLists::~FPSlotLists()
{
    COSAPI_DeleteFPRecord(m_before, kCapacity);
    COSAPI_DeleteFPRecord(m_after, kCapacity);
}

CosRet FPSlotLists::before(const Lister &list)
{
    if (m_before == nullptr || m_after == nullptr)
        return CosRet::HOST_MEMORY;
    // The count goes in as the room and comes back as the listed count; a failed listing counts as
    // empty.
    m_beforeCount = kCapacity;
    const CosRet ret = list(m_before, &m_beforeCount);
    if (ret != CosRet::OK)
        m_beforeCount = 0;
    return ret;
}

CosRet FPSlotLists::after(const Lister &list, _COSAPI_FPRecord *out)
{
    if (m_before == nullptr || m_after == nullptr)
        return CosRet::HOST_MEMORY;
    m_afterCount = kCapacity;
    CosRet ret = list(m_after, &m_afterCount);
    if (ret != CosRet::OK) {
        m_afterCount = 0;
        return ret;
    }
    // With room for one record, findDiff copies at most the first new slot. When it leaves room at
    // 0 with OK, out is freed so it names no old slot.
    uint64_t room = 1;
    ret = FPAPI::findDiff(m_after, m_afterCount, m_before, m_beforeCount, out, &room);
    if (ret == CosRet::OK && out != nullptr && room == 0)
        COSAPI_FreeFPRecord(out);
    return ret;
}

// The context an operation runs under: the caller's as it is, or (for a
// timeout not 0) a copy of it carrying the operation's own timeout. A NULL
// caller context copies as a zeroed one.
#pragma once
#include <cstdint>

#include "BaseAPIEx.h"
#include "COSCommon.h"

class OpContext
{
public:
    OpContext(const _cosDeviceContext *caller, uint64_t timeoutMs) : m_caller(caller)
    {
        if (timeoutMs == 0)
            return;
        m_rc = BaseAPIEx::init_cosctx(caller, &m_local);
        m_local.timeoutGiven = 1;
        m_local.timeout = timeoutMs;
        m_copied = true;
    }
    OpContext(const OpContext &) = delete;
    OpContext &operator=(const OpContext &) = delete;

    // Not OK when the copy could not be made.
    CosRet status() const { return m_rc; }
    const _cosDeviceContext *get() const { return m_copied ? &m_local : m_caller; }

private:
    const _cosDeviceContext *m_caller;
    _cosDeviceContext m_local{};
    bool m_copied = false;
    CosRet m_rc = CosRet::OK;
};

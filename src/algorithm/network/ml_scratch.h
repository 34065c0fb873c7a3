// Zeroed int32 scratch from KSCAlloc, released on scope exit (shared by the
// network sources).
#pragma once
#include "KernelSysLib.h"

#include <cstdint>

class MlScratch
{
public:
    explicit MlScratch(int64_t words)
        : p_(words > 0 ? static_cast<int32_t *>(KSCAlloc(static_cast<uint64_t>(words), sizeof(int32_t)))
                       : nullptr)
    {
    }
    ~MlScratch() { KSFree(p_); }
    MlScratch(const MlScratch &) = delete;
    MlScratch &operator=(const MlScratch &) = delete;
    int32_t *get() const { return p_; }

private:
    int32_t *p_;
};

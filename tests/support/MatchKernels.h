// The matcher's scan kernels as a test parameter: one case per kernel with a
// scan of its own, named by the kernel, whether or not this processor runs
// it. A kernel the processor lacks is reported skipped with its name, so a
// run that checked it and one that could not do not look the same
// (scripts/test lists which ran).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g3_match_scan.h"

namespace test_support
{

// Every kernel of the build but the reference.
inline std::vector<std::string> scanKernelNames()
{
    size_t count = 0;
    const g3scan::Kernel *ks = g3scan::kernels(&count);
    std::vector<std::string> names;
    for (size_t k = 0; k < count; ++k)
        if (ks[k].scan != nullptr)
            names.emplace_back(ks[k].name);
    return names;
}

inline const g3scan::Kernel *kernelNamed(const std::string &name)
{
    size_t count = 0;
    const g3scan::Kernel *ks = g3scan::kernels(&count);
    for (size_t k = 0; k < count; ++k)
        if (name == ks[k].name)
            return &ks[k];
    return nullptr;
}

// Why a case of a kernel the processor lacks is skipped.
inline std::string lacking(const std::string &name)
{
    return "kernel " + name + ": this processor lacks it";
}

} // namespace test_support

// A clean algorithm for each test: uninitialised, the process-wide policy and
// match order at their start values, the store directory (and so the key
// file) in a fresh temporary directory, the log threshold at 4.
#pragma once

#include "../../platform/test_support.h"

#include "KernelSysLib.h"
#include "KernelSysLibHooks.h"
#include "ZuroG3AlgorithmAPI.h"
#include "g3_keys.h"
#include "g3_sys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class AlgoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        useStore(tmp_.path() + "/store");
        reset();
    }
    void TearDown() override
    {
        KSTestFailNthAlloc(0);
        reset();
        unsetenv("ZEL_T7410_STORAGE_DIR");
        g_log_level = 4;
    }

    static void reset()
    {
        g3api_algorithm_uninitialization(nullptr, 0);
        memset(g_learning_policy, 0, sizeof g_learning_policy);
        for (int i = 0; i < 5; ++i) {
            g_match_index_array[i] = i;
        }
    }

    static void useStore(const std::string &dir) { setenv("ZEL_T7410_STORAGE_DIR", dir.c_str(), 1); }
    std::string keyFile() const { return tmp_.path() + "/store/" G3_KEY_FILE_NAME; }

    static Bytes readFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static int32_t init(uint32_t type, const Bytes &record = Bytes(64, 0))
    {
        return algorithm_initialization_by_sensor(record.data(), static_cast<int32_t>(record.size()), type, 0);
    }

    static Bytes uninit()
    {
        Bytes out(64, 0xCC);
        algorithm_uninitialization(out.data(), 64);
        return out;
    }

    // Runs fn with stdout captured and returns what it printed.
    template <typename Fn> static std::string printed(Fn fn)
    {
        testing::internal::CaptureStdout();
        fn();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    TempDir tmp_;
};

// What the transport tests on the simulated USB bus share: the registry
// connections a test opened, closed again (and required to close) at its end,
// the transport record behind a registry handle, and elapsed time.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceIo.h"

namespace test_support
{

inline long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// The transport's own connection record behind a registry handle.
template <class Record> Record *transportOf(void *handle)
{
    return static_cast<Record *>(static_cast<_deviceHandle *>(handle)->devHandle);
}

class RegistryConnections
{
public:
    // Connects to `path` as a device of `type`: the registry's code, the
    // handle in *handle (null when none), kept until closed.
    uint32_t connect(uint32_t type, const std::string &path, void **handle)
    {
        _deviceEnumElement element{};
        element.type = type;
        std::strncpy(element.path, path.c_str(), sizeof element.path - 1);
        *handle = nullptr;
        const uint32_t rc = DeviceIo_Connect_Ex(&element, nullptr, handle);
        if (*handle != nullptr)
            m_handles.push_back(*handle);
        return rc;
    }

    void disconnect(void *handle)
    {
        EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        m_handles.erase(std::find(m_handles.begin(), m_handles.end(), handle));
    }

    // Closes what is still open; call before the bus goes.
    void closeAll()
    {
        for (void *handle : m_handles)
            EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0u);
        m_handles.clear();
    }

private:
    std::vector<void *> m_handles;
};

} // namespace test_support

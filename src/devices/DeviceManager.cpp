#include "DeviceManager.h"

#include <algorithm>
#include <new>
#include <vector>

#include "COSCommon.h"
#include "CommUtil_Log.h"

DeviceManager *DeviceManager::m_instance = nullptr;

DeviceManager *DeviceManager::getInstance()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (m_instance == nullptr)
            m_instance = new DeviceManager();
    });
    // Made after the transports' static tables (built when the library is
    // loaded), so it runs before they are destroyed at exit: the device it
    // disconnects then still finds its path lock and mutexes.
    static _GarbageCollector gc;
    return m_instance;
}

DeviceManager::_GarbageCollector::~_GarbageCollector()
{
    if (m_instance != nullptr) {
        m_instance->disconnect();
        delete m_instance;
        m_instance = nullptr;
    }
}

DeviceManager::~DeviceManager()
{
    disconnectLocked();
}

uint32_t DeviceManager::getDevice(FingerDevice **device, uint8_t *alreadyConnected)
{
    if (device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const uint32_t rc = connectLocked(alreadyConnected);
    if (rc == 0)
        *device = m_device;
    return rc;
}

uint32_t DeviceManager::connect(uint8_t *alreadyConnected)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return connectLocked(alreadyConnected);
}

uint32_t DeviceManager::disconnect()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    disconnectLocked();
    return 0;
}

void DeviceManager::disconnectLocked()
{
    if (m_connected != 0) {
        m_connected = 0;
        FingerDevice *device = m_device;
        m_device = nullptr;
        deleteDevice(device);
    }
}

void DeviceManager::deleteDevice(FingerDevice *device)
{
    if (device == nullptr)
        return;
    for (void **slot : m_slots)
        if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == device)
            __atomic_store_n(slot, nullptr, __ATOMIC_RELEASE);
    delete device;
}

uint32_t DeviceManager::publishDevice(void **slot, FingerDevice *device)
{
    if (slot == nullptr || device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (device != m_device)
        return toU32(CosRet::CONNECT_FAIL);
    // A detach on the hot-plug thread reads the record's device meanwhile.
    __atomic_store_n(slot, static_cast<void *>(device), __ATOMIC_RELEASE);
    if (std::find(m_slots.begin(), m_slots.end(), slot) == m_slots.end())
        m_slots.push_back(slot);
    return 0;
}

void DeviceManager::forgetSlot(void **slot)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_slots.erase(std::remove(m_slots.begin(), m_slots.end(), slot), m_slots.end());
}

uint32_t DeviceManager::connectLocked(uint8_t *alreadyConnected)
{
    uint8_t scratch = 0;
    uint8_t *already = alreadyConnected != nullptr ? alreadyConnected : &scratch;
    *already = 0;
    if (m_connected != 0) {
        if (m_device == nullptr)
            return 0;
        if (m_device->connect(already, 0) == 0)
            return 0;
        disconnectLocked();
    }

    std::vector<_COSAPI_ENUM_ELEMENT> list(kFingerEnumCapacity);
    uint64_t count = list.size();
    uint32_t rc = FingerDevice::enumDevice(list.data(), &count);
    if (rc != 0)
        return rc;
    if (count == 0)
        return toU32(CosRet::ENUM_FAIL);

    auto *device = new (std::nothrow) FingerDevice(&list[0]);
    if (device == nullptr)
        return toU32(CosRet::HOST_MEMORY);
    m_device = device;
    rc = device->connect(already, 1);
    RUVEX_LOG("connect return %s", COSCommon_GetCOSReturnString(rc));
    if (rc == 0) {
        m_connected = 1;
        return 0;
    }
    m_device = nullptr;
    deleteDevice(device);
    return rc;
}

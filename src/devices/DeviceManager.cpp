/*
 * Keeps the driver's single FingerDevice for the process. getInstance makes the manager once.
 * connectLocked reuses the held device while it still connects, and otherwise enumerates and
 * connects a new one. disconnect, or the collector at exit, lets the device go. m_lock serialises
 * connecting and disconnecting, while m_slotsLock briefly guards m_shared and the remembered
 * record slots. publishDevice remembers each slot it fills, and deleteDevice clears those slots
 * before retiring the device, so a slot names the held device or nothing.
 */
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
    // call_once makes two threads' first calls create a single manager.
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

uint32_t DeviceManager::getSharedDevice(std::shared_ptr<FingerDevice> *device, uint8_t *alreadyConnected)
{
    if (device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // On failure *device is left untouched and connectLocked's code is returned.
    const uint32_t rc = connectLocked(alreadyConnected);
    if (rc == 0)
        *device = m_device;
    return rc;
}

uint32_t DeviceManager::getDevice(FingerDevice **device, uint8_t *alreadyConnected)
{
    if (device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::shared_ptr<FingerDevice> held;
    const uint32_t rc = getSharedDevice(&held, alreadyConnected);
    if (rc == 0)
        *device = held.get();
    return rc;
}

std::shared_ptr<FingerDevice> DeviceManager::deviceIn(void *const *slot)
{
    if (slot == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(m_slotsLock);
    // Under the same lock as deleteDevice clears the slots: a pointer read
    // here is the held device or nothing.
    void *named = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // A slot that still names something other than the held device, such as a value restored
    // before publishing, yields null.
    if (named == nullptr || named != static_cast<void *>(m_shared.get()))
        return nullptr;
    return m_shared;
}

void DeviceManager::hold(std::shared_ptr<FingerDevice> device)
{
    {
        std::lock_guard<std::mutex> guard(m_slotsLock);
        // m_shared changes under m_slotsLock because deviceIn reads it there, while m_device is
        // only touched under m_lock.
        m_shared = device;
    }
    m_device = std::move(device);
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
        // The copy survives hold(nullptr), which drops m_device, so deleteDevice can still clear
        // the slots and retire it.
        std::shared_ptr<FingerDevice> device = m_device;
        hold(nullptr);
        deleteDevice(std::move(device));
    }
}

void DeviceManager::deleteDevice(std::shared_ptr<FingerDevice> device)
{
    if (device == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(m_slotsLock);
        // Cleared slots stay remembered; only forgetSlot removes them.
        for (void **slot : m_slots)
            if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == device.get())
                __atomic_store_n(slot, nullptr, __ATOMIC_RELEASE);
        if (m_shared == device)
            m_shared = nullptr;
    }
    // An operation still running on it keeps it alive, and fails at its
    // next exchange instead of reconnecting beside the next device.
    device->retire();
}

uint32_t DeviceManager::publishDevice(void **slot, FingerDevice *device)
{
    if (slot == nullptr || device == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    std::lock_guard<std::mutex> guard(m_slotsLock);
    // A device let go between getDevice and this call is refused, so a slot never gets a device
    // that deleteDevice has already passed over.
    if (device != m_shared.get())
        return toU32(CosRet::CONNECT_FAIL);
    // A detach on the hot-plug thread reads the record's device meanwhile.
    __atomic_store_n(slot, static_cast<void *>(device), __ATOMIC_RELEASE);
    // A slot published twice is remembered once.
    if (std::find(m_slots.begin(), m_slots.end(), slot) == m_slots.end())
        m_slots.push_back(slot);
    return 0;
}

void DeviceManager::unpublishDevice(void **slot, FingerDevice *device, void *previous)
{
    if (slot == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_slotsLock);
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != device)
        return;
    // Restores the earlier value only when it is the held device; a pointer to a device since let
    // go becomes null.
    void *const back = previous == static_cast<void *>(m_shared.get()) ? previous : nullptr;
    __atomic_store_n(slot, back, __ATOMIC_RELEASE);
}

uint32_t DeviceManager::stopOperations()
{
    bool asked = false;
    // Goes through the registry shared by every device made here, so it also reaches operations on
    // devices already let go.
    return m_operations->stopAll(kFingerStopWaitMs, &asked, nullptr);
}

void DeviceManager::forgetSlot(void **slot)
{
    std::lock_guard<std::mutex> guard(m_slotsLock);
    m_slots.erase(std::remove(m_slots.begin(), m_slots.end(), slot), m_slots.end());
}

uint32_t DeviceManager::connectLocked(uint8_t *alreadyConnected)
{
    uint8_t scratch = 0;
    // scratch lets callers pass a null alreadyConnected.
    uint8_t *already = alreadyConnected != nullptr ? alreadyConnected : &scratch;
    *already = 0;
    if (m_connected != 0) {
        if (m_device == nullptr)
            return 0;
        // A held device that no longer connects is dropped, and a new one is made from a fresh
        // enumeration.
        if (m_device->connect(already, 0) == 0)
            return 0;
        disconnectLocked();
    }

    std::vector<_COSAPI_ENUM_ELEMENT> list(kFingerEnumCapacity);
    uint64_t count = list.size();
    // count goes in as the capacity and comes back as the number found; only the first entry is
    // used.
    uint32_t rc = FingerDevice::enumDevice(list.data(), &count);
    if (rc != 0)
        return rc;
    if (count == 0)
        return toU32(CosRet::ENUM_FAIL);

    // nothrow turns an allocation failure into HOST_MEMORY instead of an exception.
    std::shared_ptr<FingerDevice> device(new (std::nothrow) FingerDevice(&list[0], m_operations));
    if (device == nullptr)
        return toU32(CosRet::HOST_MEMORY);
    rc = device->connect(already, 1);
    RUVEX_LOG("connect return %s", COSCommon_GetCOSReturnString(rc));
    if (rc == 0) {
        hold(std::move(device));
        m_connected = 1;
        return 0;
    }
    // A device whose connection failed is still retired, and its failure code is returned.
    deleteDevice(std::move(device));
    return rc;
}

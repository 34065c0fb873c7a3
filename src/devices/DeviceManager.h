// The process-wide holder of the driver's one device: connects it on demand,
// keeps it across opens, reconnects it when the connection died, and makes a
// new one from a fresh enumeration when it cannot be reconnected.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "FingerDevice.h"

class DeviceManager
{
public:
    static DeviceManager *getInstance();

    // Connects and hands out the held device.
    uint32_t getDevice(FingerDevice **device, uint8_t *alreadyConnected);
    uint32_t connect(uint8_t *alreadyConnected);
    // Deletes the held device (which disconnects it).
    uint32_t disconnect();

    // Stores device in *slot (the framework record's device pointer) when it
    // is still the held device, and remembers the slot: whenever the manager
    // deletes that device, it clears the slot in the same step, so the record
    // never points at a deleted device. 0x8000000A when device is not held.
    uint32_t publishDevice(void **slot, FingerDevice *device);
    // Forgets the slot (its record is going away).
    void forgetSlot(void **slot);

    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

private:
    DeviceManager() = default;
    ~DeviceManager();
    uint32_t connectLocked(uint8_t *alreadyConnected);
    void disconnectLocked();
    // Clears every remembered slot that points at device, then deletes it.
    void deleteDevice(FingerDevice *device);

    // Disconnects and deletes the instance at process exit; the first
    // getInstance() makes the one static object of it.
    class _GarbageCollector
    {
    public:
        ~_GarbageCollector();
    };

    uint8_t m_connected = 0;
    FingerDevice *m_device = nullptr;
    // Two framework threads opening at once must not both make a device.
    std::recursive_mutex m_lock;
    // Records' device pointers handed the held device by publishDevice.
    std::vector<void **> m_slots;

    static DeviceManager *m_instance;
};

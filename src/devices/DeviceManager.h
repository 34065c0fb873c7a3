// The process-wide holder of the driver's one device: connects it on demand,
// keeps it across opens, reconnects it when the connection died, and makes a
// new one from a fresh enumeration when it cannot be reconnected. The device
// is shared: a device the manager lets go lives on until the last operation,
// stop or open that took it has let it go too.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FingerDevice.h"

class DeviceManager
{
public:
    static DeviceManager *getInstance();

    // Connects and hands out the held device.
    uint32_t getSharedDevice(std::shared_ptr<FingerDevice> *device, uint8_t *alreadyConnected);
    // As above; the pointer stays valid while the manager holds the device.
    uint32_t getDevice(FingerDevice **device, uint8_t *alreadyConnected);
    uint32_t connect(uint8_t *alreadyConnected);
    // Deletes the held device (which disconnects it).
    uint32_t disconnect();

    // Stores device in *slot (the framework record's device pointer) when it
    // is still the held device, and remembers the slot: whenever the manager
    // deletes that device, it clears the slot in the same step, so the record
    // never points at a deleted device. 0x8000000A when device is not held.
    uint32_t publishDevice(void **slot, FingerDevice *device);
    // Gives the slot back what it named before publishDevice stored device
    // there (when that is still the held device; else nothing).
    void unpublishDevice(void **slot, FingerDevice *device, void *previous);
    // Forgets the slot (its record is going away).
    void forgetSlot(void **slot);
    // The device a record's slot names, kept alive for the caller; null when
    // the slot names none or one the manager has let go. Never waits for a
    // connection being made: a stop and the hot-plug thread call it.
    std::shared_ptr<FingerDevice> deviceIn(void *const *slot);

    // Stops the operations running on any device this manager made (the
    // held one, or one it has let go that an operation still uses).
    uint32_t stopOperations();

    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

private:
    DeviceManager() = default;
    ~DeviceManager();
    uint32_t connectLocked(uint8_t *alreadyConnected);
    void disconnectLocked();
    // Clears every remembered slot that points at device, lets it go (it
    // connects no more) and drops the manager's share of it.
    void deleteDevice(std::shared_ptr<FingerDevice> device);
    // Makes device the held one (null: none).
    void hold(std::shared_ptr<FingerDevice> device);

    // Disconnects and deletes the instance at process exit; the first
    // getInstance() makes the one static object of it.
    class _GarbageCollector
    {
    public:
        ~_GarbageCollector();
    };

    uint8_t m_connected = 0;
    std::shared_ptr<FingerDevice> m_device;
    // Two framework threads opening at once must not both make a device.
    // Held while a connection is made: nothing a stop calls takes it.
    std::recursive_mutex m_lock;
    // Guards m_slots and m_shared, for moments only.
    std::mutex m_slotsLock;
    // The held device as deviceIn() hands it out.
    std::shared_ptr<FingerDevice> m_shared;
    // Records' device pointers handed the held device by publishDevice.
    std::vector<void **> m_slots;
    // The registry every device made here shares.
    const std::shared_ptr<FingerOperations> m_operations = std::make_shared<FingerOperations>();

    static DeviceManager *m_instance;
};

// The module as the bed describes it: USB descriptors and the umockdev
// records (sysfs attributes, properties, device node) of one bus appearance.
#pragma once
#include "fpsim/usb/UsbTestbed.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fpsim::usb::detail
{

// Class, subclass and protocol of the device's interface.
struct InterfaceClass {
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
};
InterfaceClass interfaceClass(const DeviceDescription &d);

// Whether a kernel driver holds the interface when the module arrives and
// takes it back when a host attaches it (HID and mass-storage interfaces).
bool wantsKernelDriver(const DeviceDescription &d);

// Device descriptor (18 bytes).
std::vector<uint8_t> deviceDescriptor(const DeviceDescription &d);
// Configuration 1 with its interface and the two bulk endpoints.
std::vector<uint8_t> configDescriptor(const DeviceDescription &d);

// sysfs path (with the /sys prefix) of the device and of its interface.
std::string deviceSysPath(const DeviceDescription &d);
std::string interfaceSysPath(const DeviceDescription &d);
// "/dev/bus/usb/BBB/DDD"
std::string devnode(const DeviceDescription &d, unsigned address);
// umockdev's text format for the device and its interface at `address`.
std::string umockdevRecord(const DeviceDescription &d, unsigned address);

} // namespace fpsim::usb::detail

// What a HID interface (class 3) changes in the bed: its descriptors, its
// interrupt endpoints, and OUT and IN bytes moved report by report.
#pragma once
#include "fpsim/usb/UsbTestbed.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fpsim::usb::detail
{

bool isHid(const DeviceDescription &d);

// Interface descriptor, HID class descriptor and the two interrupt endpoints.
std::vector<uint8_t> hidInterfaceDescriptors(const DeviceDescription &d);

// Whether a URB of `type` (USBDEVFS_URB_TYPE_*) may go to endpoint `ep`: the
// bulk pair of a vendor-class interface, the interrupt pair of a HID one.
bool dataEndpoint(const DeviceDescription &d, unsigned type, uint8_t ep);
bool dataEndpoint(const DeviceDescription &d, uint8_t ep);
// The endpoint replies go out on: interrupt IN for HID, bulk IN otherwise.
uint8_t dataInEndpoint(const DeviceDescription &d);

// Bytes cut into HID reports of reportSize bytes (the last may be shorter).
std::vector<std::vector<uint8_t>> hidReports(const DeviceDescription &d, const uint8_t *bytes, size_t n);

} // namespace fpsim::usb::detail

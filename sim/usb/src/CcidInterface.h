// The CCID reader side of the bed (InterfaceKind::Ccid): its descriptors, its
// string, and how bulk bytes are cut into CCID messages. The layouts are those
// of the USB CCID class: a 10-byte header whose bytes 1-4 hold the
// little-endian length of the data behind it.
#pragma once
#include "fpsim/usb/UsbTestbed.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fpsim::usb::detail
{

inline constexpr size_t kCcidHeader = 10;
inline constexpr uint8_t kCcidStringIndex = 1;

// Interface descriptor (class 0x0B, string 1), the 54-byte class descriptor,
// bulk OUT, bulk IN and (unless interruptInEndpoint is 0) interrupt IN endpoints.
std::vector<uint8_t> ccidInterfaceDescriptors(const DeviceDescription &d);
// umockdev's text for the interface's sysfs entry (after its "P:" line);
// `product` is the PRODUCT value of the device.
std::string ccidInterfaceRecord(const DeviceDescription &d, const std::string &product);
// A 54-byte class descriptor of a one-slot reader with short APDU exchange.
std::vector<uint8_t> defaultCcidClassDescriptor();
// Length of the first whole message in `bytes`, or 0 while its header or data
// are still incomplete.
size_t ccidMessageLength(const std::vector<uint8_t> &bytes);
// A reply cut into its messages; bytes that do not form a whole message stay
// together as the last piece.
std::vector<std::vector<uint8_t>> splitCcidMessages(const std::vector<uint8_t> &bytes);
// String descriptor `index` (0: the language list, 1: the interface string),
// false for any other index or a device without strings.
bool ccidStringDescriptor(const DeviceDescription &d, unsigned index, std::vector<uint8_t> &out);
// Throws std::invalid_argument for endpoints or a class descriptor the reader cannot have.
void checkCcidDescription(const DeviceDescription &d);

} // namespace fpsim::usb::detail

/*
 * Supplies what differs for a HID interface: descriptors with two interrupt endpoints, the choice
 * of which endpoints and URB type carry data, and report-sized cutting of bytes. Each function
 * checks isHid, so callers can use them for any interface kind and get the bulk-endpoint answer
 * for non-HID ones.
 */
#include "HidInterface.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>

namespace fpsim::usb::detail
{

namespace
{

constexpr uint8_t kHidClass = 0x03;
constexpr uint8_t kInterruptTransfer = 0x03;
constexpr uint8_t kPollIntervalMs = 1;
// A report descriptor of 34 bytes is announced; hosts that move raw reports never read it.
constexpr uint16_t kReportDescriptorLength = 34;

} // namespace

bool isHid(const DeviceDescription &d)
{
    return d.kind == InterfaceKind::Hid;
}

std::vector<uint8_t> hidInterfaceDescriptors(const DeviceDescription &d)
{
    // Class 3 with subclass and protocol 0 and two endpoints; the HID class descriptor that
    // follows names one report descriptor (type 0x22) of kReportDescriptorLength bytes.
    std::vector<uint8_t> out{9, 0x04, d.interfaceNumber, 0, 2, kHidClass, 0x00, 0x00, 0};
    // HID 1.11, no country, one report descriptor.
    out.insert(out.end(),
               {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, static_cast<uint8_t>(kReportDescriptorLength & 0xFF),
                static_cast<uint8_t>(kReportDescriptorLength >> 8)});
    // IN before OUT, both of type interrupt, with wMaxPacketSize equal to reportSize and polled
    // every kPollIntervalMs.
    for (uint8_t ep : {d.hid.interruptInEndpoint, d.hid.interruptOutEndpoint}) {
        out.insert(out.end(), {7, 0x05, ep, kInterruptTransfer, static_cast<uint8_t>(d.hid.reportSize & 0xFF),
                               static_cast<uint8_t>(d.hid.reportSize >> 8), kPollIntervalMs});
    }
    return out;
}

bool dataEndpoint(const DeviceDescription &d, uint8_t ep)
{
    if (isHid(d))
        return ep == d.hid.interruptInEndpoint || ep == d.hid.interruptOutEndpoint;
    return ep == d.bulkInEndpoint || ep == d.bulkOutEndpoint;
}

uint8_t dataInEndpoint(const DeviceDescription &d)
{
    return isHid(d) ? d.hid.interruptInEndpoint : d.bulkInEndpoint;
}

bool dataEndpoint(const DeviceDescription &d, unsigned type, uint8_t ep)
{
    // A right endpoint reached with the wrong transfer type is refused, e.g. a bulk URB to a HID
    // interrupt endpoint.
    const unsigned wanted = isHid(d) ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK;
    return type == wanted && dataEndpoint(d, ep);
}

std::vector<std::vector<uint8_t>> hidReports(const DeviceDescription &d, const uint8_t *bytes, size_t n)
{
    std::vector<std::vector<uint8_t>> reports;
    const size_t size = d.hid.reportSize;
    // With reportSize 64 and 150 bytes this yields 64, 64 and 22; zero bytes yield no reports.
    for (size_t at = 0; at < n; at += size) {
        const size_t take = std::min(size, n - at);
        reports.emplace_back(bytes + at, bytes + at + take);
    }
    return reports;
}

} // namespace fpsim::usb::detail

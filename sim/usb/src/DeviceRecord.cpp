/*
 * Builds what a host sees of one appearance of the module: raw USB descriptors and the umockdev
 * record text that umockdev_testbed_add_from_string turns into sysfs entries, properties and a
 * device node. umockdevRecord ties the rest together: it hex-encodes the device descriptor
 * followed by configDescriptor into the device's descriptors attribute, then adds the interface
 * record. CCID interfaces get their descriptors and interface record from CcidInterface, HID ones
 * their descriptors from HidInterface. Sysfs paths depend on bus, port and interface number only,
 * while the device node and minor also depend on the address passed in.
 */
#include "DeviceRecord.h"

#include "CcidInterface.h"
#include "HidInterface.h"

#include <cstdio>

namespace fpsim::usb::detail
{
namespace
{

// Low byte first, as every multi-byte descriptor field is stored: 0x0200 becomes 00 02.
void putLe16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Callers pass at most three unsigned values; arguments the format does not consume are ignored,
// and output beyond 159 characters is cut off.
std::string format(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// The root hub port; a description not yet placed on a bed counts as port 1.
unsigned port(const DeviceDescription &d)
{
    return d.port == 0 ? 1 : d.port;
}

// Two lowercase digits per byte, high nibble first, no separators: {0x12, 0xAB} gives "12ab".
std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

} // namespace

// True only for HID with kernelDriverBound or mass storage with storageDriverBound; CCID and
// vendor bulk interfaces never start held by a driver.
bool wantsKernelDriver(const DeviceDescription &d)
{
    return (d.kind == InterfaceKind::Hid && d.hid.kernelDriverBound) ||
           (d.kind == InterfaceKind::MassStorage && d.storageDriverBound);
}

// Standard USB class codes: mass storage is 08/06/50 (SCSI, bulk-only), CCID 0B, HID 03; vendor
// bulk and any value outside the enumerators fall through to FF/00/00.
InterfaceClass interfaceClass(const DeviceDescription &d)
{
    switch (d.kind) {
    case InterfaceKind::MassStorage:
        return {0x08, 0x06, 0x50};
    case InterfaceKind::Ccid:
        return {0x0B, 0x00, 0x00};
    case InterfaceKind::Hid:
        return {0x03, 0x00, 0x00};
    case InterfaceKind::VendorBulk:
        break;
    }
    return {0xFF, 0x00, 0x00};
}

// Device class 0 defers to the interface, so the class triple lives only in the configuration
// descriptor.
std::vector<uint8_t> deviceDescriptor(const DeviceDescription &d)
{
    std::vector<uint8_t> out{18, 0x01};
    putLe16(out, 0x0200);                          // bcdUSB
    out.insert(out.end(), {0x00, 0x00, 0x00, 64}); // class per interface; EP0 64 bytes
    putLe16(out, d.vendorId);
    putLe16(out, d.productId);
    putLe16(out, d.bcdDevice);
    out.insert(out.end(), {0, 0, 0, 1}); // no strings; one configuration
    return out;
}

std::vector<uint8_t> configDescriptor(const DeviceDescription &d)
{
    // Bytes 2-3 (wTotalLength) start at 0 and are filled in once every interface and endpoint
    // descriptor has been appended.
    std::vector<uint8_t> out{9, 0x02, 0, 0, 1, 1, 0, 0x80, 50}; // bus powered, 100 mA
    if (d.kind == InterfaceKind::Ccid) {
        const std::vector<uint8_t> ccid = ccidInterfaceDescriptors(d);
        out.insert(out.end(), ccid.begin(), ccid.end());
    } else if (isHid(d)) {
        const std::vector<uint8_t> hid = hidInterfaceDescriptors(d);
        out.insert(out.end(), hid.begin(), hid.end());
    } else {
        const InterfaceClass c = interfaceClass(d);
        // Vendor bulk and mass storage share this layout: one interface, alternate setting 0, two
        // endpoints, no string.
        out.insert(out.end(), {9, 0x04, d.interfaceNumber, 0, 2, c.cls, c.subclass, c.protocol, 0});
        // OUT is listed before IN; attribute 0x02 marks bulk, and bInterval is 0 since bulk
        // endpoints are not polled.
        for (uint8_t ep : {d.bulkOutEndpoint, d.bulkInEndpoint}) {
            out.insert(out.end(), {7, 0x05, ep, 0x02});
            putLe16(out, d.maxPacketSize);
            out.push_back(0);
        }
    }
    // For vendor bulk the total is 9 + 9 + 2 × 7 = 32, giving bytes 2-3 of 20 00.
    const auto total = static_cast<uint16_t>(out.size());
    out[2] = static_cast<uint8_t>(total & 0xFF);
    out[3] = static_cast<uint8_t>(total >> 8);
    return out;
}

std::string deviceSysPath(const DeviceDescription &d)
{
    // Bus 1, port 2 gives ".../usb1/1-2"; port(d) stands in 1 for a description not yet placed.
    return format("/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", d.busNumber, d.busNumber, port(d));
}

std::string interfaceSysPath(const DeviceDescription &d)
{
    // Adds the configuration and interface: bus 1, port 2, interface 0 gives ".../1-2/1-2:1.0".
    return deviceSysPath(d) + format("/%u-%u:1.%u", d.busNumber, port(d), d.interfaceNumber);
}

std::string devnode(const DeviceDescription &d, unsigned address)
{
    // Three zero-padded digits each: bus 1, address 5 gives "/dev/bus/usb/001/005".
    return format("/dev/bus/usb/%03u/%03u", d.busNumber, address);
}

std::string umockdevRecord(const DeviceDescription &d, unsigned address)
{
    // Dropping "/sys" keeps the leading slash, as umockdev's P: lines expect.
    const std::string sys = deviceSysPath(d).substr(4); // records start below /sys
    const std::string node = devnode(d, address);
    const std::string product = format("%x/%x/%x", d.vendorId, d.productId, d.bcdDevice);
    // 128 minors per bus, counted from address 1: bus 1, address 2 gives 1; bus 2, address 2 gives
    // 129.
    const unsigned minor = (d.busNumber - 1) * 128 + (address - 1);
    std::vector<uint8_t> descriptors = deviceDescriptor(d);
    const std::vector<uint8_t> config = configDescriptor(d);
    descriptors.insert(descriptors.end(), config.begin(), config.end());

    std::string r;
    r += "P: " + sys + "\n";
    // The N: line names the node relative to /dev.
    r += "N: " + node.substr(5) + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    r += "E: DEVNAME=" + node + "\n";
    r += format("E: BUSNUM=%03u\nE: DEVNUM=%03u\n", d.busNumber, address);
    r += "E: PRODUCT=" + product + "\nE: TYPE=0/0/0\n";
    r += format("E: MAJOR=189\nE: MINOR=%u\n", minor);
    // The module sits directly on a root hub port, so its devpath is the port number.
    r += format("A: busnum=%u\nA: devnum=%u\nA: devpath=%u\n", d.busNumber, address, port(d));
    r += format("A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n", d.vendorId, d.productId,
                d.bcdDevice);
    r += "A: bDeviceClass=00\nA: bDeviceSubClass=00\nA: bDeviceProtocol=00\nA: bMaxPacketSize0=64\n";
    r += "A: bNumConfigurations=1\nA: bConfigurationValue=1\nA: bNumInterfaces= 1\n";
    r += "A: bmAttributes=80\nA: bMaxPower=100mA\nA: speed=480\nA: version= 2.00\nA: maxchild=0\n";
    r += format("A: dev=189:%u\n", minor);
    // A blank line ends the device's record before the interface's begins.
    r += "H: descriptors=" + hex(descriptors) + "\n\n";

    // The interface record opens with its own P: line; for CCID everything after it comes from
    // ccidInterfaceRecord.
    r += "P: " + interfaceSysPath(d).substr(4) + "\n";
    if (d.kind == InterfaceKind::Ccid)
        return r + ccidInterfaceRecord(d, product);
    // The triple appears in decimal in INTERFACE but in hex in the attributes: mass storage gives
    // "8/6/80" and bInterfaceProtocol=50.
    const InterfaceClass c = interfaceClass(d);
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    r += format("E: INTERFACE=%u/%u/%u\n", c.cls, c.subclass, c.protocol);
    r += "E: PRODUCT=" + product + "\nE: TYPE=0/0/0\n";
    r += format("A: bInterfaceNumber=%02x\nA: bAlternateSetting= 0\nA: bInterfaceClass=%02x\n",
                d.interfaceNumber, c.cls);
    // Two endpoints here matches both the bulk pair of configDescriptor and the interrupt pair of
    // a HID interface.
    r += format("A: bInterfaceSubClass=%02x\nA: bInterfaceProtocol=%02x\nA: bNumEndpoints=02\n", c.subclass,
                c.protocol);
    return r;
}

} // namespace fpsim::usb::detail

/*
 * Presents a DeviceDescription as a CCID reader and cuts its bulk bytes into CCID messages using
 * kCcidHeader plus the little-endian dwLength at bytes 1-4. The descriptor block holds the
 * interface descriptor, the configured or default 54-byte class descriptor, two bulk endpoints and
 * the optional interrupt IN endpoint. The sysfs-style record takes its endpoint count from the
 * same endpointCount, so both views agree. String descriptors are served only for CCID devices,
 * and checkCcidDescription throws on descriptions the builders would render inconsistently.
 */
#include "CcidInterface.h"

#include <cstdio>
#include <stdexcept>

namespace fpsim::usb::detail
{
namespace
{

constexpr uint8_t kCcidClass = 0x0B;
constexpr uint8_t kClassDescriptorType = 0x21;
constexpr size_t kClassDescriptorLength = 54;
constexpr uint16_t kLanguageEnUs = 0x0409;
constexpr uint8_t kInterruptIntervalMs = 16;
constexpr uint16_t kInterruptPacket = 8;

void putLe16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}

uint8_t endpointCount(const DeviceDescription &d)
{
    // Both bulk endpoints are always present; the interrupt IN endpoint is counted only when
    // configured, since 0 means the reader has none.
    return d.interruptInEndpoint != 0 ? 3 : 2;
}

} // namespace

std::vector<uint8_t> defaultCcidClassDescriptor()
{
    // The field sizes pushed below add up to exactly 54, matching bLength; multibyte values are
    // little-endian.
    std::vector<uint8_t> c{kClassDescriptorLength, kClassDescriptorType};
    putLe16(c, 0x0110);     // bcdCCID 1.10
    c.push_back(0);         // bMaxSlotIndex: one slot
    c.push_back(0x07);      // bVoltageSupport: 5 V, 3 V, 1.8 V
    putLe32(c, 0x00000003); // dwProtocols: T=0 and T=1
    putLe32(c, 4000);       // dwDefaultClock (kHz)
    putLe32(c, 4000);       // dwMaximumClock
    c.push_back(0);         // bNumClockSupported
    putLe32(c, 10752);      // dwDataRate (bps)
    putLe32(c, 10752);      // dwMaxDataRate
    c.push_back(0);         // bNumDataRatesSupported
    putLe32(c, 254);        // dwMaxIFSD
    putLe32(c, 0);          // dwSynchProtocols
    putLe32(c, 0);          // dwMechanical
    putLe32(c, 0x000204BA); // dwFeatures: automatic parameters, short APDU exchange
    putLe32(c, 271);        // dwMaxCCIDMessageLength
    c.push_back(0xFF);      // bClassGetResponse
    c.push_back(0xFF);      // bClassEnvelope
    putLe16(c, 0);          // wLcdLayout
    c.push_back(0);         // bPINSupport
    c.push_back(1);         // bMaxCCIDBusySlots
    return c;
}

std::vector<uint8_t> ccidInterfaceDescriptors(const DeviceDescription &d)
{
    // Nine-byte interface descriptor with alternate setting 0, subclass and protocol 0, and the
    // interface string index.
    std::vector<uint8_t> out{9,    0x04, d.interfaceNumber, 0, endpointCount(d), kCcidClass,
                             0x00, 0x00, kCcidStringIndex};
    const std::vector<uint8_t> cls =
        d.ccidClassDescriptor.empty() ? defaultCcidClassDescriptor() : d.ccidClassDescriptor;
    out.insert(out.end(), cls.begin(), cls.end());
    for (uint8_t ep : {d.bulkOutEndpoint, d.bulkInEndpoint}) {
        // Bulk endpoints use attribute 2, the description's wMaxPacketSize and interval 0.
        out.insert(out.end(), {7, 0x05, ep, 0x02});
        putLe16(out, d.maxPacketSize);
        out.push_back(0);
    }
    if (d.interruptInEndpoint != 0) {
        // Interrupt endpoint uses attribute 3, 8-byte packets and a 16 ms interval.
        out.insert(out.end(), {7, 0x05, d.interruptInEndpoint, 0x03});
        putLe16(out, kInterruptPacket);
        out.push_back(kInterruptIntervalMs);
    }
    return out;
}

std::string ccidInterfaceRecord(const DeviceDescription &d, const std::string &product)
{
    char numbers[192];
    std::snprintf(numbers, sizeof numbers,
                  "A: bInterfaceNumber=%02x\nA: bAlternateSetting= 0\nA: bInterfaceClass=0b\n"
                  "A: bInterfaceSubClass=00\nA: bInterfaceProtocol=00\nA: bNumEndpoints=%02x\n",
                  d.interfaceNumber, endpointCount(d));
    // INTERFACE=11/0/0 gives the class in decimal, matching bInterfaceClass=0b in hex.
    return "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=11/0/0\nE: PRODUCT=" + product +
           "\nE: TYPE=0/0/0\n" + numbers;
}

size_t ccidMessageLength(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < kCcidHeader)
        return 0;
    // dwLength is widened to 64 bits so adding the header cannot wrap; the result is 0 until the
    // whole message is present.
    const uint64_t data = static_cast<uint64_t>(bytes[1]) | static_cast<uint64_t>(bytes[2]) << 8 |
                          static_cast<uint64_t>(bytes[3]) << 16 | static_cast<uint64_t>(bytes[4]) << 24;
    const uint64_t whole = kCcidHeader + data;
    return bytes.size() < whole ? 0 : static_cast<size_t>(whole);
}

std::vector<std::vector<uint8_t>> splitCcidMessages(const std::vector<uint8_t> &bytes)
{
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<uint8_t> rest = bytes;
    // Each complete message followed by more bytes is cut off. The remainder, whole or partial,
    // becomes the last piece, so empty input yields one empty piece and two back-to-back messages
    // yield two pieces.
    for (size_t n = ccidMessageLength(rest); n != 0 && n < rest.size(); n = ccidMessageLength(rest)) {
        pieces.emplace_back(rest.begin(), rest.begin() + static_cast<long>(n));
        rest.erase(rest.begin(), rest.begin() + static_cast<long>(n));
    }
    pieces.push_back(std::move(rest));
    return pieces;
}

bool ccidStringDescriptor(const DeviceDescription &d, unsigned index, std::vector<uint8_t> &out)
{
    if (d.kind != InterfaceKind::Ccid)
        return false;
    if (index == 0) {
        // Index 0 is the language list: length 4, type 3, one LANGID.
        out = {4, 0x03};
        putLe16(out, kLanguageEnUs);
        return true;
    }
    if (index != kCcidStringIndex)
        return false;
    out = {0, 0x03};
    // Each char is widened to one UTF-16LE unit without conversion, then bLength is patched. The
    // 126-character cap keeps the total at most 254 bytes, within one length byte.
    for (char ch : d.interfaceString)
        putLe16(out, static_cast<uint8_t>(ch));
    out[0] = static_cast<uint8_t>(out.size());
    return true;
}

void checkCcidDescription(const DeviceDescription &d)
{
    if (d.kind != InterfaceKind::Ccid)
        return;
    // Rejects an interrupt endpoint lacking the IN bit, with number 0, or equal to the bulk IN
    // endpoint. Also rejects an overlong string and a custom class descriptor whose size or first
    // two bytes differ from a 54-byte type 0x21 one.
    if ((d.interruptInEndpoint != 0 &&
         ((d.interruptInEndpoint & 0x80) == 0 || (d.interruptInEndpoint & 0x0F) == 0 ||
          d.interruptInEndpoint == d.bulkInEndpoint)) ||
        d.interfaceString.size() > 126 ||
        (!d.ccidClassDescriptor.empty() && (d.ccidClassDescriptor.size() != kClassDescriptorLength ||
                                            d.ccidClassDescriptor[0] != kClassDescriptorLength ||
                                            d.ccidClassDescriptor[1] != kClassDescriptorType)))
        throw std::invalid_argument("fpsim-usb: invalid CCID reader description");
}

} // namespace fpsim::usb::detail

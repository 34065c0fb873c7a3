// Feeds arbitrary device bytes to the readers of the transport classes that
// assemble a reply from several reads: the HID report reassembly (keys with
// and without a type byte, e-wallets), the serial module frame and lock
// package reads with their sync search, and the CCID status-word rules with
// their GET RESPONSE chains. Nothing may be written past the buffers given,
// and a success must report a length within them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_HIDReports.h"
#include "BaseAPIEx_Serial.h"

namespace
{

// The fuzz input after the mode byte, read front to back.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    size_t left() const { return size - at; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // Up to n bytes into out; the number taken.
    size_t take(uint8_t *out, size_t n)
    {
        const size_t k = n < left() ? n : left();
        if (k != 0)
            std::memcpy(out, data + at, k);
        at += k;
        return k;
    }
};

void hid(uint8_t mode, Source &src)
{
    static const uint8_t tag[4] = {'V', 'R', 'Q', 'L'};
    static const uint8_t legacySend = 0xF1, legacyRecv = 0xF2;
    HidReportLayout layout;
    switch ((mode >> 2) % 3) {
    case 0: // HID key with a type byte
        layout = {tag, 4, tag, 4, 64, true, 0xC0, 4, true, false, (mode & 0x20) != 0};
        break;
    case 1: // legacy key
        layout = {&legacySend, 1, &legacyRecv, 1, 255, false, 0, 0, false, false, (mode & 0x20) != 0};
        break;
    default: // e-wallet
        layout = {tag, 4, tag, 4, 64, true, 0xD0, 4, false, true, (mode & 0x20) != 0};
        break;
    }
    // Each report: a length byte, then that many bytes.
    auto reader = [&](uint8_t *report, uint64_t *length) {
        if (src.left() == 0)
            return CosRet::DEV_TIMEOUT;
        const uint64_t want = src.byte();
        const uint64_t n = want < *length ? want : *length;
        *length = src.take(report, n);
        return CosRet::OK;
    };
    const uint64_t capacity = (mode & 0x40) ? 65535 : 100;
    std::vector<uint8_t> out(capacity);
    uint64_t outLen = capacity;
    if (HidReports_Read(layout, reader, out.data(), &outLen) == CosRet::OK && outLen > capacity)
        std::abort();
}

void serial(uint8_t mode, Source &src)
{
    auto read = [&](uint8_t *at, uint64_t n) {
        return src.take(at, n) == n ? CosRet::OK : CosRet::DEV_TIMEOUT;
    };
    const uint64_t capacity = (mode & 0x40) ? 70000 : 64;
    std::vector<uint8_t> frame(capacity);
    uint64_t length = 0;
    CosRet rc;
    if (mode & 0x20) {
        CmdProtocal_SerialLockFPModule protocol;
        rc = BaseAPIEx_SerialReadLockPackage(protocol, read, frame.data(), capacity, &length);
    } else {
        CmdProtocal_SerialFPModule protocol;
        rc =
            BaseAPIEx_SerialReadModuleFrame(protocol, (mode >> 2) & 7, read, frame.data(), capacity, &length);
    }
    if (rc == CosRet::OK && length > capacity)
        std::abort();
}

void ccid(uint8_t mode, Source &src)
{
    const uint64_t capacity = (mode & 0x40) ? 4096 : 8;
    std::vector<uint8_t> reply(capacity);
    uint8_t request[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    // Each answer: a length byte, then that many bytes.
    auto next = [&](uint8_t *out, uint64_t *length) {
        if (src.left() == 0)
            return CosRet::DEV_TIMEOUT;
        const uint64_t want = src.byte();
        const uint64_t n = want < *length ? want : *length;
        *length = src.take(out, n);
        return CosRet::OK;
    };
    uint64_t replyLen = capacity;
    if (next(reply.data(), &replyLen) != CosRet::OK)
        return;
    const CosRet rc = BaseAPIEx_CCIDFollowStatusWords(
        request, sizeof request, reply.data(), capacity, &replyLen,
        [&](const uint8_t *, uint64_t, uint8_t *out, uint64_t *length) { return next(out, length); });
    if (rc == CosRet::OK && (replyLen > capacity || replyLen < 2))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    Source src{data + 1, size - 1};
    switch (mode & 3) {
    case 0:
        hid(mode, src);
        break;
    case 1:
        serial(mode, src);
        break;
    default:
        ccid(mode, src);
        break;
    }
    return 0;
}

// Feeds arbitrary disk reply data to the fingerprint-disk readers: slot lists
// and verify matches into record arrays of a fuzzed room, name entries into a
// name buffer of a fuzzed size, verify-flag codes; and fuzzed names and slots
// to the name request builder. No reader may write past the room it is given
// or read past its input; every success keeps the records' invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FPDiskReplies.h"
#include "FuzzInput.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// An exact copy: the reader sees exactly `size` bytes.
std::unique_ptr<uint8_t[]> exact(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

void slots(uint8_t mode, const uint8_t *data, size_t size, bool results)
{
    // The top five mode bits give a room in steps of nine, so mode 0x28 (5 after the shift) gives
    // 45 records.
    const uint64_t room = (mode >> 3) * 9u; // 0 .. 279
    const auto copy = exact(data, size);
    uint64_t count = room;
    CosRet ret;
    if (results) {
        // One extra entry keeps the array non-empty when room is 0, and the 0xA5A5A5A5 fill shows
        // whether the reader overwrote the verify value it should leave alone.
        std::vector<_COSAPI_VerifyFPResult> out(room + 1); // never a NULL array
        for (auto &r : out)
            r.value = 0xA5A5A5A5u;
        // Mode bit 2 passes a null array, so the reader only reports how many slots the reply
        // holds.
        ret = fpdisk::slotResults(copy.get(), size, (mode & 4) ? nullptr : out.data(), &count);
        if (ret == CosRet::OK && !(mode & 4))
            for (uint64_t i = 0; i < count; ++i)
                check(out[i].record.type == COSAPI_FPDATA_INDEX && out[i].record.value == copy[i] &&
                      out[i].value == 0xA5A5A5A5u);
    } else {
        std::vector<_COSAPI_FPRecord> out(room + 1);
        ret = fpdisk::slotRecords(copy.get(), size, (mode & 4) ? nullptr : out.data(), &count);
        if (ret == CosRet::OK && !(mode & 4))
            for (uint64_t i = 0; i < count; ++i)
                check(out[i].type == COSAPI_FPDATA_INDEX && out[i].value == copy[i]);
    }
    // Whether it succeeds or reports a short buffer, the reader must set count to one slot per
    // reply byte.
    check(count == size);
    // BUFFER_TOO_SMALL is allowed only when an array was passed and the room is smaller than the
    // reply.
    check(ret == CosRet::OK || (ret == CosRet::BUFFER_TOO_SMALL && room < size && !(mode & 4)));
}

void name(uint8_t mode, const uint8_t *data, size_t size)
{
    const uint64_t room = mode >> 2; // 0 .. 63
    const auto copy = exact(data, size);
    // At least one byte is allocated, so a room of 0 still passes a real pointer.
    std::unique_ptr<char[]> out(new char[room == 0 ? 1 : room]);
    uint64_t length = room;
    const CosRet ret = fpdisk::nameEntry(copy.get(), size, out.get(), &length);
    if (ret == CosRet::OK) {
        // The first reply byte is the name length, and length adds the terminator: copy[0] = 5
        // must give length 6, which needs a room of at least 6.
        check(size >= fpdisk::kNameEntrySize && length == copy[0] + 1u && length <= room);
        check(out[length - 1] == '\0' && std::memcmp(out.get(), copy.get() + 1, length - 1) == 0);
    } else if (ret == CosRet::BUFFER_TOO_SMALL) {
        // A short buffer leaves length as the caller's room.
        check(length == room && copy[0] + 1u > room);
    } else {
        check(ret == CosRet::RECEIVE_DATA_INVALID && length == room);
        // Any other failure must come from a reply shorter than one entry or from a declared name
        // longer than kNameRoom.
        check(size < fpdisk::kNameEntrySize || copy[0] > fpdisk::kNameRoom);
    }
}

void request(uint8_t mode, const uint8_t *data, size_t size)
{
    uint64_t slot = mode >> 2;
    if (size > 0) {
        // For example, mode 200 (50 after the shift) with data[0] = 10 gives slot 210.
        slot = slot * 4 + data[0]; // up to 252 + 255: both sides of 200
        ++data;
        --size;
    }
    const std::string text(reinterpret_cast<const char *>(data), size); // may hold NULs
    uint8_t out[fpdisk::kNameWriteSize];
    // The 0xEE fill exposes any byte the builder leaves unwritten, since every byte after the name
    // must be zero.
    std::memset(out, 0xEE, sizeof out);
    const CosRet ret = fpdisk::nameWriteRequest(slot, text.c_str(), out);
    // c_str() stops at the first embedded NUL, so the builder sees only that prefix, and its
    // length is measured the same way.
    const size_t length = std::strlen(text.c_str());
    if (ret != CosRet::OK) {
        check(slot >= fpdisk::kNameSlots || length > fpdisk::kNameRoom);
        return;
    }
    check(slot < fpdisk::kNameSlots && length <= fpdisk::kNameRoom);
    // The header is the big-endian offset slot * kNameEntrySize in bytes 0 and 1, then the bytes 0
    // and 0x21.
    check(static_cast<uint64_t>((out[0] << 8) | out[1]) == slot * fpdisk::kNameEntrySize && out[2] == 0 &&
          out[3] == 0x21);
    // Byte 4 holds the name length, followed by the name itself without a terminator.
    check(out[4] == length && std::memcmp(out + 5, text.c_str(), length) == 0);
    for (size_t i = 5 + length; i < sizeof out; ++i)
        check(out[i] == 0);
}

void flag(const uint8_t *data, size_t size)
{
    if (size < 5)
        return;
    // The first four bytes form the code in little-endian order.
    const uint32_t code = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    uint8_t verified = 0x77;
    const CosRet ret = fpdisk::verifyFlag(static_cast<CosRet>(code), &verified);
    // Only two codes are translated: 0x80000028 means not verified (0) and 0 means verified (1);
    // any other code is returned as it came, with verified left at its 0x77 fill.
    if (code == 0x80000028u)
        check(ret == CosRet::OK && verified == 0);
    else if (code == 0)
        check(ret == CosRet::OK && verified == 1);
    else
        check(static_cast<uint32_t>(ret) == code && verified == 0x77);
    _COSAPI_FPRecord record{COSAPI_FPDATA_INDEX, data[4], 0};
    uint8_t byte = 0;
    const CosRet b = fpdisk::verifyFlagByte(&record, byte);
    // Record values 0 to 15 are accepted and moved into the high nibble, so 3 becomes 0x30;
    // anything larger is ARGUMENTBAD.
    check(b == (data[4] <= 15 ? CosRet::OK : CosRet::ARGUMENTBAD));
    if (b == CosRet::OK)
        check(byte == static_cast<uint8_t>(data[4] << 4));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    // The low two mode bits pick the reader, and case 0 runs both slot readers on the same input.
    switch (mode & 3) {
    case 0:
        slots(mode, data, size, false);
        slots(mode, data, size, true);
        break;
    case 1:
        name(mode, data, size);
        break;
    case 2:
        request(mode, data, size);
        break;
    default:
        flag(data, size);
        break;
    }
    return 0;
}

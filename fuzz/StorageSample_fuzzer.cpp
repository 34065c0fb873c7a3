// A stored feature sample as the database bridge reads it: base64 text
// decoded into the fixed record, then the template reference made from its
// type, length field and data. Mode byte bit 0 clear: the input is the sample
// text itself; set: the input is the record's bytes, encoded first, so the
// length and type checks behind the base64 layer are reached. An accepted
// record's length never exceeds the data area, a refused one is all zeros,
// and a record packed again from its reference decodes to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "biometric_common.h"
#include "ruvex_storage_record.h"

namespace
{

void checkReference(const _ruvex_finger_storage &s)
{
    const uint32_t length = ruvex_storage_get_length(&s);
    if (length > kRuvexStorageDataSize)
        std::abort();
    _COSAPI_FPRecord ref{};
    if (s.type == COSAPI_FPDATA_INDEX) {
        if (length < 4)
            return; // the readers refuse it
        const uint64_t index = uint64_t{s.data[0]} << 24 | uint64_t{s.data[1]} << 16 | uint64_t{s.data[2]} << 8 |
                               s.data[3];
        if (COSAPI_InitFPRecord_Index(&ref, index) != 0)
            return;
    } else if (length > 0) {
        if (COSAPI_InitFPRecord_Data(&ref, s.data, length) != 0)
            return;
    } else {
        return;
    }
    auto again = std::make_unique<_ruvex_finger_storage>();
    if (ruvex_storage_pack(ruvex_storage_get_device_version(&s), s.serial, &ref, again.get()) != 0)
        std::abort();
    if (std::memcmp(again->serial, s.serial, sizeof s.serial) != 0 ||
        ruvex_storage_get_length(again.get()) != (ref.type == COSAPI_FPDATA_INDEX ? 4u : length) ||
        std::memcmp(again->data, s.data, ref.type == COSAPI_FPDATA_INDEX ? 4 : length) != 0)
        std::abort();
    COSAPI_FreeFPRecord(&ref);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    std::string text;
    if ((mode & 1) == 0) {
        text.assign(reinterpret_cast<const char *>(data), size);
    } else {
        // The input as the leading record bytes, the rest zero; its size is
        // right or off by the low bits of the mode byte.
        std::string bytes(sizeof(_ruvex_finger_storage) + ((mode >> 1) & 3) - 1, '\0');
        std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
        text.assign(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = bio_base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), text.data(),
                                        static_cast<int>(bytes.size()));
        if (n < 0)
            std::abort();
        text.resize(static_cast<size_t>(n));
    }
    auto storage = std::make_unique<_ruvex_finger_storage>();
    if (ruvex_storage_decode(text.c_str(), storage.get()) != 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(storage.get());
        for (size_t i = 0; i < sizeof(*storage); ++i)
            if (p[i] != 0)
                std::abort();
        return 0;
    }
    checkReference(*storage);
    return 0;
}

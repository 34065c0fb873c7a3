// The fingerprint keys' reply readers over arbitrary reply data: the state
// byte, the user identifier, and the slot lists and verify results into
// caller records of every kind (empty, index records whose values are not
// pointers, data records with short or long blocks). Nothing may read past
// the reply, write past a record's block, treat an index as a pointer or
// lose a block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FPKeyReplies.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Mode: bits 0-1 the entry kind, bit 2 whether records are given, bit 3
    // the user-identifier fill; then the record count (0..15) and per record
    // a kind byte (type in bits 0-1, block length in bits 2-7).
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode) || size == 0)
        return 0;
    const uint64_t recordCount = data[0] % 16;
    ++data;
    --size;
    if (size < recordCount)
        return 0;
    std::vector<_COSAPI_FPRecord> records(recordCount);
    for (uint64_t i = 0; i < recordCount; ++i) {
        const uint8_t kind = data[i];
        _COSAPI_FPRecord &r = records[i];
        COSAPI_InitFPRecord(&r);
        if ((kind & 3) == 1) {
            COSAPI_InitFPRecord_Index(&r, 0xDEAD0000u | kind);
        } else if ((kind & 3) == 2) {
            std::vector<uint8_t> block(kind >> 2, 0x11);
            COSAPI_InitFPRecord_Data(&r, block.data(), block.size());
        }
    }
    data += recordCount;
    size -= recordCount;
    const auto reply = fuzzsupport::exactCopy(data, size);

    CosRet state = CosRet::OK;
    (void)fpkey::readState(reply.get(), size, &state);
    uint8_t id[fpkey::kIdentifierLength];
    (void)fpkey::readUserId(reply.get(), size, id);

    const auto entry = static_cast<fpkey::Entry>(mode % 3);
    const fpkey::UserIdFill fill = (mode & 8) != 0 ? fpkey::UserIdFill([](_COSAPI_FPRecord &r) {
        const uint8_t user[fpkey::kIdentifierLength] = {1};
        return static_cast<CosRet>(COSAPI_InitFPRecord_Data(&r, user, sizeof(user)));
    })
                                                   : fpkey::UserIdFill();
    uint64_t count = recordCount;
    const CosRet rc = fpkey::fillEntries(
        entry, reply.get(), size, [&records](uint64_t i) -> _COSAPI_FPRecord & { return records[i]; },
        (mode & 4) != 0, &count, fill);
    if (rc == CosRet::OK && (mode & 4) != 0 && count > recordCount)
        std::abort();
    for (const _COSAPI_FPRecord &r : records)
        if (r.type == COSAPI_FPDATA_DATA && r.length != 0 && r.value == 0)
            std::abort();
    for (_COSAPI_FPRecord &r : records)
        COSAPI_FreeFPRecord(&r);
    return 0;
}

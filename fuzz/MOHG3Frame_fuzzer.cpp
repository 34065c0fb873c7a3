// The match-on-host G3 frame steps over arbitrary capture replies and sensor
// rows: one of the cores' rows or a row of any small geometry and flags, then
// the reply bytes. A short reply must be refused without reading past it; an
// accepted frame gives exactly output width x output height bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "MOHG3Frame.h"

namespace
{

const G3SensorParams kRows[] = {
    {"VO520", 19, 16, 64, 80, 0, 0, 57, 46, 1, 1, 0},
    {"VO520", 19, 12, 96, 112, 86, 107, 57, 46, 1, 1, 1},
    {"RI528", 29, 20, 120, 25, 0, 0, 120, 25, 0, 0, 0},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Byte 0: bit 7 a free row (then six geometry bytes and a flags byte),
    // else a core row; the rest is the reply data.
    uint8_t mode = 0;
    if (!fuzzsupport::takeMode(data, size, mode))
        return 0;
    G3SensorParams row = kRows[(mode & 0x7F) % 3];
    if (mode & 0x80) {
        if (size < 7)
            return 0;
        row = G3SensorParams("X", 19, 1, data[0] % 64 + 1, data[1] % 64 + 1, data[2] % 64, data[3] % 64,
                             data[4] % 64, data[5] % 64, data[6] & 1, (data[6] >> 1) & 1, (data[6] >> 2) & 1);
        data += 7;
        size -= 7;
    }
    const auto reply = fuzzsupport::exactCopy(data, size);
    std::vector<uint8_t> out;
    uint32_t code = 1;
    const CosRet rc = MOHG3_PrepareFrame(row, reply.get(), size, out, code);
    if (rc == CosRet::OK) {
        if (out.size() != row.outputWidth * row.outputHeight || size < row.rawWidth * row.rawHeight)
            std::abort();
        if (code != 0 && code != 0x80000001u)
            std::abort();
    } else if (!out.empty()) {
        std::abort();
    }
    return 0;
}

// The record of firmware images modules did not take, as read from the
// store directory: a record parses whole or not at all, no line is longer
// than the record allows, and what parses is written back byte for byte
// (lower-case hex aside) and parses to the same refusals.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FirmwareRefusals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<FirmwareRefusal> read;
    size_t line = 0;
    const FirmwareRefusalsError e = Ruvex_ParseFirmwareRefusals(data, size, &read, &line);
    if (e != FirmwareRefusalsError::None) {
        if (!read.empty())
            std::abort();
        return 0;
    }
    if (read.size() > kFirmwareRefusalsMax)
        std::abort();
    const std::string text = Ruvex_FormatFirmwareRefusals(read);
    if (text.size() != size)
        std::abort();
    std::vector<FirmwareRefusal> again;
    if (Ruvex_ParseFirmwareRefusals(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &again,
                                    &line) != FirmwareRefusalsError::None ||
        again.size() != read.size())
        std::abort();
    for (size_t i = 0; i < read.size(); ++i)
        if (again[i].moduleId != read[i].moduleId || again[i].imageVersion != read[i].imageVersion ||
            !Ruvex_FirmwareRefusalVersionOk(read[i].imageVersion))
            std::abort();
    return 0;
}

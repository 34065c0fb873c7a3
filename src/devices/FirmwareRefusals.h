// The record of firmware images a module did not take: its boot loader
// accepted the whole download, and the module came back running the
// firmware it had. One line per module and image, in a file of the
// driver's store directory:
//
//   <module identifier: 64 hexadecimal digits> <image version text>\n
//
// The version text is 1 to 127 visible ASCII characters (no space). The
// file is read as untrusted input: anything else in it spoils the whole
// record, which is then not trusted (an update is tried as if none was
// recorded) and is rewritten whole at the next refusal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ModuleIdentity.h"

constexpr const char *kFirmwareRefusalsFile = "com.zel.t7410.firmware-refusals";
constexpr size_t kFirmwareRefusalsMax = 64;        // lines kept, the newest
constexpr size_t kFirmwareRefusalVersionMax = 127; // as a module's version field
constexpr size_t kFirmwareRefusalsBytesMax =
    kFirmwareRefusalsMax * (2 * kModuleIdSize + 1 + kFirmwareRefusalVersionMax + 1);

struct FirmwareRefusal {
    ModuleId moduleId{};
    std::string imageVersion;
};

enum class FirmwareRefusalsError : uint8_t {
    None,
    TooLarge,      // more bytes or lines than the driver ever writes
    BadIdentifier, // a line that does not start with 64 hexadecimal digits and a space
    BadVersion,    // an empty, too long or not visible-ASCII version text
    Unterminated,  // the last line has no line feed (a cut file)
};

// Its name in messages ("bad identifier").
const char *Ruvex_FirmwareRefusalsErrorName(FirmwareRefusalsError e);

// Parses the whole record; on an error *out is empty and *line is the
// 1-based line at fault (0 for TooLarge).
FirmwareRefusalsError Ruvex_ParseFirmwareRefusals(const uint8_t *data, size_t size,
                                                  std::vector<FirmwareRefusal> *out, size_t *line);
// The record's bytes for these refusals (the newest kFirmwareRefusalsMax).
std::string Ruvex_FormatFirmwareRefusals(const std::vector<FirmwareRefusal> &refusals);
// True when the version text can be recorded.
bool Ruvex_FirmwareRefusalVersionOk(const std::string &version);

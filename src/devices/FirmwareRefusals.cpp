/*
 * Reads and writes a text list of firmware refusals, one per line. Each line holds the module
 * identifier as 2*kModuleIdSize hex digits, a space, an image version of visible ASCII characters,
 * and a newline. The parser stops at the first bad line and reports its 1-based position. It caps
 * the input size and the number of entries, and fills the output only when every line is good. The
 * formatter writes the same layout with lowercase hex and keeps only the last kFirmwareRefusalsMax
 * entries.
 */
#include "FirmwareRefusals.h"

#include "CommUtil_Helper.h"

namespace
{

bool visible(uint8_t c)
{
    // Printable ASCII without space, so a version holds no blank, tab, '\r' or '\n'; a CRLF line
    // therefore fails as BadVersion.
    return c > 0x20 && c < 0x7F;
}

} // namespace

const char *Ruvex_FirmwareRefusalsErrorName(FirmwareRefusalsError e)
{
    switch (e) {
    case FirmwareRefusalsError::None:
        return "no error";
    case FirmwareRefusalsError::TooLarge:
        return "too large";
    case FirmwareRefusalsError::BadIdentifier:
        return "bad module identifier";
    case FirmwareRefusalsError::BadVersion:
        return "bad version text";
    case FirmwareRefusalsError::Unterminated:
        return "unterminated line";
    }
    // Reached only for a value outside the enumerators listed.
    return "unknown error";
}

bool Ruvex_FirmwareRefusalVersionOk(const std::string &version)
{
    if (version.empty() || version.size() > kFirmwareRefusalVersionMax)
        return false;
    for (char c : version)
        if (!visible(static_cast<uint8_t>(c)))
            return false;
    return true;
}

FirmwareRefusalsError Ruvex_ParseFirmwareRefusals(const uint8_t *data, size_t size,
                                                  std::vector<FirmwareRefusal> *out, size_t *line)
{
    // The output is cleared at the start and filled only on success, so a failure leaves it empty.
    // Empty input yields None with no entries.
    out->clear();
    *line = 0;
    if (size > kFirmwareRefusalsBytesMax)
        return FirmwareRefusalsError::TooLarge;
    std::vector<FirmwareRefusal> read;
    size_t at = 0;
    while (at < size) {
        *line = read.size() + 1;
        // The entry limit is checked only while more data follows, so exactly kFirmwareRefusalsMax
        // lines are accepted; line is 0 for this error.
        if (read.size() == kFirmwareRefusalsMax) {
            *line = 0;
            return FirmwareRefusalsError::TooLarge;
        }
        const size_t idChars = 2 * kModuleIdSize;
        // A short line, a blank line or a missing space after the identifier gives BadIdentifier.
        if (size - at < idChars + 1 || data[at + idChars] != ' ')
            return FirmwareRefusalsError::BadIdentifier;
        FirmwareRefusal r;
        for (size_t i = 0; i < kModuleIdSize; ++i) {
            const int hi = CommUtil_HexNibble(static_cast<char>(data[at + 2 * i]));
            const int lo = CommUtil_HexNibble(static_cast<char>(data[at + 2 * i + 1]));
            if (hi < 0 || lo < 0)
                return FirmwareRefusalsError::BadIdentifier;
            r.moduleId[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        at += idChars + 1;
        size_t end = at;
        while (end < size && data[end] != '\n')
            ++end;
        r.imageVersion.assign(reinterpret_cast<const char *>(data + at), end - at);
        if (!Ruvex_FirmwareRefusalVersionOk(r.imageVersion))
            return FirmwareRefusalsError::BadVersion;
        // The version is checked before the terminator, so a last line without '\n' but with a bad
        // version reports BadVersion.
        if (end == size)
            return FirmwareRefusalsError::Unterminated;
        at = end + 1;
        read.push_back(std::move(r));
    }
    *line = 0;
    *out = std::move(read);
    return FirmwareRefusalsError::None;
}

std::string Ruvex_FormatFirmwareRefusals(const std::vector<FirmwareRefusal> &refusals)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // With more entries than the limit, the oldest ones are dropped: the first index skips exactly
    // the surplus at the front.
    const size_t first = refusals.size() > kFirmwareRefusalsMax ? refusals.size() - kFirmwareRefusalsMax : 0;
    for (size_t i = first; i < refusals.size(); ++i) {
        for (uint8_t b : refusals[i].moduleId) {
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
        }
        text += ' ';
        text += refusals[i].imageVersion;
        text += '\n';
    }
    return text;
}

// Readers of the card families' outside bytes, apart from the exchanges so
// they are tested and fuzzed alone: the CCID loader's firmware script and the
// TF crypto card's reply data.
#pragma once
#include <cstdint>
#include <vector>

#include "COSCommon.h"

// The firmware script: text lines ended by a line feed, each the hex text of
// one short case-3 APDU (CLA INS P1 P2 Lc, then Lc data bytes).
namespace ccidscript
{

// Longest line without its line end, in characters, and its bytes.
constexpr uint64_t kMaxLineChars = 2048;
constexpr uint64_t kMaxLineBytes = kMaxLineChars / 2;

// One line of the script, read from `offset`. `end` is set when there is no
// further line to send: no line feed after `offset` (text after the last
// line feed is never sent), or an empty line. Otherwise the line (a final
// carriage return dropped) is converted: an empty, odd or non-hex line is
// ARGUMENTBAD; a line over 2048 characters is BUFFER_TOO_SMALL; fewer than 5
// bytes, or fewer than 5 + Lc, is ARGUMENTBAD. On success `apdu` holds the
// 5 + Lc bytes of the APDU (bytes after them are dropped), `apduLength`
// their count, and `next` the offset after the line feed.
struct Line {
    bool end = false;
    uint64_t next = 0;
    uint8_t apdu[kMaxLineBytes] = {};
    uint64_t apduLength = 0;
};
CosRet readLine(const uint8_t *script, uint64_t length, uint64_t offset, Line &line);

// The percentage consumed at `offset`: offset × 100 / length truncated and
// capped at 100; 0 for an empty script.
uint64_t progress(uint64_t offset, uint64_t length);

} // namespace ccidscript

namespace prosk
{

// Readers of the card's reply data, apart from the exchange so they are
// tested and fuzzed alone. Each gives IN_DATA_INVALID for a reply of the
// wrong shape.
//  exportPubKey: the first byte tags the key kind; tag 1 needs 129, 145 or
//  257 bytes, tag 2 needs 65; other tags are taken as they come. `key`
//  receives the bytes after the tag.
CosRet readPublicKey(const uint8_t *reply, uint64_t length, std::vector<uint8_t> &key);
//  whoAmI: at least 13 bytes; the four at 9..12 are digit values, raised by
//  0x30 to ASCII digits in `identity` (a copy of the whole reply).
CosRet readIdentity(const uint8_t *reply, uint64_t length, std::vector<uint8_t> &identity);
//  getFreeSpaceSize: exactly 3 bytes, a big-endian count.
CosRet readFreeSpace(const uint8_t *reply, uint64_t length, uint32_t *size);
//  readCert header: exactly 2 bytes, the certificate's length big-endian.
CosRet readCertLength(const uint8_t *reply, uint64_t length, uint64_t *total);

} // namespace prosk

/*
 * Splits one message into fixed-size reports through a caller-supplied writer and rebuilds it from
 * reports pulled through a reader, both checked against the same layout first. Write sends a first
 * report carrying the 16-bit length, then numbered continuation reports. Read finds the first
 * report of the reply, skipping empty or foreign reports up to a limit, takes the length from it,
 * then gathers continuation reports until that many bytes are copied. Every report buffer is wiped
 * when either function returns.
 */
#include "BaseAPIEx_HIDReports.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <vector>

namespace
{

// The length field is two bytes, so no message can exceed 65535 bytes.
constexpr uint64_t kMaxMessage = 0xFFFF;

// A report buffer whose bytes are wiped when it goes.
struct Report {
    std::vector<uint8_t> bytes;
    // Runs on every return path, error returns included, so message bytes never stay in freed
    // memory.
    ~Report() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool beginsWith(const uint8_t *data, uint64_t len, const uint8_t *tag, uint64_t tagLen)
{
    return len >= tagLen && std::memcmp(data, tag, tagLen) == 0;
}

} // namespace

CosRet HidReports_CheckLayout(const HidReportLayout &layout)
{
    if (layout.sendTag == nullptr || layout.recvTag == nullptr || layout.sendTagLen == 0 ||
        layout.recvTagLen == 0)
        return CosRet::ARGUMENTBAD;
    const uint64_t longestTag = std::max(layout.sendTagLen, layout.recvTagLen);
    // The report must hold the longer tag, a marker, two length bytes and at least one message
    // byte: with 1-byte tags, reportLen must be 5 or more.
    if (layout.reportLen > kHidMaxReportLen || layout.reportLen <= longestTag + 3)
        return CosRet::ARGUMENTBAD;
    // markerPos is only read when one of these flags is set, so it is only bounded then.
    if ((layout.skipOtherMarkers || layout.channelSwitch) && layout.markerPos >= layout.reportLen)
        return CosRet::ARGUMENTBAD;
    return CosRet::OK;
}

CosRet HidReports_Write(const HidReportLayout &layout, const uint8_t *message, uint64_t n,
                        const HidReportWriter &write)
{
    CosRet rc = HidReports_CheckLayout(layout);
    if (rc != CosRet::OK)
        return rc;
    if (message == nullptr && n != 0)
        return CosRet::ARGUMENTBAD;
    if (n > kMaxMessage)
        return CosRet::DATA_LEN_ERROR;

    const uint64_t L = layout.reportLen;
    const uint64_t t = layout.sendTagLen;
    Report report;
    try {
        report.bytes.assign(L, 0);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    uint8_t *r = report.bytes.data();

    uint64_t at = 0;
    std::memcpy(r, layout.sendTag, t);
    at = t;
    if (layout.hasMarker)
        r[at++] = layout.marker;
    r[at++] = static_cast<uint8_t>(n >> 8);
    r[at++] = static_cast<uint8_t>(n & 0xFF);
    // With L = 64, t = 1 and n = 100, the first report carries 60 bytes and one continuation
    // report, sequence 0, carries the last 40 of its 62 bytes.
    uint64_t sent = std::min(n, L - t - 3);
    if (sent != 0)
        std::memcpy(r + at, message, sent);
    rc = write(r, L);
    if (rc != CosRet::OK)
        return rc;

    // A uint8_t, so the sequence wraps from 255 back to 0 on long messages.
    uint8_t sequence = 0;
    while (sent < n) {
        // Re-zeroing leaves the unused tail of a short last piece as zero padding.
        std::fill(report.bytes.begin(), report.bytes.end(), 0);
        std::memcpy(r, layout.sendTag, t);
        r[t] = sequence++;
        const uint64_t piece = std::min(n - sent, L - t - 1);
        std::memcpy(r + t + 1, message + sent, piece);
        rc = write(r, L);
        if (rc != CosRet::OK)
            return rc;
        sent += piece;
    }
    return CosRet::OK;
}

CosRet HidReports_Read(const HidReportLayout &layout, const HidReportReader &read, uint8_t *out,
                       uint64_t *outLen)
{
    CosRet rc = HidReports_CheckLayout(layout);
    if (rc != CosRet::OK)
        return rc;
    if (outLen == nullptr || (out == nullptr && *outLen != 0))
        return CosRet::ARGUMENTBAD;

    const uint64_t L = layout.reportLen;
    const uint64_t r = layout.recvTagLen;
    Report report;
    try {
        report.bytes.assign(L, 0);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    uint8_t *buf = report.bytes.data();
    unsigned skipped = 0;
    // Reads one report; `len` receives its length.
    auto next = [&](uint64_t &len) -> CosRet {
        len = L;
        const CosRet got = read(buf, &len);
        if (got != CosRet::OK)
            return got;
        // A reader claiming more bytes than the buffer holds is treated as invalid data.
        return len > L ? CosRet::RECEIVE_DATA_INVALID : CosRet::OK;
    };
    // One counter caps consecutive unusable reports; it restarts for the continuation phase.
    auto skip = [&]() { return ++skipped <= kHidMaxSkippedReports; };

    // The first report of the reply.
    uint64_t len = 0;
    for (;;) {
        rc = next(len);
        if (rc != CosRet::OK)
            return rc;
        if (len != 0) {
            // A refused channel is checked before the marker filter, so a refusal ends the read
            // even when skipping reports of other types.
            if (layout.channelSwitch && len > layout.markerPos && buf[layout.markerPos] == kHidChannelRefused)
                return CosRet::COMMAND_INVALID;
            if (!layout.skipOtherMarkers ||
                (len > layout.markerPos && buf[layout.markerPos] == layout.marker))
                break;
        }
        if (!skip())
            return CosRet::RECEIVE_DATA_INVALID;
    }
    if (!beginsWith(buf, len, layout.recvTag, r))
        return CosRet::RECEIVE_DATA_INVALID;
    // With a marker the length field sits one byte later, matching how Write lays out the first
    // report.
    const uint64_t head = r + (layout.hasMarker ? 1 : 0);
    if (len < head + 2)
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t N = static_cast<uint64_t>(buf[head]) << 8 | buf[head + 1];
    // Checked before any continuation report is read, so a retry with a larger buffer must start a
    // new exchange.
    if (*outLen < N) {
        *outLen = N;
        return CosRet::BUFFER_TOO_SMALL;
    }
    // Bounded by both the report size and the bytes actually received, so a short first report
    // contributes only what it holds.
    uint64_t copied = std::min({N, L - head - 2, len - head - 2});
    if (copied != 0)
        std::memcpy(out, buf + head + 2, copied);

    // Continuation reports; their sequence byte is not checked.
    skipped = 0;
    while (copied < N) {
        rc = next(len);
        if (rc != CosRet::OK)
            return rc;
        if (len == 0) {
            if (!skip())
                return CosRet::RECEIVE_DATA_INVALID;
            continue;
        }
        if (len < r + 1 || !beginsWith(buf, len, layout.recvTag, r))
            return CosRet::RECEIVE_DATA_INVALID;
        const uint64_t piece = std::min({N - copied, L - r - 1, len - r - 1});
        // A report with nothing usable counts against the same skip limit as an empty one.
        if (piece == 0 && !skip())
            return CosRet::RECEIVE_DATA_INVALID;
        if (piece != 0)
            std::memcpy(out + copied, buf + r + 1, piece);
        copied += piece;
    }

    if (layout.readTrailing) {
        rc = next(len);
        if (rc != CosRet::OK)
            return rc;
    }
    *outLen = N;
    return CosRet::OK;
}

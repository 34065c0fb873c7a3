// Framing of a message into fixed-size HID reports and its reassembly, as the
// HID transport classes carry the HID key and e-wallet protocols. Pure
// functions over a report writer and a report reader, so they are tested and
// fuzzed without a device.
//
// First report (L bytes, zero-filled):      tag, [marker], N (16-bit BE), message bytes
// Continuation reports (L bytes each):      tag, sequence (0, 1, ... wrapping), message bytes
//
// The first report carries at most L - t - 3 message bytes whether or not a
// marker byte is present (a report without marker keeps its last byte zero),
// a continuation report L - t - 1.
#pragma once
#include <cstdint>
#include <functional>

#include "COSCommon.h"

struct HidReportLayout {
    const uint8_t *sendTag = nullptr;
    uint64_t sendTagLen = 0;
    const uint8_t *recvTag = nullptr;
    uint64_t recvTagLen = 0;
    uint64_t reportLen = 0;
    // Byte after the tag in the first report: the type byte of an HID key or
    // the channel byte of an e-wallet. Without it the length follows the tag.
    bool hasMarker = false;
    uint8_t marker = 0;
    // Offset of the marker in a received report.
    uint64_t markerPos = 0;
    // HID key with a type byte: received reports without the marker at
    // markerPos are skipped.
    bool skipOtherMarkers = false;
    // E-wallet: a received report with kChannelRefused at markerPos ends the
    // read with COMMAND_INVALID, asking for a channel switch.
    bool channelSwitch = false;
    // Read and drop one more report after a reply.
    bool readTrailing = false;
};

// Marker of an e-wallet report that refuses the channel byte used.
constexpr uint8_t kHidChannelRefused = 0xBF;
// Largest report handled; the HID transport's own limit is higher.
constexpr uint64_t kHidMaxReportLen = 4096;
// Reports that carry nothing for the reply (empty, another type) read in a row
// before the read is given up as RECEIVE_DATA_INVALID.
constexpr unsigned kHidMaxSkippedReports = 1024;

// Sends one report; returns a library code.
using HidReportWriter = std::function<CosRet(const uint8_t *report, uint64_t length)>;
// Reads one report into `report` (capacity *length on entry, bytes received on
// return); returns a library code.
using HidReportReader = std::function<CosRet(uint8_t *report, uint64_t *length)>;

// Checks a layout: tags present, reports long enough for a tag, marker and
// length field, and at most kHidMaxReportLen. ARGUMENTBAD otherwise.
CosRet HidReports_CheckLayout(const HidReportLayout &layout);

// Writes `message` (n bytes, at most 65535: DATA_LEN_ERROR beyond) as reports.
// The first failing write ends the writing with its code.
CosRet HidReports_Write(const HidReportLayout &layout, const uint8_t *message, uint64_t n,
                        const HidReportWriter &write);

// Reassembles one message into `out`: *outLen holds the capacity on entry and
// the message length N on return. A capacity below N gives BUFFER_TOO_SMALL
// with N stored and no continuation report read. A report that does not
// begin with the receive tag, or too short for its header, is
// RECEIVE_DATA_INVALID; reader failures are returned as they come.
CosRet HidReports_Read(const HidReportLayout &layout, const HidReportReader &read, uint8_t *out,
                       uint64_t *outLen);

// How the bed cuts the bulk traffic of a mass-storage (bulk-only) interface:
// requests are command block wrappers with their OUT data stage, replies to
// IN commands are a data stage and a status wrapper sent as two transfers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fpsim::usb::detail
{

constexpr size_t kWholeReply = static_cast<size_t>(-1);

// Bytes of the first whole request at the front of `pending` (a 31-byte
// command block wrapper and, for a command with data to the device, the data
// stage it announces), or 0 while more bytes are needed. Bytes that do not
// start a valid wrapper are taken 31 at a time, for the module to refuse.
size_t bulkOnlyRequestLength(const std::vector<uint8_t> &pending);

// Bytes of a reply of `replyLength` bytes to `request` that form the data
// stage, sent as their own transfer before the 13-byte status wrapper;
// kWholeReply when the whole reply is one transfer (a command without data
// from the device, or a reply too short to hold a status wrapper).
size_t bulkOnlyDataStage(const std::vector<uint8_t> &request, size_t replyLength);

// The OUT data stage the command block wrapper at the front of `pending`
// announces: 0 while fewer than 31 bytes are there, for bytes that are no
// wrapper and for a wrapper of a command with data from the device.
uint32_t bulkOnlyOutStage(const std::vector<uint8_t> &pending);

// The status wrapper a device sends for a command whose OUT data stage it
// stalled: the wrapper's tag, all `stage` bytes as residue, status 1.
std::vector<uint8_t> bulkOnlyRefusedStatus(const std::vector<uint8_t> &cbw, uint32_t stage);

// Raises the residue of a status wrapper (bytes 8-11, little-endian) by
// `dropped`, as a device's that did not send that much of its data stage;
// anything shorter than a status wrapper is left alone.
void bulkOnlyRaiseResidue(std::vector<uint8_t> &csw, size_t dropped);

} // namespace fpsim::usb::detail

// The two wrappers of the USB mass-storage bulk-only transport, little-endian:
//
// Command block wrapper (31 bytes, host to device):
//   0  4  signature "USBC"
//   4  4  tag
//   8  4  data transfer length
//   12 1  flags: 0x00 data to the device, 0x80 data from the device
//   13 1  LUN
//   14 1  command block length n (1 to 16)
//   15 16 command block, the n bytes, the rest zero
//
// Command status wrapper (13 bytes, device to host):
//   0  4  signature "USBS"
//   4  4  tag of the command it answers
//   8  4  data residue: bytes of the data stage the device did not move
//   12 1  status: 0 passed, 1 failed, 2 phase error
//
// Pure byte work, no I/O.
#pragma once
#include <cstdint>

#include "DeviceIo_Ret.h"

constexpr uint64_t kMassStorageCbwLength = 31;
constexpr uint64_t kMassStorageCswLength = 13;
constexpr uint8_t kMassStorageMaxCbLength = 16;
constexpr uint8_t kMassStorageFlagsOut = 0x00;
constexpr uint8_t kMassStorageFlagsIn = 0x80;

// Writes the 31-byte wrapper to `out`. ARGUMENTBAD for a null block or out, or
// a block length of 0 or above 16.
DevRet MassStorage_Inner_BuildCbw_Libusb(uint32_t tag, uint32_t dataLength, uint8_t flags, uint8_t lun,
                                         const uint8_t *cb, uint8_t cbLength, uint8_t *out);

// Reads a status wrapper of `length` bytes for the command of `tag`:
// RECEIVE_DATA_INVALID when it is not 13 bytes, lacks the "USBS" signature or
// answers another tag; then status 0 is OK, 1 COMMAND_INVALID, any other
// COMMUNICATE_FAIL. The residue is stored (when `residue` is not null) for
// every wrapper that passed the first checks.
DevRet MassStorage_Inner_ParseCsw_Libusb(const uint8_t *csw, uint64_t length, uint32_t tag, uint32_t *residue);

// CCID bulk and interrupt messages: building the host's requests and checking
// the reader's replies. No I/O here, so the byte layouts can be tested and
// fuzzed apart from libusb.
//
// Bulk message to the reader (10-byte header, little-endian length):
//
//   offset  size    field
//   0       1       type: 0x62 IccPowerOn, 0x63 IccPowerOff, 0x65 GetSlotStatus, 0x6F XfrBlock
//   1       4       length of the data after the header
//   5       1       slot (always 0 here)
//   6       1       sequence number
//   7       3       power select / block waiting / reserved, all 0
//   10      length  data (XfrBlock only)
//
// Reply from the reader: type (0x80 DataBlock, 0x81 SlotStatus), length,
// slot, sequence, then the status byte (bits 7-6 command status: 0 done,
// 1 failed, 2 time extension; bits 1-0 card status), the error byte and one
// more byte; data from offset 10.
//
// Interrupt message NotifySlotChange: 0x50, then one byte per four slots,
// two bits per slot from the lowest (bit 0 card present, bit 1 changed).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DeviceIo_Ret.h"

constexpr uint64_t kCcidHeaderLen = 10;

constexpr uint8_t kCcidIccPowerOn = 0x62;
constexpr uint8_t kCcidIccPowerOff = 0x63;
constexpr uint8_t kCcidGetSlotStatus = 0x65;
constexpr uint8_t kCcidXfrBlock = 0x6F;

constexpr uint8_t kCcidDataBlock = 0x80;
constexpr uint8_t kCcidSlotStatus = 0x81;

constexpr uint8_t kCcidNotifySlotChange = 0x50;

// Largest data an XfrBlock carries: its length field is 32 bits wide.
constexpr uint64_t kCcidMaxData = 0xFFFFFFFFull;

// The reply type that answers a request type (0 for a type this transport
// never sends).
uint8_t CCID_Inner_ReplyTypeFor(uint8_t requestType);

// Appends the message for slot 0 with the given type and sequence; `data`
// goes behind the header. ARGUMENTBAD for data longer than kCcidMaxData or
// a length without data.
DevRet CCID_Inner_BuildMessage(uint8_t type, uint8_t sequence, const uint8_t *data, uint64_t length,
                               std::vector<uint8_t> &message);

// Checks a reply of n bytes against the request it answers:
//   RECEIVE_DATA_INVALID  fewer than 10 bytes; a type, slot or sequence that
//                         does not answer the request; a length field that
//                         differs from the bytes after the header; a reserved
//                         command or card status
//   DEV_BUSY              time extension: the reader asks for more time, read again
//   DEV_COMMAND_FAIL      command failed, or a non-zero error byte
// On OK the data are the n - 10 bytes from offset 10.
DevRet CCID_Inner_Ret_CCID2DeviceIo_Status(const uint8_t *reply, uint64_t n, uint8_t requestType,
                                           uint8_t sequence);

// The lines a NotifySlotChange message prints ("slot %d connected\n" or
// "slot %d disconnected\n" for every slot whose changed bit is set); empty
// for any other message or one shorter than 2 bytes.
std::string CCID_Inner_DescribeInterrupt(const uint8_t *message, uint64_t n);

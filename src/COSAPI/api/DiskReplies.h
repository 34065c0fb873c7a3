// Readers of the fingerprint and secure disks' replies that the PIN and
// device objects interpret: the PIN state data of a disk command reply, and
// the raw 512-byte answers of the vendor read commands (serial number,
// version word and disk text, challenge). Each reads only within the bytes
// given and writes its output only on success, except where noted.
#pragma once
#include <cstdint>

#include "COSCommon.h"

// Retry counter of a 0x52 reply: its second data byte. DATA_LEN_ERROR below
// two bytes.
CosRet DiskReply_RetryCount(const uint8_t *data, uint64_t length, uint64_t *count);
// PIN initialisation state of a 0x52 reply: 1 when the first data byte is 0,
// else 0. DATA_LEN_ERROR without data.
CosRet DiskReply_InitState(const uint8_t *data, uint64_t length, uint8_t *state);

// Serial number (CDB 3C 03): byte 0 the length n, then n bytes. The 32-byte
// field is zeroed first, in every case; n above 31 or past the reply gives
// BUFFER_TOO_SMALL / RECEIVE_DATA_INVALID; otherwise the n bytes and a zero.
CosRet DiskReply_Serial(const uint8_t *reply, uint64_t length, uint8_t field[32]);
// Version word (CDB 3C 05 01): reply bytes 0..3 as a little-endian word.
CosRet DiskReply_Version(const uint8_t *reply, uint64_t length, uint32_t *version);
// Disk text (CDB 3C 05 01): byte i of the 32-byte field is reply byte 4 + 2i
// (the low bytes of 24 UTF-16LE characters); the rest of the field zero.
// Needs 52 reply bytes.
CosRet DiskReply_DiskText(const uint8_t *reply, uint64_t length, uint8_t field[32]);
// Version text (command 0x7F): the data up to its first zero byte (all of it
// without one); above 127 characters RECEIVE_DATA_INVALID; else copied with
// a terminating zero into the 128-byte text.
CosRet DiskReply_VersionText(const uint8_t *data, uint64_t length, char text[128]);
// Disk identifier (command 0x7E): above 32 bytes BUFFER_TOO_SMALL; else the
// 64-byte field is zeroed and the data copied to its start.
CosRet DiskReply_DiskId(const uint8_t *data, uint64_t length, uint8_t field[64]);
// Challenge (CDB 3C 06 01): `wanted` bytes from reply offset 32;
// RECEIVE_DATA_INVALID when the reply holds fewer than 32 + wanted bytes.
CosRet DiskReply_Challenge(const uint8_t *reply, uint64_t length, uint8_t *out, uint64_t wanted);

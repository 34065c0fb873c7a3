// The device-information replies of the USB fingerprint modules and where
// each lands in _COSAPI_DevInfo. One rule per command: the reply-data length
// it accepts and the fields it writes. A reply outside its lengths writes
// nothing; bytes of the record that the rule (or the asked flags) do not
// cover are never touched.
//
//   command  reply data            written
//   0xA1     at least 38 bytes     0..3 version word -> bytes 36..39, then byte 36 + 1 (flag 0x10);
//                                  4 capacity (0x800); 5 first index (0x1000);
//                                  6..37 serial number -> bytes 4..35 (0x8); bytes past 37 ignored
//   0xB7     at least 1 byte       byte 0 -> presses per enrolment and first-phase presses
//   0xA7     at least 64 bytes     bytes 0..1 big-endian -> product identifier
//   0xA9     at most 127 bytes     the text at byte 86, NUL right after it
//   0xFC     at most 32 bytes      the identifier at byte 316, the rest of its 32 bytes 0xFF
#pragma once
#include <cstdint>

#include "COSAPI_Types.h"
#include "COSCommon.h"

// Module command bytes of the information replies.
enum : uint8_t {
    WBFMODULE_CMD_DEVICEINFO = 0xA1,
    WBFMODULE_CMD_PRESSES = 0xB7,
    WBFMODULE_CMD_PRODUCTID = 0xA7,
    WBFMODULE_CMD_VERSIONTEXT = 0xA9,
    WBFMODULE_CMD_MODULEID = 0xFC,
};

// Writes the reply of `command` into `info`. `flags` selects the fields of the
// 0xA1 reply (the other replies fill their whole group). ARGUMENTBAD for a
// null record, null data with a length, or a command without a rule;
// RECEIVE_DATA_INVALID, with nothing written, for a length the rule refuses.
CosRet WBFModuleInfo_ParseReply(uint8_t command, const uint8_t *data, uint64_t length, uint32_t flags,
                                _COSAPI_DevInfo *info);

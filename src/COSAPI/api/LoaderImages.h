// Readers of the firmware images the boot loaders take, and the progress rule
// every download reports by. Each reader takes the whole image and a position
// in it and returns the next unit (or the end of the script) or a refusal; it
// never reads outside [image, image + length). A refusal is returned before
// the unit concerned would be sent, so a download stops with everything before
// it sent and nothing of it. A NULL image (allowed only with length 0) or a
// NULL unit is ARGUMENTBAD.
//
//   image                      unit                                 refusals
//   hex text script            one line of hex digits ending in LF  line of more than 2048 characters
//                              (CR LF allowed)                      before its LF: ARGUMENTBAD
//   loader records             7-byte header, data length n (LE16   header cut off, data running past
//                              at bytes 5..6), n data bytes         the end: IN_DATA_INVALID
//   module frame stream        frame of L + 10 bytes, L (BE16 at    header cut off, L = 0, frame
//                              bytes 6..7), command at byte 8       running past the end: IN_DATA_INVALID
//   JRX text script            'U', text, LF                        'U' last, no LF after the text:
//                                                                   ARGUMENTBAD
//   APDU records               CLA INS P1 P2, 1 byte, Lc (LE16 at   as loader records
//                              bytes 5..6), Lc data bytes
#pragma once
#include <cstdint>

#include "COSCommon.h"

// Done / total x 100 in double precision (divide first), truncated, at most
// 100. A total of 0 counts as done.
unsigned long LoaderImage_Progress(uint64_t done, uint64_t total);

// One unit read from an image: `end` set when the script ends at `position`;
// otherwise the unit's bytes are [begin, begin + size) and the next unit
// starts at `next`.
struct LoaderImageUnit {
    bool end = false;
    uint64_t begin = 0;
    uint64_t size = 0;
    uint64_t next = 0;
};

// Longest hex line, CR included, before its LF.
constexpr uint64_t kLoaderHexLineMax = 2048;
// Loader-record and APDU-record headers.
constexpr uint64_t kLoaderRecordHeader = 7;
// Bytes of a module frame around its L payload bytes; the header before the
// command byte.
constexpr uint64_t kLoaderFrameOverhead = 10;
constexpr uint64_t kLoaderFrameHeader = 8;

// The next line of a hex text script: its text without LF and without a
// trailing CR. The script ends where no LF follows before a NUL byte or the
// image's end, and at an empty line (LF at `position`).
CosRet LoaderImage_HexLine(const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit);

// The next loader record or APDU record: the whole record, header included.
// `position` must be below `length`.
CosRet LoaderImage_Record(const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit);

// The next module frame: the command byte and its data (L bytes from frame
// byte 8); `next` is past the frame's checksum. `position` must be below
// `length`.
CosRet LoaderImage_ModuleFrame(const uint8_t *image, uint64_t length, uint64_t position,
                               LoaderImageUnit *unit);

// The next line of a JRX text script: the text between 'U' and LF. The
// script ends at a line that does not begin with 'U' and at the image's end.
CosRet LoaderImage_JRXLine(const uint8_t *image, uint64_t length, uint64_t position, LoaderImageUnit *unit);

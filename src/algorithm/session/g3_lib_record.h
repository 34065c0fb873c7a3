// Byte records of feature sets and templates, and the envelope they are
// stored and handed over in.
//
// G record: one feature set. An 11-byte header ('G', flags, N, width, height,
// desc_type, coverage, quality), N feature records of 8 + D bytes, then the
// optional image, bit-mask and byte-map sections. D (the descriptor bytes kept
// per feature) is not stored: 16 when the option record's ml_descriptor is
// set, else (desc_type x 162 + 7) / 8; writer and reader use the same option
// record.
// E record: a template. A 40-byte header ('E', 2, S, the 8-byte check at
// 4..11, the easy-mode counter at 12, the list flag at 13) and S G records.
// D envelope: 'D', a 24-bit big-endian length L = n + 1, then 'E' and the n
// record bytes, AES-256-ECB over the whole 16-byte blocks of those L bytes
// (the last L mod 16 bytes stay clear) under the per-installation template
// key (E records) or probe key (G records). The envelope hides the record and
// catches damage; it is not an authenticated seal.
//
// Multi-byte integers of the records are little-endian. Every reader takes
// the number of bytes it may read and checks each count and size the record
// states against the bytes left before reading it.
//
// Results: 0 success; -1000 out of memory; -1001 a malformed record or a set
// the format cannot hold; -1002 a null argument; the envelope's codes are
// listed with its functions.
#pragma once
#include "g3_lib.h"
#include "g3_sensor_config.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G3_G_HEADER_SIZE 11
#define G3_E_HEADER_SIZE 40
#define G3_E_CHECK_OFFSET 4
#define G3_E_CHECK_SIZE 8
#define G3_E_EASY_MODE_OFFSET 12
#define G3_E_FLAG_OFFSET 13
// Bytes an envelope adds to its record; writers allocate their buffers
// G3_RECORD_SLACK bytes longer than the record so it can be sealed in place.
#define G3_ENVELOPE_OVERHEAD 5
#define G3_RECORD_SLACK 8
// Largest envelope the opener accepts: a largest template plus the overhead.
#define G3_MAX_ENVELOPE_SIZE (G3_MAX_TEMPLATE_SIZE + G3_ENVELOPE_OVERHEAD)

// Key selector of the envelope functions.
#define G3_PROBE_KEY_SELECTOR 0
#define G3_TEMPLATE_KEY_SELECTOR 1

// Descriptor bytes of one feature record for a set of descriptor type t.
int32_t g3_record_descriptor_bytes(uint8_t desc_type, const g3_option *opt);

// Bytes of the set's G record (valid entries only, the sections it has); 0
// for a null set or option record.
size_t estimate_feature_length(const g3_features *set, const g3_option *opt);

// Writes the G record into buffer, which holds estimate_feature_length bytes.
// Bytes written, or -1001 (desc_type above 3, coverage above 128, more than
// 4096 valid entries, a mask side outside 0..255, an entry with flag above 1
// or angle above 359; the buffer may then hold a partial record), -1002.
int32_t g3_compress_feature_to_buffer(const g3_features *set, uint8_t *buffer, const g3_option *opt);

// *length receives the record's length; with a null buffer pointer that is
// all. Otherwise a buffer of length + 8 bytes is allocated, stored through
// buffer and filled; on -1001 it is still stored for the caller to release
// (KSFree). 0, -1000, -1001, -1002.
int32_t g3_compress_feature(const g3_features *set, uint8_t **buffer, int32_t *length, const g3_option *opt);

// Reads one G record from the length bytes at buffer into a new set stored
// through out (null on failure). Bytes consumed, or -1000, -1001 (bad magic or
// flags, N above 4096, desc_type or coverage out of range, an angle of 360 or
// more, bit mask and byte map of different sizes, or a record that states
// more bytes than length holds), -1002.
int32_t g3_decompress_feature(g3_features **out, const uint8_t *buffer, size_t length, const g3_option *opt);

// Writes the E record of the list's sets that have at least min_pairs valid
// features into a new buffer of *length + 8 bytes (check bytes 0). With a
// null buffer pointer only *length is set. 0, -1000, -1001 (set count outside
// 1..64, a null set or one of more than 4096 entries, a set the G writer
// refuses; the buffer is then released and *buffer null), -1002.
int32_t g3_compress_enroll_feature(const g3_enroll_feature *list, uint8_t **buffer, int32_t *length,
                                   const g3_option *opt);

// State of the chunked E writer; the caller zeroes it before the first call.
typedef struct g3_compress_step_state {
    uint8_t set_index;     // next set
    int32_t in_set;        // 1 while the entries of a set are being written
    int16_t feature_index; // next entry of that set
    int16_t chunk_used;    // bytes written into the current buffer
    int32_t total;         // bytes written so far in all buffers
} g3_compress_step_state;

// Writes the bytes of g3_compress_enroll_feature (sections left out, so
// every G header has flags 0x02) into a series of buffers of length bytes (at
// least 128; at most 32767 of them are used per call). 0 when the record is
// complete, 1 when the buffer is full and another call is needed; after each
// call state->chunk_used bytes of the buffer are part of the record. -1001,
// -1002 as the E writer.
int32_t g3_compress_enroll_feature_multiple_step(const g3_enroll_feature *list, uint8_t *buffer,
                                                 int32_t length, g3_compress_step_state *state,
                                                 const g3_option *opt);

// Reads the E record of length bytes into list (at least S slots): count S,
// flag from byte 13, S new sets. When a set fails the sets read so far are
// released and their slots emptied (count stays S) and the G reader's code
// is returned. 0, -1000, -1001, -1002 (also a list with fewer than S slots).
// The check and byte 12 are not looked at.
int32_t g3_decompress_enroll_feature(g3_enroll_feature *list, const uint8_t *buffer, size_t length,
                                     const g3_option *opt);

// The E writer with the process's option record, then the check of bytes
// 40..end stored at 4..11. Codes as the E writer.
int32_t g3_compress_enroll_feature_with_crc(const g3_enroll_feature *list, uint8_t **buffer, int32_t *length);

// 0 when the E record's check bytes are all 0 or equal the check of bytes
// 40..length-1; -1025 otherwise (also for a null or short record).
int32_t check_g3_compressed_crc(const uint8_t *record, size_t length);

// Byte 12 of an E record of at least 40 bytes. set: 0, -1028 null record,
// -1010 not an E record (byte 0 not 'E', byte 1 & 0x0E not 2, S outside
// 1..64). get: 0, -1028 null record or output.
int32_t set_easy_mode_counter(uint8_t *record, uint8_t counter);
int32_t get_easy_mode_counter(const uint8_t *record, uint8_t *counter);

// The list as a stored template: checked E record (easy-mode counter from
// *easy_mode, 0 when null) sealed in a D envelope with the template key, in a
// new buffer stored through buffer (release with KSFree), its length through
// length. 0; the E writer's codes; -1008 when the record is longer than 286720
// bytes (the buffer stays with the caller); -1010; the sealer's codes.
int32_t g3_pack_enroll_template(const g3_enroll_feature *list, uint8_t **buffer, int32_t *length,
                                uint8_t *easy_mode);

// Opens a stored template: a new 64-slot list stored through list and the
// easy-mode counter through easy_mode (may be null). 0; -1000 null list
// pointer or template, or no memory for the list; -1008 a length outside
// 1..286725; -1009 no memory for the working copy; -1010 not an envelope
// sealed with this installation's template key; -1001 a malformed record;
// -1025 a damaged record. After a -1025 or a reader failure the list stays
// with the caller, who releases it.
int32_t g3_unpack_enroll_template(g3_enroll_feature **list, const uint8_t *stored, int32_t length,
                                  uint8_t *easy_mode);

// Seals the *length record bytes at buffer (which has room for 5 more) in a
// D envelope in place; *length becomes the envelope's length. Selector not 0:
// template key, 0: probe key. 0; -1007 null argument; -1008 a length below 1
// or one whose envelope length does not fit 24 bits; -1009 no memory, or the
// key or cipher failed (the buffer is then unchanged).
int32_t g3api_encrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector);
// Opens the envelope of *length bytes at buffer in place and moves the
// record to the start; *length becomes the record's length. The buffer
// changes also on failure. 0; -1007; -1008 a length outside 1..286725; -1010
// wrong lead byte, length field, key, or a cipher failure.
int32_t g3api_decrypt_feature(uint8_t *buffer, int32_t *length, int32_t selector);

// Opens an enveloped probe (probe key) and reads its G record into a new set
// stored through out. 0; -1007 null argument; -1009 no memory for the copy;
// the opener's code; -1027 the opened probe is not a readable G record.
int32_t g3_unpack_verify_template(g3_features **out, const uint8_t *envelope, int32_t length);

#ifdef __cplusplus
}
#endif

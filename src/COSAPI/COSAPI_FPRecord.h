// Fingerprint template references and the enrolment and verification messages
// that carry them across the function interface. Every record type is a plain
// heap record with its own init, free, new and delete functions; arrays made
// by a new function are released by the matching delete function.
#pragma once
#include <cstdint>

// Kind of a fingerprint record.
enum _COSAPI_FPDataType : uint32_t {
    COSAPI_FPDATA_EMPTY = 0,
    COSAPI_FPDATA_INDEX = 1, // names a template slot on the device
    COSAPI_FPDATA_DATA = 2,  // carries template bytes
};

struct _COSAPI_FPRecord {
    uint32_t type;   // _COSAPI_FPDataType
    uint64_t value;  // index: the slot; data: pointer to a new[] block owned by the record; empty: 0
    uint64_t length; // data: number of bytes at value; otherwise 0
};

// Input of an enrolment. The module families need an index record (the slot
// to fill) and send the options as bits 2, 1 and 0 of their flags byte.
struct _COSAPI_EnrollFPMessage {
    _COSAPI_FPRecord record;
    uint64_t presses;
    uint8_t option1; // set when nonzero
    uint8_t option2;
    uint8_t option3;
};

enum : uint32_t {
    COSAPI_VERIFY_RANGE = 1, // compare against a range of slots
    COSAPI_VERIFY_LIST = 2,  // compare against a list of records
};

// Input of a verification.
struct _COSAPI_VerifyFPMessage {
    uint32_t kind;
    union {
        // COSAPI_VERIFY_RANGE: the first slot (an index record, owned by the
        // message) and the number of slots.
        struct {
            _COSAPI_FPRecord record;
            uint64_t count;
        } range;
        // COSAPI_VERIFY_LIST: the caller's records; the message functions
        // never release them.
        struct {
            _COSAPI_FPRecord *records;
            uint64_t count;
        } list;
    } body;
};

// One output of a verification: the matched template and the value the device
// reports with the match (0 when none).
struct _COSAPI_VerifyFPResult {
    _COSAPI_FPRecord record;
    uint32_t value;
};

// Optional parameter of the state queries; no device family reads it.
struct _COSAPI_GetFPStatusParam;

// Three sensor settings, exchanged with the module as three bytes.
struct _COSAPI_FPSensorParam {
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
};

// A NULL record, message, result or out pointer gives 0x80000002 (ARGUMENTBAD);
// allocation failures give 0x80000009 (HOST_MEMORY) and change nothing.
extern "C" {
// Empty record; releases nothing (for records whose fields are not yet valid).
uint32_t COSAPI_InitFPRecord(_COSAPI_FPRecord *record);
// Index record. A data block the record holds is released first (its length
// becomes 0); otherwise the length is kept.
uint32_t COSAPI_InitFPRecord_Index(_COSAPI_FPRecord *record, uint64_t index);
// Data record holding a copy of bytes; releases the record's earlier data.
uint32_t COSAPI_InitFPRecord_Data(_COSAPI_FPRecord *record, const uint8_t *bytes, uint64_t length);
// Data record with a new uninitialised buffer; releases the earlier data.
uint32_t COSAPI_InitFPRecord_Buffer(_COSAPI_FPRecord *record, uint64_t length);
// Releases the data of a data record, then empties the record.
uint32_t COSAPI_FreeFPRecord(_COSAPI_FPRecord *record);
// Replaces destination with a copy of source (data deep-copied). An empty or
// unknown source, or a data source without bytes, empties the destination and
// gives 0x80000002.
uint32_t COSAPI_CopyFPRecord(_COSAPI_FPRecord *destination, const _COSAPI_FPRecord *source);
// count empty records in one heap block (count 0 still gives a block).
uint32_t COSAPI_NewFPRecord(uint64_t count, _COSAPI_FPRecord **records);
// Releases each record's data, then the block; NULL is ignored.
void COSAPI_DeleteFPRecord(_COSAPI_FPRecord *records, uint64_t count);

uint32_t COSAPI_InitEnrollFPMessage(_COSAPI_EnrollFPMessage *message);
uint32_t COSAPI_FreeEnrollFPMessage(_COSAPI_EnrollFPMessage *message);
uint32_t COSAPI_NewEnrollFPMessage(uint64_t count, _COSAPI_EnrollFPMessage **messages);
void COSAPI_DeleteEnrollFPMessage(_COSAPI_EnrollFPMessage *messages, uint64_t count);

// Kind 0 with the whole body cleared.
uint32_t COSAPI_InitVerifyFPMessage(_COSAPI_VerifyFPMessage *message);
// Frees a range message's record, then initialises; a list stays its owner's.
uint32_t COSAPI_FreeVerifyFPMessage(_COSAPI_VerifyFPMessage *message);
uint32_t COSAPI_NewVerifyFPMessage(uint64_t count, _COSAPI_VerifyFPMessage **messages);
void COSAPI_DeleteVerifyFPMessage(_COSAPI_VerifyFPMessage *messages, uint64_t count);

uint32_t COSAPI_InitVerifyFPResult(_COSAPI_VerifyFPResult *result);
uint32_t COSAPI_FreeVerifyFPResult(_COSAPI_VerifyFPResult *result);
uint32_t COSAPI_NewVerifyFPResult(uint64_t count, _COSAPI_VerifyFPResult **results);
void COSAPI_DeleteVerifyFPResult(_COSAPI_VerifyFPResult *results, uint64_t count);
}

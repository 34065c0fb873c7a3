// Fingerprint objects of the match-on-chip modules: the USB modules on the
// vendor-class transport (FPAPI_WBFMOCFPModule, and FPAPI_WBFMOCDataFPModule
// with its identifier table), and those reached through HID reports
// (FPAPI_HIDMOCFPModule), a USB mass-storage bridge (FPAPI_FelvoModule) and a
// serial line (FPAPI_SerialMOCFPModule). They speak the USB module's command
// set with its request builders and reply readers (MOCCommands.h,
// MOCTableRecord.h) and check in the same order: transport (BASEAPI_INVALID),
// reply parser (RECVPARSER_INVALID), arguments, exchange, status, reply
// length, caller buffer.
//
// Every exchange: compose the command in a fresh CmdSet_SModule, send it with
// the transport's current channel (encrypted exactly while one is set), map
// the reply status with RecvParser_SModule; only on 0 are reply data read.
// Command fields are never truncated: a slot or count that does not fit its
// 16-bit field, a slot that does not fit a one-byte slot field (list verify,
// compare) or a press count above 255 is ARGUMENTBAD with nothing sent.
//
// One engine, MOCLinkFPAPI<Transport>, runs every operation; a MOCLinkTable
// row holds what sets the families apart: per operation the context (the
// caller's, or a copy with a timeout of its own) and the HID reply timeout;
// whether a list verification needs the module's list-verify flag; how many
// exchanges a state poll may take on the module's CRC errors; whether kind 3
// images come as the chunked upload, and the read length of its exchanges;
// the BIOS slot list and the module's slot comparison where the family has
// them; how long the slot bitmap is; whether records may be data records.
//
// Slot lists are bitmaps (slot n is bit n % 8 of byte n / 8); the linked
// modules' are 32 bytes (slots 0 to 255): shorter is RECEIVE_DATA_INVALID,
// bytes past 32 are ignored. The USB modules' bitmaps are read whole, and
// must carry a bit for each slot the module reported (the published
// feature's slot capacity; at least one byte when none is known): shorter is
// RECEIVE_DATA_INVALID too, so a cut reply never reads as free slots.
// Without the module's comparison, record comparison is the host's (FPAPI);
// without the BIOS list it is not supported.
#pragma once
#include <cstdint>
#include <vector>

#include "BaseAPIEx_Clock.h"
#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "BaseAPIEx_WBFKey.h"
#include "DefaultAPI.h"

class RecvParser_SModule;

// First 38 bytes of the 0xA1 reply data, as they come.
struct _AutoModuleSysParam {
    uint8_t version[4];
    uint8_t capacity;
    uint8_t firstIndex;
    uint8_t serial[32];
};
static_assert(sizeof(_AutoModuleSysParam) == 38, "the module's system parameters are 38 bytes");

// How one operation is exchanged.
struct MOCLinkOp {
    bool supported = false;
    uint32_t contextMs = 0;      // 0: the caller's context unchanged; else a copy with this timeout
    uint32_t replyTimeoutMs = 0; // HID only: the report record's timeout, 0 = none
};

// A family's row. Every field left out keeps its default: the operation not
// supported, nothing else asked of the module.
struct MOCLinkTable {
    MOCLinkOp enroll;     // 0x31
    MOCLinkOp enrollPoll; // 0xF1 of an enrolment
    MOCLinkOp verify;     // 0x32, 0x33
    MOCLinkOp verifyPoll; // 0xF1 of a verification
    MOCLinkOp abort;      // 0xF2
    MOCLinkOp calibrate;  // 0x40
    MOCLinkOp list;       // 0x1F
    MOCLinkOp biosList;   // 0x1E (supported: getFPListBios reads it)
    MOCLinkOp remove;     // 0x0C, 0x0D
    MOCLinkOp image;      // 0x43..0x45
    MOCLinkOp sysParam;   // 0xA1
    MOCLinkOp compare;    // 0xA3 (supported: the module compares two slots)
    MOCLinkOp chunk;      // 0x46, 0x47 (supported: kind 3 is the chunked upload)
    bool listVerifyNeedsFlag = false; // else a list verification is always sent
    bool listBitmap32 = false;        // the slot bitmap is the reply's first 32 bytes; else all of it,
                                      // at least a bit for each slot the module reported
    bool dataRecords = false;         // verification and deletion take data records too
    unsigned pollExchanges = 1;       // exchanges a state poll may take while the module reports CRC errors
    uint64_t chunkReadLength = 0;     // read length of each 0x47 exchange; 0: the transport's default
};

extern const MOCLinkTable kMOCLink_WBF, kMOCLink_WBFData, kMOCLink_HID, kMOCLink_Felvo, kMOCLink_Serial;

// The clock of the chunked upload's ready queries; tests put a fake here.
// NULL restores the system clock.
void FPAPI_MOCLinks_SetClock(const BaseAPIEx_Clock *clock);

template <class Transport> class MOCLinkFPAPI : public TransportAPI<FPAPI, Transport>
{
public:
    // Module commands of the family.
    enum Command : uint8_t {
        CMD_ENROLL = 0x31,
        CMD_POLL = 0xF1,
        CMD_VERIFY_RANGE = 0x32,
        CMD_VERIFY_LIST = 0x33,
        CMD_ABORT = 0xF2,
        CMD_CALIBRATE = 0x40,
        CMD_LIST = 0x1F,
        CMD_LIST_BIOS = 0x1E,
        CMD_DELETE = 0x0C,
        CMD_DELETE_ALL = 0x0D,
        CMD_COMPARE = 0xA3,
        CMD_IMAGE = 0x43, // + kind (0, 1, 2)
        CMD_SYS_PARAM = 0xA1,
        CMD_TABLE_READ = 0xA6,
        CMD_TABLE_WRITE = 0xA5,
        CMD_UPLOAD_START = 0x46,
        CMD_UPLOAD_READ = 0x47,
    };
    static constexpr uint8_t kImageKinds = 3;
    static constexpr uint8_t kChunkedKind = 3;
    // The ready query ends after the modules' image timeout.
    static constexpr uint64_t kReadyLimitMs = 60000;
    static constexpr uint64_t kReadyPauseMs = 10;

    MOCLinkFPAPI(Transport *transport, const MOCLinkTable &table);
    ~MOCLinkFPAPI() override;

    const MOCLinkTable &table() const { return *m_table; }
    uint64_t enrollIndex() const { return m_enrollIndex; }

    // 0x31 for an index record of a slot up to 0xFFFF and up to 255 presses;
    // the slot becomes the enrol index once the module accepted.
    CosRet enrollFP(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *message) override;
    // One poll (mass storage: repeated on CRC errors); on completion the
    // record (if given) becomes the enrol index. DEV_STATE_INVALID when no
    // enrolment start was accepted through this object.
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *record) override;
    // 0x32 or 0x33 for the message; data records name slots where the table
    // says so.
    CosRet verifyFP(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPMessage *message) override;
    using FPAPI::verifyFP;
    // ARGUMENTBAD for a NULL count; BUFFER_TOO_SMALL (*count = 1) for a
    // result array of no room, nothing sent; on a match the first result gets
    // the slot (resultRecord) and value, *count 1.
    CosRet getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_VerifyFPResult *results, uint64_t *count) override;
    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    // NOT_SUPPORTED, nothing sent, where the table has no calibration.
    CosRet calibrateFP(void *handle, _cosDeviceContext *context) override;
    // ARGUMENTBAD for a NULL count, tested before anything else.
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    // Where the table has it, as getFPList with 0x1E; else the default.
    CosRet getFPListBios(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                         uint64_t *count) override;
    // NULL records delete all (0x0D); else the records' slots one by one.
    CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                    uint64_t count) override;
    // Kinds 0..2 (0x43..0x45); kind 3 the chunked upload where the table has
    // it; others NOT_SUPPORTED. A NULL buffer asks for the length; a short one
    // is BUFFER_TOO_SMALL with *length unchanged.
    CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                          uint64_t *length) override;
    // Where the table has the module's comparison: index records of the same
    // slot are equal without a command; otherwise the module compares the two
    // slots (0xA3, one byte each). Else the host's comparison.
    CosRet isFPRecordsEqual(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *first,
                            const _COSAPI_FPRecord *second) override;

    // 0xA1; RECEIVE_DATA_INVALID below 38 bytes.
    CosRet readSysPara(void *handle, _cosDeviceContext *context, _AutoModuleSysParam *param);
    // 0x0C [first BE16, count BE16].
    CosRet deleteCharacter(void *handle, _cosDeviceContext *context, uint64_t first, uint64_t count);
    // 0x0D.
    CosRet deleteAllCharacters(void *handle, _cosDeviceContext *context);
    // 0x1F: the used slots as index records, ascending. A NULL records array
    // asks for the count; a count below the number of used slots is
    // BUFFER_TOO_SMALL with the number needed in *count and nothing written.
    CosRet readIndexTable(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records, uint64_t *count);

protected:
    CosRet ready() const;
    // 0x31 for the message, a slot up to maxSlot; once the module accepted,
    // the slot becomes the enrol index.
    CosRet startEnroll(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *message,
                       uint64_t maxSlot);
    // One poll of the enrolment; DEV_STATE_INVALID when the module reports
    // completion but no enrolment was started through this object.
    CosRet pollEnroll(void *handle, _cosDeviceContext *context);
    // The record a verification result names the matched slot with: an
    // index record.
    virtual CosRet resultRecord(void *handle, _cosDeviceContext *context, uint16_t slot, _COSAPI_FPRecord *record);
    CosRet readList(void *handle, _cosDeviceContext *context, const MOCLinkOp &op, uint8_t command,
                    _COSAPI_FPRecord *records, uint64_t *count);
    CosRet exchange(void *handle, const _cosDeviceContext *context, const MOCLinkOp &op, uint8_t command,
                    const uint8_t *data, uint64_t length, std::vector<uint8_t> *reply = nullptr,
                    uint64_t readLength = 0);
    CosRet poll(void *handle, _cosDeviceContext *context, const MOCLinkOp &op, std::vector<uint8_t> *reply);
    CosRet chunkedImage(void *handle, const _cosDeviceContext *context, uint8_t *buffer, uint64_t *length);
    CosRet upload(void *handle, const _cosDeviceContext *context, std::vector<uint8_t> &image);

    const MOCLinkTable *m_table;
    RecvParser_SModule *m_recvParser;
    uint64_t m_enrollIndex = 0;   // slot of the last enrolment start the module accepted
    bool m_enrollStarted = false; // an enrolment start was accepted through this object
};

extern template class MOCLinkFPAPI<BaseAPIEx_WBFKey>;
extern template class MOCLinkFPAPI<BaseAPIEx_HIDKey>;
extern template class MOCLinkFPAPI<BaseAPIEx_FelvoModule>;
extern template class MOCLinkFPAPI<BaseAPIEx_SerialFPModule>;

class FPAPI_HIDMOCFPModule : public MOCLinkFPAPI<BaseAPIEx_HIDKey>
{
public:
    explicit FPAPI_HIDMOCFPModule(BaseAPIEx_HIDKey *transport) : MOCLinkFPAPI(transport, kMOCLink_HID) {}
};

class FPAPI_FelvoModule : public MOCLinkFPAPI<BaseAPIEx_FelvoModule>
{
public:
    explicit FPAPI_FelvoModule(BaseAPIEx_FelvoModule *transport) : MOCLinkFPAPI(transport, kMOCLink_Felvo) {}
};

class FPAPI_SerialMOCFPModule : public MOCLinkFPAPI<BaseAPIEx_SerialFPModule>
{
public:
    explicit FPAPI_SerialMOCFPModule(BaseAPIEx_SerialFPModule *transport)
        : MOCLinkFPAPI(transport, kMOCLink_Serial)
    {
    }
};

// Fingerprint objects of the match-on-chip modules reached through HID
// reports (FPAPI_HIDMOCFPModule), a USB mass-storage bridge
// (FPAPI_FelvoModule) and a serial line (FPAPI_SerialMOCFPModule). They speak
// the USB module's command set with its request builders and reply readers
// (MOCCommands.h, MOCTableRecord.h) and check in the same order: transport
// (BASEAPI_INVALID), reply parser (RECVPARSER_INVALID), arguments, exchange,
// status, reply length, caller buffer.
//
// One engine, MOCLinkFPAPI<Transport>, runs every operation; a MOCLinkTable
// row holds what sets the three apart: per operation the context (the
// caller's, or a copy with a timeout of its own) and the HID reply timeout;
// whether a list verification needs the module's list-verify flag; how many
// exchanges a state poll may take on the module's CRC errors; whether kind 3
// images come as the chunked upload, and the read length of its exchanges.
//
// Slot lists are 32-byte bitmaps (slots 0 to 255): shorter is
// RECEIVE_DATA_INVALID, bytes past 32 are ignored. Record comparison is the
// host's (FPAPI), the BIOS list is not supported.
#pragma once
#include <cstdint>
#include <vector>

#include "BaseAPIEx_Clock.h"
#include "BaseAPIEx_Disk.h"
#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_Serial.h"
#include "DefaultAPI.h"
#include "FPAPI_WBFMOCBase.h"

class RecvParser_SModule;

// How one operation is exchanged.
struct MOCLinkOp {
    bool supported;
    uint32_t contextMs;      // 0: the caller's context unchanged; else a copy with this timeout
    uint32_t replyTimeoutMs; // HID only: the report record's timeout, 0 = none
};

struct MOCLinkTable {
    MOCLinkOp enroll;     // 0x31
    MOCLinkOp enrollPoll; // 0xF1 of an enrolment
    MOCLinkOp verify;     // 0x32, 0x33
    MOCLinkOp verifyPoll; // 0xF1 of a verification
    MOCLinkOp abort;      // 0xF2
    MOCLinkOp calibrate;  // 0x40
    MOCLinkOp list;       // 0x1F
    MOCLinkOp remove;     // 0x0C, 0x0D
    MOCLinkOp image;      // 0x43..0x45
    MOCLinkOp sysParam;   // 0xA1
    MOCLinkOp chunk;      // 0x46, 0x47 (supported: kind 3 is the chunked upload)
    bool listVerifyNeedsFlag; // else a list verification is always sent
    unsigned pollExchanges;   // exchanges a state poll may take while the module reports CRC errors
    uint64_t chunkReadLength; // read length of each 0x47 exchange; 0: the transport's default
};

extern const MOCLinkTable kMOCLink_HID, kMOCLink_Felvo, kMOCLink_Serial;

// The clock of the chunked upload's ready queries; tests put a fake here.
// NULL restores the system clock.
void FPAPI_MOCLinks_SetClock(const BaseAPIEx_Clock *clock);

template <class Transport> class MOCLinkFPAPI : public TransportAPI<FPAPI, Transport>
{
public:
    static constexpr uint8_t CMD_UPLOAD_START = 0x46;
    static constexpr uint8_t CMD_UPLOAD_READ = 0x47;
    static constexpr uint8_t kChunkedKind = 3;
    // The ready query ends after the modules' image timeout.
    static constexpr uint64_t kReadyLimitMs = 60000;
    static constexpr uint64_t kReadyPauseMs = 10;

    MOCLinkFPAPI(Transport *transport, const MOCLinkTable &table);
    ~MOCLinkFPAPI() override;

    const MOCLinkTable &table() const { return *m_table; }
    uint64_t enrollIndex() const { return m_enrollIndex; }

    // 0x31 for an index record of a slot up to 0xFFFF; the slot becomes the
    // enrol index once the module accepted.
    CosRet enrollFP(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *message) override;
    // One poll (mass storage: repeated on CRC errors); on completion the
    // record (if given) becomes the enrol index. DEV_STATE_INVALID when no
    // enrolment start was accepted through this object.
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *record) override;
    CosRet verifyFP(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPMessage *message) override;
    using FPAPI::verifyFP;
    // ARGUMENTBAD for a NULL count; BUFFER_TOO_SMALL (*count = 1) for a
    // result array of no room, nothing sent; on a match the first result gets
    // the slot and value, *count 1.
    CosRet getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_VerifyFPResult *results, uint64_t *count) override;
    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    // NOT_SUPPORTED, nothing sent, where the table has no calibration.
    CosRet calibrateFP(void *handle, _cosDeviceContext *context) override;
    // ARGUMENTBAD for a NULL count, tested before anything else.
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                    uint64_t count) override;
    // Kinds 0..2 (0x43..0x45); kind 3 the chunked upload where the table has
    // it; others NOT_SUPPORTED. A NULL buffer asks for the length; a short one
    // is BUFFER_TOO_SMALL with *length unchanged.
    CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                          uint64_t *length) override;

    CosRet readSysPara(void *handle, _cosDeviceContext *context, _AutoModuleSysParam *param);
    CosRet deleteCharacter(void *handle, _cosDeviceContext *context, uint64_t first, uint64_t count);
    CosRet deleteAllCharacters(void *handle, _cosDeviceContext *context);
    // 0x1F: the used slots of the first 32 bitmap bytes as index records.
    CosRet readIndexTable(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records, uint64_t *count);

protected:
    CosRet ready() const;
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

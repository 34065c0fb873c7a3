// What the two fingerprint objects of the USB match-on-chip modules share:
// the exchange of one module command over the vendor-class transport, the
// start-and-poll of enrolment and verification, and the operations both
// answer alike (abort, calibrate, BIOS slot list, sensor images, system
// parameters, deleting slots, reading a slot bitmap).
//
// Every exchange: compose the command in a fresh CmdSet_SModule, send it with
// the transport's current channel (encrypted exactly while one is set), map
// the reply status with RecvParser_SModule; only on 0 are reply data read.
// Checks run in this order: transport (BASEAPI_INVALID), reply parser
// (RECVPARSER_INVALID), the operation's arguments, then the exchange.
//
// Command fields are never truncated: a slot or count that does not fit its
// 16-bit field, a slot that does not fit a one-byte slot field (list verify,
// compare) or a press count above 255 is ARGUMENTBAD with nothing sent.
#pragma once
#include <cstdint>
#include <vector>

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

// The transport is kept as every API object keeps it (TransportAPI), not owned.
class FPAPI_WBFMOCBase : public TransportAPI<FPAPI, BaseAPIEx_WBFKey>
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
    };
    // Exchanges that run on a copy of the caller's context with a timeout of
    // their own, in milliseconds.
    static constexpr uint64_t kPollTimeoutMs = 2000;
    static constexpr uint64_t kCalibrateTimeoutMs = 5000;
    static constexpr uint64_t kImageTimeoutMs = 60000;
    static constexpr uint8_t kImageKinds = 3;

    explicit FPAPI_WBFMOCBase(BaseAPIEx_WBFKey *transport);
    ~FPAPI_WBFMOCBase() override;

    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    CosRet calibrateFP(void *handle, _cosDeviceContext *context) override;
    // ARGUMENTBAD for a NULL count, tested before anything else.
    CosRet getFPListBios(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                         uint64_t *count) override;
    // Kinds 0, 1, 2; others NOT_SUPPORTED. A NULL buffer asks for the length;
    // a short one is BUFFER_TOO_SMALL with *length unchanged.
    CosRet getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind, uint8_t *buffer,
                          uint64_t *length) override;

    // 0xA1; RECEIVE_DATA_INVALID below 38 bytes.
    CosRet readSysPara(void *handle, _cosDeviceContext *context, _AutoModuleSysParam *param);
    // 0x0C [first BE16, count BE16].
    CosRet deleteCharacter(void *handle, _cosDeviceContext *context, uint64_t first, uint64_t count);
    // 0x0D.
    CosRet deleteAllCharacters(void *handle, _cosDeviceContext *context);
    // 0x1F (bios 0) or 0x1E: the used slots as index records, ascending. A
    // NULL records array asks for the count; a count below the number of used
    // slots is BUFFER_TOO_SMALL with the number needed in *count and nothing
    // written.
    CosRet readIndexTable(void *handle, _cosDeviceContext *context, uint8_t bios, _COSAPI_FPRecord *records,
                          uint64_t *count);

protected:
    CosRet ready() const;
    // One exchange; timeoutMs 0 uses the caller's context as it is. Reply
    // data are stored in `reply` when given.
    CosRet exchange(void *handle, _cosDeviceContext *context, uint64_t timeoutMs, uint8_t command,
                    const uint8_t *data, uint64_t length, std::vector<uint8_t> *reply = nullptr);

    // 0x31 [slot BE16, presses, 00, option byte] for an index record whose
    // slot is at most maxSlot; the enrol index is left to the caller.
    CosRet sendEnroll(void *handle, _cosDeviceContext *context, const _COSAPI_EnrollFPMessage *message,
                      uint64_t maxSlot);
    // One poll of the enrolment; DEV_STATE_INVALID when the module reports
    // completion but no enrolment was started through this object.
    CosRet pollEnroll(void *handle, _cosDeviceContext *context);
    // 0x32 or 0x33 for the message; acceptData lets data records name slots.
    CosRet sendVerify(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPMessage *message,
                      bool acceptData);
    // One poll of the verification: ARGUMENTBAD for a NULL count,
    // BUFFER_TOO_SMALL (and *count = 1) for a result array of no room, with
    // nothing sent; then the matched slot and value of the reply.
    CosRet pollVerify(void *handle, _cosDeviceContext *context, const _COSAPI_VerifyFPResult *results,
                      const uint64_t *count, uint16_t &slot, uint16_t &value);
    // Deletes the records' slots one by one; NULL records delete all.
    CosRet deleteRecords(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                         uint64_t count, bool acceptData);

    RecvParser_SModule *m_recvParser;
    uint64_t m_enrollIndex = 0;   // slot of the last enrolment start the module accepted
    bool m_enrollStarted = false; // an enrolment start was accepted through this object
};

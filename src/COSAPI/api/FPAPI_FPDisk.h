// Fingerprint objects of the USB fingerprint disks. The disk keeps its
// template slots and matches on its own; the host starts an operation, polls
// its outcome and reads slot lists, slot names and per-slot verify flags.
// Every request is one Merisk command in the disk command block, sent with
// the vendor WRITE BUFFER block, the reply fetched with the vendor READ
// BUFFER block and mapped by RecvParser_Merisk.
//
// One implementation (FPDiskFingerprints) serves every class; what differs is
// a row of kFPDiskClasses (FPAPI_FPDisk.cpp):
//
//   class              transport          channel cipher                 new slot named by
//   FPAPI_FPDiskBase   BaseAPIEx_MevuVQ   transport's key when the flag  the disk (slot lists)
//     (Type1..Type3 the same, built with the flag true)
//   FPAPI_MevuDisk     BaseAPIEx_Mevu     always the transport's key     the disk (slot lists)
//   FPAPI_FPDiskKEZU   BaseAPIEx_MevuVQ   always the transport's key     the host (0x01 [slot])
//
// Checks run in this order: transport (BASEAPI_INVALID), reply parser
// (RECVPARSER_INVALID), the operation's arguments (ARGUMENTBAD), then the
// exchange. Slots travel as one byte and are never truncated: a slot above
// 255 (enrolment by the host, delete), above 15 (verify flag, which carries
// the slot in the high nibble) or of 200 and above (names) is ARGUMENTBAD
// with nothing sent; so is a name longer than 32 bytes.
#pragma once
#include <cstdint>

#include "BaseAPIEx_Disk.h"
#include "DefaultAPI.h"
#include "FPSlotLists.h"

class RecvParser_Merisk;

// The columns in which the disk classes differ.
struct FPDiskClassRow {
    enum class Channel { ByFlag, Always };
    enum class NewSlot { ChosenByDisk, NamedByHost };
    const char *name;
    Channel channel;
    NewSlot newSlot;
};

enum class FPDiskClass { Base, Mevu, KEZU };

template <class Holder> class FPDiskFingerprints : public Holder
{
public:
    // Merisk command bytes of the fingerprint operations.
    enum Command : uint8_t {
        CMD_ENROLL = 0x01,
        CMD_VERIFY = 0x02,
        CMD_DELETE = 0x03,
        CMD_ABORT = 0x04,
        CMD_LIST = 0x05,
        CMD_CALIBRATE = 0x07,
        CMD_VERIFY_FLAG = 0x51,
        CMD_READ_NAME = 0x56,
        CMD_WRITE_NAME = 0x57,
    };
    // Vendor command blocks of the send-only and read-only exchanges (the
    // transports' own pair for the combined exchange has the same bytes).
    static constexpr uint8_t m_thirdPartyWrite[16] = {0x3B, 0x02, 0x05, 0, 0, 0,    0,    0,
                                                      0,    0,    0,    0, 0, 0x01, 0x4F, 0};
    static constexpr uint8_t m_thirdPartyRead[16] = {0x3C, 0x01, 0x05, 0, 0, 0,    0,    0,
                                                     0,    0,    0,    0, 0, 0x01, 0x4F, 0};

    ~FPDiskFingerprints() override;

    CosRet enrollFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_EnrollFPMessage *message) override;
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *record) override;
    using FPAPI::verifyFP;
    CosRet verifyFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_VerifyFPMessage *message) override;
    CosRet getVerifyFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_VerifyFPResult *results, uint64_t *count) override;
    CosRet abortFP(void *handle, _cosDeviceContext *context) override;
    CosRet calibrateFP(void *handle, _cosDeviceContext *context) override;
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    CosRet deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                    uint64_t count) override;
    CosRet writeFPName(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                       const char *name) override;
    CosRet readFPName(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record, char *name,
                      uint64_t *length) override;
    CosRet getFPVerifyState(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                            uint8_t *verified) override;

    const FPDiskClassRow &row() const { return m_row; }
    // The channel parameter every exchange passes (NULL: plain blocks).
    const CmdCryptParam *channelParam() const { return m_crypt; }

protected:
    // `channelFlag` is read only for rows whose channel follows the flag.
    template <class... HolderArgs>
    FPDiskFingerprints(FPDiskClass cls, bool channelFlag, HolderArgs... holderArgs);

private:
    enum class Exchange { SendOnly, ReadOnce, WriteThenRead };
    CosRet ready() const;
    // One Merisk exchange; `reply` prepared with resetInData when `withData`.
    // Returns the transport's code, or (when a reply was read) the mapped
    // status; a read-once exchange turns the disk's idle answer into
    // DEV_WAITING.
    CosRet exchange(void *handle, _cosDeviceContext *context, Exchange kind, uint8_t command,
                    const uint8_t *data, uint64_t length, CmdSet_Merisk *reply);

    const FPDiskClassRow &m_row;
    RecvParser_Merisk *m_recvParser;
    CmdCryptParam *m_crypt = nullptr;
    FPSlotLists m_lists;
    uint64_t m_savedSlot = 0;
};

using FPDiskBaseHolder = CipherFlagAPI<FPAPI, BaseAPIEx_MevuVQ>;
using MevuDiskHolder = TransportAPI<FPAPI, BaseAPIEx_Mevu>;
extern template class FPDiskFingerprints<FPDiskBaseHolder>;
extern template class FPDiskFingerprints<MevuDiskHolder>;

// (BaseAPIEx_MevuVQ *, channel-cipher flag).
class FPAPI_FPDiskBase : public FPDiskFingerprints<FPDiskBaseHolder>
{
public:
    FPAPI_FPDiskBase(BaseAPIEx_MevuVQ *transport, bool channelCipher);
    ~FPAPI_FPDiskBase() override;
};
class FPAPI_FPDiskType1 : public FPAPI_FPDiskBase
{
public:
    using FPAPI_FPDiskBase::FPAPI_FPDiskBase;
};
class FPAPI_FPDiskType2 : public FPAPI_FPDiskBase
{
public:
    using FPAPI_FPDiskBase::FPAPI_FPDiskBase;
};
class FPAPI_FPDiskType3 : public FPAPI_FPDiskBase
{
public:
    using FPAPI_FPDiskBase::FPAPI_FPDiskBase;
};

// (BaseAPIEx_Mevu *).
class FPAPI_MevuDisk : public FPDiskFingerprints<MevuDiskHolder>
{
public:
    explicit FPAPI_MevuDisk(BaseAPIEx_Mevu *transport);
    ~FPAPI_MevuDisk() override;

protected:
    FPAPI_MevuDisk(FPDiskClass cls, BaseAPIEx_Mevu *transport);
};

// (BaseAPIEx_MevuVQ *): the host names the slot of a new template.
class FPAPI_FPDiskKEZU : public FPAPI_MevuDisk
{
public:
    explicit FPAPI_FPDiskKEZU(BaseAPIEx_MevuVQ *transport);
    ~FPAPI_FPDiskKEZU() override;

    BaseAPIEx_MevuVQ *transportVQ() const { return m_transportVQ; }

private:
    BaseAPIEx_MevuVQ *m_transportVQ;
};

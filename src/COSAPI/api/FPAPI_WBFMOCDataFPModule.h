// Fingerprint object of the USB match-on-chip modules whose firmware keeps,
// next to the templates, a table of one 64-byte identifier record per slot
// (this build's own module family). Each enrolment the module accepts gets a
// fresh random 32-byte identifier, written into the table when it completes;
// a caller that asks for data records (type 2) gets references of
// [slot BE16, identifier], so two references to a slot are equal only while
// the slot holds the same enrolment.
//
// Table commands: 0xA6 reads and 0xA5 writes [offset BE16, length BE16
// (, bytes)], always whole records, always one range from the lowest to the
// highest slot involved. A module without the table answers both with 0xFC
// (COMMAND_INVALID); every slot then reads as the default identifier (32 x
// 0x33) and nothing is written, which the caller never sees as a failure.
//
// The other operations are those of the USB module's row of the
// match-on-chip engine (FPAPI_MOCLinks.h), with records that may be data
// records (kMOCLink_WBFData); deleting slots leaves the table as it is.
#pragma once
#include <cstddef>
#include <vector>

#include "FPAPI_MOCLinks.h"
#include "MOCTableRecord.h"

class FPAPI_WBFMOCDataFPModule : public MOCLinkFPAPI<BaseAPIEx_WBFKey>
{
public:
    explicit FPAPI_WBFMOCDataFPModule(BaseAPIEx_WBFKey *transport) : MOCLinkFPAPI(transport, kMOCLink_WBFData) {}
    ~FPAPI_WBFMOCDataFPModule() override;

    // As the plain module's, for slots whose table record fits the 16-bit
    // offset field (up to 1023); prepares the pending identifier record with
    // 32 bytes from getrandom() (CRYPTO_FAIL, nothing sent, when it fails).
    CosRet enrollFP(void *handle, _cosDeviceContext *context,
                    const _COSAPI_EnrollFPMessage *message) override;
    // One poll. On completion the pending record is written into the table;
    // when that write fails the new template is deleted again and the write's
    // code returned, so the slot's old identifier never vouches for the new
    // finger. Then the record (if given) becomes the data record of the new
    // slot when the caller set type 2, else its index record.
    CosRet getEnrollFPState(void *handle, _cosDeviceContext *context, const _COSAPI_GetFPStatusParam *param,
                            _COSAPI_FPRecord *record) override;
    // records[0] of type 2 asks for data records (the array's records must
    // hold no data); they are read from the table in one range.
    CosRet getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                     uint64_t *count) override;
    // Decided on the host: both records as data records (an index record
    // through the table), equal when their bytes are; IN_DATA_INVALID when not.
    CosRet isFPRecordsEqual(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *first,
                            const _COSAPI_FPRecord *second) override;

    static CosRet fpRecord2UUID(const _COSAPI_FPRecord *record, _UUIDRecord &out)
    {
        return moc::fpRecord2UUID(record, out);
    }
    static CosRet uuid2FPRecord(uint64_t slot, const uint8_t *identifier, uint64_t length,
                                _COSAPI_FPRecord *record)
    {
        return moc::uuid2FPRecord(slot, identifier, length, record);
    }

    // Sorts `slots` in place and reads their table records (one per entry,
    // ascending) into `out`; defaults on a module without the table.
    CosRet readUUIDRecords(void *handle, _cosDeviceContext *context, std::vector<uint64_t> &slots,
                           std::vector<_UUIDRecord> &out);
    // Sorts `records` by slot in place, reads their range and writes it back
    // with the records merged in (a later record of the same slot wins). On a
    // module without the table the records' identifiers become the default
    // and nothing is written. Length fields above 60 are ARGUMENTBAD.
    CosRet writeUUIDRecords(void *handle, _cosDeviceContext *context, std::vector<_UUIDRecord> &records);

    // Ascending sort of positions first .. last (inclusive); records by slot
    // index, keeping the order of records of the same slot.
    static void quickSort(std::vector<uint64_t> &slots, size_t first, size_t last);
    static void quickSort(std::vector<_UUIDRecord> &records, size_t first, size_t last);

protected:
    // A verification result whose record the caller set to type 2 gets the
    // matched slot's table record as a data record.
    CosRet resultRecord(void *handle, _cosDeviceContext *context, uint16_t slot, _COSAPI_FPRecord *record) override;

private:
    // The data record of one slot as the table holds it.
    CosRet slotDataRecord(void *handle, _cosDeviceContext *context, uint64_t slot, _COSAPI_FPRecord *record);
    // A record as a data record: index records through the table, data
    // records copied.
    CosRet asDataRecord(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *record,
                        _COSAPI_FPRecord *out);

    _UUIDRecord m_pending{}; // written into the table when the started enrolment completes
};

/*
 * The table-keeping module's fingerprint operations: each accepted enrolment gets a random
 * identifier, held in m_pending until a poll reports completion, then merged into the module's
 * identifier table. In this file readUUIDRecords and writeUUIDRecords are the only users of the
 * table commands. Both sort their input first, so one range from the lowest to the highest slot
 * covers every entry. Lists, verification results and comparisons turn index records into data
 * records by reading that table. A module answering COMMAND_INVALID is treated as holding default
 * identifiers.
 */
#include "FPAPI_WBFMOCDataFPModule.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace
{

// The table commands run under the caller's context.
constexpr MOCLinkOp kTableOp = {true, 0, 0};

// Appends v high byte first, so 0x0140 gives 01 40, the byte order of the module's 16-bit fields.
void putBe16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// getrandom() may return fewer bytes than asked, so it is called until every byte is filled. An
// interrupted call is retried; an error or a zero return gives false with the buffer partly
// filled.
bool randomBytes(uint8_t *out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The table-read request of slots first .. last.
CosRet rangeRequest(uint64_t first, uint64_t last, uint16_t &span, std::vector<uint8_t> &request)
{
    // moc::tableRange turns the slot range into the offset and byte length of its records; on
    // failure its code is returned and request is left as it was. On success request becomes the
    // 4-byte head [offset BE16, span BE16], which the write later extends with the table bytes.
    uint16_t offset = 0;
    const CosRet ret = moc::tableRange(first, last, offset, span);
    if (ret != CosRet::OK)
        return ret;
    request.clear();
    putBe16(request, offset);
    putBe16(request, span);
    return CosRet::OK;
}

} // namespace

FPAPI_WBFMOCDataFPModule::~FPAPI_WBFMOCDataFPModule() = default;

void FPAPI_WBFMOCDataFPModule::quickSort(std::vector<uint64_t> &slots, size_t first, size_t last)
{
    // An empty vector, a start past the end or a reversed range sorts nothing. A last beyond the
    // end is clamped: size 3 with first 0 and last 10 sorts positions 0 to 2.
    if (first >= slots.size() || last < first)
        return;
    last = std::min(last, slots.size() - 1);
    std::sort(slots.begin() + static_cast<std::ptrdiff_t>(first),
              slots.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

void FPAPI_WBFMOCDataFPModule::quickSort(std::vector<_UUIDRecord> &records, size_t first, size_t last)
{
    if (first >= records.size() || last < first)
        return;
    last = std::min(last, records.size() - 1);
    // stable_sort keeps records of the same slot in their given order, so writeUUIDRecords copies
    // the later one last and it overwrites the earlier.
    std::stable_sort(
        records.begin() + static_cast<std::ptrdiff_t>(first),
        records.begin() + static_cast<std::ptrdiff_t>(last) + 1,
        [](const _UUIDRecord &a, const _UUIDRecord &b) { return a.slotIndex() < b.slotIndex(); });
}

CosRet FPAPI_WBFMOCDataFPModule::readUUIDRecords(void *handle, _cosDeviceContext *context,
                                                 std::vector<uint64_t> &slots, std::vector<_UUIDRecord> &out)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (slots.empty())
        return CosRet::ARGUMENTBAD;
    out.clear();
    // The in-place sort is visible to the caller: slots comes back ascending, and its two ends
    // give the one range to read.
    quickSort(slots, 0, slots.size() - 1);
    uint16_t span = 0;
    std::vector<uint8_t> request;
    ret = rangeRequest(slots.front(), slots.back(), span, request);
    if (ret != CosRet::OK)
        return ret;
    std::vector<uint8_t> reply;
    ret = exchange(handle, context, kTableOp, CMD_TABLE_READ, request.data(), request.size(), &reply);
    // A module without the table answers 0xFC. Each requested slot, duplicates included, then gets
    // the default record, and the caller sees success.
    if (ret == CosRet::COMMAND_INVALID) {
        for (uint64_t slot : slots)
            out.push_back(moc::defaultRecord(static_cast<uint16_t>(slot)));
        return CosRet::OK;
    }
    if (ret != CosRet::OK)
        return ret;
    return moc::readTableRecords(reply.data(), reply.size(), slots, out);
}

CosRet FPAPI_WBFMOCDataFPModule::writeUUIDRecords(void *handle, _cosDeviceContext *context,
                                                  std::vector<_UUIDRecord> &records)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (records.empty())
        return CosRet::ARGUMENTBAD;
    // Every length is checked before anything is sent, so one bad record leaves the table
    // untouched.
    for (const _UUIDRecord &r : records)
        if (r.length > moc::kIdentifierRoom)
            return CosRet::ARGUMENTBAD;
    quickSort(records, 0, records.size() - 1);
    const uint64_t first = records.front().slotIndex();
    uint16_t span = 0;
    std::vector<uint8_t> request;
    ret = rangeRequest(first, records.back().slotIndex(), span, request);
    if (ret != CosRet::OK)
        return ret;
    std::vector<uint8_t> table;
    // The range is read first so that slots inside it but absent from records are written back
    // with the bytes they already hold.
    ret = exchange(handle, context, kTableOp, CMD_TABLE_READ, request.data(), request.size(), &table);
    if (ret == CosRet::COMMAND_INVALID) {
        // Without a table each identifier is overwritten with the default byte over its length, so
        // the caller's records match what a later read returns; no write is sent.
        for (_UUIDRecord &r : records)
            std::memset(r.identifier, moc::kDefaultIdentifierByte, r.length);
        return CosRet::OK;
    }
    if (ret != CosRet::OK)
        return ret;
    // A reply shorter than span cannot be merged. A longer one is cut to span, so the write covers
    // exactly the range named in the head.
    if (table.size() < span)
        return CosRet::IN_DATA_INVALID;
    table.resize(span);
    // Each whole record lands at its slot's distance from the first: slots 5 and 7 with first 5 go
    // to offsets 0 and 2 × kRecordSize.
    for (const _UUIDRecord &r : records)
        std::memcpy(table.data() + (r.slotIndex() - first) * moc::kRecordSize, &r, sizeof r);
    // request still holds the [offset, span] head, so appending the table gives the write's
    // [offset, span, bytes] for the same range.
    request.insert(request.end(), table.begin(), table.end());
    return exchange(handle, context, kTableOp, CMD_TABLE_WRITE, request.data(), request.size());
}

CosRet FPAPI_WBFMOCDataFPModule::slotDataRecord(void *handle, _cosDeviceContext *context, uint64_t slot,
                                                _COSAPI_FPRecord *record)
{
    std::vector<uint64_t> slots{slot};
    std::vector<_UUIDRecord> table;
    const CosRet ret = readUUIDRecords(handle, context, slots, table);
    if (ret != CosRet::OK)
        return ret;
    const _UUIDRecord &r = table.front();
    return uuid2FPRecord(r.slotIndex(), r.identifier, r.length, record);
}

CosRet FPAPI_WBFMOCDataFPModule::asDataRecord(void *handle, _cosDeviceContext *context,
                                              const _COSAPI_FPRecord *record, _COSAPI_FPRecord *out)
{
    // An index record needs a table read to get its identifier, while a data record already
    // carries it and is copied. Any other type is ARGUMENTBAD.
    switch (record->type) {
    case COSAPI_FPDATA_INDEX:
        return slotDataRecord(handle, context, record->value, out);
    case COSAPI_FPDATA_DATA:
        return static_cast<CosRet>(COSAPI_CopyFPRecord(out, record));
    default:
        return CosRet::ARGUMENTBAD;
    }
}

CosRet FPAPI_WBFMOCDataFPModule::enrollFP(void *handle, _cosDeviceContext *context,
                                          const _COSAPI_EnrollFPMessage *message)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // The identifier is drawn before the enrol command, so a getrandom failure gives CRYPTO_FAIL
    // with nothing sent.
    uint8_t identifier[moc::kIdentifierLength];
    if (!randomBytes(identifier, sizeof identifier))
        return CosRet::CRYPTO_FAIL;
    ret = startEnroll(handle, context, message, moc::kMaxTableSlot);
    if (ret != CosRet::OK)
        return ret;
    // Zeroing the whole record leaves the bytes after the identifier zero, because
    // writeUUIDRecords copies the full struct into the table.
    std::memset(&m_pending, 0, sizeof m_pending);
    m_pending.setSlotIndex(static_cast<uint16_t>(m_enrollIndex));
    m_pending.length = moc::kIdentifierLength;
    std::memcpy(m_pending.identifier, identifier, sizeof identifier);
    return CosRet::OK;
}

CosRet FPAPI_WBFMOCDataFPModule::getEnrollFPState(void *handle, _cosDeviceContext *context,
                                                  const _COSAPI_GetFPStatusParam *, _COSAPI_FPRecord *record)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Only a poll that returns OK goes on to the table write; any other code is returned with the
    // table untouched.
    ret = pollEnroll(handle, context);
    if (ret != CosRet::OK)
        return ret;
    // The write works on a copy: m_pending keeps its random identifier, while written may receive
    // the default identifier on a table-less module.
    std::vector<_UUIDRecord> written{m_pending};
    ret = writeUUIDRecords(handle, context, written);
    if (ret != CosRet::OK) {
        // The table still holds the slot's old identifier: take the new
        // template out again, so no reference to the old enrolment matches it.
        // The write's code is what the caller needs to know.
        (void)deleteCharacter(handle, context, m_enrollIndex, 1);
        m_enrollStarted = false;
        return ret;
    }
    if (record == nullptr)
        return CosRet::OK;
    if (record->type == COSAPI_FPDATA_DATA)
        return uuid2FPRecord(m_enrollIndex, written.front().identifier, written.front().length, record);
    return static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, m_enrollIndex));
}

CosRet FPAPI_WBFMOCDataFPModule::resultRecord(void *handle, _cosDeviceContext *context, uint16_t slot,
                                              _COSAPI_FPRecord *record)
{
    // Only a record the caller set to type 2 costs a table read; any other type is overwritten
    // with the matched slot's index record.
    if (record->type == COSAPI_FPDATA_DATA)
        return slotDataRecord(handle, context, slot, record);
    return static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, slot));
}

CosRet FPAPI_WBFMOCDataFPModule::getFPList(void *handle, _cosDeviceContext *context,
                                           _COSAPI_FPRecord *records, uint64_t *count)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    if (records == nullptr)
        return readIndexTable(handle, context, nullptr, count);
    // The requested kind is read from records[0] before readIndexTable overwrites the array, and
    // only when the caller claims room for at least one record.
    const bool wantData = *count > 0 && records[0].type == COSAPI_FPDATA_DATA;
    CosRet ret = readIndexTable(handle, context, records, count);
    if (ret != CosRet::OK || !wantData || *count == 0)
        return ret;
    const uint64_t n = *count;
    std::vector<uint64_t> slots(n);
    // The slots come from the ascending index records. Each entry is reset to an empty record so
    // uuid2FPRecord fills a record that holds no data; if the table read fails, the entries stay
    // empty.
    for (uint64_t i = 0; i < n; ++i) {
        slots[i] = records[i].value;
        records[i] = _COSAPI_FPRecord{COSAPI_FPDATA_EMPTY, 0, 0};
    }
    std::vector<_UUIDRecord> table;
    // The slots are already ascending, so the sort inside readUUIDRecords leaves them as they are
    // and table[i] belongs to records[i].
    ret = readUUIDRecords(handle, context, slots, table);
    if (ret != CosRet::OK)
        return ret;
    for (uint64_t i = 0; i < n; ++i) {
        // A failed conversion stops the loop, leaving the earlier entries as data records and the
        // later ones empty.
        ret = uuid2FPRecord(table[i].slotIndex(), table[i].identifier, table[i].length, &records[i]);
        if (ret != CosRet::OK)
            return ret;
    }
    return CosRet::OK;
}

CosRet FPAPI_WBFMOCDataFPModule::isFPRecordsEqual(void *handle, _cosDeviceContext *context,
                                                  const _COSAPI_FPRecord *first,
                                                  const _COSAPI_FPRecord *second)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (first == nullptr || second == nullptr)
        return CosRet::ARGUMENTBAD;
    _COSAPI_FPRecord *pair = nullptr;
    ret = static_cast<CosRet>(COSAPI_NewFPRecord(2, &pair));
    if (ret != CosRet::OK)
        return ret;
    // The second record is converted only if the first succeeded, and the pair is freed on every
    // path after allocation.
    ret = asDataRecord(handle, context, first, &pair[0]);
    if (ret == CosRet::OK)
        ret = asDataRecord(handle, context, second, &pair[1]);
    if (ret == CosRet::OK) {
        // Data records carry a byte address in value and a byte count in length, and two empty
        // ones are equal without memcmp. For example, an index record of slot 3 equals a data
        // record only while that record holds slot 3's current table bytes.
        const bool same = pair[0].length == pair[1].length &&
                          (pair[0].length == 0 ||
                           std::memcmp(reinterpret_cast<const void *>(pair[0].value),
                                       reinterpret_cast<const void *>(pair[1].value), pair[0].length) == 0);
        ret = same ? CosRet::OK : CosRet::IN_DATA_INVALID;
    }
    COSAPI_DeleteFPRecord(pair, 2);
    return ret;
}

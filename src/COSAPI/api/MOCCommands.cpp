/*
 * Builds the data of the match-on-chip enrolment, verification and delete requests from API
 * messages, and turns a slot bitmap reply into index records. Range checks run before any byte is
 * written, so most refusals leave the output untouched. The exception is a verification list that
 * fails part-way: its earlier slot bytes stay in data. Slot decoding and the bitmap walk come from
 * the table-record helpers.
 */
#include "MOCCommands.h"

#include "MOCTableRecord.h"

namespace moc
{

namespace
{

// Writes only the low 16 bits, high byte first; each caller checks the value against kMaxField16
// before calling.
void putBe16(std::vector<uint8_t> &out, uint64_t v)
{
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

} // namespace

CosRet enrollRequest(const _COSAPI_EnrollFPMessage *message, uint64_t maxSlot,
                     uint8_t (&out)[kEnrollRequestLength])
{
    // The slot must pass both the caller's maxSlot and the 16-bit field; presses must fit their
    // single byte.
    if (message == nullptr || message->record.type != COSAPI_FPDATA_INDEX || message->record.value > maxSlot ||
        message->record.value > kMaxField16 || message->presses > 0xFF)
        return CosRet::ARGUMENTBAD;
    const uint64_t slot = message->record.value;
    out[0] = static_cast<uint8_t>(slot >> 8);
    out[1] = static_cast<uint8_t>(slot & 0xFF);
    out[2] = static_cast<uint8_t>(message->presses);
    out[3] = 0x00;
    // Options fold into bits 2, 1 and 0: option1 and option3 set give 4 | 1 = 5.
    out[4] = static_cast<uint8_t>((message->option1 != 0 ? 4 : 0) | (message->option2 != 0 ? 2 : 0) |
                                  (message->option3 != 0 ? 1 : 0));
    return CosRet::OK;
}

CosRet verifyRequest(const _COSAPI_VerifyFPMessage *message, bool acceptData, bool listAllowed,
                     uint8_t &command, std::vector<uint8_t> &data)
{
    if (message == nullptr)
        return CosRet::ARGUMENTBAD;
    // Data is cleared before the kind is looked at, so an earlier request's bytes never leak into
    // this one; command is written only on success.
    data.clear();
    uint64_t slot = 0;
    switch (message->kind) {
    case COSAPI_VERIFY_RANGE: {
        // With acceptData, a data record's first two bytes name the slot, the same as an index
        // record's value.
        const CosRet ret = recordSlot(&message->body.range.record, acceptData, slot);
        if (ret != CosRet::OK)
            return ret;
        if (slot > kMaxField16 || message->body.range.count > kMaxField16)
            return CosRet::ARGUMENTBAD;
        putBe16(data, slot);
        putBe16(data, message->body.range.count);
        command = kCmdVerifyRange;
        return CosRet::OK;
    }
    case COSAPI_VERIFY_LIST: {
        if (!listAllowed)
            return CosRet::NOT_SUPPORTED;
        if (message->body.list.records == nullptr)
            return CosRet::ARGUMENTBAD;
        // A count of 0 is accepted and gives command 0x33 with empty data.
        for (uint64_t i = 0; i < message->body.list.count; ++i) {
            const CosRet ret = recordSlot(&message->body.list.records[i], acceptData, slot);
            if (ret != CosRet::OK)
                return ret;
            if (slot > kMaxSlotByte)
                return CosRet::ARGUMENTBAD;
            data.push_back(static_cast<uint8_t>(slot));
        }
        command = kCmdVerifyList;
        return CosRet::OK;
    }
    default:
        return CosRet::ARGUMENTBAD;
    }
}

CosRet deleteRequest(uint64_t first, uint64_t count, std::vector<uint8_t> &data)
{
    if (first > kMaxField16 || count > kMaxField16)
        return CosRet::ARGUMENTBAD;
    data.clear();
    putBe16(data, first);
    putBe16(data, count);
    return CosRet::OK;
}

CosRet listRecords(const uint8_t *bitmap, uint64_t length, uint64_t mustCarry, _COSAPI_FPRecord *records,
                   uint64_t *count)
{
    // The carry check runs before any bit is counted, so a short reply writes nothing, not even
    // *count.
    if (length < mustCarry || (bitmap == nullptr && length != 0))
        return CosRet::RECEIVE_DATA_INVALID;
    const uint64_t n = bitmapCount(bitmap, length);
    if (records != nullptr) {
        // *count is read as the capacity only when records are given; with NULL records it is only
        // written.
        if (*count < n) {
            *count = n;
            return CosRet::BUFFER_TOO_SMALL;
        }
        bitmapRecords(bitmap, length, records);
    }
    *count = n;
    return CosRet::OK;
}

} // namespace moc

/*
 * Drives fingerprint modules over four transports (vendor-class USB, HID, a mass-storage bridge
 * and a serial line) with one class template, MOCLinkFPAPI, whose per-family behaviour comes from
 * a constant MOCLinkTable. Each operation first checks ready(), then goes through exchange(),
 * which frames the command, builds the context from the caller's and the operation's timeout, and
 * calls the transfer overload chosen by the transport type. Polls, list reads and the chunked
 * image upload are built on exchange(). enrollFP and getEnrollFPState share m_enrollIndex and
 * m_enrollStarted, so a state read reports a slot only after a start this object made was
 * accepted. The upload's clock is a process-wide pointer set by FPAPI_MOCLinks_SetClock.
 */
#include "FPAPI_MOCLinks.h"

#include <atomic>
#include <cstring>
#include <new>

#include "COSFeature.h"
#include "CmdProtocal_FelvoModule.h"
#include "CmdProtocal_SerialFPModule.h"
#include "CmdSet_Stream.h"
#include "MOCCommands.h"
#include "MOCTableRecord.h"
#include "ModuleReplies.h"
#include "OpContext.h"
#include "ProtocalParam.h"
#include "RecvParser_SModule.h"
#include "SModuleExchange.h"

namespace
{

// An operation the family supports, run under the caller's context; both timeout fields are zero.
constexpr MOCLinkOp callerContext()
{
    return {true, 0, 0};
}
// Supported, with contextMs as the timeout of the context this exchange runs under; the reply
// timeout stays zero.
constexpr MOCLinkOp ownTimeout(uint32_t contextMs)
{
    return {true, contextMs, 0};
}

// The operations every family has, under the caller's context.
constexpr MOCLinkTable commonOps()
{
    // Operations not set here (calibrate, biosList, compare, chunk) keep their value from
    // MOCLinkTable{}, the same MOCLinkOp{} value that usbDataModule uses to take compare away.
    MOCLinkTable t{};
    t.enroll = callerContext();
    t.enrollPoll = callerContext();
    t.verify = callerContext();
    t.verifyPoll = callerContext();
    t.abort = callerContext();
    t.list = callerContext();
    t.remove = callerContext();
    t.image = callerContext();
    t.sysParam = callerContext();
    return t;
}

// The USB module on its vendor-class transport: the polls, the calibration
// and the images with timeouts of their own; the BIOS list and the module's
// slot comparison; any length of slot bitmap.
constexpr MOCLinkTable usbModule()
{
    MOCLinkTable t = commonOps();
    // Polls get a 2 s context of their own, calibration 5 s and the image 60 s; everything else
    // keeps the caller's context.
    t.enrollPoll = ownTimeout(2000);
    t.verifyPoll = ownTimeout(2000);
    t.calibrate = ownTimeout(5000);
    t.image = ownTimeout(60000);
    t.biosList = callerContext();
    t.compare = callerContext();
    // List verification is only allowed when the module's feature record sets m_listVerify; with
    // listBitmap32 unset, readList sizes the bitmap from the slot capacity.
    t.listVerifyNeedsFlag = true;
    return t;
}

// With the identifier table: records may be data records, which the host
// compares itself.
constexpr MOCLinkTable usbDataModule()
{
    MOCLinkTable t = usbModule();
    // Clearing compare sends isFPRecordsEqual to the base class's comparison; dataRecords lets
    // verify and delete requests carry data records.
    t.compare = MOCLinkOp{};
    t.dataRecords = true;
    return t;
}

// The HID transport times its reports by the record's timeout alone, so the
// image's 60 s go there too.
constexpr MOCLinkTable hidModule()
{
    MOCLinkTable t = commonOps();
    // The poll and the abort keep the caller's context but give the report 900 ms and 1,000 ms
    // reply timeouts; the image sets 60 s in both fields, since only the reply timeout reaches the
    // HID transfer.
    t.verifyPoll = {true, 0, 900};
    t.abort = {true, 0, 1000};
    t.calibrate = callerContext();
    t.image = {true, 60000, 60000};
    t.listVerifyNeedsFlag = true;
    t.listBitmap32 = true;
    return t;
}

// The mass-storage bridge: no calibration, list verifications always sent,
// polls repeated on CRC errors, kind 3 as the chunked upload.
constexpr MOCLinkTable massStorageModule()
{
    MOCLinkTable t = commonOps();
    t.enrollPoll = ownTimeout(2000);
    t.verifyPoll = ownTimeout(2000);
    t.image = ownTimeout(60000);
    // With chunk supported, getSensorImage sends kChunkedKind through upload(); chunkReadLength
    // 3500 is the read length passed with each upload read, and only the bridge's transfer uses
    // it.
    t.chunk = callerContext();
    t.listBitmap32 = true;
    // poll() makes up to 11 exchanges in all: one poll and ten resends while the answer stays
    // COMMAND_CRC_ERROR.
    t.pollExchanges = 11;
    t.chunkReadLength = 3500;
    return t;
}

// The serial line: timeouts of their own for most operations.
constexpr MOCLinkTable serialModule()
{
    MOCLinkTable t = commonOps();
    // Enroll, verify, list and the system parameters get 300 ms; the polls get 800 ms; the abort
    // gets 500 ms.
    t.enroll = ownTimeout(300);
    t.enrollPoll = ownTimeout(800);
    t.verify = ownTimeout(300);
    t.verifyPoll = ownTimeout(800);
    t.abort = ownTimeout(500);
    t.calibrate = ownTimeout(5000);
    t.list = ownTimeout(300);
    t.image = ownTimeout(60000);
    t.sysParam = ownTimeout(300);
    t.chunk = callerContext();
    t.listVerifyNeedsFlag = true;
    t.listBitmap32 = true;
    return t;
}

} // namespace

// The object keeps a pointer to the table it is given, so a table must outlive the object; these
// namespace-scope constants do.
constexpr MOCLinkTable kMOCLink_WBF = usbModule();
constexpr MOCLinkTable kMOCLink_WBFData = usbDataModule();
constexpr MOCLinkTable kMOCLink_HID = hidModule();
constexpr MOCLinkTable kMOCLink_Felvo = massStorageModule();
constexpr MOCLinkTable kMOCLink_Serial = serialModule();

namespace
{

// Shared by every object in this file. Null selects the system clock; it is read once per upload.
std::atomic<const BaseAPIEx_Clock *> g_clock{nullptr};

// Returns the clock stored by FPAPI_MOCLinks_SetClock, or the system clock when none is stored.
const BaseAPIEx_Clock &uploadClock()
{
    const BaseAPIEx_Clock *c = g_clock.load();
    return c != nullptr ? *c : BaseAPIEx_SystemClock();
}

// The module's answers that mean "not ready yet" to the ready query.
bool stillWaiting(CosRet rc)
{
    // Any other code, OK or an error, ends the ready loop in upload().
    return rc == CosRet::DEV_WAITING || rc == CosRet::DEV_FP_NO_FINGER || rc == CosRet::DEV_FP_NOT_FULL_FINGER ||
           rc == CosRet::DEV_FP_WAIT_FINGEROFF;
}

// One transfer per transport: the vendor-class USB transport its default
// envelope record; the HID link takes the usual report record with
// the operation's reply timeout; the bridge a zeroed record (its default
// 1,000-byte read) or the read length asked for; the serial line an empty
// record and its retrying exchange with the object's reply parser.
CosRet transfer(BaseAPIEx_WBFKey &t, void *h, const _cosDeviceContext *c, const MOCLinkOp &, uint64_t,
                CmdSet_SModule &out, CmdSet_SModule &in, RecvParser_SModule *parser)
{
    // The operation's timeouts and the read length are not used here; only the context built by
    // exchange() bounds this transfer.
    return smodule::transfer(t, h, c, out, in, parser);
}

CosRet transfer(BaseAPIEx_HIDKey &t, void *h, const _cosDeviceContext *c, const MOCLinkOp &op, uint64_t,
                CmdSet_SModule &out, CmdSet_SModule &in, RecvParser_SModule *)
{
    ProtocalParam_HIDKey param;
    // Zero for every operation built by callerContext or ownTimeout; only hidModule sets nonzero
    // values.
    param.m_timeout = op.replyTimeoutMs;
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in);
}

CosRet transfer(BaseAPIEx_FelvoModule &t, void *h, const _cosDeviceContext *c, const MOCLinkOp &, uint64_t readLength,
                CmdSet_SModule &out, CmdSet_SModule &in, RecvParser_SModule *)
{
    ProtocalParam_FelvoModule param;
    // Zero leaves the record untouched, so the bridge reads its default length; the mass-storage
    // upload reads pass 3500.
    if (readLength != 0) {
        param.m_readLenGiven = 1;
        param.m_readLen = readLength;
    }
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in);
}

CosRet transfer(BaseAPIEx_SerialFPModule &t, void *h, const _cosDeviceContext *c, const MOCLinkOp &, uint64_t,
                CmdSet_SModule &out, CmdSet_SModule &in, RecvParser_SModule *parser)
{
    ProtocalParam_SerialFPModule param;
    return t.sendCommand(h, c, t.m_curCryptParam, nullptr, &param, &out, &in, parser);
}

} // namespace

// The pointer is stored, not copied, so the clock must stay alive as long as it is set; pass null
// to return to the system clock.
void FPAPI_MOCLinks_SetClock(const BaseAPIEx_Clock *clock)
{
    g_clock.store(clock);
}

// The parser is allocated with nothrow, so m_recvParser is null if the allocation fails; the table
// is held by pointer, not copied.
template <class Transport>
MOCLinkFPAPI<Transport>::MOCLinkFPAPI(Transport *transport, const MOCLinkTable &table)
    : TransportAPI<FPAPI, Transport>(transport), m_table(&table), m_recvParser(new (std::nothrow) RecvParser_SModule)
{
}

// Owns the parser. Nulling it after the delete leaves no dangling pointer in the object.
template <class Transport> MOCLinkFPAPI<Transport>::~MOCLinkFPAPI()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

template <class Transport> CosRet MOCLinkFPAPI<Transport>::ready() const
{
    // Called at the start of each operation; a non-OK result ends the operation before anything is
    // framed or sent.
    return linkReady(this->m_transport, m_recvParser);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::exchange(void *handle, const _cosDeviceContext *context, const MOCLinkOp &op,
                                         uint8_t command, const uint8_t *data, uint64_t length,
                                         std::vector<uint8_t> *reply, uint64_t readLength)
{
    // Frames the command and its data into out and prepares in for the reply; a framing failure
    // returns before any context is built.
    CmdSet_SModule out;
    CmdSet_SModule in;
    CosRet ret = smodule::prepare(command, data, length, out, in);
    if (ret != CosRet::OK)
        return ret;
    // Builds the context this exchange runs under from the caller's context and op.contextMs; a
    // bad status returns without sending.
    const OpContext use(context, op.contextMs);
    if (use.status() != CosRet::OK)
        return use.status();
    // Overload resolution on the transport type picks one of the four transfer functions at
    // compile time; the parser is passed to all four.
    ret = transfer(*this->m_transport, handle, use.get(), op, readLength, out, in, m_recvParser);
    // The reply is only unpacked after a successful transfer; a transfer error is returned as it
    // is.
    return ret != CosRet::OK ? ret : smodule::finish(in, reply);
}

// A state poll; the mass-storage module's CRC errors are answered by sending
// the poll again, up to the table's number of exchanges in all.
template <class Transport>
CosRet MOCLinkFPAPI<Transport>::poll(void *handle, _cosDeviceContext *context, const MOCLinkOp &op,
                                     std::vector<uint8_t> *reply)
{
    // Starting at COMMAND_CRC_ERROR makes the loop send at least once whenever pollExchanges is
    // nonzero. It stops at the first other answer, which is returned, waiting codes included.
    CosRet ret = CosRet::COMMAND_CRC_ERROR;
    for (unsigned i = 0; i < m_table->pollExchanges && ret == CosRet::COMMAND_CRC_ERROR; ++i)
        ret = exchange(handle, context, op, CMD_POLL, nullptr, 0, reply);
    return ret;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::startEnroll(void *handle, _cosDeviceContext *context,
                                            const _COSAPI_EnrollFPMessage *message, uint64_t maxSlot)
{
    // enrollRequest checks the message against maxSlot and fills the fixed-length request; nothing
    // is sent if it refuses.
    uint8_t data[moc::kEnrollRequestLength];
    CosRet ret = moc::enrollRequest(message, maxSlot, data);
    if (ret != CosRet::OK)
        return ret;
    ret = exchange(handle, context, m_table->enroll, CMD_ENROLL, data, sizeof data);
    if (ret != CosRet::OK)
        return ret; // a refused start keeps the index of the last accepted one
    // Saved only after the module accepted the start, for getEnrollFPState to report;
    // m_enrollStarted stays set for later polls.
    m_enrollIndex = message->record.value;
    m_enrollStarted = true;
    return CosRet::OK;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::enrollFP(void *handle, _cosDeviceContext *context,
                                         const _COSAPI_EnrollFPMessage *message)
{
    const CosRet ret = ready();
    // Enrolment slots are bounded by moc::kMaxField16; ready() is checked here because startEnroll
    // does not check it.
    return ret != CosRet::OK ? ret : startEnroll(handle, context, message, moc::kMaxField16);
}

template <class Transport> CosRet MOCLinkFPAPI<Transport>::pollEnroll(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = poll(handle, context, m_table->enrollPoll, nullptr);
    if (ret != CosRet::OK)
        return ret;
    // A successful poll still fails with DEV_STATE_INVALID when no enrolment was started through
    // this object, since there is no index to report.
    return m_enrollStarted ? CosRet::OK : CosRet::DEV_STATE_INVALID;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::getEnrollFPState(void *handle, _cosDeviceContext *context,
                                                 const _COSAPI_GetFPStatusParam *, _COSAPI_FPRecord *record)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    ret = pollEnroll(handle, context);
    // Without a record the call is a plain poll; poll errors, such as the module's waiting codes,
    // return before the record is touched.
    if (ret != CosRet::OK || record == nullptr)
        return ret;
    // The record becomes an index record holding the slot of the last accepted start; for example,
    // a start for slot 5 reports index 5.
    return static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, m_enrollIndex));
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::verifyFP(void *handle, _cosDeviceContext *context,
                                         const _COSAPI_VerifyFPMessage *message)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    const COSFeature_FPModule *feature = this->m_transport->m_feature;
    // With the USB or HID tables, a missing feature record or m_listVerify 0 makes listAllowed
    // false; with the mass-storage table it is always true.
    const bool listAllowed = !m_table->listVerifyNeedsFlag || (feature != nullptr && feature->m_listVerify != 0);
    uint8_t command = 0;
    std::vector<uint8_t> data;
    // verifyRequest chooses the command byte as well as the data, from the message, the
    // dataRecords setting and listAllowed.
    ret = moc::verifyRequest(message, m_table->dataRecords, listAllowed, command, data);
    if (ret != CosRet::OK)
        return ret;
    return exchange(handle, context, m_table->verify, command, data.data(), data.size());
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::getVerifyFPState(void *handle, _cosDeviceContext *context,
                                                 const _COSAPI_GetFPStatusParam *, _COSAPI_VerifyFPResult *results,
                                                 uint64_t *count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // The module reports one result, so a zero-entry buffer is told it needs one; a null results
    // pointer is a count query that still polls.
    if (results != nullptr && *count == 0) {
        *count = 1;
        return CosRet::BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> reply;
    ret = poll(handle, context, m_table->verifyPoll, &reply);
    if (ret != CosRet::OK)
        return ret;
    uint16_t slot = 0, value = 0;
    // verifyResult reads the matched slot and its value from the poll reply; a malformed reply
    // fails here, before count is set.
    ret = moc::verifyResult(reply.data(), reply.size(), slot, value);
    if (ret != CosRet::OK)
        return ret;
    if (results != nullptr) {
        // The slot is turned into a record by resultRecord; value is only written after that
        // succeeds.
        ret = resultRecord(handle, context, slot, &results[0].record);
        if (ret != CosRet::OK)
            return ret;
        results[0].value = value;
    }
    *count = 1;
    return CosRet::OK;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::resultRecord(void *, _cosDeviceContext *, uint16_t slot, _COSAPI_FPRecord *record)
{
    return static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, slot));
}

template <class Transport> CosRet MOCLinkFPAPI<Transport>::abortFP(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    return ret != CosRet::OK ? ret
                             : exchange(handle, context, m_table->abort, CMD_ABORT, nullptr, 0);
}

template <class Transport> CosRet MOCLinkFPAPI<Transport>::calibrateFP(void *handle, _cosDeviceContext *context)
{
    // Checked before ready(), so an unsupported family answers NOT_SUPPORTED without touching the
    // link.
    if (!m_table->calibrate.supported)
        return CosRet::NOT_SUPPORTED;
    const CosRet ret = ready();
    return ret != CosRet::OK
               ? ret
               : exchange(handle, context, m_table->calibrate, CMD_CALIBRATE, nullptr, 0);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                                          uint64_t *count)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // readList checks ready() and count again on this path.
    return readIndexTable(handle, context, records, count);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::getFPListBios(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                                              uint64_t *count)
{
    // Families without biosList fall back to the base class's BIOS list.
    if (!m_table->biosList.supported)
        return TransportAPI<FPAPI, Transport>::getFPListBios(handle, context, records, count);
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    return readList(handle, context, m_table->biosList, CMD_LIST_BIOS, records, count);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::readIndexTable(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                                               uint64_t *count)
{
    return readList(handle, context, m_table->list, CMD_LIST, records, count);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::readList(void *handle, _cosDeviceContext *context, const MOCLinkOp &op,
                                         uint8_t command, _COSAPI_FPRecord *records, uint64_t *count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> bitmap;
    ret = exchange(handle, context, op, command, nullptr, 0, &bitmap);
    if (ret != CosRet::OK)
        return ret;
    // The 32-bit bitmap form is parsed without using the slot capacity.
    if (m_table->listBitmap32)
        return modreply::slotList32(bitmap.data(), bitmap.size(), records, count);
    // A bit for every slot the module reported, and never an empty list: a
    // bitmap that stops short would read as free slots that may hold templates.
    const COSFeature_FPModule *feature = this->m_transport->m_feature;
    // Uses the slot capacity from the feature record, or 1 when the record is missing or gives
    // zero. A capacity of 100 makes listRecords require a bitmap covering 100 bits; a capacity of
    // 0 requires one slot's worth.
    const uint64_t slots = feature != nullptr && feature->m_slotCapacity != 0 ? feature->m_slotCapacity : 1;
    return moc::listRecords(bitmap.data(), bitmap.size(), moc::bitmapBytes(slots), records, count);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::deleteFP(void *handle, _cosDeviceContext *context, const _COSAPI_FPRecord *records,
                                         uint64_t count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // A null records pointer deletes every template, and count is then ignored.
    if (records == nullptr)
        return deleteAllCharacters(handle, context);
    // Deletes one record at a time, in order. The first failure returns, and slots deleted before
    // it stay deleted; a count of 0 sends nothing and returns OK.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t slot = 0;
        // recordSlot accepts index records, and also data records when the table sets dataRecords.
        ret = moc::recordSlot(&records[i], m_table->dataRecords, slot);
        if (ret != CosRet::OK)
            return ret;
        ret = deleteCharacter(handle, context, slot, 1);
        if (ret != CosRet::OK)
            return ret;
    }
    return CosRet::OK;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::deleteCharacter(void *handle, _cosDeviceContext *context, uint64_t first,
                                                uint64_t count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    std::vector<uint8_t> data;
    // Builds the range request from first and count, e.g. first 3 and count 1 for slot 3; a range
    // it rejects sends nothing.
    ret = moc::deleteRequest(first, count, data);
    if (ret != CosRet::OK)
        return ret;
    return exchange(handle, context, m_table->remove, CMD_DELETE, data.data(), data.size());
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::deleteAllCharacters(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    return ret != CosRet::OK
               ? ret
               : exchange(handle, context, m_table->remove, CMD_DELETE_ALL, nullptr, 0);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::readSysPara(void *handle, _cosDeviceContext *context, _AutoModuleSysParam *param)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> reply;
    ret = exchange(handle, context, m_table->sysParam, CMD_SYS_PARAM, nullptr, 0, &reply);
    if (ret != CosRet::OK)
        return ret;
    // A shorter reply is rejected. A longer one has its tail ignored, since only
    // sizeof(_AutoModuleSysParam) bytes are copied.
    if (reply.size() < sizeof(_AutoModuleSysParam))
        return CosRet::RECEIVE_DATA_INVALID;
    std::memcpy(param, reply.data(), sizeof(_AutoModuleSysParam));
    return CosRet::OK;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind,
                                               uint8_t *buffer, uint64_t *length)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    // The chunked kind is taken before the range check, and only when the table has chunk;
    // otherwise it goes through the same checks as any other kind.
    if (kind == kChunkedKind && m_table->chunk.supported)
        return chunkedImage(handle, context, buffer, length);
    if (kind >= kImageKinds)
        return CosRet::NOT_SUPPORTED;
    std::vector<uint8_t> image;
    // Each kind has its own command byte; for example, kind 2 sends CMD_IMAGE + 2.
    ret = exchange(handle, context, m_table->image, static_cast<uint8_t>(CMD_IMAGE + kind),
                   nullptr, 0, &image);
    if (ret != CosRet::OK)
        return ret;
    return smodule::handBack(image, buffer, length);
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::isFPRecordsEqual(void *handle, _cosDeviceContext *context,
                                                 const _COSAPI_FPRecord *first, const _COSAPI_FPRecord *second)
{
    if (!m_table->compare.supported)
        return TransportAPI<FPAPI, Transport>::isFPRecordsEqual(handle, context, first, second);
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // Only index records can be compared by the module.
    if (second == nullptr || first == nullptr || first->type != COSAPI_FPDATA_INDEX ||
        second->type != COSAPI_FPDATA_INDEX)
        return CosRet::ARGUMENTBAD;
    // Equal values count as a match without asking the module.
    if (first->value == second->value)
        return CosRet::OK;
    // Each value travels as one byte, so values above moc::kMaxSlotByte are refused before
    // anything is sent.
    if (first->value > moc::kMaxSlotByte || second->value > moc::kMaxSlotByte)
        return CosRet::ARGUMENTBAD;
    const uint8_t data[2] = {static_cast<uint8_t>(first->value), static_cast<uint8_t>(second->value)};
    // The status of the module's compare command is returned as the result.
    return exchange(handle, context, m_table->compare, CMD_COMPARE, data, sizeof data);
}

// Every ending past the argument checks, good or bad, ends with the abort
// command on the same context copy; its own outcome is not looked at.
template <class Transport>
CosRet MOCLinkFPAPI<Transport>::chunkedImage(void *handle, const _cosDeviceContext *context, uint8_t *buffer,
                                             uint64_t *length)
{
    // Copies the caller's context so the upload's exchanges and the closing abort share one
    // context; a failed copy returns before anything is sent, so no abort follows.
    _cosDeviceContext local;
    CosRet ret = BaseAPIEx::init_cosctx(context, &local);
    if (ret != CosRet::OK)
        return ret;
    std::vector<uint8_t> image;
    ret = upload(handle, &local, image);
    if (ret == CosRet::OK)
        ret = smodule::handBack(image, buffer, length);
    (void)exchange(handle, &local, m_table->abort, CMD_ABORT, nullptr, 0);
    return ret;
}

template <class Transport>
CosRet MOCLinkFPAPI<Transport>::upload(void *handle, const _cosDeviceContext *context, std::vector<uint8_t> &image)
{
    const MOCLinkOp &op = m_table->chunk;
    // A refused start returns at once; chunkedImage still sends the abort.
    CosRet ret = exchange(handle, context, op, CMD_UPLOAD_START, nullptr, 0);
    if (ret != CosRet::OK)
        return ret;
    // The ready query, again after a short pause while the module waits for
    // the finger, until the modules' image timeout has passed.
    const BaseAPIEx_Clock &c = uploadClock();
    // Both now() and sleep() come from uploadClock, so a clock set through FPAPI_MOCLinks_SetClock
    // controls the deadline and the pauses.
    const uint64_t start = c.now();
    // Query 00 00 asks whether the image is ready; the answer that ends the wait carries the chunk
    // count.
    const uint8_t query[2] = {0x00, 0x00};
    std::vector<uint8_t> reply;
    for (;;) {
        ret = exchange(handle, context, op, CMD_UPLOAD_READ, query, sizeof query, &reply, m_table->chunkReadLength);
        if (!stillWaiting(ret))
            break;
        // Checked only after a waiting answer, so at least one query is always sent; once
        // kReadyLimitMs have passed since start, the upload ends with DEV_TIMEOUT.
        if (c.now() - start >= kReadyLimitMs)
            return CosRet::DEV_TIMEOUT;
        c.sleep(kReadyPauseMs);
    }
    // Any answer that is neither OK nor a waiting code ends the upload with that code.
    if (ret != CosRet::OK)
        return ret;
    unsigned chunks = 0;
    // chunkCount reads the number of chunks from the ready reply; a malformed reply fails before
    // any chunk is requested.
    ret = modreply::chunkCount(reply.data(), reply.size(), chunks);
    if (ret != CosRet::OK)
        return ret;
    try {
        // Reserves the most the chunks can hold, e.g. 4 chunks reserve 4 * modreply::kMaxChunk
        // bytes, so a failed allocation shows before any chunk is read.
        image.reserve(static_cast<size_t>(chunks) * modreply::kMaxChunk);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    for (unsigned i = 0; i < chunks; ++i) {
        // Request 01 i reads chunk i, in order from 0.
        const uint8_t request[2] = {0x01, static_cast<uint8_t>(i)};
        ret = exchange(handle, context, op, CMD_UPLOAD_READ, request, sizeof request, &reply,
                       m_table->chunkReadLength);
        if (ret != CosRet::OK)
            return ret;
        // appendChunk adds the chunk's bytes to the end of image; a bad chunk stops the upload.
        ret = modreply::appendChunk(image, reply.data(), reply.size());
        if (ret != CosRet::OK)
            return ret;
    }
    return CosRet::OK;
}

// One instantiation per transport, matching the four transfer overloads that exchange() resolves.
template class MOCLinkFPAPI<BaseAPIEx_WBFKey>;
template class MOCLinkFPAPI<BaseAPIEx_HIDKey>;
template class MOCLinkFPAPI<BaseAPIEx_FelvoModule>;
template class MOCLinkFPAPI<BaseAPIEx_SerialFPModule>;

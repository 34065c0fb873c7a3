/*
 * The plain module's fingerprint operations. Each first checks the transport and parser through
 * ready(), then hands off to the shared command helpers of FPAPI_WBFMOCBase. An enrolment is a
 * start that records its slot and marks itself started, then polls that report the slot as an
 * index record. A verification is a start followed by polls that yield one matched slot.
 * Verification, deletion and comparison do not let data records name slots.
 */
#include "FPAPI_WBFMOCFPModule.h"

#include "MOCTableRecord.h"

FPAPI_WBFMOCFPModule::~FPAPI_WBFMOCFPModule() = default;

CosRet FPAPI_WBFMOCFPModule::enrollFP(void *handle, _cosDeviceContext *context,
                                      const _COSAPI_EnrollFPMessage *message)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    // The slot only has to fit the enrol command's 16-bit slot field.
    ret = sendEnroll(handle, context, message, moc::kMaxField16);
    if (ret != CosRet::OK)
        return ret;
    // The slot and flag are set only after the module accepted the start. pollEnroll needs the
    // flag, or it reports a completion as DEV_STATE_INVALID, and the completion record names this
    // slot.
    m_enrollIndex = message->record.value;
    m_enrollStarted = true;
    return CosRet::OK;
}

CosRet FPAPI_WBFMOCFPModule::getEnrollFPState(void *handle, _cosDeviceContext *context,
                                              const _COSAPI_GetFPStatusParam *, _COSAPI_FPRecord *record)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    ret = pollEnroll(handle, context);
    // A null record means the caller wants only the status.
    if (ret != CosRet::OK || record == nullptr)
        return ret;
    return static_cast<CosRet>(COSAPI_InitFPRecord_Index(record, m_enrollIndex));
}

CosRet FPAPI_WBFMOCFPModule::verifyFP(void *handle, _cosDeviceContext *context,
                                      const _COSAPI_VerifyFPMessage *message)
{
    const CosRet ret = ready();
    // With false, data records may not name slots in the verify command.
    return ret != CosRet::OK ? ret : sendVerify(handle, context, message, false);
}

CosRet FPAPI_WBFMOCFPModule::getVerifyFPState(void *handle, _cosDeviceContext *context,
                                              const _COSAPI_GetFPStatusParam *,
                                              _COSAPI_VerifyFPResult *results, uint64_t *count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    uint16_t slot = 0, value = 0;
    ret = pollVerify(handle, context, results, count, slot, value);
    if (ret == CosRet::BUFFER_TOO_SMALL)
        *count = 1;
    if (ret != CosRet::OK)
        return ret;
    // A null results array gets only *count = 1, telling the caller how many entries to provide.
    if (results != nullptr) {
        ret = static_cast<CosRet>(COSAPI_InitFPRecord_Index(&results[0].record, slot));
        if (ret != CosRet::OK)
            return ret;
        results[0].value = value;
    }
    *count = 1;
    return CosRet::OK;
}

CosRet FPAPI_WBFMOCFPModule::getFPList(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                                       uint64_t *count)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // Bios 0 selects the regular list command 0x1F rather than the BIOS list.
    return readIndexTable(handle, context, 0, records, count);
}

CosRet FPAPI_WBFMOCFPModule::deleteFP(void *handle, _cosDeviceContext *context,
                                      const _COSAPI_FPRecord *records, uint64_t count)
{
    const CosRet ret = ready();
    // With false, slots must be given by index records; a null array deletes all slots.
    return ret != CosRet::OK ? ret : deleteRecords(handle, context, records, count, false);
}

CosRet FPAPI_WBFMOCFPModule::isFPRecordsEqual(void *handle, _cosDeviceContext *context,
                                              const _COSAPI_FPRecord *first, const _COSAPI_FPRecord *second)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (second == nullptr || first == nullptr || first->type != COSAPI_FPDATA_INDEX ||
        second->type != COSAPI_FPDATA_INDEX)
        return CosRet::ARGUMENTBAD;
    // Equal slots are reported equal without asking the module, which also lets a slot beyond one
    // byte equal itself.
    if (first->value == second->value)
        return CosRet::OK;
    // The compare command has one byte per slot, so for example slots 3 and 300 are ARGUMENTBAD
    // with nothing sent.
    if (first->value > moc::kMaxSlotByte || second->value > moc::kMaxSlotByte)
        return CosRet::ARGUMENTBAD;
    const uint8_t data[2] = {static_cast<uint8_t>(first->value), static_cast<uint8_t>(second->value)};
    // The module's mapped status is the answer, returned unchanged.
    return exchange(handle, context, 0, CMD_COMPARE, data, sizeof data);
}

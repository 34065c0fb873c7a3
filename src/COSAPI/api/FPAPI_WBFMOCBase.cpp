/*
 * Runs the host side of a match-on-chip fingerprint module over the WBF key transport: every
 * operation is one command exchange or a short series of them, and the module does the matching
 * itself. Request bytes are built and replies decoded by the moc helpers, while exchange() sends
 * them through smodule::command under a per-call timeout. Enrolment and verification are split
 * into a send step and a poll step. Abort, calibrate, image, parameter, delete and list calls
 * check ready() before any exchange. The send and poll helpers do not check it.
 */
#include "FPAPI_WBFMOCBase.h"

#include <cstring>

#include "CmdSet_Stream.h"
#include "COSFeature.h"
#include "MOCCommands.h"
#include "MOCTableRecord.h"
#include "OpContext.h"
#include "RecvParser_SModule.h"
#include "SModuleExchange.h"

// The receive parser is created here and owned by this object; the destructor deletes it.
FPAPI_WBFMOCBase::FPAPI_WBFMOCBase(BaseAPIEx_WBFKey *transport)
    : TransportAPI(transport), m_recvParser(new RecvParser_SModule)
{
}

FPAPI_WBFMOCBase::~FPAPI_WBFMOCBase()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet FPAPI_WBFMOCBase::ready() const
{
    return linkReady(m_transport, m_recvParser);
}

CosRet FPAPI_WBFMOCBase::exchange(void *handle, _cosDeviceContext *context, uint64_t timeoutMs,
                                  uint8_t command, const uint8_t *data, uint64_t length,
                                  std::vector<uint8_t> *reply)
{
    // The caller's context is wrapped with this exchange's timeout. If the wrap fails, its status
    // is returned before anything is sent.
    const OpContext use(context, timeoutMs);
    if (use.status() != CosRet::OK)
        return use.status();
    return smodule::command(*m_transport, handle, use.get(), command, data, length, reply, nullptr);
}

CosRet FPAPI_WBFMOCBase::sendEnroll(void *handle, _cosDeviceContext *context,
                                    const _COSAPI_EnrollFPMessage *message, uint64_t maxSlot)
{
    uint8_t data[moc::kEnrollRequestLength];
    const CosRet ret = moc::enrollRequest(message, maxSlot, data);
    // The request is built first, so a build failure returns without any exchange.
    return ret != CosRet::OK ? ret : exchange(handle, context, 0, CMD_ENROLL, data, sizeof data);
}

CosRet FPAPI_WBFMOCBase::pollEnroll(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = exchange(handle, context, kPollTimeoutMs, CMD_POLL, nullptr, 0);
    if (ret != CosRet::OK)
        return ret;
    // The poll exchange runs even when no enrolment has started. Only its OK result is then
    // replaced by DEV_STATE_INVALID.
    return m_enrollStarted ? CosRet::OK : CosRet::DEV_STATE_INVALID;
}

CosRet FPAPI_WBFMOCBase::sendVerify(void *handle, _cosDeviceContext *context,
                                    const _COSAPI_VerifyFPMessage *message, bool acceptData)
{
    // List verification is offered only when the transport has a feature record and that record
    // enables it.
    const bool listAllowed = m_transport->m_feature != nullptr && m_transport->m_feature->m_listVerify != 0;
    uint8_t command = 0;
    std::vector<uint8_t> data;
    const CosRet ret = moc::verifyRequest(message, acceptData, listAllowed, command, data);
    return ret != CosRet::OK ? ret : exchange(handle, context, 0, command, data.data(), data.size());
}

CosRet FPAPI_WBFMOCBase::pollVerify(void *handle, _cosDeviceContext *context,
                                    const _COSAPI_VerifyFPResult *results, const uint64_t *count,
                                    uint16_t &slot, uint16_t &value)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // A results buffer with no room is refused before any exchange. NULL results skip this check.
    if (results != nullptr && *count == 0)
        return CosRet::BUFFER_TOO_SMALL;
    std::vector<uint8_t> reply;
    const CosRet ret = exchange(handle, context, kPollTimeoutMs, CMD_POLL, nullptr, 0, &reply);
    if (ret != CosRet::OK)
        return ret;
    // The slot and value outputs are filled from the poll reply by verifyResult.
    return moc::verifyResult(reply.data(), reply.size(), slot, value);
}

CosRet FPAPI_WBFMOCBase::deleteRecords(void *handle, _cosDeviceContext *context,
                                       const _COSAPI_FPRecord *records, uint64_t count, bool acceptData)
{
    // NULL records sends a single delete-all command and ignores count.
    if (records == nullptr)
        return deleteAllCharacters(handle, context);
    // Each record is turned into a slot and deleted on its own. The first failure stops the loop,
    // and records already deleted stay deleted. A count of 0 returns OK with no exchange.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t slot = 0;
        CosRet ret = moc::recordSlot(&records[i], acceptData, slot);
        if (ret != CosRet::OK)
            return ret;
        ret = deleteCharacter(handle, context, slot, 1);
        if (ret != CosRet::OK)
            return ret;
    }
    return CosRet::OK;
}

CosRet FPAPI_WBFMOCBase::abortFP(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    return ret != CosRet::OK ? ret : exchange(handle, context, 0, CMD_ABORT, nullptr, 0);
}

CosRet FPAPI_WBFMOCBase::calibrateFP(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    return ret != CosRet::OK ? ret
                             : exchange(handle, context, kCalibrateTimeoutMs, CMD_CALIBRATE, nullptr, 0);
}

CosRet FPAPI_WBFMOCBase::getFPListBios(void *handle, _cosDeviceContext *context, _COSAPI_FPRecord *records,
                                       uint64_t *count)
{
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    // Bios flag 1 makes readIndexTable send CMD_LIST_BIOS instead of CMD_LIST.
    return readIndexTable(handle, context, 1, records, count);
}

CosRet FPAPI_WBFMOCBase::getSensorImage(void *handle, _cosDeviceContext *context, uint8_t kind,
                                        uint8_t *buffer, uint64_t *length)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (length == nullptr)
        return CosRet::ARGUMENTBAD;
    // The kind is added to CMD_IMAGE to pick the command, so kind 1 sends CMD_IMAGE + 1. Any kind
    // from kImageKinds upward is NOT_SUPPORTED.
    if (kind >= kImageKinds)
        return CosRet::NOT_SUPPORTED;
    std::vector<uint8_t> image;
    ret = exchange(handle, context, kImageTimeoutMs, static_cast<uint8_t>(CMD_IMAGE + kind), nullptr, 0,
                   &image);
    return ret != CosRet::OK ? ret : smodule::handBack(image, buffer, length);
}

CosRet FPAPI_WBFMOCBase::readSysPara(void *handle, _cosDeviceContext *context, _AutoModuleSysParam *param)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (param == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> reply;
    ret = exchange(handle, context, 0, CMD_SYS_PARAM, nullptr, 0, &reply);
    if (ret != CosRet::OK)
        return ret;
    // A reply shorter than the struct is refused. A longer reply is cut to the struct's size.
    if (reply.size() < sizeof(_AutoModuleSysParam))
        return CosRet::RECEIVE_DATA_INVALID;
    std::memcpy(param, reply.data(), sizeof(_AutoModuleSysParam));
    return CosRet::OK;
}

CosRet FPAPI_WBFMOCBase::deleteCharacter(void *handle, _cosDeviceContext *context, uint64_t first,
                                         uint64_t count)
{
    const CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    std::vector<uint8_t> data;
    // The first slot and count are encoded into the request; deleteRecords always passes a count
    // of 1.
    const CosRet built = moc::deleteRequest(first, count, data);
    if (built != CosRet::OK)
        return built;
    return exchange(handle, context, 0, CMD_DELETE, data.data(), data.size());
}

CosRet FPAPI_WBFMOCBase::deleteAllCharacters(void *handle, _cosDeviceContext *context)
{
    const CosRet ret = ready();
    return ret != CosRet::OK ? ret : exchange(handle, context, 0, CMD_DELETE_ALL, nullptr, 0);
}

CosRet FPAPI_WBFMOCBase::readIndexTable(void *handle, _cosDeviceContext *context, uint8_t bios,
                                        _COSAPI_FPRecord *records, uint64_t *count)
{
    CosRet ret = ready();
    if (ret != CosRet::OK)
        return ret;
    if (count == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> bitmap;
    // Bios 0 selects CMD_LIST and any other value CMD_LIST_BIOS. listRecords decodes the reply
    // bitmap into records and count.
    ret = exchange(handle, context, 0, bios == 0 ? CMD_LIST : CMD_LIST_BIOS, nullptr, 0, &bitmap);
    if (ret != CosRet::OK)
        return ret;
    return moc::listRecords(bitmap.data(), bitmap.size(), records, count);
}

/*
 * Implements the tax-disk operations as smart-card APDUs with class byte 0x80 and P2 0 over the
 * Mevu transport. kTaxCommands gives each Op its INS and APDU case. exchange composes the command
 * from that row, sends it with the transport's channel parameters and maps the status word through
 * RecvParser_SKF. dataOp adds a response-size check and the copy to the caller's buffer, and
 * sendAndReturn adds argument checks around dataOp for the three operations that both send and
 * return data. Every public method first calls checks and stops on a failure.
 */
#include "TaxAPI_TaxDisk.h"

#include <new>

#include "CmdControlParam.h"
#include "DevAPI_Common.h"
#include "RecvParser_SKF.h"
#include "SafeDiskReplies.h"

namespace
{

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kP2 = 0x00;

// One table row: the instruction byte, the APDU case that decides whether the command carries data
// or an expected length, and the default Le.
struct TaxCommand {
    uint8_t ins;
    uint8_t apduCase; // 2: Le follows; 3: Lc and the command data follow
    uint8_t le;       // case 2
};

// Indexed by TaxAPI_TaxDisk::Op.
constexpr TaxCommand kTaxCommands[] = {
    {0x84, 2, 0x00}, // Challenge: Le from the caller's length
    {0xA0, 3, 0},    // InitKey
    {0xA2, 2, 0x00}, // ReadProtectPubKey
    {0xA4, 2, 0x00}, // ExportKeys
    {0xA6, 3, 0},    // InternalAuth
    {0xA8, 3, 0},    // OpenDiskOnline
    {0xAC, 3, 0},    // OpenDiskOffline
    {0xAE, 3, 0},    // ExternalAuth (type 0)
    {0xAF, 3, 0},    // ExternalAuthType3
    {0xB0, 2, 0x00}, // AuthState
    {0xB6, 2, 0x00}, // ClearAuthState
    {0xB8, 3, 0},    // SetWorkMode
    {0xBA, 2, 0x01}, // GetWorkMode
};
// exchange indexes this table by the Op value, so rows must follow the enum's order; adding an Op
// without a row fails to compile.
static_assert(sizeof kTaxCommands / sizeof kTaxCommands[0] ==
                  static_cast<size_t>(TaxAPI_TaxDisk::Op::GetWorkMode) + 1,
              "one row per operation");

// exportKeys sends its type, 0 to 3, as P1.
constexpr uint8_t kMaxExportType = 3;
constexpr uint64_t kResponseRoom = 512; // the output buffer callers hand
// getAuthState reads response byte 0, 1 or 2.
constexpr uint32_t kMaxAuthStateByte = 2;

} // namespace

// The marker byte is allocated with nothrow new, and checks hands it to linkReady.
TaxAPI_TaxDisk::TaxAPI_TaxDisk(BaseAPIEx_MevuVQ *transport)
    : TransportAPI(transport), m_marker(new (std::nothrow) uint8_t(0))
{
}

CosRet TaxAPI_TaxDisk::checks() const
{
    return linkReady(m_transport, m_marker);
}

CosRet TaxAPI_TaxDisk::exchange(void *handle, _cosDeviceContext *context, Op op, uint8_t p1,
                                const uint8_t *data, uint64_t length, CmdSet_UKey &reply, int le)
{
    // The cast is a valid index because the table has one row per Op.
    const TaxCommand &row = kTaxCommands[static_cast<size_t>(op)];
    CmdSet_UKey command;
    // Case 3 carries the data with Lc; more than kMaxCommandData bytes is DATA_LEN_ERROR, with
    // nothing sent.
    if (row.apduCase == 3) {
        if (length > kMaxCommandData)
            return CosRet::DATA_LEN_ERROR;
        command.compose(kCla, row.ins, p1, kP2, data, length);
    } else {
        // Case 2 sends only Le; a nonnegative le argument overrides the row's value, which
        // getChallenge relies on.
        command.compose(kCla, row.ins, p1, kP2, le >= 0 ? static_cast<uint64_t>(le) : row.le);
    }
    // The reply frame is cleared before the transport fills it.
    CosRet rc = reply.resetInData();
    if (rc != CosRet::OK)
        return rc;
    ProtocalParam_Mevu param;
    CmdControlParam control;
    rc = m_transport->sendCommand(handle, context, &m_transport->m_cryptParam, &control, &param, &command,
                                  &reply);
    if (rc != CosRet::OK)
        return rc;
    // The status word is mapped only after the transport succeeded; a transport error is returned
    // unmapped.
    return static_cast<CosRet>(RecvParser_SKF::receiveData2COSRet(reply.m_sw));
}

CosRet TaxAPI_TaxDisk::dataOp(void *handle, _cosDeviceContext *context, Op op, uint8_t p1,
                              const uint8_t *data, uint64_t length, uint8_t *out, uint64_t *outLength)
{
    CmdSet_UKey reply;
    const CosRet rc = exchange(handle, context, op, p1, data, length, reply);
    if (rc != CosRet::OK)
        return rc;
    // One answer block carries fewer than 512 response bytes: the callers'
    // 512-byte buffers always hold them.
    if (reply.m_inDataLen >= kResponseRoom)
        return CosRet::RECEIVE_DATA_INVALID;
    // The response bytes go to the caller through DevAPI_CopyOut.
    return DevAPI_CopyOut(reply.m_inData, reply.m_inDataLen, out, outLength);
}

CosRet TaxAPI_TaxDisk::getChallenge(void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (out == nullptr || length > kMaxChallenge)
        return CosRet::ARGUMENTBAD;
    CmdSet_UKey reply;
    // Le is the low byte of length: 8 wanted gives Le 0x08, and the reply must then hold at least
    // 8 bytes, of which exactly 8 are copied.
    rc = exchange(handle, context, Op::Challenge, 0, nullptr, 0, reply, static_cast<int>(length & 0xFF));
    if (rc != CosRet::OK)
        return rc;
    return TaxReply_Take(reply.m_inData, reply.m_inDataLen, length, out);
}

CosRet TaxAPI_TaxDisk::initKey(void *handle, _cosDeviceContext *context, uint8_t *data, uint64_t length)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    // The key must be exactly kKeyLength bytes; it goes out as case-3 data, and no response data
    // are read.
    if (data == nullptr || length != kKeyLength)
        return CosRet::ARGUMENTBAD;
    CmdSet_UKey reply;
    return exchange(handle, context, Op::InitKey, 0, data, length, reply);
}

CosRet TaxAPI_TaxDisk::readProtectPubKey(void *handle, _cosDeviceContext *context, uint8_t *out,
                                         uint64_t *outLength)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (out == nullptr || outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    return dataOp(handle, context, Op::ReadProtectPubKey, 0, nullptr, 0, out, outLength);
}

CosRet TaxAPI_TaxDisk::exportKeys(void *handle, _cosDeviceContext *context, uint8_t type, uint8_t *out,
                                  uint64_t *outLength)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (out == nullptr || outLength == nullptr || type > kMaxExportType)
        return CosRet::ARGUMENTBAD;
    // type becomes P1, and the response comes back through dataOp.
    return dataOp(handle, context, Op::ExportKeys, type, nullptr, 0, out, outLength);
}

CosRet TaxAPI_TaxDisk::sendAndReturn(void *handle, _cosDeviceContext *context, Op op, const uint8_t *data,
                                     uint64_t length, uint8_t *out, uint64_t *outLength)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    // A null data pointer is allowed with length 0, which gives a case-3 command with no data.
    if (out == nullptr || outLength == nullptr || (data == nullptr && length != 0))
        return CosRet::ARGUMENTBAD;
    return dataOp(handle, context, op, 0, data, length, out, outLength);
}

CosRet TaxAPI_TaxDisk::internalAuth(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                    uint64_t length, uint8_t *out, uint64_t *outLength)
{
    return sendAndReturn(handle, context, Op::InternalAuth, data, length, out, outLength);
}

CosRet TaxAPI_TaxDisk::openDiskOnline(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                      uint64_t length, uint8_t *out, uint64_t *outLength)
{
    return sendAndReturn(handle, context, Op::OpenDiskOnline, data, length, out, outLength);
}

CosRet TaxAPI_TaxDisk::openDiskOffline(void *handle, _cosDeviceContext *context, const uint8_t *data,
                                       uint64_t length, uint8_t *out, uint64_t *outLength)
{
    return sendAndReturn(handle, context, Op::OpenDiskOffline, data, length, out, outLength);
}

CosRet TaxAPI_TaxDisk::externalAuth(void *handle, _cosDeviceContext *context, uint8_t type, const uint8_t *,
                                    uint64_t, const uint8_t *data2, uint64_t length2)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    // Type 0 uses INS 0xAE and type 3 uses INS 0xAF; only the second block is sent.
    if ((type != 0 && type != 3) || (data2 == nullptr && length2 != 0))
        return CosRet::ARGUMENTBAD;
    CmdSet_UKey reply;
    return exchange(handle, context, type == 0 ? Op::ExternalAuth : Op::ExternalAuthType3, 0, data2, length2,
                    reply);
}

CosRet TaxAPI_TaxDisk::getAuthState(void *handle, _cosDeviceContext *context, uint32_t which, uint32_t *state)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (state == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_UKey reply;
    rc = exchange(handle, context, Op::AuthState, 0, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    if (which > kMaxAuthStateByte)
        return CosRet::ARGUMENTBAD;
    uint8_t byte = 0;
    // Example: a response 01 00 02 with which 2 yields state 2; a response shorter than which+1
    // bytes is RECEIVE_DATA_INVALID.
    rc = TaxReply_Byte(reply.m_inData, reply.m_inDataLen, which, &byte);
    if (rc != CosRet::OK)
        return rc;
    *state = byte;
    return CosRet::OK;
}

CosRet TaxAPI_TaxDisk::clearAuthState(void *handle, _cosDeviceContext *context)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_UKey reply;
    // A case-2 command with Le 0; its response data are ignored and only the status word counts.
    return exchange(handle, context, Op::ClearAuthState, 0, nullptr, 0, reply);
}

CosRet TaxAPI_TaxDisk::setWorkMode(void *handle, _cosDeviceContext *context, uint8_t mode)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    CmdSet_UKey reply;
    // The mode goes out as one byte of case-3 data, with no range check.
    return exchange(handle, context, Op::SetWorkMode, 0, &mode, 1, reply);
}

CosRet TaxAPI_TaxDisk::getWorkMode(void *handle, _cosDeviceContext *context, uint8_t *mode)
{
    CosRet rc = checks();
    if (rc != CosRet::OK)
        return rc;
    if (mode == nullptr)
        return CosRet::ARGUMENTBAD;
    CmdSet_UKey reply;
    // The row's Le of 1 asks for one byte, and the first response byte becomes the mode.
    rc = exchange(handle, context, Op::GetWorkMode, 0, nullptr, 0, reply);
    if (rc != CosRet::OK)
        return rc;
    return TaxReply_Byte(reply.m_inData, reply.m_inDataLen, 0, mode);
}

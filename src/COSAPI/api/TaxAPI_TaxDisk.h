// The tax disk's operations: one short APDU of class 0x80 each (P2 00),
// inside the disk command block (command byte 0) under the transport's
// channel key; the status word is mapped by RecvParser_SKF (90 00: OK).
// Every operation runs the one exchange routine with its row of the table
// in TaxAPI_TaxDisk.cpp:
//
//   operation            INS   P1    case  command data      Le
//   getChallenge         84    00    2     -                 length (00 for 256 and 0)
//   initKey              A0    00    3     64 bytes          -
//   readProtectPubKey    A2    00    2     -                 00
//   exportKeys           A4    type  2     -                 00
//   internalAuth         A6    00    3     data              -
//   openDiskOnline       A8    00    3     data              -
//   openDiskOffline      AC    00    3     data              -
//   externalAuth         AE (type 0), AF (type 3)  3  data2  -
//   getAuthState         B0    00    2     -                 00
//   clearAuthState       B6    00    2     -                 00
//   setWorkMode          B8    00    3     the mode byte     -
//   getWorkMode          BA    00    2     -                 01
//   importManagePubKey   not offered: NOT_SUPPORTED, nothing sent
//
// Callers hand output buffers of 512 bytes: one answer carries fewer
// response bytes than that, and the operations that return response data
// copy what arrived, never more. getChallenge takes 0..256 bytes and needs
// that many in the response; getAuthState needs byte `which` and
// getWorkMode byte 0: a shorter response is RECEIVE_DATA_INVALID with the
// outputs untouched. Command data over 255 bytes (one-byte Lc) is
// DATA_LEN_ERROR before anything is sent. getAuthState checks `which`
// (0..2) only after the exchange.
#pragma once
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Disk.h"
#include "CmdSet_APDU.h"
#include "DefaultAPI.h"

class TaxAPI_TaxDisk : public TransportAPI<TaxAPI, BaseAPIEx_MevuVQ>
{
public:
    static constexpr uint64_t kMaxChallenge = 256;
    static constexpr uint64_t kKeyLength = 64;
    static constexpr uint64_t kMaxCommandData = 255;

    explicit TaxAPI_TaxDisk(BaseAPIEx_MevuVQ *transport);

    CosRet getChallenge(void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t length) override;
    CosRet initKey(void *handle, _cosDeviceContext *context, uint8_t *data, uint64_t length) override;
    CosRet readProtectPubKey(void *handle, _cosDeviceContext *context, uint8_t *out,
                             uint64_t *outLength) override;
    CosRet exportKeys(void *handle, _cosDeviceContext *context, uint8_t type, uint8_t *out,
                      uint64_t *outLength) override;
    CosRet internalAuth(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length,
                        uint8_t *out, uint64_t *outLength) override;
    CosRet openDiskOnline(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length,
                          uint8_t *out, uint64_t *outLength) override;
    CosRet openDiskOffline(void *handle, _cosDeviceContext *context, const uint8_t *data, uint64_t length,
                           uint8_t *out, uint64_t *outLength) override;
    CosRet externalAuth(void *handle, _cosDeviceContext *context, uint8_t type, const uint8_t *data1,
                        uint64_t length1, const uint8_t *data2, uint64_t length2) override;
    CosRet getAuthState(void *handle, _cosDeviceContext *context, uint32_t which, uint32_t *state) override;
    CosRet clearAuthState(void *handle, _cosDeviceContext *context) override;
    CosRet setWorkMode(void *handle, _cosDeviceContext *context, uint8_t mode) override;
    CosRet getWorkMode(void *handle, _cosDeviceContext *context, uint8_t *mode) override;

    // Rows of the operation table.
    enum class Op : uint8_t {
        Challenge,
        InitKey,
        ReadProtectPubKey,
        ExportKeys,
        InternalAuth,
        OpenDiskOnline,
        OpenDiskOffline,
        ExternalAuth,
        ExternalAuthType3,
        AuthState,
        ClearAuthState,
        SetWorkMode,
        GetWorkMode,
    };

private:
    CosRet checks() const;
    // The one exchange: the row's APDU with `p1`, the command data (case 3)
    // or the Le byte (case 2; the row's own unless given), the reply's status
    // word mapped. `reply` holds the response data afterwards.
    CosRet exchange(void *handle, _cosDeviceContext *context, Op op, uint8_t p1, const uint8_t *data,
                    uint64_t length, CmdSet_UKey &reply, int le = -1);
    // The operations that hand the whole response data to the caller.
    CosRet dataOp(void *handle, _cosDeviceContext *context, Op op, uint8_t p1, const uint8_t *data,
                  uint64_t length, uint8_t *out, uint64_t *outLength);
    // The operations that send data and hand the response data back: the
    // common checks, ARGUMENTBAD without `out` or `outLength` or for a length
    // without data, then dataOp with P1 0.
    CosRet sendAndReturn(void *handle, _cosDeviceContext *context, Op op, const uint8_t *data,
                         uint64_t length, uint8_t *out, uint64_t *outLength);

    std::unique_ptr<uint8_t> m_marker; // the reply-parser marker
};

// The TF crypto card: its device object (raw pass-through, no device
// information), its PIN object and its key-management object. Every command
// is a class-80 case-3 extended APDU sent through BaseAPIEx_Prosk; the card
// has no secure channel, so PINs and keys cross the transport as the card
// takes them: they are never logged, and the data fields built from them
// are wiped after the exchange.
#pragma once
#include <cstdint>
#include <vector>

#include "BaseAPIEx_Direct.h"
#include "CardReplies.h"
#include "CmdSet_APDU.h"
#include "DefaultAPI.h"
#include "DevAPI_PassThrough.h"
#include "RecvParser_SKF.h"

namespace prosk
{

// Largest PIN the card takes, in bytes.
constexpr uint64_t kMaxPin = 32;
// Largest chunk of bulk data or certificate per command.
constexpr uint64_t kChunk = 4000;
// Largest length the 16-bit header fields announce.
constexpr uint64_t kMaxAnnounced = 0xFFFF;
// Length of a key identifier.
constexpr uint64_t kKeyIdLength = 13;

// One command 80 INS P1 P2 with `lc` data bytes, into `reply` (prepared
// here); the status word is mapped by RecvParser_SKF.
CosRet exchange(BaseAPIEx_Prosk *transport, void *handle, _cosDeviceContext *context, uint8_t ins, uint8_t p1,
                uint8_t p2, const uint8_t *data, uint64_t lc, CmdSet_UKeyEx &reply);

} // namespace prosk

class DevAPI_ProskTF : public PassThroughDevAPI<BaseAPIEx_Prosk, ProtocalParam_Prosk>
{
public:
    using Ctx = _cosDeviceContext;

    explicit DevAPI_ProskTF(BaseAPIEx_Prosk *transport);
    ~DevAPI_ProskTF() override;

    // Mask 0 gives OK and leaves the record alone; any flag NOT_SUPPORTED.
    CosRet getDeviceInfo(void *handle, Ctx *context, uint32_t mask, _COSAPI_DevInfo *info) override;

private:
    RecvParser_SKF *m_recvParser;
};

// PINs of 1 to 32 bytes; a NULL, empty or longer PIN is RECVPARSER_INVALID
// (the card family's code for it), with nothing sent. The PIN kind is not
// used.
class AuthAPI_ProskTF : public TransportAPI<AuthAPI, BaseAPIEx_Prosk>
{
public:
    using Ctx = _cosDeviceContext;

    explicit AuthAPI_ProskTF(BaseAPIEx_Prosk *transport);
    ~AuthAPI_ProskTF() override;
    void dropParser();

    CosRet initPIN(void *handle, Ctx *context, uint8_t kind, const uint8_t *pin, uint64_t length) override;
    CosRet verifyPIN(void *handle, Ctx *context, uint8_t kind, const uint8_t *pin, uint64_t length) override;
    CosRet changePIN(void *handle, Ctx *context, uint8_t kind, const uint8_t *oldPin, uint64_t oldLength,
                     const uint8_t *newPin, uint64_t newLength) override;
    // A NULL result pointer is ARGUMENTBAD; the card answers exactly one
    // byte, else IN_DATA_INVALID.
    CosRet getRetryCount(void *handle, Ctx *context, uint8_t kind, uint64_t *count) override;
    CosRet getPINInitState(void *handle, Ctx *context, uint8_t kind, uint8_t *state) override;
    CosRet clearPINState(void *handle, Ctx *context, uint8_t kind) override;

private:
    CosRet ready() const;
    CosRet oneByte(void *handle, Ctx *context, uint8_t ins, uint8_t *value);

    RecvParser_SKF *m_recvParser;
};

// Key slots 1 to 3, main and work keys, bulk cipher with a work key,
// identity and a certificate store. Outputs follow the usual convention (a
// NULL buffer asks for the length; a short one is BUFFER_TOO_SMALL); a NULL
// length or result pointer is ARGUMENTBAD, with nothing sent.
class NFRVAPI_ProskTF : public TransportAPI<NFRVAPI, BaseAPIEx_Prosk>
{
public:
    using Ctx = _cosDeviceContext;

    explicit NFRVAPI_ProskTF(BaseAPIEx_Prosk *transport);
    ~NFRVAPI_ProskTF() override;
    void dropParser();

    CosRet getKeyID(void *handle, Ctx *context, uint32_t key, uint8_t *buffer, uint32_t *length) override;
    CosRet keyLoaded(void *handle, Ctx *context, uint32_t key, uint8_t *loaded) override;
    CosRet genKeyPair(void *handle, Ctx *context, uint32_t key, uint32_t kind, uint32_t bits) override;
    CosRet exportPubKey(void *handle, Ctx *context, uint32_t key, uint8_t *buffer, uint32_t *length) override;
    CosRet importMainKey(void *handle, Ctx *context, const uint8_t *keyId, const uint8_t *keyData,
                         uint32_t keyDataLength, uint32_t keyLength, uint32_t algorithm) override;
    CosRet importWorkKey(void *handle, Ctx *context, const uint8_t *keyId, const uint8_t *keyData,
                         uint32_t keyDataLength, uint32_t keyLength, uint32_t algorithm, uint8_t option1,
                         uint8_t option2) override;
    // Header, then chunks of at most 4,000 bytes; each chunk's reply must
    // carry exactly as many bytes as the chunk, else IN_DATA_INVALID. Inputs
    // over 65,535 bytes are ARGUMENTBAD.
    CosRet encryptWithWorkKey(void *handle, Ctx *context, const uint8_t *data, uint32_t length,
                              const uint8_t *keyId, uint8_t *out, uint32_t *outLength) override;
    CosRet decryptWithWorkKey(void *handle, Ctx *context, const uint8_t *data, uint32_t length,
                              const uint8_t *keyId, uint8_t *out, uint32_t *outLength) override;
    // All four commands are sent; the first failure is the result.
    CosRet destroySEKey(void *handle, Ctx *context) override;
    CosRet whoAmI(void *handle, Ctx *context, uint8_t *buffer, uint32_t *length) override;
    CosRet getFlashID(void *handle, Ctx *context, uint8_t *buffer, uint32_t *length) override;
    CosRet writeCert(void *handle, Ctx *context, uint32_t slot, const uint8_t *cert,
                     uint32_t length) override;
    CosRet deleteCert(void *handle, Ctx *context, uint32_t slot) override;
    // Each chunk's reply must carry exactly the count asked for, else
    // IN_DATA_INVALID.
    CosRet readCert(void *handle, Ctx *context, uint32_t slot, uint8_t *buffer, uint32_t *length) override;
    // A NULL output is RECVPARSER_INVALID, the family's code for it.
    CosRet getFreeSpaceSize(void *handle, Ctx *context, uint32_t *size) override;
    CosRet deleteAllCerts(void *handle, Ctx *context) override;

private:
    CosRet ready() const;
    CosRet innerDeleteCert(void *handle, Ctx *context, uint32_t slot, bool all);
    CosRet bulk(void *handle, Ctx *context, uint8_t ins, const uint8_t *data, uint32_t length,
                const uint8_t *keyId, uint8_t *out, uint32_t *outLength);

    RecvParser_SKF *m_recvParser;
};

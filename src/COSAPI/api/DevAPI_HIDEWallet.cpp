/*
 * Implements the e-wallet device object and the process-wide authority key that its channel set-up
 * checks device moduli against. Set, Reset and Get replace, restore and copy one shared modulus
 * under a mutex, and setCommCryptKey reads it under the same mutex while verifying. Every exchange
 * builds a fresh WalletRecord and goes through hidkey::run, plain when the crypt pointer is null
 * and under the transport's channel record otherwise. setCommCryptKey fills that record and points
 * the transport's current-cipher pointer at it only as its last step, and endChannel clears that
 * pointer again, so sendCommand is encrypted only between those two points.
 */
#include "DevAPI_HIDEWallet.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <openssl/crypto.h>
#include <vector>

#include "DevAPI_Common.h"
#include "CmdSet_APDU.h"
#include "CmdSet_Stream.h"
#include "CommUtil_PubKey.h"
#include "DevAPI_HIDKeys.h"
#include "HIDExchange.h"

namespace
{

// The default authority key: a 1024-bit modulus made for this library with
// `openssl genrsa 1024` (exponent 65537); only its public half is kept.
constexpr uint8_t kDefaultAuthority[] = {
    0xd8, 0xbd, 0x5f, 0x59, 0x6c, 0x50, 0x78, 0x7d, 0x0c, 0xcd, 0x1b, 0xe4, 0xf4, 0x73, 0x4c, 0x08,
    0x8b, 0x39, 0x10, 0x21, 0x21, 0x16, 0x1f, 0x74, 0xaa, 0xbc, 0xfe, 0x03, 0xde, 0xbc, 0xb8, 0x9f,
    0xe1, 0xa0, 0x6d, 0xc4, 0x94, 0xb5, 0x0b, 0x12, 0x94, 0x67, 0x63, 0x9c, 0x3e, 0x03, 0x92, 0xea,
    0xe7, 0xba, 0x1c, 0x7d, 0xe2, 0x4f, 0x04, 0x08, 0xcf, 0x2d, 0x07, 0xb8, 0x56, 0xe6, 0xd7, 0x49,
    0x34, 0xdb, 0x3e, 0x64, 0xd3, 0x31, 0x2f, 0x60, 0xf8, 0x55, 0x85, 0x64, 0x50, 0x99, 0x97, 0x50,
    0x6a, 0x06, 0xe5, 0x6e, 0xe2, 0xd0, 0x40, 0xf8, 0xc4, 0x80, 0x5e, 0xeb, 0xcd, 0x40, 0x0f, 0x0f,
    0xd9, 0x2a, 0xbf, 0xfb, 0x3d, 0x92, 0x08, 0x77, 0xd0, 0xf4, 0xda, 0x1a, 0xfe, 0x36, 0x10, 0x6a,
    0x60, 0xe0, 0x71, 0x1e, 0x70, 0x15, 0xd1, 0x6f, 0x11, 0x46, 0x44, 0x2a, 0x9f, 0x9d, 0x97, 0xaf};
// Keeps the table at 128 bytes, the smallest length SetAuthorityKey accepts, so the default meets
// the same length rule as any key set later.
static_assert(sizeof kDefaultAuthority == 128, "1024-bit default authority modulus");

// Holds the current authority modulus; lock guards every read and write of modulus, including the
// whole signature check, so a concurrent SetAuthorityKey cannot swap it during a verify.
struct Authority {
    std::mutex lock;
    std::vector<uint8_t> modulus{kDefaultAuthority, kDefaultAuthority + sizeof kDefaultAuthority};
};

Authority &authority()
{
    // A function-local static, so the Authority is built on first use, which C++ makes
    // thread-safe, and it starts out holding the default modulus.
    static Authority a;
    return a;
}

// The tag that opens each report in both directions; kChannelBytePos, used as the record's type
// position, is the offset just past these four bytes.
constexpr uint8_t kVrql[] = {'V', 'R', 'Q', 'L'};
constexpr uint64_t kChannelBytePos = 4;
constexpr uint64_t kReportLength = 64;
// Size of the session-key block before RSA; with a 32-byte key it holds 00, 0x20, the key and 222
// filler bytes.
constexpr uint64_t kBlockLength = 256;
constexpr uint8_t kFiller = 0xBB;
// Subtracted from the first byte of the 80 7A reply to get the channel byte, e.g. 0x41 gives 1.
constexpr uint8_t kChannelOffset = 0x40;
constexpr _CmdCryptAlgID kAlgAes256 = 2;
constexpr _CmdCryptMode kModeCbc = 2;
constexpr uint64_t kIvLength = 16;

// The report record of every e-wallet exchange.
struct WalletRecord : ProtocalParam_HIDEWallet {
    // Becomes true only when both tag buffers were allocated and every field filled; exchange
    // checks it and returns HOST_MEMORY otherwise, before anything is sent.
    bool ok = false;
    WalletRecord()
    {
        // Allocated with nothrow so a failure shows as null instead of throwing; either null
        // leaves ok false and the remaining fields unset.
        m_sendTag = new (std::nothrow) uint8_t[sizeof kVrql];
        m_recvTag = new (std::nothrow) uint8_t[sizeof kVrql];
        if (m_sendTag == nullptr || m_recvTag == nullptr)
            return;
        std::memcpy(m_sendTag, kVrql, sizeof kVrql);
        std::memcpy(m_recvTag, kVrql, sizeof kVrql);
        m_sendTagLen = m_recvTagLen = sizeof kVrql;
        m_typePos = kChannelBytePos;
        m_timeout = 0;
        m_reportLen = kReportLength;
        m_readTrailing = 1;
        ok = true;
    }
};

// Wiped when it goes: the session key's RSA block and its result.
struct Secret {
    // Sized kBlockLength plus 16 so one type holds the 256-byte block and gives the RSA result a
    // 272-byte buffer; zero-initialised, and the destructor wipes it on every return path of
    // setCommCryptKey, early failures included.
    uint8_t bytes[kBlockLength + 16] = {};
    ~Secret() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

CosRet utility(uint32_t rc)
{
    // Maps the utility layer's numeric code: 0 is OK, and any other value goes through
    // COSCommon_ConvertRet.
    return rc == 0 ? CosRet::OK : COSCommon_ConvertRet(static_cast<UtilRet>(rc));
}

} // namespace

CosRet DevAPI_HIDEWallet_SetAuthorityKey(const uint8_t *modulus, uint64_t length)
{
    // For example 256 bytes is accepted, 200 is not a multiple of 128 and 1152 is above the
    // maximum; every rejection happens before the lock is taken.
    if (modulus == nullptr || length == 0 || length % 128 != 0 || length > kEWalletAuthorityMax)
        return CosRet::ARGUMENTBAD;
    Authority &a = authority();
    std::lock_guard<std::mutex> guard(a.lock);
    try {
        a.modulus.assign(modulus, modulus + length);
    } catch (const std::bad_alloc &) {
        return CosRet::HOST_MEMORY;
    }
    return CosRet::OK;
}

void DevAPI_HIDEWallet_ResetAuthorityKey()
{
    Authority &a = authority();
    std::lock_guard<std::mutex> guard(a.lock);
    // Copies the default table back under the lock, so a verify running at the same time sees
    // either the old modulus or the default one whole.
    a.modulus.assign(kDefaultAuthority, kDefaultAuthority + sizeof kDefaultAuthority);
}

CosRet DevAPI_HIDEWallet_GetAuthorityKey(uint8_t *modulus, uint64_t *length)
{
    if (modulus == nullptr || length == nullptr)
        return CosRet::ARGUMENTBAD;
    Authority &a = authority();
    std::lock_guard<std::mutex> guard(a.lock);
    // The check and the copy run under one lock, so the size reported and the bytes copied come
    // from the same modulus; e.g. with the default, 64 bytes of room gives *length = 128 and
    // BUFFER_TOO_SMALL.
    if (*length < a.modulus.size()) {
        *length = a.modulus.size();
        return CosRet::BUFFER_TOO_SMALL;
    }
    std::memcpy(modulus, a.modulus.data(), a.modulus.size());
    *length = a.modulus.size();
    return CosRet::OK;
}

// The parser is allocated with nothrow and may be null; setCommCryptKey, and uninitdevice while a
// channel is open, then report RECVPARSER_INVALID.
DevAPI_HIDEWallet::DevAPI_HIDEWallet(BaseAPIEx_HIDEWallet *transport)
    : TransportAPI(transport), m_recvParser(new (std::nothrow) RecvParser_SKF())
{
}

DevAPI_HIDEWallet::~DevAPI_HIDEWallet()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

// After this, setCommCryptKey fails with RECVPARSER_INVALID, and so does uninitdevice while a
// channel is open; sendCommand does not look at the parser.
void DevAPI_HIDEWallet::dropParser()
{
    delete m_recvParser;
    m_recvParser = nullptr;
}

CosRet DevAPI_HIDEWallet::getSupportedDevInfo(uint32_t *mask)
{
    return DevAPI_SupportedMask(mask, 0);
}

CosRet DevAPI_HIDEWallet::getDeviceInfo(void *, Ctx *, uint32_t, _COSAPI_DevInfo *)
{
    return CosRet::NOT_SUPPORTED;
}

CosRet DevAPI_HIDEWallet::initdevice(void *, Ctx *, const uint8_t *path, uint64_t length)
{
    return DevAPI_InitLock(m_transport, path, length);
}

namespace
{

// One exchange with the wallet's record.
template <class Set>
CosRet exchange(BaseAPIEx_HIDEWallet *transport, void *handle, _cosDeviceContext *context,
                CmdCryptParam *crypt, Set &command, Set &reply)
{
    // A fresh record for each exchange; its tag buffers are built in the constructor, and a failed
    // allocation stops the exchange before hidkey::run.
    WalletRecord record;
    if (!record.ok)
        return CosRet::HOST_MEMORY;
    return hidkey::run(transport, handle, context, crypt, record, command, reply);
}

// A plain short APDU 80 INS 00 00 with Le 00.
CosRet plainExpect(BaseAPIEx_HIDEWallet *transport, void *handle, _cosDeviceContext *context, uint8_t ins,
                   CmdSet_UKey &reply)
{
    CmdSet_UKey command;
    // Case-2 APDU with P1 and P2 zero and Le 0, which in a short APDU asks for up to 256 bytes;
    // always sent plain, since crypt is null.
    command.compose(0x80, ins, 0, 0, 0);
    return exchange(transport, handle, context, nullptr, command, reply);
}

} // namespace

CosRet DevAPI_HIDEWallet::sendCommand(void *handle, Ctx *context, ...)
{
    va_list args;
    va_start(args, context);
    // Reads the four arguments in this order and with exactly these types, so callers must pass
    // the length as uint64_t.
    const auto *command = va_arg(args, const uint8_t *);
    const auto length = va_arg(args, uint64_t);
    auto *out = va_arg(args, uint8_t *);
    auto *outLength = va_arg(args, uint64_t *);
    va_end(args);
    return sendCommand(handle, context, command, length, out, outLength);
}

CosRet DevAPI_HIDEWallet::sendCommand(void *handle, Ctx *context, const uint8_t *command, uint64_t length,
                                      uint8_t *out, uint64_t *outLength)
{
    // All three missing-pointer cases give BASEAPI_INVALID; out may be null, which deliver treats
    // as a size query.
    if (m_transport == nullptr || command == nullptr || outLength == nullptr)
        return CosRet::BASEAPI_INVALID;
    CmdSet_BinStream request;
    CmdSet_BinStream reply;
    CosRet rc = request.compose(command, length);
    if (rc != CosRet::OK)
        return rc;
    // Passes the transport's current cipher: null before setCommCryptKey succeeds or after the
    // channel ends, so the bytes go plain, otherwise the channel record encrypts them.
    rc = exchange(m_transport, handle, context, m_transport->m_curCryptParam, request, reply);
    if (rc != CosRet::OK)
        return rc;
    // Returns the whole reply through deliver; a buffer that is too short gives BUFFER_TOO_SMALL
    // without updating *outLength.
    return hidkey::deliver(reply.m_inData, reply.m_inDataLen, out, outLength);
}

void DevAPI_HIDEWallet::clearChannel()
{
    CmdCryptParam &record = m_transport->m_cryptParam;
    // Cleared first so no exchange picks up the record while it is wiped; the key and IV buffers
    // stay allocated and are wiped over their full kBufferSize, not only over keyLen.
    m_transport->m_curCryptParam = nullptr;
    if (record.m_key != nullptr)
        OPENSSL_cleanse(record.m_key, CmdCryptParam::kBufferSize);
    if (record.m_iv != nullptr)
        OPENSSL_cleanse(record.m_iv, CmdCryptParam::kBufferSize);
    record.m_keyLen = 0;
    record.m_ivLen = 0;
    record.m_channelID = 0;
}

CosRet DevAPI_HIDEWallet::endChannel(void *handle, Ctx *context)
{
    CmdSet_UKey reply;
    // 80 7B is sent plain, and the channel is cleared only when the device answered; on failure
    // the record stays current and later commands stay encrypted.
    const CosRet rc = plainExpect(m_transport, handle, context, 0x7B, reply);
    if (rc != CosRet::OK)
        return rc;
    clearChannel();
    return CosRet::OK;
}

CosRet DevAPI_HIDEWallet::uninitdevice(void *handle, Ctx *context)
{
    // Only an open channel triggers 80 7B; its failure returns before DevAPI::uninitdevice, so the
    // device stays connected.
    if (m_transport != nullptr && m_transport->m_curCryptParam != nullptr) {
        if (m_recvParser == nullptr)
            return CosRet::RECVPARSER_INVALID;
        const CosRet rc = endChannel(handle, context);
        if (rc != CosRet::OK)
            return rc;
    }
    return DevAPI::uninitdevice(handle, context);
}

CosRet DevAPI_HIDEWallet::setCommCryptKey(void *handle, Ctx *context, const uint8_t *key, uint64_t length)
{
    if (m_transport == nullptr)
        return CosRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr)
        return CosRet::RECVPARSER_INVALID;
    // A null key or a zero length sends 80 7B even when no channel is open.
    if (key == nullptr || length == 0)
        return endChannel(handle, context);
    // Checked before any exchange, so e.g. a 16-byte key gets DATA_LEN_ERROR with nothing sent.
    if (length != kSessionKeyLength)
        return CosRet::DATA_LEN_ERROR;

    // The device's modulus and the authority's certificate over it.
    CmdSet_UKey modulus;
    CosRet rc = plainExpect(m_transport, handle, context, 0x4A, modulus);
    if (rc != CosRet::OK)
        return rc;
    // Both replies must be 1 to 256 bytes; the modulus length also sets how many block bytes RSA
    // encrypts below.
    if (modulus.m_inDataLen == 0 || modulus.m_inDataLen > kMaxDeviceKey)
        return CosRet::RECEIVE_DATA_INVALID;
    CmdSet_UKey certificate;
    rc = plainExpect(m_transport, handle, context, 0x4E, certificate);
    if (rc != CosRet::OK)
        return rc;
    if (certificate.m_inDataLen == 0 || certificate.m_inDataLen > kMaxDeviceKey)
        return CosRet::RECEIVE_DATA_INVALID;
    {
        Authority &a = authority();
        // The lock is held through the whole verify, so the device's modulus and certificate are
        // checked against whichever authority key is current at that moment.
        std::lock_guard<std::mutex> guard(a.lock);
        rc = utility(CommUtil_rsa_public_verify(a.modulus.data(), a.modulus.size(), modulus.m_inData,
                                                modulus.m_inDataLen, certificate.m_inData,
                                                certificate.m_inDataLen));
    }
    if (rc != CosRet::OK)
        return rc;

    // Channel record: AES-256-CBC with the zero IV the device uses.
    CmdCryptParam &record = m_transport->m_cryptParam;
    // Buffers are allocated before the first setSymmKey, which loads only the all-zero IV; the key
    // is loaded after the device has accepted the wrapped block.
    rc = record.allocBuffers();
    if (rc != CosRet::OK)
        return rc;
    static const uint8_t kZeroIv[kIvLength] = {};
    rc = record.setSymmKey(kAlgAes256, kModeCbc, nullptr, 0, kZeroIv, kIvLength);
    if (rc != CosRet::OK)
        return rc;

    // The key block, raw-RSA encrypted under the device's modulus.
    Secret block;
    // Block layout for a 32-byte key: byte 0 is 00, byte 1 is 0x20, bytes 2 to 33 are the key and
    // bytes 34 to 255 the filler.
    block.bytes[0] = 0x00;
    block.bytes[1] = static_cast<uint8_t>(length);
    std::memcpy(block.bytes + 2, key, length);
    std::memset(block.bytes + 2 + length, kFiller, kBlockLength - 2 - length);
    Secret wrapped;
    uint64_t wrappedLen = sizeof wrapped.bytes;
    // Only the first modulus-length bytes of the block go into RSA, e.g. 128 of the 256 for a
    // 1024-bit device modulus; wrappedLen starts at the 272-byte buffer size and comes back as the
    // result's length.
    rc = utility(CommUtil_rsa_public_encrypt(modulus.m_inData, modulus.m_inDataLen, block.bytes,
                                             modulus.m_inDataLen, wrapped.bytes, &wrappedLen));
    if (rc != CosRet::OK)
        return rc;
    // The Lc of 80 7A is a single byte, so a result longer than 255 bytes is refused before
    // sending.
    if (wrappedLen > kMaxWrapped)
        return CosRet::RECEIVE_DATA_INVALID;

    CmdSet_UKey take;
    CmdSet_UKey reply;
    take.compose(0x80, 0x7A, 0, 0, wrapped.bytes, wrappedLen);
    rc = exchange(m_transport, handle, context, nullptr, take, reply);
    if (rc != CosRet::OK)
        return rc;
    // At least one reply byte is needed, since it carries the channel byte.
    if (reply.m_inDataLen < 1)
        return CosRet::RECEIVE_DATA_INVALID;

    rc = record.setSymmKey(kAlgAes256, kModeCbc, key, length, nullptr, 0);
    if (rc != CosRet::OK)
        return rc;
    // For example a first reply byte of 0x43 gives channel 3.
    record.m_channelID = static_cast<uint8_t>(reply.m_inData[0] - kChannelOffset);
    // Set last, so every earlier exchange, 80 7A included, went out unencrypted, and a failure
    // anywhere above returns before this pointer is touched.
    m_transport->m_curCryptParam = &record;
    return CosRet::OK;
}

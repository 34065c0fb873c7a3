/*
 * Wraps request sets into HID key protocol frames and, when a cipher record is passed, seals each
 * frame into a length-prefixed, self-padded AES-256-CBC body; unwrapping reverses the path.
 * wrapCmd builds the plain frame through plainFrame, which calls the HIDKey static wrap routines,
 * and then either delivers that frame or hands it to encryptData. unwrapCmd decrypts through
 * decryptData into a scratch buffer, then passes the plain reply to the matching HIDKey unwrap
 * routine. Little-endian extended APDUs skip the cipher in both directions. encryptData and
 * decryptData share one size-query rule: a null output stores a size and succeeds.
 */
#include "CmdProtocal_HIDEWallet.h"

#include <cstring>
#include <vector>

#include "CmdProtocal_HIDKey.h"
#include "CmdProtocal_Wipe.h"
#include "CommUtil_Crypto.h"

using cmdprotocal::guarded;
using cmdprotocal::WipeOnExit;

namespace
{

// The four sets dispatched here. The switches below give the first three their own cases and send
// any other id down the BinStream path.
constexpr CmdSetId kSets[] = {CmdSetId::UKey, CmdSetId::UKeyEx, CmdSetId::UKeyEx_LittleEndian,
                              CmdSetId::BinStream};
constexpr uint64_t kBlock = 16;

// Body length for n plain bytes is 2 + n rounded up to a whole block. For n = 14: 15 / 16 = 0, so
// the size is 16 with no padding. For n = 15: 16 / 16 = 1, so the size is 32, leaving 15 padding
// bytes.
uint64_t bodySize(uint64_t n)
{
    return (n + 1) / kBlock * kBlock + kBlock;
}

CosRet cipher(const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t len, uint8_t *out,
              uint64_t *outLen, int encrypt)
{
    const uint32_t rc = CommUtil_aes256_cbc(key, iv, in, len, out, outLen, 0, encrypt);
    return rc == 0 ? CosRet::OK : COSCommon_ConvertRet(static_cast<UtilRet>(rc));
}

// The plain frame of the set as the HID key protocol writes it.
template <class Set, class Wrap> CosRet plainFrame(const CmdSet *set, Wrap wrap, std::vector<uint8_t> &bytes)
{
    // A set of another type casts to null. Every wrap routine passed in rejects a null set with
    // ARGUMENTBAD, so no separate check is made here.
    const auto *typed = dynamic_cast<const Set *>(set);
    uint64_t size = 0;
    // The first pass has no buffer and only learns the frame size. The second pass writes into a
    // zeroed buffer of that size.
    CosRet rc = wrap(typed, nullptr, &size);
    if (rc != CosRet::OK)
        return rc;
    return guarded([&] {
        bytes.assign(size, 0);
        uint64_t len = size;
        const CosRet w = wrap(typed, bytes.data(), &len);
        // The second pass may write fewer bytes than announced, so the vector is cut to the length
        // it reports.
        bytes.resize(len);
        return w;
    });
}

} // namespace

CmdProtocal_HIDEWallet::~CmdProtocal_HIDEWallet() = default;

CosRet CmdProtocal_HIDEWallet::encryptData(const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                                           uint64_t n, uint8_t *out, uint64_t *outLen)
{
    // The key and IV are checked only after the size query. A caller can therefore learn the body
    // size without supplying them.
    if (n == 0 || in == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    if (n > kMaxPlain)
        return CosRet::DATA_LEN_ERROR;
    const uint64_t size = bodySize(n);
    if (out == nullptr) {
        *outLen = size;
        return CosRet::OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (key == nullptr || iv == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> body;
    WipeOnExit wipe{body};
    const CosRet built = guarded([&] {
        body.assign(size, 0);
        return CosRet::OK;
    });
    if (built != CosRet::OK)
        return built;
    // The padding count size - n - 2 is 0 to 15. Example for n = 3: the size is 16 and k = 11, so
    // the body is 00 03, the 3 bytes, then 11 bytes of value 11.
    const auto k = static_cast<uint8_t>(size - n - 2);
    // The length prefix is big-endian, and n <= kMaxPlain keeps it within two bytes.
    body[0] = static_cast<uint8_t>(n >> 8);
    body[1] = static_cast<uint8_t>(n);
    std::memcpy(body.data() + 2, in, n);
    std::memset(body.data() + 2 + n, k, k);
    // The cipher is given the caller's full capacity. *outLen changes only on success, so a cipher
    // failure leaves it as the caller set it.
    uint64_t produced = *outLen;
    const CosRet rc = cipher(key, iv, body.data(), size, out, &produced, 1);
    if (rc != CosRet::OK)
        return rc;
    *outLen = produced;
    return CosRet::OK;
}

CosRet CmdProtocal_HIDEWallet::decryptData(const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                                           uint64_t size, uint8_t *out, uint64_t *outLen)
{
    if (size == 0 || in == nullptr || outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    // The size query returns the ciphertext size. This is an upper bound on the plain length,
    // since n is known only after decrypting.
    if (out == nullptr) {
        *outLen = size;
        return CosRet::OK;
    }
    // The capacity must cover the whole body, not just n, even though only n bytes are written.
    if (*outLen < size) {
        *outLen = size;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (key == nullptr || iv == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> plain;
    WipeOnExit wipe{plain};
    CosRet rc = guarded([&] {
        plain.assign(size, 0);
        return CosRet::OK;
    });
    if (rc != CosRet::OK)
        return rc;
    uint64_t got = size;
    rc = cipher(key, iv, in, size, plain.data(), &got, 0);
    if (rc != CosRet::OK)
        return rc;
    if (got < 2)
        return CosRet::RECEIVE_DATA_INVALID;
    // n is read big-endian from the first two bytes. Together with those two bytes it must fit
    // inside the decrypted length.
    const uint64_t n = static_cast<uint64_t>(plain[0]) << 8 | plain[1];
    if (got < n + 2)
        return CosRet::RECEIVE_DATA_INVALID;
    // Every byte after the payload must equal the padding count. Example: got 16 and n 3 give
    // padding 11, so bytes 5 to 15 must each be 11.
    const uint64_t padding = got - n - 2;
    for (uint64_t i = n + 2; i < got; ++i)
        if (plain[i] != static_cast<uint8_t>(padding))
            return CosRet::RECEIVE_DATA_INVALID;
    // The copy is skipped for an empty payload. The capacity check above already ensures out holds
    // n <= size bytes.
    if (n != 0)
        std::memcpy(out, plain.data() + 2, n);
    *outLen = n;
    return CosRet::OK;
}

CosRet CmdProtocal_HIDEWallet::wrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const CmdSet *set,
                                       uint8_t *out, uint64_t *outLen)
{
    CmdSetId id{};
    CosRet rc = dispatchSet(set, kSets, sizeof kSets / sizeof kSets[0], &id);
    if (rc != CosRet::OK)
        return rc;
    if (outLen == nullptr)
        return CosRet::ARGUMENTBAD;
    std::vector<uint8_t> frame;
    WipeOnExit wipeFrame{frame};
    switch (id) {
    case CmdSetId::UKey:
        rc = plainFrame<CmdSet_UKey>(set, CmdProtocal_HIDKey::wrapCmd_UKey, frame);
        break;
    case CmdSetId::UKeyEx:
        rc = plainFrame<CmdSet_UKeyEx>(set, CmdProtocal_HIDKey::wrapCmd_UKeyEx, frame);
        break;
    case CmdSetId::UKeyEx_LittleEndian:
        // Loader images: plain whatever the channel.
        rc = plainFrame<CmdSet_UKeyEx_LittleEndian>(set, CmdProtocal_HIDKey::wrapCmd_UKeyEx_LittleEndian,
                                                    frame);
        if (rc != CosRet::OK)
            return rc;
        return deliver(frame, out, outLen);
    default:
        // BinStream is the only accepted id left for this branch.
        rc = plainFrame<CmdSet_BinStream>(set, CmdProtocal_HIDKey::wrapCmd_BinStream, frame);
        break;
    }
    if (rc != CosRet::OK)
        return rc;
    if (crypt == nullptr)
        return deliver(frame, out, outLen);
    // An empty byte stream cannot become a body, because encryptData refuses n 0.
    if (frame.empty())
        return CosRet::ARGUMENTBAD;
    // A frame above kMaxPlain comes back as DATA_LEN_ERROR from encryptData. A null out or a short
    // capacity is answered there with the body size.
    return encryptData(crypt->m_key, crypt->m_iv, frame.data(), frame.size(), out, outLen);
}

CosRet CmdProtocal_HIDEWallet::unwrapCmd(const CmdCryptParam *crypt, ProtocalParam *, const uint8_t *in,
                                         uint64_t inLen, CmdSet *set)
{
    CmdSetId id{};
    CosRet rc = dispatchSet(set, kSets, sizeof kSets / sizeof kSets[0], &id);
    if (rc != CosRet::OK)
        return rc;
    // A null input is allowed only with zero length.
    if (in == nullptr && inLen != 0)
        return CosRet::ARGUMENTBAD;
    if (id == CmdSetId::UKeyEx_LittleEndian)
        return CmdProtocal_HIDKey::unwrapCmd_UKeyEx_LittleEndian(
            in, inLen, dynamic_cast<CmdSet_UKeyEx_LittleEndian *>(set));

    std::vector<uint8_t> plain;
    WipeOnExit wipe{plain};
    const uint8_t *reply = in;
    uint64_t replyLen = inLen;
    if (crypt != nullptr) {
        // A zero-length encrypted reply cannot hold a body.
        if (inLen == 0)
            return CosRet::RECEIVE_DATA_INVALID;
        rc = guarded([&] {
            // The scratch buffer is as long as the ciphertext, which meets decryptData's capacity
            // rule. replyLen then becomes n.
            plain.assign(inLen, 0);
            return CosRet::OK;
        });
        if (rc != CosRet::OK)
            return rc;
        replyLen = inLen;
        rc = decryptData(crypt->m_key, crypt->m_iv, in, inLen, plain.data(), &replyLen);
        if (rc != CosRet::OK)
            return rc;
        reply = plain.data();
    }
    // A zero-length plain reply may arrive with a null pointer, but the HIDKey unwrap routines
    // reject null input. Pointing reply at a static byte with length 0 makes UKey and UKeyEx fail
    // with RECEIVE_DATA_INVALID, and passes BinStream zero bytes.
    static const uint8_t kNothing = 0;
    if (reply == nullptr)
        reply = &kNothing;
    switch (id) {
    case CmdSetId::UKey:
        return CmdProtocal_HIDKey::unwrapCmd_UKey(reply, replyLen, dynamic_cast<CmdSet_UKey *>(set));
    case CmdSetId::UKeyEx:
        return CmdProtocal_HIDKey::unwrapCmd_UKeyEx(reply, replyLen, dynamic_cast<CmdSet_UKeyEx *>(set));
    default:
        return CmdProtocal_HIDKey::unwrapCmd_BinStream(reply, replyLen,
                                                       dynamic_cast<CmdSet_BinStream *>(set));
    }
}

/*
 * Runs the device, label, random, device-authentication and PIN commands, each as a hand-built
 * APDU on the member's Operation. Each public function follows the same order: ready, then
 * argument checks, then the exchange, then a reply-length check, then the copy out. PIN commands
 * derive a key from a SHA-1 hash of the zero-padded PIN and encrypt framed blocks with SM4 ECB
 * through the object's encryptCmd. Change-PIN, unlock-PIN and change-device-key go through
 * sendMaced, which serialises the command, has the object's doCmdMAC compute a MAC over it using a
 * fresh device challenge as the IV, and sends the command with that MAC appended. Secrets are held
 * in Wiped or WipedArray so they are cleansed on every return path.
 */
#include "SKFDeviceOps.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "CmdSet_APDU.h"
#include "CommUtil_Crypto.h"

namespace skf
{
namespace
{

// Algorithm ids as this file tests them. kSm4Family is the bit doCmdMAC requires.
constexpr uint32_t kSm4Ecb = 0x401;
constexpr uint32_t kSm4Cbc = 0x402;
constexpr uint32_t kSm4Cfb = 0x404;
constexpr uint32_t kSm4Ofb = 0x408;
constexpr uint32_t kSm4Family = 0x400;
constexpr uint64_t kKeyLength = 16;
constexpr uint64_t kIvLength = 16;
constexpr uint8_t kClaPlain = 0x80;
constexpr uint8_t kClaMac = 0x84;

// A heap buffer for secrets (PIN copies, keys, framed blocks, MAC inputs):
// wiped before it is freed, on every path.
class Wiped
{
public:
    // A zero size still allocates one byte, so ok() stays true. The bytes start zeroed, and a
    // failed nothrow allocation shows up as ok() returning false.
    explicit Wiped(uint64_t n) : m_size(n), m_bytes(new (std::nothrow) uint8_t[n == 0 ? 1 : n]()) {}
    ~Wiped()
    {
        if (m_bytes)
            OPENSSL_cleanse(m_bytes.get(), m_size);
    }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
    bool ok() const { return m_bytes != nullptr; }
    uint8_t *data() { return m_bytes.get(); }
    uint64_t size() const { return m_size; }

private:
    uint64_t m_size;
    std::unique_ptr<uint8_t[]> m_bytes;
};

// A fixed-size secret on the stack, wiped on scope exit.
template <size_t N> struct WipedArray {
    uint8_t b[N] = {};
    ~WipedArray() { OPENSSL_cleanse(b, N); }
};

CosRet utilRet(uint32_t code)
{
    // Library status codes are mapped through COSCommon_CommUtilRetConvert into CosRet.
    return static_cast<CosRet>(COSCommon_CommUtilRetConvert(code));
}

void putU16(uint8_t *at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

bool needsIv(uint32_t alg)
{
    // CBC, CFB and OFB need a chaining value; ECB does not.
    return alg == kSm4Cbc || alg == kSm4Cfb || alg == kSm4Ofb;
}

// SM4 in the mode of `alg`, library padding off; `out` has room for n + 16.
CosRet sm4(uint32_t alg, const uint8_t *key, const uint8_t *iv, const uint8_t *in, uint64_t n, uint8_t *out,
           uint64_t *outLength)
{
    switch (alg) {
    case kSm4Ecb:
        return utilRet(CommUtil_sm4_ecb(key, in, n, out, outLength, 0, 1));
    case kSm4Cbc:
        return utilRet(CommUtil_sm4_cbc(key, iv, in, n, out, outLength, 0, 1));
    case kSm4Cfb:
        return utilRet(CommUtil_sm4_cfb(key, iv, in, n, out, outLength, 0, 1));
    case kSm4Ofb:
        return utilRet(CommUtil_sm4_ofb(key, iv, in, n, out, outLength, 0, 1));
    default:
        // Any other id, including the bare family bit, is NOT_SUPPORTED.
        return CosRet::NOT_SUPPORTED;
    }
}

// A MACed command: the case-3 APDU CLA 84 with `data` (its `dataLength`
// bytes, and 4 spare bytes behind them) is serialised, its MAC computed
// through the interface and written behind the data, and the APDU sent
// again with the MAC (Lc + 4) in `op`.
CosRet sendMaced(const Member &m, Operation &op, void *handle, _cosDeviceContext *context, uint8_t ins,
                 uint8_t p1, uint8_t p2, uint8_t *data, uint64_t dataLength, uint32_t macAlg,
                 const uint8_t *key, uint64_t keyLength)
{
    CmdSet_UKeyEx plain;
    // The command is composed with CLA 0x84 first, so the MAC covers the header exactly as it will
    // be sent.
    CosRet rc = plain.compose(kClaMac, ins, p1, p2, data, dataLength);
    if (rc != CosRet::OK)
        return rc;
    uint64_t n = 0;
    // Two passes: the first call only measures the serialised length, and the second fills a wiped
    // buffer of that size.
    rc = plain.serialize(nullptr, &n);
    if (rc != CosRet::OK)
        return rc;
    Wiped serialised(n);
    if (!serialised.ok())
        return CosRet::HOST_MEMORY;
    rc = plain.serialize(serialised.data(), &n);
    if (rc != CosRet::OK)
        return rc;
    uint64_t macLength = kMacLength;
    // The MAC is written into the spare bytes just after the data. The caller must have allocated
    // dataLength + kMacLength.
    rc = m.api.doCmdMAC(handle, context, macAlg, key, keyLength, serialised.data(), n, data + dataLength,
                        &macLength);
    if (rc != CosRet::OK)
        return rc;
    // A MAC of any other length would leave the spare bytes partly unset, so it is rejected before
    // sending.
    if (macLength != kMacLength)
        return CosRet::RECEIVE_DATA_INVALID;
    return op.exchange(handle, context, Apdu::send(kClaMac, ins, p1, p2, data, dataLength + kMacLength),
                       false);
}

// changePin and unlockPin: app, the framed new-PIN block under the
// authorising PIN's key, the MAC under that key.
CosRet changePinWith(const Member &m, Operation &op, void *handle, _cosDeviceContext *context, uint8_t ins,
                     uint8_t p2, uint16_t appId, const uint8_t *authPin, uint64_t authLength,
                     const uint8_t *newPin, uint64_t newLength)
{
    // Both PINs must fit the fixed block of kMaxPinLength bytes.
    if (authLength > kMaxPinLength || newLength > kMaxPinLength)
        return CosRet::ARGUMENTBAD;
    WipedArray<kPinKeyLength> key;
    CosRet rc = pinKey(authPin, authLength, key.b);
    if (rc != CosRet::OK)
        return rc;
    WipedArray<kMaxPinLength> block;
    // The new PIN is zero-padded into a fixed block, so the encrypted length does not depend on
    // the PIN's length.
    if (newLength != 0)
        std::memcpy(block.b, newPin, newLength);
    uint64_t n = 0;
    // A null output makes this a size query that returns the framed, block-rounded length in n.
    rc = m.api.encryptCmd(handle, context, kSm4Ecb, key.b, kPinKeyLength, nullptr, 0, block.b, kMaxPinLength,
                          nullptr, &n, false);
    if (rc != CosRet::OK)
        return rc;
    // Layout: 2 bytes of app id, n bytes of cipher, and kMacLength spare bytes for sendMaced.
    Wiped data(2 + n + kMacLength);
    if (!data.ok())
        return CosRet::HOST_MEMORY;
    putU16(data.data(), appId);
    uint64_t produced = n;
    rc = m.api.encryptCmd(handle, context, kSm4Ecb, key.b, kPinKeyLength, nullptr, 0, block.b, kMaxPinLength,
                          data.data() + 2, &produced, false);
    if (rc != CosRet::OK)
        return rc;
    // The MAC is an SM4 CBC MAC under the same PIN-derived key.
    return sendMaced(m, op, handle, context, ins, 0, p2, data.data(), 2 + produced, kSm4Cbc, key.b,
                     kPinKeyLength);
}

} // namespace

int authP2(uint32_t alg)
{
    // Bits are tested in this order, so 0x100 wins. Example: 0x401 gives 0 and 0x402 gives 0,
    // because 0x100 is not set; 0x101 gives 2.
    if (alg & 0x100)
        return 2;
    if (alg & 0x400)
        return 0;
    if (alg & 0x200)
        return 1;
    return -1;
}

CosRet pinKey(const uint8_t *pin, uint64_t pinLength, uint8_t key[kPinKeyLength])
{
    // A null pin is accepted only with length 0.
    if (pinLength > kMaxPinLength || (pin == nullptr && pinLength != 0))
        return CosRet::ARGUMENTBAD;
    WipedArray<kMaxPinLength> padded;
    if (pinLength != 0)
        std::memcpy(padded.b, pin, pinLength);
    WipedArray<20> digest;
    uint64_t n = sizeof digest.b;
    // The hash covers the whole kMaxPinLength block, padding included, not just the PIN bytes.
    const CosRet rc = utilRet(CommUtil_sha1(padded.b, kMaxPinLength, digest.b, &n));
    if (rc != CosRet::OK)
        return rc;
    // The key is the first kPinKeyLength bytes of the 20-byte digest.
    std::memcpy(key, digest.b, kPinKeyLength);
    return CosRet::OK;
}

void frame(const uint8_t *in, uint64_t inLength, uint8_t *out, uint64_t n)
{
    // Layout: length low byte, length high byte, the data, 0x80, then zeros. This needs n >=
    // inLength + 3. Example: inLength 5 and n 16 give 05 00, five bytes, 80 at index 7, and zeros
    // in 8..15.
    std::memset(out, 0, n);
    out[0] = static_cast<uint8_t>(inLength);
    out[1] = static_cast<uint8_t>(inLength >> 8);
    if (inLength != 0)
        std::memcpy(out + 2, in, inLength);
    out[2 + inLength] = 0x80;
}

CosRet encryptCmd(const Member &m, uint32_t alg, const uint8_t *key, uint64_t keyLength, const uint8_t *iv,
                  uint64_t ivLength, const uint8_t *in, uint64_t inLength, uint8_t *out, uint64_t *outLength,
                  bool noFraming)
{
    if (outLength == nullptr || (in == nullptr && inLength != 0))
        return CosRet::ARGUMENTBAD;
    uint64_t n = inLength;
    if (!noFraming) {
        uint64_t block = 0;
        const CosRet rc = m.api.getAlgBlockLen(alg, &block);
        if (rc != CosRet::OK)
            return rc;
        // A zero block would divide by zero, and the bound keeps the rounding below from
        // overflowing.
        if (block == 0 || inLength > UINT64_MAX / 2 - 2 * block)
            return CosRet::ARGUMENTBAD;
        // The result is always at least inLength + 3, so the 0x80 byte fits. Example: inLength 14
        // and block 16 give 16 * (16/16 + 1) = 32.
        n = block * ((inLength + 2) / block + 1);
    }
    // A size query is answered before the algorithm and key checks, so it succeeds even for an
    // unsupported algorithm.
    if (out == nullptr) {
        *outLength = n;
        return CosRet::OK;
    }
    if (*outLength < n) {
        *outLength = n;
        return CosRet::BUFFER_TOO_SMALL;
    }
    if (alg != kSm4Ecb && !needsIv(alg))
        return CosRet::NOT_SUPPORTED;
    // Key and chaining value are read as 16 bytes each.
    if (key == nullptr || keyLength < kKeyLength || (needsIv(alg) && (iv == nullptr || ivLength < kIvLength)))
        return CosRet::ARGUMENTBAD;
    // Without framing an empty input leaves nothing to encrypt.
    if (noFraming && n == 0)
        return CosRet::ARGUMENTBAD;
    Wiped plain(n);
    Wiped cipher(n + 16);
    if (!plain.ok() || !cipher.ok())
        return CosRet::HOST_MEMORY;
    if (noFraming)
        std::memcpy(plain.data(), in, n);
    else
        frame(in, inLength, plain.data(), n);
    uint64_t produced = cipher.size();
    const CosRet rc = sm4(alg, key, iv, plain.data(), n, cipher.data(), &produced);
    if (rc != CosRet::OK)
        return rc;
    // This catches a library result longer than the caller's capacity.
    if (produced > *outLength)
        return CosRet::CRYPTO_FAIL;
    std::memcpy(out, cipher.data(), produced);
    *outLength = produced;
    return CosRet::OK;
}

CosRet doCmdMAC(const Member &m, void *handle, _cosDeviceContext *context, uint32_t alg, const uint8_t *key,
                uint64_t keyLength, const uint8_t *command, uint64_t commandLength, uint8_t *mac,
                uint64_t *macLength)
{
    // doCmdMAC uses its own Operation, so its challenge exchange is separate from the command it
    // MACs.
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    uint64_t block = 0;
    rc = m.api.getAlgBlockLen(alg, &block);
    if (rc != CosRet::OK)
        return rc;
    // The MAC is cut from one cipher block, so a block must hold at least kMacLength bytes.
    if (block < kMacLength)
        return CosRet::ARGUMENTBAD;
    if (macLength == nullptr)
        return CosRet::ARGUMENTBAD;
    if (mac == nullptr) {
        *macLength = kMacLength;
        return CosRet::OK;
    }
    if (*macLength < kMacLength) {
        *macLength = kMacLength;
        return CosRet::BUFFER_TOO_SMALL;
    }
    // The command must hold its header, Lc and the data Lc announces; the
    // key is read as 16 bytes.
    if (command == nullptr || commandLength < 7 || key == nullptr || keyLength < kKeyLength)
        return CosRet::ARGUMENTBAD;
    // Lc is read big-endian from bytes 5 and 6, after the 5 header bytes.
    const uint64_t lc = static_cast<uint64_t>(command[5]) << 8 | command[6];
    // The upper bound keeps the block rounding of d from overflowing.
    if (7 + lc > commandLength || commandLength > UINT64_MAX / 2)
        return CosRet::ARGUMENTBAD;

    // The challenge comes from INS 0x50, the same command genRandom sends.
    rc = op.exchange(handle, context, Apdu::expect(kClaPlain, 0x50, 0, 0, kChallengeLength), true);
    if (rc != CosRet::OK)
        return rc;
    rc = op.expectAtLeast(kChallengeLength);
    if (rc != CosRet::OK)
        return rc;
    // The IV is at least 16 bytes, with the challenge in front and zeros behind it.
    Wiped iv(block < kIvLength ? kIvLength : block);
    // Example: commandLength 25 and block 16 give d = 16 * (1 + 1) = 32, which leaves room for the
    // 0x80 pad.
    const uint64_t d = block * (commandLength / block + 1);
    Wiped input(d);
    Wiped cipher(d + 16);
    if (!iv.ok() || !input.ok() || !cipher.ok())
        return CosRet::HOST_MEMORY;
    std::memcpy(iv.data(), op.data(), kChallengeLength);

    uint8_t *p = input.data();
    // The class byte is forced to include 0x04; a 0x84 command passes through unchanged.
    p[0] = command[0] | 0x04;
    std::memcpy(p + 1, command + 1, 4);
    // Lc is rewritten to count the MAC, which matches the Lc that sendMaced sends.
    putU16(p + 5, static_cast<uint16_t>(lc + kMacLength));
    if (lc != 0)
        std::memcpy(p + 7, command + 7, lc);
    // The data is followed by 0x80, and Wiped's zero fill completes the padding.
    p[7 + lc] = 0x80;

    // This check is reached only after a challenge has been fetched from the device.
    if ((alg & kSm4Family) == 0)
        return CosRet::NOT_SUPPORTED;
    uint64_t produced = cipher.size();
    rc = utilRet(CommUtil_sm4_cbc(key, iv.data(), input.data(), d, cipher.data(), &produced, 0, 1));
    if (rc != CosRet::OK)
        return rc;
    if (produced < d)
        return CosRet::CRYPTO_FAIL;
    // The MAC is the first kMacLength bytes of the last CBC block.
    std::memcpy(mac, cipher.data() + d - block, kMacLength);
    *macLength = kMacLength;
    return CosRet::OK;
}

CosRet setLabel(const Member &m, void *handle, _cosDeviceContext *context, const uint8_t *label,
                uint64_t length)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    // label must be non-null even when length is 0.
    if (label == nullptr)
        return CosRet::ARGUMENTBAD;
    if (length > kMaxLabelLength)
        return CosRet::DATA_LEN_ERROR;
    return op.exchange(handle, context, Apdu::send(kClaPlain, 0x02, 0, 0, label, length), false);
}

CosRet getDevInfo(const Member &m, void *handle, _cosDeviceContext *context, _COSAPI_SKF_DevInfo *info)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    // Le 0 leaves the reply length to the device, and the length is checked below.
    rc = op.exchange(handle, context, Apdu::expect(kClaPlain, 0x04, 0, 0, 0), true);
    if (rc != CosRet::OK)
        return rc;
    // A short block would hand stale buffer bytes back as device data.
    rc = op.expectAtLeast(kDevInfoLength);
    if (rc != CosRet::OK)
        return rc;
    std::memcpy(info, op.data(), kDevInfoLength);
    return CosRet::OK;
}

CosRet genRandom(const Member &m, void *handle, _cosDeviceContext *context, uint8_t *out, uint64_t count)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (out == nullptr)
        return CosRet::ARGUMENTBAD;
    // Le carries 16 bits.
    if (count > kMaxDataField)
        return CosRet::DATA_LEN_ERROR;
    rc = op.exchange(handle, context, Apdu::expect(kClaPlain, 0x50, 0, 0, count), true);
    if (rc != CosRet::OK)
        return rc;
    // With count 0 the exchange is still made, and nothing is copied.
    rc = op.expectAtLeast(count);
    if (rc != CosRet::OK)
        return rc;
    if (count != 0)
        std::memcpy(out, op.data(), count);
    return CosRet::OK;
}

CosRet sendCommand(const Member &m, void *handle, _cosDeviceContext *context, const uint8_t *request,
                   uint64_t length, uint8_t *out, uint64_t *outLength)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (request == nullptr || outLength == nullptr)
        return CosRet::ARGUMENTBAD;
    // The caller's bytes are sent as they are, with no composition or class byte added.
    rc = op.exchangeRaw(handle, context, request, length);
    if (rc != CosRet::OK)
        return rc;
    // The key-store output convention: a capacity below the reply stores
    // the needed length, so the caller need not send the command again.
    return deliver(op.data(), op.dataLength(), out, outLength);
}

CosRet devAuth(const Member &m, void *handle, _cosDeviceContext *context, uint32_t alg,
               const uint8_t *cryptogram, uint64_t length)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    // P2 comes from the algorithm bits, so an algorithm that authP2 rejects is refused before
    // sending.
    const int p2 = authP2(alg);
    if (cryptogram == nullptr || p2 < 0)
        return CosRet::ARGUMENTBAD;
    return op.exchange(handle, context,
                       Apdu::send(kClaPlain, 0x10, 0, static_cast<uint8_t>(p2), cryptogram, length), false);
}

CosRet changeDevAuthKey(const Member &m, void *handle, _cosDeviceContext *context, uint32_t alg,
                        const uint8_t *currentKey, uint64_t currentLength, const uint8_t *newKey,
                        uint64_t newLength)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    const int p2 = authP2(alg);
    if (newKey == nullptr || currentKey == nullptr || p2 < 0)
        return CosRet::ARGUMENTBAD;
    // encryptCmd reads the current key as 16 bytes.
    if (currentLength < kKeyLength)
        return CosRet::ARGUMENTBAD;
    uint64_t n = 0;
    // Without framing, n equals newLength; an empty new key passes this size query but fails the
    // second call.
    rc = m.api.encryptCmd(handle, context, alg, currentKey, currentLength, nullptr, 0, newKey, newLength,
                          nullptr, &n, true);
    if (rc != CosRet::OK)
        return rc;
    Wiped data(n + kMacLength);
    if (!data.ok())
        return CosRet::HOST_MEMORY;
    uint64_t produced = n;
    rc = m.api.encryptCmd(handle, context, alg, currentKey, currentLength, nullptr, 0, newKey, newLength,
                          data.data(), &produced, true);
    if (rc != CosRet::OK)
        return rc;
    // The MAC uses the caller's algorithm and current key, and doCmdMAC refuses any algorithm
    // without the SM4 family bit.
    return sendMaced(m, op, handle, context, 0x12, 0, static_cast<uint8_t>(p2), data.data(), produced, alg,
                     currentKey, currentLength);
}

CosRet changeDevAuthKey_Plain(const Member &m, void *handle, _cosDeviceContext *context, const uint8_t *data,
                              uint64_t length)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (data == nullptr)
        return CosRet::ARGUMENTBAD;
    return op.exchange(handle, context, Apdu::send(kClaPlain, 0x12, 0, 0, data, length), false);
}

CosRet verifyPin(const Member &m, void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                 const uint8_t *pin, uint64_t pinLength)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (pin == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = m.api.checkPinType(pinType);
    if (rc != CosRet::OK)
        return rc;
    if (pinLength > kMaxPinLength)
        return CosRet::ARGUMENTBAD;
    WipedArray<kPinKeyLength> key;
    rc = pinKey(pin, pinLength, key.b);
    if (rc != CosRet::OK)
        return rc;
    uint8_t challenge[kChallengeLength] = {};
    // A fresh challenge is fetched through the object's genRandom, as a separate exchange before
    // the verify command.
    rc = m.api.genRandom(handle, context, challenge, kChallengeLength);
    if (rc != CosRet::OK)
        return rc;
    uint64_t n = 0;
    // The framed challenge is encrypted with SM4 ECB under the PIN-derived key, measured first and
    // then produced.
    rc = m.api.encryptCmd(handle, context, kSm4Ecb, key.b, kPinKeyLength, nullptr, 0, challenge,
                          kChallengeLength, nullptr, &n, false);
    if (rc != CosRet::OK)
        return rc;
    Wiped data(2 + n);
    if (!data.ok())
        return CosRet::HOST_MEMORY;
    putU16(data.data(), appId);
    uint64_t produced = n;
    rc = m.api.encryptCmd(handle, context, kSm4Ecb, key.b, kPinKeyLength, nullptr, 0, challenge,
                          kChallengeLength, data.data() + 2, &produced, false);
    if (rc != CosRet::OK)
        return rc;
    // Data: the app id, then the encrypted challenge; P2 carries the PIN type.
    return op.exchange(handle, context, Apdu::send(kClaPlain, 0x18, 0, pinType, data.data(), 2 + produced),
                       false);
}

CosRet changePin(const Member &m, void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                 const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (oldPin == nullptr || newPin == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = m.api.checkPinType(pinType);
    if (rc != CosRet::OK)
        return rc;
    // INS 0x16 with the PIN type in P2; the old PIN keys both the block and the MAC.
    return changePinWith(m, op, handle, context, 0x16, pinType, appId, oldPin, oldLength, newPin, newLength);
}

CosRet unlockPin(const Member &m, void *handle, _cosDeviceContext *context, uint16_t appId,
                 const uint8_t *authPin, uint64_t authLength, const uint8_t *newPin, uint64_t newLength)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (authPin == nullptr || newPin == nullptr)
        return CosRet::ARGUMENTBAD;
    // INS 0x1A with P2 0; the authorising PIN keys the new PIN's block and the MAC.
    return changePinWith(m, op, handle, context, 0x1A, 0, appId, authPin, authLength, newPin, newLength);
}

CosRet getPinInfo(const Member &m, void *handle, _cosDeviceContext *context, uint8_t pinType, uint16_t appId,
                  _COSAPI_SKF_PinInfo *info)
{
    Operation op = m.operation();
    CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    if (info == nullptr)
        return CosRet::ARGUMENTBAD;
    rc = m.api.checkPinType(pinType);
    if (rc != CosRet::OK)
        return rc;
    uint8_t app[2];
    putU16(app, appId);
    // Le 3, and the reply must be exactly the size of info->bytes before it is copied.
    rc = op.exchange(handle, context, Apdu::sendExpect(kClaPlain, 0x14, 0, pinType, app, 2, 3), true);
    if (rc != CosRet::OK)
        return rc;
    rc = op.expectExactly(sizeof info->bytes);
    if (rc != CosRet::OK)
        return rc;
    std::memcpy(info->bytes, op.data(), sizeof info->bytes);
    return CosRet::OK;
}

CosRet clearSecureState(const Member &m, void *handle, _cosDeviceContext *context, uint16_t appId)
{
    Operation op = m.operation();
    const CosRet rc = op.ready();
    if (rc != CosRet::OK)
        return rc;
    uint8_t app[2];
    putU16(app, appId);
    // Only the app id is sent, and the status word is the whole result.
    return op.exchange(handle, context, Apdu::send(kClaPlain, 0x1C, 0, 0, app, 2), false);
}

} // namespace skf

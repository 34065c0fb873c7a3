/*
 * Answers the wallet's framed messages: exchange takes the lock and passes each whole message to
 * answer, which may refuse the channel once, decrypts the body when a session key exists and the
 * message came on the session's channel, records the request, runs apdu, and seals the reply under
 * the same key. The constructor reads an RSA private key from PEM and keeps its modulus. 80 7A
 * unwraps a session key with raw RSA, and 80 7B drops it. A body is a big-endian length word, the
 * data, and k bytes of value k up to a 16-byte multiple, under AES-256-CBC with an all-zero IV.
 */
#include "fpsim/ewallet/EWalletSim.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fpsim::ewallet
{
namespace
{

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kBadBody = 0x6988;
constexpr uint8_t kRefused = 0xBF;
constexpr uint8_t kFiller = 0xBB;
constexpr size_t kKeyLength = 32;

Bytes withSw(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

// Returns empty on a key that is not 32 bytes, on empty input, on input that is not whole blocks,
// or on any EVP failure. Padding is off because callers add and check their own.
Bytes aesCbc(const Bytes &key, const Bytes &in, bool encrypt)
{
    if (key.size() != kKeyLength || in.empty() || in.size() % 16 != 0)
        return {};
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // One spare block of room for what EVP writes. The result is cut back to n + tail.
    Bytes out(in.size() + 16);
    int n = 0;
    int tail = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// With the type list empty the framer takes any request type, and answer reads it back to tell the
// session channel from the others.
keystore::HidFraming anyChannel()
{
    keystore::HidFraming f = keystore::HidFraming::typed(0xD0);
    f.types.clear(); // every channel byte reaches the wallet
    return f;
}

} // namespace

// On any failure (buffer, PEM parse, no RSA modulus) m_key stays null and m_modulus empty.
// unwrapKey then refuses every block, and 80 4A answers only 90 00 unless padded.
EWalletSim::EWalletSim(EWalletConfig config) : m_config(std::move(config)), m_framer(anyChannel())
{
    BIO *bio = BIO_new_mem_buf(m_config.devicePrivateKeyPem.data(),
                               static_cast<int>(m_config.devicePrivateKeyPem.size()));
    EVP_PKEY *key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr)
        return;
    BIGNUM *n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
        EVP_PKEY_free(key);
        return;
    }
    // The modulus is big-endian at its minimal byte length, and unwrapKey demands exactly that
    // length of a wrapped key.
    m_modulus.assign(static_cast<size_t>(BN_num_bytes(n)), 0);
    BN_bn2bin(n, m_modulus.data());
    BN_free(n);
    m_key = key;
}

EWalletSim::~EWalletSim()
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_key));
    if (m_session)
        OPENSSL_cleanse(m_session->data(), m_session->size());
}

// Example: 5 plain bytes give a 7-byte body, k = 9, nine 0x09 bytes, one 16-byte block. With 14
// plain bytes the body is already 16, so k = 0 and nothing is added.
Bytes EWalletSim::encryptBody(const Bytes &key, const Bytes &plain)
{
    Bytes body{static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
    body.insert(body.end(), plain.begin(), plain.end());
    const auto k = static_cast<uint8_t>((16 - body.size() % 16) % 16);
    body.insert(body.end(), k, k);
    return aesCbc(key, body, true);
}

// Reverses encryptBody: it needs at least the length word, the declared length must fit, and every
// byte after the data must equal the count of those bytes. No trailing bytes (k = 0) is accepted.
std::optional<Bytes> EWalletSim::decryptBody(const Bytes &key, const Bytes &body)
{
    const Bytes plain = aesCbc(key, body, false);
    if (plain.size() < 2)
        return std::nullopt;
    const size_t n = static_cast<size_t>(plain[0] << 8 | plain[1]);
    if (plain.size() < n + 2)
        return std::nullopt;
    const size_t k = plain.size() - n - 2;
    for (size_t i = n + 2; i < plain.size(); ++i)
        if (plain[i] != static_cast<uint8_t>(k))
            return std::nullopt;
    return Bytes(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

// The lock is held across the framer and answer, so answer, apdu and unwrapKey take no lock of
// their own.
DeviceAnswer EWalletSim::exchange(const DeviceCall &call)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_framer.exchange(call, [this](const Bytes &message) { return answer(message); });
}

void EWalletSim::refuseChannelOnce()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_refuseNext = true;
}

void EWalletSim::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_faults = faults;
}

std::optional<Bytes> EWalletSim::sessionKey() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_session;
}

std::vector<EWalletRequest> EWalletSim::requests() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

unsigned EWalletSim::refusedChannels() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_refused;
}

unsigned EWalletSim::badBodies() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_badBodies;
}

void EWalletSim::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_requests.clear();
    m_refused = 0;
    m_badBodies = 0;
}

Bytes EWalletSim::answer(const Bytes &message)
{
    const uint8_t channel = m_framer.requestType();
    // A refused message is answered with type 0xBF and no data, and it is not recorded.
    if (m_refuseNext) {
        m_refuseNext = false;
        ++m_refused;
        m_framer.answerWithType(kRefused);
        return {};
    }
    const bool encrypted = m_session.has_value() && channel == m_channel;
    EWalletRequest request{channel, encrypted, message};
    if (encrypted) {
        std::optional<Bytes> plain = decryptBody(*m_session, message);
        // An undecryptable body is counted, answered 69 88 in the clear, and not recorded.
        if (!plain) {
            ++m_badBodies;
            return withSw({}, kBadBody);
        }
        request.message = std::move(*plain);
    }
    m_requests.push_back(request);
    // The session key the answer goes under: 80 7B may drop it.
    const std::optional<Bytes> key = encrypted ? m_session : std::nullopt;
    Bytes reply = apdu(request.message);
    // A 7A that made a new session arrived plain, so its reply goes plain. A 7A sent under an old
    // session is answered under the old key.
    if (!key)
        return reply;
    // These two faults touch only encrypted replies and are cleared after one. Example: a 14-byte
    // reply makes a 16-byte body, k becomes 16, and 32 bytes are sealed. Setting byte 0 to 0x7F
    // declares a length past the body.
    if (m_faults.wrongPadding || m_faults.lengthPastBody) {
        Bytes body{static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
        body.insert(body.end(), reply.begin(), reply.end());
        auto k = static_cast<uint8_t>((16 - body.size() % 16) % 16);
        if (k == 0)
            k = 16; // room for a padding byte to spoil
        body.insert(body.end(), k, k);
        if (m_faults.wrongPadding)
            body.back() ^= 0x01;
        if (m_faults.lengthPastBody)
            body[0] = 0x7F;
        m_faults.wrongPadding = m_faults.lengthPastBody = false;
        return aesCbc(*key, body, true);
    }
    return encryptBody(*key, reply);
}

// Raw RSA without padding. The unwrapped block must be 00, 0x20, the 32 key bytes, then 0xBB to
// the end, e.g. 222 filler bytes for a 256-byte modulus. It is wiped whether or not it passes.
std::optional<Bytes> EWalletSim::unwrapKey(const Bytes &wrapped) const
{
    if (m_key == nullptr || wrapped.size() != m_modulus.size())
        return std::nullopt;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(m_key), nullptr);
    Bytes block(m_modulus.size());
    size_t n = block.size();
    const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, block.data(), &n, wrapped.data(), wrapped.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    // Raw RSA drops leading zero bytes of the result on some paths: put the
    // block back to the modulus length.
    block.resize(n);
    if (block.size() < m_modulus.size())
        block.insert(block.begin(), m_modulus.size() - block.size(), 0);
    std::optional<Bytes> key;
    if (block.size() >= 2 + kKeyLength && block[0] == 0 && block[1] == kKeyLength) {
        bool filler = true;
        for (size_t i = 2 + kKeyLength; i < block.size(); ++i)
            filler = filler && block[i] == kFiller;
        if (filler)
            key = Bytes(block.begin() + 2, block.begin() + 2 + kKeyLength);
    }
    OPENSSL_cleanse(block.data(), block.size());
    return key;
}

Bytes EWalletSim::apdu(const Bytes &m)
{
    // The echo carries no status word.
    if (m.size() < 4 || m[0] != 0x80 || (m[1] != 0x4A && m[1] != 0x4E && m[1] != 0x7A && m[1] != 0x7B))
        return m; // pass-through: echoed
    switch (m[1]) {
    case 0x4A: {
        Bytes modulus = m_modulus;
        // A fault length at or below the modulus size leaves the modulus as it is.
        if (m_faults.modulusReplyLength > modulus.size())
            modulus.insert(modulus.begin(), m_faults.modulusReplyLength - modulus.size(), 0x00);
        return withSw(modulus, kOk);
    }
    case 0x4E: {
        Bytes certificate = m_config.certificate;
        // badCertificate is not cleared here; it lasts until setFaults changes it.
        if (m_faults.badCertificate && !certificate.empty())
            certificate[certificate.size() / 2] ^= 0x5A;
        return withSw(certificate, kOk);
    }
    case 0x7A: {
        // Lc at byte 4 gives the wrapped length, and any bytes after it are ignored.
        if (m.size() < 5 || m.size() < 5u + m[4])
            return withSw({}, kWrongData);
        const Bytes wrapped(m.begin() + 5, m.begin() + 5 + m[4]);
        std::optional<Bytes> key = unwrapKey(wrapped);
        if (!key)
            return withSw({}, kWrongData);
        // A failed unwrap has already returned, so the old session survives it.
        if (m_session)
            OPENSSL_cleanse(m_session->data(), m_session->size());
        m_session = std::move(key);
        // Example: a channelReply of 0xC5 makes 0x85 the session channel.
        m_channel = static_cast<uint8_t>(m_config.channelReply - 0x40);
        return withSw({m_config.channelReply}, kOk);
    }
    default: // 0x7B
        // Drops the session whatever the data, so afterwards every channel is plain.
        if (m_session)
            OPENSSL_cleanse(m_session->data(), m_session->size());
        m_session.reset();
        return withSw({}, kOk);
    }
}

} // namespace fpsim::ewallet

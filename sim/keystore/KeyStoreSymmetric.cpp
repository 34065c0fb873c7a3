// Session-key import and the symmetric commands of SKS: SM4 in ECB, CBC, CFB
// and OFB, and SM4 CBC-MAC, each with Init, one-command, Update and Final,
// over OpenSSL EVP.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "fpsim/keystore/CommandData.h"
#include "fpsim/keystore/KeyStoreCrypto.h"
#include "fpsim/keystore/Sm2Forms.h"

namespace fpsim::keystore
{
namespace
{

using namespace command;

// kBlock is the SM4 block and key size in bytes. kCbcMac is the algorithm id that only the MAC
// group accepts, and it runs over plain CBC.
constexpr size_t kBlock = 16;
constexpr uint32_t kCbcMac = 0x410;

// The three groups (by their Init INS) and their commands.
enum Group : uint8_t { kEncrypt, kDecrypt, kMac };
// Step indexes GroupRow::commands and kGroups is indexed by Group, so both tables must stay in
// enum order.
enum Step : uint8_t { kWhole, kUpdate, kFinal };
struct GroupRow {
    uint8_t init;
    uint8_t commands[3]; // whole, update, final
};
const GroupRow kGroups[] = {
    {0xA4, {0xA6, 0xA8, 0xAA}},
    {0xAC, {0xAE, 0xB0, 0xB2}},
    {0xBC, {0xBE, 0xC0, 0xC2}},
};

const EVP_CIPHER *sm4Mode(uint32_t alg)
{
    // Unknown ids give nullptr, which symmetricInit answers with kAlgRefused.
    switch (alg) {
    case 0x401:
        return EVP_sm4_ecb();
    case 0x402:
    case kCbcMac:
        return EVP_sm4_cbc();
    case 0x404:
        return EVP_sm4_cfb128();
    case 0x408:
        return EVP_sm4_ofb();
    default:
        return nullptr;
    }
}

KeyStoreCrypto::CipherState &stateOf(KeyStoreCrypto::SessionKey &key, uint8_t group)
{
    // Each session key keeps a separate run per group, so an encryption and a MAC can be in
    // progress at once.
    return group == kEncrypt ? key.encrypt : group == kDecrypt ? key.decrypt : key.mac;
}

void endRun(KeyStoreCrypto::CipherState &s)
{
    // Drops the context and wipes the MAC state; later data commands for this key and group get
    // kNoContext until a new Init.
    s.active = false;
    s.ctx.reset();
    OPENSSL_cleanse(s.lastBlock.data(), s.lastBlock.size());
    s.lastBlock.clear();
    s.fed = 0;
}

// One cipher call: `in` through the context, the output appended to `out`.
bool feed(EVP_CIPHER_CTX *ctx, const uint8_t *in, size_t n, Bytes &out)
{
    if (n == 0)
        return true;
    const size_t at = out.size();
    // EVP may emit up to n plus one block, so that much room is reserved before trimming to what
    // was produced.
    out.resize(at + n + kBlock);
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out.data() + at, &produced, in, static_cast<int>(n)) != 1)
        return false;
    out.resize(at + static_cast<size_t>(produced));
    return true;
}

bool finish(EVP_CIPHER_CTX *ctx, Bytes &out)
{
    const size_t at = out.size();
    // Final emits at most one block.
    out.resize(at + kBlock);
    int produced = 0;
    if (EVP_CipherFinal_ex(ctx, out.data() + at, &produced) != 1)
        return false;
    out.resize(at + static_cast<size_t>(produced));
    return true;
}

// MAC: the data through CBC without padding; the last cipher block is kept.
bool macFeed(KeyStoreCrypto::CipherState &s, const uint8_t *in, size_t n)
{
    // Only the last full cipher block is kept, as the running CBC-MAC. If EVP holds the input
    // back, the previous lastBlock stays. fed counts every input byte so that Final can pad.
    Bytes out;
    if (!feed(s.ctx.get(), in, n, out))
        return false;
    s.fed += n;
    if (out.size() >= kBlock)
        s.lastBlock.assign(out.end() - kBlock, out.end());
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

} // namespace

void KeyStoreCrypto::installSymmetric()
{
    on(0xA0, true, [this](const ApduCommand &c, Call &call) { return importSessionKey(c, call); });
    for (uint8_t group = kEncrypt; group <= kMac; ++group) {
        const GroupRow &row = kGroups[group];
        on(row.init, true,
           [this, group](const ApduCommand &, Call &call) { return symmetricInit(call, group); });
        for (uint8_t step = kWhole; step <= kFinal; ++step)
            on(row.commands[step], true, [this, group, step](const ApduCommand &, Call &call) {
                return symmetricData(call, group, step);
            });
    }
}

ApduAnswer KeyStoreCrypto::importSessionKey(const ApduCommand &, Call &call)
{
    const Bytes &d = call.body;
    // The body is alg (4), a length (4), then that many bytes of wrapped key, and the length must
    // match the rest exactly.
    if (d.size() < 8 || be32(d, 4) != d.size() - 8)
        return status(kWrongLength);
    const uint32_t alg = be32(d, 0);
    // Ids outside 0x400 to 0x4FF are refused here; others in that range pass and are checked again
    // at Init.
    if ((alg >> 8) != 0x4)
        return status(kAlgRefused);
    const KeyPair &pair = call.keys->exchange;
    if (pair.type == KeyType::None || !pair.key)
        return status(kNoKeyPair);
    Bytes key;
    if (pair.type == KeyType::Sm2) {
        // bits(4) || X || Y || hash(32) || L(4) || cipher(L)
        if (d.size() < 12 || be32(d, 8) != 256)
            return status(kWrongData);
        // fixed is the offset of L. sm2::decrypt receives X, Y and the hash followed by the cipher
        // bytes, with L left out.
        const size_t fixed = 8 + 4 + sm2::kPointBytes + sm2::kHashBytes;
        if (d.size() < fixed + 4 || be32(d, fixed) != d.size() - fixed - 4)
            return status(kWrongLength);
        Bytes raw(d.begin() + 12, d.begin() + static_cast<std::ptrdiff_t>(fixed));
        raw.insert(raw.end(), d.begin() + static_cast<std::ptrdiff_t>(fixed + 4), d.end());
        if (!sm2::decrypt(pair.key.get(), raw, key))
            return status(kDecryptFailed);
    } else {
        // Other key types use EVP with PKCS#1 v1.5 padding: one call sizes the output, a second
        // decrypts, then the key is trimmed to its real length.
        const Bytes cipher(d.begin() + 8, d.end());
        std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pair.key.get(), nullptr), EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return status(kFailure);
        size_t n = 0;
        if (cipher.empty() || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cipher.data(), cipher.size()) != 1)
            return status(kDecryptFailed);
        key.resize(n);
        if (EVP_PKEY_decrypt(ctx.get(), key.data(), &n, cipher.data(), cipher.size()) != 1) {
            OPENSSL_cleanse(key.data(), key.size());
            return status(kDecryptFailed);
        }
        key.resize(n);
    }
    ApduAnswer a;
    // Only a 16-byte key is stored, and the answer is its two-byte handle. The plaintext key is
    // wiped on both paths.
    if (key.size() != kBlock) {
        a.sw = kWrongData;
    } else {
        put16(a.data, addSessionKey(call.app, call.container, alg, key));
    }
    OPENSSL_cleanse(key.data(), key.size());
    return a;
}

ApduAnswer KeyStoreCrypto::symmetricInit(Call &call, uint8_t group)
{
    // handle(2) alg(4) ivLength(2) iv padding(4) feedback(4)
    const Bytes &d = call.body;
    // The body is handle (2), alg (4), IV length (2), the IV, padding (4) and feedback (4); with a
    // 16-byte IV that makes 32 bytes.
    if (d.size() < 8 || d.size() != 8u + be16(d, 6) + 8u)
        return status(kWrongLength);
    SessionKey *key = findSessionKey(be16(d, 0), call.app, call.container);
    if (key == nullptr)
        return status(kNoKey);
    const uint32_t alg = be32(d, 2);
    const size_t ivLength = be16(d, 6);
    const uint32_t padding = be32(d, 8 + ivLength);
    const uint32_t feedback = be32(d, 12 + ivLength);
    const EVP_CIPHER *cipher = sm4Mode(alg);
    // The MAC group takes only kCbcMac and the other groups refuse it. The key must be 16 bytes.
    if (cipher == nullptr || (group == kMac) != (alg == kCbcMac) || key->key.size() != kBlock)
        return status(kAlgRefused);
    Bytes iv(d.begin() + 8, d.begin() + 8 + static_cast<std::ptrdiff_t>(ivLength));
    // CBC-MAC with no IV runs from a zero IV.
    if (alg == kCbcMac && iv.empty())
        iv.assign(kBlock, 0);
    // Every mode but 0x401 needs a 16-byte IV. 0x401 takes none or a 16-byte one, and EVP never
    // receives it. Padding must be 0 or 1, and 0x404 accepts only feedback 0 or 128.
    const bool needsIv = alg != 0x401;
    if (padding > 1 || (needsIv && iv.size() != kBlock) || (!needsIv && !iv.empty() && iv.size() != kBlock) ||
        (alg == 0x404 && feedback != 0 && feedback != 128))
        return status(kWrongData);
    CipherState &s = stateOf(*key, group);
    // A new Init discards any unfinished run on the same key and group.
    endRun(s);
    std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The MAC group encrypts, because the MAC is CBC encryption output.
    const int encrypting = group == kDecrypt ? 0 : 1;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key->key.data(), needsIv ? iv.data() : nullptr,
                          encrypting) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), group == kMac ? 0 : static_cast<int>(padding)) != 1)
        return status(kFailure);
    s.active = true;
    s.alg = alg;
    s.iv = iv;
    s.padding = padding;
    s.feedbackBits = feedback;
    s.ctx = std::move(ctx);
    return status(kOk);
}

ApduAnswer KeyStoreCrypto::symmetricData(Call &call, uint8_t group, uint8_t step)
{
    const Bytes &d = call.body;
    if (d.size() < 2)
        return status(kWrongLength);
    SessionKey *key = findSessionKey(be16(d, 0), call.app, call.container);
    if (key == nullptr)
        return status(kNoKey);
    CipherState &s = stateOf(*key, group);
    if (!s.active || !s.ctx)
        return status(kNoContext);
    const uint8_t *in = d.data() + 2;
    const size_t n = d.size() - 2;
    ApduAnswer a;
    // For the MAC, Update returns no data; Whole and Final close the run and return the last
    // block.
    if (group == kMac) {
        bool ok = macFeed(s, in, n);
        if (ok && step != kUpdate) {
            if (s.padding != 0) {
                // Padding appends 1 to 16 bytes, each equal to the count, and adds a full block
                // when fed is aligned: 20 bytes fed adds twelve 0x0C bytes, and 32 adds sixteen
                // 0x10 bytes.
                const Bytes pad(kBlock - s.fed % kBlock, static_cast<uint8_t>(kBlock - s.fed % kBlock));
                ok = macFeed(s, pad.data(), pad.size());
            } else {
                // Without padding, the total fed must be a non-zero multiple of 16.
                ok = s.fed != 0 && s.fed % kBlock == 0;
            }
            if (ok)
                a.data = s.lastBlock;
            endRun(s);
        }
        if (!ok) {
            endRun(s);
            return status(kWrongData);
        }
        return a;
    }
    // Update returns whatever EVP releases and keeps the run open; Whole and Final also flush it.
    // With padding 0, an unaligned total makes Final fail with kWrongData. Any failure, and any
    // step but Update, ends the run, and partial output is wiped on failure.
    bool ok = feed(s.ctx.get(), in, n, a.data);
    if (ok && step != kUpdate)
        ok = finish(s.ctx.get(), a.data);
    if (!ok || step != kUpdate)
        endRun(s);
    if (!ok) {
        OPENSSL_cleanse(a.data.data(), a.data.size());
        return status(kWrongData);
    }
    return a;
}

} // namespace fpsim::keystore

/*
 * Keeps process-wide values for fixed-length device keys. Each COSKeyId selects a row of kRows
 * with a name, length and optional default, and a mutex-guarded store holds the values set at run
 * time. Get returns a set value or else the default; Set and SetByName store exactly the row's
 * length; Reset wipes the value so the default applies again.
 */
#include "COSKeySettings.h"

#include <cstring>
#include <mutex>
#include <openssl/crypto.h>

namespace
{

// Bytes reserved per key in the store; the static_assert below keeps every row's length within
// this limit, so the copies in Get and Set stay inside a store row.
constexpr uint64_t kMaxKey = 128;

struct KeyRow {
    const char *name;
    const char *defaultValue; // `length` bytes, as the devices take them; null: no default
    uint64_t length;
};

// Defaults: the channel keys the disk firmware ships with, the public key of
// the modules' channel-key pair, and the disk block's trailer word 0x4B53445A
// as its four little-endian bytes.
constexpr KeyRow kRows[kCOSKeyCount] = {
    {"safedisk_channel_key", "Zel7410SafeDiskChannelKey#2019A1", 32},
    {"mevu_channel_key", "Zel7410MevuDiskChannelKey$2019B2", 32},
    {"module_public_key",
     "\x20\xFF\x1C\xA1\x03\xC6\xC8\x39\xCE\x39\x86\x16\x31\x44\x40\x20"
     "\x7B\x81\xB9\x2C\x63\x7D\xFF\x50\x28\x01\xA3\x57\xE8\xC1\x69\xDC"
     "\xAD\xCF\xDF\x15\xAB\xF8\x3C\x91\x9B\x1D\x45\x0A\x42\x76\x80\x9F"
     "\x76\x60\x3F\x31\x0D\x7E\x6D\x2D\x5F\x71\x76\x39\x5F\x1F\x2C\xA8",
     64},
    {"disk_trailer_word", "ZDSK", 4},
    // The disks' external-authentication keys, the loader mode word and the
    // module loader block: fixed values the disk firmware is built with.
    {"disk_auth_key_0", "Zel7410DiskExternalAuthKey0#2019", 32},
    {"disk_auth_key_1", "Zel7410DiskExternalAuthKey1#2019", 32},
    {"disk_loader_mode_word", "ZLOADER", 7},
    {"fpmodule_loader_block",
     "ZelFPModLoader#1ZelFPModLoader#2ZelFPModLoader#3ZelFPModLoader#4"
     "ZelFPModLoader#5ZelFPModLoader#6ZelFPModLoader#7ZelFPModLoader#8",
     128},
    {"mevu_auth_tag", "ZelT7410MevuDiskPF", 18},
    {"mevu_auth_text", "ZelMevuAut", 10},
    // No value the library could assume: each installation sets its own.
    {"module_check_key", nullptr, 64},
};
constexpr bool rowsFitTheStore()
{
    for (const KeyRow &r : kRows)
        if (r.length > kMaxKey)
            return false;
    return true;
}
static_assert(rowsFitTheStore(), "key rows fit the store");

struct Store {
    std::mutex lock;
    bool set[kCOSKeyCount] = {};
    uint8_t value[kCOSKeyCount][kMaxKey] = {};
    ~Store() { OPENSSL_cleanse(value, sizeof value); }
};

// A function-local static, built on first use with thread-safe initialisation and wiped by its
// destructor at exit.
Store &store()
{
    static Store s;
    return s;
}

const KeyRow *row(COSKeyId id)
{
    const auto i = static_cast<uint32_t>(id);
    // Any id at or above kCOSKeyCount has no row, which the public functions turn into
    // ARGUMENTBAD, a NULL name or length 0.
    return i < kCOSKeyCount ? &kRows[i] : nullptr;
}

} // namespace

const char *COSKeySettings_Name(COSKeyId id)
{
    const KeyRow *r = row(id);
    return r != nullptr ? r->name : nullptr;
}

uint64_t COSKeySettings_Length(COSKeyId id)
{
    const KeyRow *r = row(id);
    return r != nullptr ? r->length : 0;
}

CosRet COSKeySettings_Get(COSKeyId id, uint8_t *out, uint64_t *len)
{
    const KeyRow *r = row(id);
    if (r == nullptr || out == nullptr || len == nullptr)
        return CosRet::ARGUMENTBAD;
    // The size check comes before the value is looked at, so a short buffer reports the length
    // even for a key with no value yet: module_check_key with *len 32 sets *len to 64 and returns
    // BUFFER_TOO_SMALL.
    if (*len < r->length) {
        *len = r->length;
        return CosRet::BUFFER_TOO_SMALL;
    }
    Store &s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto i = static_cast<uint32_t>(id);
    // A row without a default has no value until Set is called, and none again after Reset.
    if (!s.set[i] && r->defaultValue == nullptr)
        return CosRet::KEY_NOT_FOUND;
    std::memcpy(out, s.set[i] ? s.value[i] : reinterpret_cast<const uint8_t *>(r->defaultValue), r->length);
    *len = r->length;
    return CosRet::OK;
}

CosRet COSKeySettings_Set(COSKeyId id, const uint8_t *key, uint64_t len)
{
    const KeyRow *r = row(id);
    if (r == nullptr || key == nullptr)
        return CosRet::ARGUMENTBAD;
    // Keys are never partial: any other length is refused and the store is left untouched.
    if (len != r->length)
        return CosRet::DATA_LEN_ERROR;
    Store &s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto i = static_cast<uint32_t>(id);
    std::memcpy(s.value[i], key, len);
    s.set[i] = true;
    return CosRet::OK;
}

CosRet COSKeySettings_SetByName(const char *name, const uint8_t *key, uint64_t len)
{
    if (name == nullptr)
        return CosRet::ARGUMENTBAD;
    // Names are matched exactly and case-sensitively; an unknown name gives ARGUMENTBAD, and Set
    // refuses a NULL key.
    for (uint32_t i = 0; i < kCOSKeyCount; ++i)
        if (std::strcmp(name, kRows[i].name) == 0)
            return COSKeySettings_Set(static_cast<COSKeyId>(i), key, len);
    return CosRet::ARGUMENTBAD;
}

CosRet COSKeySettings_Reset(COSKeyId id)
{
    if (row(id) == nullptr)
        return CosRet::ARGUMENTBAD;
    Store &s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto i = static_cast<uint32_t>(id);
    // The whole store row is wiped, not just the key's length, before the flag falls back to the
    // default.
    OPENSSL_cleanse(s.value[i], kMaxKey);
    s.set[i] = false;
    return CosRet::OK;
}

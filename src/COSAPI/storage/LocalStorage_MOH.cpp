/*
 * Keeps host template records as one file per slot in the store's directory, each file named by
 * its slot index in eight digits. The index and entry calls check the store, build the slot path
 * with slotPath and pass it to the static path-based readRecord and writeRecord. Those move the
 * file bytes through decodeRecord and encodeRecord. A version 2 record is written as its four
 * version bytes followed by the SM4-CBC encryption of the rest, under the named record key and the
 * fixed IV; any other version is stored as it lies in memory. A record is one heap block of the
 * fixed part plus the template, released with freeMOHRecord, and each working copy of file bytes
 * is cleansed after use.
 */
#include "LocalStorage_MOH.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "COSCommon.h"

// Passed to sm4Cbc by both encodeRecord and decodeRecord, so every encrypted record uses this one
// IV.
const unsigned char LocalStorage_MOH::m_iv[16] = {0x9b, 0x0e, 0x47, 0xd2, 0xc1, 0xa8, 0x6f, 0x35,
                                                  0xe2, 0x4b, 0x7d, 0x09, 0xa3, 0xf6, 0xc8, 0x15};

namespace
{

// CosRet values converted once to the uint32_t that the calls return; success is 0.
constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknown = toU32(CosRet::UNKOWN);
constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kFileNotFound = toU32(CosRet::FILE_NOT_FOUND);
constexpr uint32_t kBufferTooSmall = toU32(CosRet::BUFFER_TOO_SMALL);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);
constexpr uint32_t kInDataInvalid = toU32(CosRet::IN_DATA_INVALID);

constexpr uint64_t kFixed = sizeof(MOHRecord); // 292
constexpr uint64_t kCopied = kFixed - 4;       // 288: bytes kept by copyMOHRecord
// The version field leads every file in the clear, encrypted or not, so decodeRecord can read it
// before it decrypts.
constexpr uint64_t kVersionBytes = 4;
// Slot file names have exactly this many digits, matching the %08zd format that slotPath uses for
// indexes below SLOT_LIMIT.
constexpr uint64_t kNameLength = 8;

// The stored lengths must stay inside the clear record of clearLen bytes.
bool recordFits(const MOHRecord *rec, uint64_t clearLen)
{
    // A block shorter than the fixed part fails first, which also keeps clearLen - kFixed from
    // wrapping. Example: clearLen 300 allows templateLength up to 8, and idLength 65 is refused
    // whatever the length.
    return clearLen >= kFixed && rec->idLength <= LocalStorage_MOH::MAX_ID_LENGTH &&
           rec->templateLength <= clearLen - kFixed;
}

MOHRecord *allocRecord(uint64_t n)
{
    // Refuses any n whose total would pass SIZE_MAX, so kFixed + n cannot wrap to a small block;
    // callers report the null as HOST_MEMORY.
    if (n > SIZE_MAX - kFixed)
        return nullptr;
    // calloc zeroes the block, so header and id start as zero in every new record.
    return static_cast<MOHRecord *>(calloc(1, kFixed + n));
}

bool isRegular(DIR *dir, const dirent *entry)
{
    if (entry->d_type == DT_REG)
        return true;
    // Only DT_UNKNOWN falls back to fstatat relative to the open directory; AT_SYMLINK_NOFOLLOW
    // keeps a symbolic link with a slot name out of the listing.
    if (entry->d_type != DT_UNKNOWN)
        return false;
    struct stat st = {};
    return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

} // namespace

uint32_t LocalStorage_MOH::slotPath(uint64_t index, std::string &path) const
{
    if (!isValid())
        return kFileNotFound;
    char name[32];
    // Example: index 7 gives the name 00000007, appended directly to getDirPath().
    snprintf(name, sizeof name, "%08zd", static_cast<ssize_t>(index));
    path = getDirPath() + name;
    // Paths of PATH_BUFFER characters or more are refused, so every slot path fits a PATH_BUFFER
    // buffer together with its NUL.
    return path.size() < PATH_BUFFER ? kOk : kBufferTooSmall;
}

uint32_t LocalStorage_MOH::getRecordFilePath(uint64_t index, char *out, uint64_t *len) const
{
    if (!isValid())
        return kFileNotFound;
    if (len == nullptr)
        return kArgumentBad;
    std::string path;
    const uint32_t rc = slotPath(index, path);
    if (rc != kOk)
        return rc;
    // Size query: with out null, *len gets the byte count including the NUL, for example 14 for
    // the 13-character path /d/s/00000007, and nothing is copied.
    if (out == nullptr) {
        *len = path.size() + 1;
        return kOk;
    }
    // A capacity that is too small returns before anything is written to out.
    if (*len < path.size() + 1)
        return kBufferTooSmall;
    memcpy(out, path.c_str(), path.size() + 1);
    *len = path.size() + 1;
    return kOk;
}

uint32_t LocalStorage_MOH::getRecordFilePath(const _COSAPI_FPRecord *record, char *out, uint64_t *len) const
{
    if (!isValid())
        return kFileNotFound;
    // Only an index-type entry names a slot; its value field is taken as the slot index.
    if (record == nullptr || record->type != COSAPI_FPDATA_INDEX)
        return kArgumentBad;
    return getRecordFilePath(record->value, out, len);
}

uint32_t LocalStorage_MOH::readRecord(const _COSAPI_FPRecord *record, MOHRecord **out) const
{
    if (!isValid())
        return kFileNotFound;
    if (out == nullptr || record == nullptr || record->type != COSAPI_FPDATA_INDEX)
        return kArgumentBad;
    return readRecord(record->value, out);
}

uint32_t LocalStorage_MOH::readRecord(uint64_t index, MOHRecord **out) const
{
    if (!isValid())
        return kFileNotFound;
    if (out == nullptr)
        return kArgumentBad;
    std::string path;
    const uint32_t rc = slotPath(index, path);
    if (rc != kOk)
        return rc;
    return readRecord(path.c_str(), out);
}

uint32_t LocalStorage_MOH::writeRecord(const _COSAPI_FPRecord *record, const MOHRecord *rec) const
{
    if (!isValid())
        return kFileNotFound;
    if (rec == nullptr || record == nullptr || record->type != COSAPI_FPDATA_INDEX)
        return kArgumentBad;
    return writeRecord(record->value, rec);
}

uint32_t LocalStorage_MOH::writeRecord(uint64_t index, const MOHRecord *rec) const
{
    if (!isValid())
        return kFileNotFound;
    // An index of SLOT_LIMIT or more would need a ninth digit, giving a name that
    // checkRecordFileName refuses, so it is rejected before any file is made.
    if (rec == nullptr || index >= SLOT_LIMIT)
        return kArgumentBad;
    std::string path;
    const uint32_t rc = slotPath(index, path);
    if (rc != kOk)
        return rc;
    mkdirs(getDirPath().c_str()); // a failure shows in the write
    return writeRecord(path.c_str(), rec);
}

uint32_t LocalStorage_MOH::getRecordList(_COSAPI_FPRecord *items, uint64_t *count) const
{
    if (!isValid())
        return kFileNotFound;
    if (count == nullptr)
        return kArgumentBad;
    // One read of the directory serves the count and the fill, so the two
    // always agree. Only regular files with 8-digit names are record files.
    std::vector<std::string> names;
    DIR *dir = opendir(getDirPath().c_str());
    if (dir == nullptr) {
        *count = 0; // no directory yet: no records
        return kOk;
    }
    // emplace_back can throw bad_alloc; the handler closes the directory before it returns so the
    // DIR is not leaked.
    try {
        while (const dirent *entry = readdir(dir)) {
            if (checkRecordFileName(entry->d_name) == kOk && isRegular(dir, entry))
                names.emplace_back(entry->d_name);
        }
    } catch (const std::bad_alloc &) {
        closedir(dir);
        return kHostMemory;
    }
    closedir(dir);

    const uint64_t n = names.size();
    // Query form: only the number of slot files is reported, and no record is read.
    if (items == nullptr) {
        *count = n;
        return kOk;
    }
    // This check comes before any entry is touched, so on BUFFER_TOO_SMALL the caller's array is
    // unchanged and *count says how many entries to supply.
    if (n > *count) {
        *count = n;
        return kBufferTooSmall;
    }
    std::vector<uint64_t> keys(n);
    for (uint64_t k = 0; k < n; ++k) {
        // Each name passed checkRecordFileName, so it is eight digits and strtoull yields the slot
        // index, for example 42 from 00000042.
        keys[k] = strtoull(names[k].c_str(), nullptr, 10);
        _COSAPI_FPRecord &entry = items[k];
        // Entry k of the caller's array pairs with the k-th file read from the directory; an entry
        // not set to the data type is overwritten with that file's index.
        if (entry.type != COSAPI_FPDATA_DATA) {
            entry.type = COSAPI_FPDATA_INDEX;
            entry.value = keys[k];
            continue;
        }
        const std::string path = getDirPath() + names[k];
        if (path.size() >= PATH_BUFFER)
            return kBufferTooSmall;
        MOHRecord *rec = nullptr;
        // A data entry needs the record itself. A failed read returns at once, leaving entries
        // before k filled but not yet sorted.
        const uint32_t rc = readRecord(path.c_str(), &rec);
        if (rc != kOk)
            return rc;
        // The identifier goes only into a buffer that holds it.
        const uint64_t idLength = rec->idLength;
        // entry.length is the caller's buffer capacity and entry.value its address, so an
        // identifier needs a non-null address and room for idLength bytes. Example: idLength 16
        // with length 8 gives IN_DATA_INVALID.
        if (idLength > entry.length || (idLength != 0 && entry.value == 0)) {
            freeMOHRecord(rec);
            return kInDataInvalid;
        }
        if (idLength != 0)
            memcpy(reinterpret_cast<void *>(entry.value), rec->id, idLength);
        // On success length becomes the identifier's size, or 0 when the record has none.
        entry.length = idLength;
        freeMOHRecord(rec);
    }
    // Ascending slot index; entries with a data record go by their file's
    // index too.
    std::vector<uint64_t> order(n);
    for (uint64_t k = 0; k < n; ++k)
        order[k] = k;
    // The sort orders a list of positions by key rather than the entries, so keys stay matched to
    // their files. Example: files 00000003 then 00000001 give keys 3 and 1 and order 1, 0, so slot
    // 1's entry comes first.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return keys[a] < keys[b]; });
    // The permuted copy goes through a separate vector, because rearranging items in place would
    // overwrite entries not yet read.
    std::vector<_COSAPI_FPRecord> sorted(n);
    for (uint64_t k = 0; k < n; ++k)
        sorted[k] = items[order[k]];
    std::copy(sorted.begin(), sorted.end(), items);
    *count = n;
    return kOk;
}

uint32_t LocalStorage_MOH::removeRecord(const _COSAPI_FPRecord *record) const
{
    if (!isValid())
        return kFileNotFound;
    if (record == nullptr || record->type != COSAPI_FPDATA_INDEX)
        return kArgumentBad;
    std::string path;
    uint32_t rc = slotPath(record->value, path);
    if (rc != kOk)
        return rc;
    // Any non-OK result from removeFile is reported as UNKNOWN.
    if (removeFile(path.c_str()) != kOk)
        return kUnknown;
    uint64_t left = 0;
    // The query form of getRecordList counts only slot-named regular files, so other files do not
    // stop the attempt; rmdir then decides.
    rc = getRecordList(nullptr, &left);
    // The directory goes once no record is left, and only when nothing else
    // lies in it (rmdir refuses a directory that is not empty).
    if (rc == kOk && left == 0)
        rmdir(getDirPath().c_str());
    // The file is already gone here, so a non-OK result from the count does not mean the record
    // remains.
    return rc;
}

uint32_t LocalStorage_MOH::encodeRecord(const MOHRecord *rec, std::vector<unsigned char> &out)
{
    if (rec == nullptr)
        return kArgumentBad;
    const uint64_t n = rec->templateLength;
    // Later sizes such as kFixed + n must fit size_t; the extra 16 leaves room for one SM4 block
    // beyond the record.
    if (n > SIZE_MAX - kFixed - 16)
        return kArgumentBad;
    const auto *bytes = reinterpret_cast<const unsigned char *>(rec);
    try {
        // A non-encrypted version is copied byte for byte, so the file equals the 292 + n byte
        // memory block.
        if (rec->version != ENCRYPTED_VERSION) {
            out.assign(bytes, bytes + kFixed + n);
            return kOk;
        }
        std::vector<unsigned char> cipher;
        // Everything after the version is encrypted: 288 + n bytes from offset 4, covering header,
        // identifier, templateLength and template. Example: a 100-byte template encrypts 388
        // bytes.
        const uint32_t rc = sm4Cbc(RECORD_KEY_NAME, m_iv, true, bytes + kVersionBytes, kCopied + n, cipher);
        if (rc != kOk)
            return rc;
        // The version stays in the clear at the front so that decodeRecord can choose its path
        // before decrypting.
        out.assign(bytes, bytes + kVersionBytes);
        out.insert(out.end(), cipher.begin(), cipher.end());
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    }
    return kOk;
}

uint32_t LocalStorage_MOH::decodeRecord(const unsigned char *bytes, uint64_t size, MOHRecord **out)
{
    // A null pointer with size 0 passes this check and then fails the size test below.
    if (out == nullptr || (bytes == nullptr && size != 0))
        return kArgumentBad;
    if (size < kVersionBytes)
        return kInDataInvalid;
    int32_t version = 0;
    // memcpy reads the version without assuming the byte buffer is aligned for int32_t.
    memcpy(&version, bytes, sizeof version);
    if (version != ENCRYPTED_VERSION) {
        // A clear record: the file is the record.
        if (!recordFits(reinterpret_cast<const MOHRecord *>(bytes), size))
            return kInDataInvalid;
        // The copy has exactly the file's size, and recordFits has already checked that the stated
        // template lies within it.
        auto *rec = static_cast<MOHRecord *>(malloc(size));
        if (rec == nullptr)
            return kHostMemory;
        memcpy(rec, bytes, size);
        *out = rec;
        return kOk;
    }
    std::vector<unsigned char> plain;
    uint32_t rc;
    try {
        rc = sm4Cbc(RECORD_KEY_NAME, m_iv, false, bytes + kVersionBytes, size - kVersionBytes, plain);
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    }
    if (rc != kOk)
        return rc;
    // The block has the file's size; the clear record fills its front.
    auto *rec = static_cast<MOHRecord *>(calloc(1, size));
    // Once decryption has succeeded, the clear bytes are wiped before every return, including this
    // allocation failure.
    if (rec == nullptr) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return kHostMemory;
    }
    auto *block = reinterpret_cast<unsigned char *>(rec);
    // The block is rebuilt as the version bytes followed by the clear bytes, the layout
    // encodeRecord started from; calloc leaves any tail beyond them zero.
    memcpy(block, bytes, kVersionBytes);
    memcpy(block + kVersionBytes, plain.data(), plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    // Lengths are checked against the clear bytes actually recovered, 4 + plain.size(), not the
    // file size, so the zeroed tail cannot count as template bytes.
    if (!recordFits(rec, kVersionBytes + plain.size())) {
        // A rejected record is wiped before it is freed, because the block holds decrypted bytes.
        OPENSSL_cleanse(block, size);
        free(rec);
        return kInDataInvalid;
    }
    *out = rec;
    return kOk;
}

uint32_t LocalStorage_MOH::readRecord(const char *path, MOHRecord **out)
{
    if (out == nullptr || path == nullptr)
        return kArgumentBad;
    // Paths that pathFits refuses are reported as BUFFER_TOO_SMALL before any file is opened.
    if (!pathFits(path))
        return kBufferTooSmall;
    std::vector<unsigned char> bytes;
    uint32_t rc = readWhole(path, bytes, kFileNotFound);
    if (rc != kOk)
        return rc;
    rc = decodeRecord(bytes.data(), bytes.size(), out);
    // Wiped whatever decodeRecord returned, since for a clear record the file bytes are the
    // record.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return rc;
}

uint32_t LocalStorage_MOH::writeRecord(const char *path, const MOHRecord *rec)
{
    if (rec == nullptr || path == nullptr)
        return kArgumentBad;
    if (!pathFits(path))
        return kBufferTooSmall;
    // The file's bytes are made first; the slot changes only once they are
    // all on disk, so a failure keeps the previous record.
    std::vector<unsigned char> bytes;
    uint32_t rc = encodeRecord(rec, bytes);
    if (rc != kOk)
        return rc;
    rc = replaceFile(path, bytes.data(), bytes.size(), kFileNotFound);
    // The encoded bytes are wiped after the write, whether it succeeded or not.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return rc;
}

uint32_t LocalStorage_MOH::initMOHRecord(const unsigned char *tpl, uint64_t n, MOHRecord **out)
{
    if (tpl == nullptr || out == nullptr)
        return kArgumentBad;
    MOHRecord *rec = allocRecord(n);
    if (rec == nullptr)
        return kHostMemory;
    // New records are marked version 2, so writeRecord stores them encrypted.
    rec->version = ENCRYPTED_VERSION;
    rec->idLength = 0;
    rec->templateLength = n;
    // With n 0 the template part is empty and tpl is not read, though it must still be non-null.
    if (n != 0)
        memcpy(MOHRecord_template(rec), tpl, n);
    *out = rec;
    return kOk;
}

uint32_t LocalStorage_MOH::copyMOHRecord(const MOHRecord *old, const unsigned char *tpl, uint64_t n,
                                         MOHRecord **out)
{
    if (old == nullptr || tpl == nullptr || out == nullptr)
        return kArgumentBad;
    MOHRecord *rec = allocRecord(n);
    if (rec == nullptr)
        return kHostMemory;
    // Takes version, header, idLength and id from the old record, but not its templateLength or
    // template. Example: an old record with a 500-byte template and n 200 gives a 492-byte block
    // that keeps the old identifier.
    memcpy(rec, old, kCopied);
    rec->templateLength = n;
    if (n != 0)
        memcpy(MOHRecord_template(rec), tpl, n);
    *out = rec;
    return kOk;
}

uint32_t LocalStorage_MOH::freeMOHRecord(MOHRecord *rec)
{
    // free accepts null, so releasing a null record does nothing and still returns OK.
    free(rec);
    return kOk;
}

uint32_t LocalStorage_MOH::checkRecordFileName(const char *name)
{
    if (name == nullptr)
        return kArgumentBad;
    // strnlen stops at 9, so a longer name is caught without scanning it further: 0000012 (7) and
    // 000000123 (9) are both refused.
    if (strnlen(name, kNameLength + 1) != kNameLength)
        return kInDataInvalid;
    for (uint64_t i = 0; i < kNameLength; ++i) {
        // Only ASCII digits pass, so signs or spaces that strtoull would accept never reach the
        // parsing in getRecordList.
        if (name[i] < '0' || name[i] > '9')
            return kInDataInvalid;
    }
    return kOk;
}

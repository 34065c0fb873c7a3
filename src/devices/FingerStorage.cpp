/*
 * Keeps the host-side record files of enrolled fingers and reconciles them with the template list
 * a connected module reports. Each group is one directory below the storage directory, and each
 * record is one regular file named by its decimal index. The listing helper feeds storeFinger,
 * readFingers, deleteFingers, renameFinger and reorderFinger, and each call re-reads the
 * directory. validRecords reads the module's whole list through ReferenceList, then reads every
 * record file of the group. It deletes records the module no longer lists and hands the rest out
 * through the emit lambdas of getValidRecords and getValidStores.
 */
#include "FingerStorage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "COSCommon.h"
#include "CommUtil_KeyFile.h"
#include "CommUtil_Log.h"
#include "LocalStorage.h"

namespace
{

// The status codes are COSAPI's own values, so they compare directly with what COSAPI and
// LocalStorage calls return.
constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknown = toU32(CosRet::UNKOWN);
constexpr uint32_t kArgumentBad = toU32(CosRet::ARGUMENTBAD);
constexpr uint32_t kFileNotFound = toU32(CosRet::FILE_NOT_FOUND);
constexpr uint32_t kBufferTooSmall = toU32(CosRet::BUFFER_TOO_SMALL);
constexpr uint32_t kHostMemory = toU32(CosRet::HOST_MEMORY);
// References asked of the module at first; a longer list is asked again
// with room for all of it.
constexpr uint64_t kModuleListCapacity = 100;
// A module whose list keeps growing past each new room ends with BUFFER_TOO_SMALL after three
// requests.
constexpr int kModuleListRounds = 3;
// Digits of the largest index a record file name can carry (u64).
constexpr size_t kIndexDigitsMax = 20;

// The result always ends in '/', so group names can be appended directly; an empty directory from
// CommUtil_StoreDirOr becomes "/".
std::string storageDir()
{
    std::string dir = CommUtil_StoreDirOr(kFingerStorageDir);
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

// Callers validate the group first, so it adds exactly one path component.
std::string groupDir(const char *group)
{
    return storageDir() + group + "/";
}

std::string recordPath(const std::string &dir, uint64_t index)
{
    return dir + std::to_string(index);
}

// A record file's name: decimal digits without leading zeros.
bool recordIndex(const char *name, uint64_t *index)
{
    // The bound of 21 stops the scan early: any name longer than 20 characters is rejected without
    // reading it to its end.
    const size_t length = strnlen(name, kIndexDigitsMax + 1);
    if (length == 0 || length > kIndexDigitsMax || FingerStorage::validateRecordFileName(name) != kOk)
        return false;
    // Leading zeros are refused so each index has a single file name: "07" is ignored, while "0"
    // itself is accepted.
    if (name[0] == '0' && length > 1)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
        // Overflow check before multiplying: "18446744073709551615" is accepted as UINT64_MAX,
        // while any larger 20-digit name returns false.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *index = value;
    return true;
}

// The indexes of the group's record files (regular files only: a link or a
// directory with a record file's name is ignored), ascending. false when
// the directory cannot be opened.
bool listRecordFiles(const std::string &dir, std::vector<uint64_t> *indexes)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    indexes->clear();
    while (const dirent *entry = readdir(d)) {
        uint64_t index = 0;
        if (entry->d_name[0] == '.' || !recordIndex(entry->d_name, &index))
            continue;
        struct stat st {};
        // The stat is made relative to the open directory without following links, so a symbolic
        // link named "3" is skipped. An entry removed between readdir and fstatat is skipped as
        // well.
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        indexes->push_back(index);
    }
    closedir(d);
    // readdir gives no order, so the list is sorted here; storeFinger's gap search and
    // reorderFinger's renames depend on ascending indexes.
    std::sort(indexes->begin(), indexes->end());
    return true;
}

// A list of library records released at the end of its scope.
class ReferenceList
{
public:
    // Releases whatever list make left, including when readModuleList returns early with an error.
    ~ReferenceList() { COSAPI_DeleteFPRecord(m_list, m_count); }
    uint32_t make(uint64_t count, _COSAPI_FPDataType type)
    {
        // The earlier list is released before a new one is made, so each retry round of
        // readModuleList holds one list. After a failed allocation the object is empty.
        COSAPI_DeleteFPRecord(m_list, m_count);
        m_list = nullptr;
        m_count = 0;
        const uint32_t rc = COSAPI_NewFPRecord(count, &m_list);
        if (rc != kOk)
            return rc;
        m_count = count;
        // Every entry is given the requested type before the list goes to COSAPI_GetFPList.
        for (uint64_t i = 0; i < count; ++i)
            m_list[i].type = static_cast<uint32_t>(type);
        return kOk;
    }
    _COSAPI_FPRecord *get() const { return m_list; }

private:
    _COSAPI_FPRecord *m_list = nullptr;
    uint64_t m_count = 0;
};

// The module's whole template list: a list longer than the room given is
// asked again with room for all of it, so that no decision rests on part of it.
uint32_t readModuleList(_COSAPIContext *context, _COSAPI_FPDataType type, ReferenceList *list, uint64_t *count)
{
    uint64_t capacity = kModuleListCapacity;
    for (int round = 0; round < kModuleListRounds; ++round) {
        uint32_t rc = list->make(capacity, type);
        if (rc != kOk)
            return rc;
        uint64_t n = capacity;
        rc = COSAPI_GetFPList(context, nullptr, list->get(), &n);
        // Example: room for 100, and the module reports 150 with BUFFER_TOO_SMALL; round two asks
        // again with room for 150.
        if (rc == kBufferTooSmall && n > capacity) {
            capacity = n;
            continue;
        }
        if (rc != kOk)
            return rc;
        // A success that still reports more entries than the room given is treated as too small
        // rather than trusted.
        if (n > capacity)
            return kBufferTooSmall;
        *count = n;
        return kOk;
    }
    return kBufferTooSmall;
}

// Used by matching so the comparison does not run the caller's filter a second time; the walk has
// already applied it.
uint32_t acceptAll(const _vq_store_data *, void *)
{
    return kOk;
}

bool nameDiffers(const _vq_store_data &record, const char *name)
{
    // A null name means no name restriction; the comparison is bounded by the name field's size.
    return name != nullptr && strncmp(record.name, name, sizeof(record.name)) != 0;
}

// The common walk of getValidRecords and getValidStores; `emit` appends one
// valid record (with its matching module reference) to the caller's output.
template <typename Emit>
uint32_t validRecords(const char *group, _COSAPIContext *context, _COSAPI_FPDataType type, bool wantOut,
                      uint64_t *count, FingerStoreFilter filter, void *argument, const char *name, Emit emit)
{
    if (filter == nullptr || count == nullptr)
        return kArgumentBad;
    uint32_t rc = FingerStorage::validateGroupName(group);
    if (rc != kOk)
        return rc;
    ReferenceList module;
    uint64_t moduleCount = 0;
    // A failure to read the module list returns before any record file is touched.
    rc = readModuleList(context, type, &module, &moduleCount);
    if (rc != kOk)
        return rc;

    uint64_t fileCount = 0;
    // The group is counted first and then read. A missing group directory counts as zero records.
    rc = FingerStorage::readFingers(group, nullptr, &fileCount);
    if (rc != kOk)
        return rc;
    if (fileCount == 0) {
        *count = 0;
        return kOk;
    }
    std::vector<_vq_store_data> records;
    try {
        records.resize(fileCount);
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    }
    rc = FingerStorage::readFingers(group, records.data(), &fileCount);
    if (rc != kOk)
        return rc;
    // The second read can report fewer records than were counted. A record file that vanished
    // between the calls sets the count to 0, so records may end up empty.
    records.resize(fileCount);

    // The module reference a record stands for, or none.
    auto matching = [&](const _vq_store_data &record) -> const _COSAPI_FPRecord * {
        for (uint64_t j = 0; j < moduleCount; ++j)
            if (FingerStorage::isSameRecord(&record, &module.get()[j], acceptAll, nullptr) == kOk)
                return &module.get()[j];
        return nullptr;
    };

    uint64_t valid = 0;
    // First pass: it counts records that pass the name and the filter and have a module reference.
    // Any such record without a reference is deleted. Deletion goes by content, so every file with
    // identical bytes goes too.
    for (const _vq_store_data &record : records) {
        if (nameDiffers(record, name) || filter(&record, argument) != kOk)
            continue;
        if (matching(record) != nullptr) {
            ++valid;
            continue;
        }
        RUVEX_LOG("delete records that not exists in device");
        rc = FingerStorage::deleteFingers(group, &record, 1);
        if (rc != kOk)
            return rc;
    }
    if (!wantOut) {
        *count = valid;
        return kOk;
    }
    // The caller's room is checked only after stale records are deleted; the count needed is
    // handed back with BUFFER_TOO_SMALL.
    if (*count < valid) {
        *count = valid;
        return kBufferTooSmall;
    }
    uint64_t appended = 0;
    // Second pass: it repeats the same tests in the same order, so emit receives the valid records
    // at indexes 0, 1, 2 ... in ascending file order.
    for (const _vq_store_data &record : records) {
        if (nameDiffers(record, name) || filter(&record, argument) != kOk)
            continue;
        const _COSAPI_FPRecord *reference = matching(record);
        if (reference == nullptr)
            continue;
        rc = emit(appended, record, *reference);
        if (rc != kOk)
            return rc;
        ++appended;
    }
    *count = appended;
    return kOk;
}

} // namespace

uint32_t FingerStorage::mkdirs(const char *path)
{
    return LocalStorage::mkdirs(path);
}

uint32_t FingerStorage::rmdir(const char *path)
{
    if (path == nullptr)
        return kArgumentBad;
    // rmdirs is given the path with exactly one trailing '/', whether or not the caller added one.
    std::string dir(path);
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return LocalStorage::rmdirs(dir.c_str());
}

uint32_t FingerStorage::read_file(const char *path, _vq_store_data *record)
{
    if (path == nullptr || record == nullptr)
        return kArgumentBad;
    // The record is zeroed first, so any failure leaves the caller holding zeros rather than stale
    // bytes.
    std::memset(record, 0, sizeof(*record));
    std::vector<uint8_t> bytes(kStoreDataSize);
    uint64_t length = bytes.size();
    const uint32_t rc = LocalStorage::readFile(path, bytes.data(), &length);
    // A file longer than the buffer of kStoreDataSize bytes is reported as invalid data, not as a
    // buffer problem.
    if (rc == kBufferTooSmall)
        return toU32(CosRet::IN_DATA_INVALID); // longer than a record
    if (rc != kOk)
        return rc;
    return parseStoreData(bytes.data(), length, record);
}

uint32_t FingerStorage::write_file(const char *path, const _vq_store_data *record)
{
    if (path == nullptr || record == nullptr)
        return kArgumentBad;
    // The struct's bytes are written as they are, so the file is kStoreDataSize bytes long.
    return LocalStorage::writeFile(path, reinterpret_cast<const unsigned char *>(record), sizeof(*record));
}

uint32_t FingerStorage::storeFinger(const char *group, const _vq_store_data *record)
{
    if (record == nullptr)
        return kArgumentBad;
    uint32_t rc = validateGroupName(group);
    if (rc != kOk)
        return rc;
    const std::string dir = groupDir(group);
    rc = mkdirs(dir.c_str());
    if (rc != kOk)
        return rc;
    std::vector<uint64_t> indexes;
    if (!listRecordFiles(dir, &indexes))
        return kFileNotFound;
    // Lowest free index: files 0, 1 and 3 give 2, and files 0, 1 and 2 give 3. Sorted unique
    // indexes make the first position p with indexes[p] != p the first gap.
    uint64_t index = indexes.size();
    for (uint64_t p = 0; p < indexes.size(); ++p) {
        if (indexes[p] != p) {
            index = p;
            break;
        }
    }
    const std::string path = recordPath(dir, index);
    RUVEX_LOG("store record in file: %s", path.c_str());
    return write_file(path.c_str(), record);
}

uint32_t FingerStorage::readFingers(const char *group, _vq_store_data *records, uint64_t *count)
{
    if (count == nullptr)
        return kArgumentBad;
    const uint32_t rc = validateGroupName(group);
    if (rc != kOk)
        return rc;
    const std::string dir = groupDir(group);
    std::vector<uint64_t> indexes;
    if (!listRecordFiles(dir, &indexes)) {
        *count = 0;
        return kOk;
    }
    if (records == nullptr) {
        *count = indexes.size();
        return kOk;
    }
    // In this mode *count is the caller's room; when the room is too small, the number needed is
    // written back.
    if (*count < indexes.size()) {
        *count = indexes.size();
        return kBufferTooSmall;
    }
    for (uint64_t i = 0; i < indexes.size(); ++i) {
        const uint32_t read = read_file(recordPath(dir, indexes[i]).c_str(), &records[i]);
        // Any failed read sets the count to 0. A file removed after listing (FILE_NOT_FOUND) is
        // reported as success with nothing read.
        if (read != kOk) {
            *count = 0;
            return read == kFileNotFound ? kOk : read;
        }
    }
    *count = indexes.size();
    return kOk;
}

uint32_t FingerStorage::deleteFingers(const char *group, const _vq_store_data *records, uint64_t count)
{
    if (records == nullptr || count == 0)
        return kArgumentBad;
    uint32_t rc = validateGroupName(group);
    if (rc != kOk)
        return rc;
    const std::string dir = groupDir(group);
    std::vector<uint64_t> indexes;
    if (!listRecordFiles(dir, &indexes))
        return kFileNotFound;
    // The record is about 30 KB, so it is taken from the heap rather than the stack.
    _vq_store_data *file = new (std::nothrow) _vq_store_data;
    if (file == nullptr)
        return kHostMemory;
    for (uint64_t index : indexes) {
        const std::string path = recordPath(dir, index);
        rc = read_file(path.c_str(), file);
        if (rc != kOk)
            break;
        for (uint64_t i = 0; i < count; ++i) {
            // Whole-struct byte comparison, so a record matches only if every field equals the
            // stored bytes. A read or removal failure stops the walk; files already removed stay
            // removed.
            if (std::memcmp(file, &records[i], sizeof(*file)) != 0)
                continue;
            RUVEX_LOG("deleting %s", path.c_str());
            if (LocalStorage::removeFile(path.c_str()) != kOk)
                rc = kUnknown;
            break;
        }
        if (rc != kOk)
            break;
    }
    delete file;
    return rc;
}

uint32_t FingerStorage::deleteAllFingers()
{
    return rmdir(storageDir().c_str());
}

uint32_t FingerStorage::renameFinger(const char *group, const char *oldName, const char *newName)
{
    if (oldName == nullptr || newName == nullptr || oldName[0] == '\0' || newName[0] == '\0')
        return kArgumentBad;
    // A new name must fit the 127 characters the name field allows with its terminator.
    if (strnlen(newName, kStoreNameMax + 1) > kStoreNameMax)
        return kArgumentBad;
    uint32_t rc = validateGroupName(group);
    if (rc != kOk)
        return rc;
    const std::string dir = groupDir(group);
    std::vector<uint64_t> indexes;
    if (!listRecordFiles(dir, &indexes))
        return kFileNotFound;
    _vq_store_data *record = new (std::nothrow) _vq_store_data;
    if (record == nullptr)
        return kHostMemory;
    rc = kOk;
    for (uint64_t index : indexes) {
        const std::string path = recordPath(dir, index);
        rc = read_file(path.c_str(), record);
        if (rc != kOk)
            break;
        // Exact comparison; only the first file in index order whose name matches is rewritten.
        // When no file matches, the result is 0.
        if (std::strcmp(record->name, oldName) != 0)
            continue;
        RUVEX_LOG("rename %s to %s", oldName, newName);
        // The field is cleared before copying, so the terminator and the bytes after the new name
        // are zero.
        std::memset(record->name, 0, sizeof(record->name));
        std::memcpy(record->name, newName, std::strlen(newName));
        rc = write_file(path.c_str(), record);
        break;
    }
    delete record;
    return rc;
}

uint32_t FingerStorage::reorderFinger(const char *group)
{
    const uint32_t rc = validateGroupName(group);
    if (rc != kOk)
        return rc;
    const std::string dir = groupDir(group);
    std::vector<uint64_t> indexes;
    // A missing group directory means there is nothing to reorder.
    if (!listRecordFiles(dir, &indexes))
        return kOk;
    // Ascending order and j <= i: no rename lands on a file still to move.
    for (uint64_t j = 0; j < indexes.size(); ++j) {
        // Example: files 0, 2 and 5 become 0, 1 and 2. Rename failures are not checked, and the
        // result is always 0.
        if (indexes[j] == j)
            continue;
        const std::string from = recordPath(dir, indexes[j]);
        const std::string to = recordPath(dir, j);
        RUVEX_LOG("rename file: %s to %s", from.c_str(), to.c_str());
        (void)std::rename(from.c_str(), to.c_str());
    }
    return kOk;
}

uint32_t FingerStorage::getValidRecords(const char *group, _COSAPIContext *context, _COSAPI_FPDataType type,
                                        _COSAPI_FPRecord *references, uint64_t *count, FingerStoreFilter filter,
                                        void *argument, const char *name)
{
    // Passing null references asks only for the count; otherwise each valid record's module
    // reference is copied out with COSAPI_CopyFPRecord.
    return validRecords(group, context, type, references != nullptr, count, filter, argument, name,
                        [&](uint64_t i, const _vq_store_data &, const _COSAPI_FPRecord &reference) {
                            return COSAPI_CopyFPRecord(&references[i], &reference);
                        });
}

uint32_t FingerStorage::getValidStores(const char *group, _COSAPIContext *context, _COSAPI_FPDataType type,
                                       _vq_store_data *records, uint64_t *count, FingerStoreFilter filter,
                                       void *argument, const char *name)
{
    // The same walk as getValidRecords, but the stored records themselves are copied out.
    return validRecords(group, context, type, records != nullptr, count, filter, argument, name,
                        [&](uint64_t i, const _vq_store_data &record, const _COSAPI_FPRecord &) {
                            std::memcpy(&records[i], &record, sizeof(record));
                            return kOk;
                        });
}

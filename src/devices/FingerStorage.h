// Host-side store of template references: one record file per enrolled
// finger, named by its decimal index, in a group sub-directory of the storage
// directory, reconciled with the templates a connected module lists. The
// class keeps no state; the files are the state.
//
// A group name is one path component of letters, digits, '_' and '-'. New
// directories are made 0700 and record files 0600 (written to a temporary
// name, flushed and renamed); removal never follows a symbolic link.
#pragma once
#include <cstddef>
#include <cstdint>

#include "COSAPI.h"

// One record file, byte for byte: little-endian integers except the slot
// index of a type-1 record, which is stored most significant byte first.
struct _vq_store_data {
    uint8_t reserved[4];      // written 0
    uint8_t version[4];       // the device information's version word
    uint8_t serialNumber[32]; // the device information's serial-number field
    char name[128];           // zero-terminated, at most 127 characters
    uint8_t type;             // _COSAPI_FPDataType
    uint8_t length[4];        // 4 for type 1, the data length for type 2
    uint8_t data[30720];      // type 1: the slot index; type 2: template data
};
static_assert(sizeof(_vq_store_data) == 30893, "record file size");

constexpr size_t kStoreDataSize = sizeof(_vq_store_data);
constexpr size_t kStoreNameMax = sizeof(_vq_store_data::name) - 1;
constexpr size_t kStoreDataMax = sizeof(_vq_store_data::data);
// The record-file store's directory; $ZEL_T7410_STORAGE_DIR replaces it.
constexpr const char *kFingerStorageDir = "/etc/zel/t7410/storage/";

// A caller's restriction of an operation to its own records: 0 accepts.
typedef uint32_t (*FingerStoreFilter)(const _vq_store_data *record, void *argument);

class FingerStorage
{
public:
    FingerStorage() = delete;

    // The first free slot at or after start: the occupied slots are taken as
    // a set, whatever order (or repetitions) the list has.
    static uint32_t findFreeIndex(uint64_t start, const _COSAPI_FPRecord *list, uint64_t count, uint64_t *index);
    static uint32_t findFreeIndex(uint64_t start, const uint64_t *list, uint64_t count, uint64_t *index);

    static uint32_t fpRecord2StoreData(const _COSAPI_DevInfo *info, const char *name,
                                       const _COSAPI_FPRecord *reference, _vq_store_data *record);
    // Writes the record into a new file of the group at the lowest free index.
    static uint32_t storeFinger(const char *group, const _vq_store_data *record);
    // Counts (null records) or reads the group's records in ascending index order.
    static uint32_t readFingers(const char *group, _vq_store_data *records, uint64_t *count);
    // Deletes every file of the group whose content equals one of the records.
    static uint32_t deleteFingers(const char *group, const _vq_store_data *records, uint64_t count);
    // Removes the storage directory with everything below it.
    static uint32_t deleteAllFingers();
    static uint32_t renameFinger(const char *group, const char *oldName, const char *newName);
    // Renames the group's files so that their indexes become 0, 1, 2 ...
    static uint32_t reorderFinger(const char *group);

    // 0 when the filter accepts the record and the record matches the reference.
    static uint32_t isSameRecord(const _vq_store_data *record, const _COSAPI_FPRecord *reference,
                                 FingerStoreFilter filter, void *argument);
    // The module's references that have a record in the group (records whose
    // template the module no longer lists are deleted first); the module's
    // whole list is read before any file is deleted.
    static uint32_t getValidRecords(const char *group, _COSAPIContext *context, _COSAPI_FPDataType type,
                                    _COSAPI_FPRecord *references, uint64_t *count, FingerStoreFilter filter,
                                    void *argument, const char *name);
    // The same, handing out the records.
    static uint32_t getValidStores(const char *group, _COSAPIContext *context, _COSAPI_FPDataType type,
                                   _vq_store_data *records, uint64_t *count, FingerStoreFilter filter,
                                   void *argument, const char *name);

    // 0 when every character is a decimal digit (an empty name included).
    static uint32_t validateRecordFileName(const char *name);
    // 0 for one path component of letters, digits, '_' and '-'; else 0x80000002.
    static uint32_t validateGroupName(const char *group);

    // One record file: at most kStoreDataSize bytes (a shorter file reads as
    // zero-filled), then checked as parseStoreData does.
    static uint32_t read_file(const char *path, _vq_store_data *record);
    static uint32_t write_file(const char *path, const _vq_store_data *record);
    // Record bytes as a file holds them: at most kStoreDataSize bytes, the
    // rest zero; a data length beyond the data field or a name without its
    // terminating zero gives 0x8000000E.
    static uint32_t parseStoreData(const uint8_t *bytes, uint64_t length, _vq_store_data *record);
    static uint32_t mkdirs(const char *path);
    static uint32_t rmdir(const char *path);

    // Field access of a record.
    static uint32_t storeDataLength(const _vq_store_data *record);
    static uint32_t storeDataVersion(const _vq_store_data *record);
};

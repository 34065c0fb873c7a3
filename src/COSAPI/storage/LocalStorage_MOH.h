// Host template store of the match-on-host modules: one file per template
// slot, named by the slot index ("%08zd"), in the store's directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "COSAPI_FPRecord.h"
#include "LocalStorage.h"

// A host template record: one heap block of 292 + n bytes for a template of n
// bytes, the same bytes in memory and in a clear record file. The template
// bytes follow the fixed part (MOHRecord_template).
#pragma pack(push, 1)
struct MOHRecord {
    int32_t version;         // 2 in every record the store makes (encrypted file)
    uint8_t header[212];     // zero as made, carried by copyMOHRecord, never read
    uint32_t idLength;       // at most 64
    uint8_t id[64];          // identifier bytes
    uint64_t templateLength; // n
};
#pragma pack(pop)
static_assert(offsetof(MOHRecord, header) == 4 && offsetof(MOHRecord, idLength) == 216 &&
              offsetof(MOHRecord, id) == 220 && offsetof(MOHRecord, templateLength) == 284 &&
              sizeof(MOHRecord) == 292);

inline unsigned char *MOHRecord_template(MOHRecord *rec)
{
    return reinterpret_cast<unsigned char *>(rec) + sizeof(MOHRecord);
}
inline const unsigned char *MOHRecord_template(const MOHRecord *rec)
{
    return reinterpret_cast<const unsigned char *>(rec) + sizeof(MOHRecord);
}

class LocalStorage_MOH : public LocalStorage
{
public:
    explicit LocalStorage_MOH(const char *dir) : LocalStorage(dir) {}

    static constexpr int32_t ENCRYPTED_VERSION = 2;
    static constexpr uint64_t MAX_ID_LENGTH = 64;
    // Slots have 8-digit file names; a larger index would make a file that no
    // listing shows.
    static constexpr uint64_t SLOT_LIMIT = 100000000;

    // Path of slot index. out NULL: *len = length + 1. *len too small:
    // 0x80000008, *len unchanged.
    uint32_t getRecordFilePath(uint64_t index, char *out, uint64_t *len) const;
    // The same for an index record (type 1; else 0x80000002).
    uint32_t getRecordFilePath(const _COSAPI_FPRecord *record, char *out, uint64_t *len) const;

    uint32_t readRecord(const _COSAPI_FPRecord *record, MOHRecord **out) const;
    uint32_t readRecord(uint64_t index, MOHRecord **out) const;
    // Creates the directory when needed and replaces the slot's file; an index
    // of SLOT_LIMIT or more gives 0x80000002.
    uint32_t writeRecord(const _COSAPI_FPRecord *record, const MOHRecord *rec) const;
    uint32_t writeRecord(uint64_t index, const MOHRecord *rec) const;
    // Slots held, sorted by index. items NULL: *count = number (a query).
    // Capacity *count too small: *count = number, 0x80000008. An entry whose
    // type the caller set to 2 receives the record's identifier in its data
    // buffer (capacity: its length); its index is not reported.
    uint32_t getRecordList(_COSAPI_FPRecord *items, uint64_t *count) const;
    // Removes the slot's file; the directory goes too once it is empty.
    uint32_t removeRecord(const _COSAPI_FPRecord *record) const;

    // Reads a record file; the caller releases *out with freeMOHRecord.
    // Damaged content (shorter than 4 bytes, lengths past the content, an
    // identifier longer than 64) gives 0x8000000E; undecryptable 0x80000019.
    static uint32_t readRecord(const char *path, MOHRecord **out);
    // Replaces the record file: version 2 as 02 00 00 00 and the SM4-CBC
    // encryption of bytes 4 ... 291 + n, any other version in the clear.
    static uint32_t writeRecord(const char *path, const MOHRecord *rec);
    // The record of a file's bytes (what readRecord does after reading).
    static uint32_t decodeRecord(const unsigned char *bytes, uint64_t size, MOHRecord **out);
    // The file bytes of a record (what writeRecord writes).
    static uint32_t encodeRecord(const MOHRecord *rec, std::vector<unsigned char> &out);

    static uint32_t initMOHRecord(const unsigned char *tpl, uint64_t n, MOHRecord **out);
    static uint32_t copyMOHRecord(const MOHRecord *old, const unsigned char *tpl, uint64_t n,
                                  MOHRecord **out);
    static uint32_t freeMOHRecord(MOHRecord *rec);
    // 0 for a name of exactly 8 decimal digits, 0x8000000E otherwise.
    static uint32_t checkRecordFileName(const char *name);

    // IV of every record; the key is the installation's record key.
    static const unsigned char m_iv[16];

private:
    uint32_t slotPath(uint64_t index, std::string &path) const;
};

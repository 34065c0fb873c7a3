/*
 * Reads the firmware's user table from a proc file, or from the file ZEL_T7410_BIOS_INFO names.
 * The table is a 32-byte header followed by 512-byte records, and the records that count are
 * copied into _USER_INFO entries. get_user_name_and_sn_by_bio_id builds on get_bios_user_info: it
 * turns that function's numeric failures into CosRet codes and finds a record by its bio id.
 */
#include "bios_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "COSCommon.h"
#include "CommUtil_Helper.h"
#include "CommUtil_Log.h"

namespace
{

constexpr const char *kBiosInfoPath = "/proc/bios_info";
constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordSize = 512;
constexpr size_t kTableSize = kHeaderSize + kRecordSize * kBiosUserMax; // 5,152
constexpr int kOpenAttempts = 4;
constexpr int kOpenRetryMs = 1000;
// The first three records are copied whether or not their in-use flag is set; later ones are
// copied only when it is.
constexpr size_t kAlwaysTaken = 3;

// Offsets within one user record.
constexpr size_t kNameOffset = 0;
constexpr size_t kNameSize = 32;
constexpr size_t kTextOffset = 32;
constexpr size_t kTextSize = 128;
constexpr size_t kDateOffset = 196;
constexpr size_t kValueOffset = 228;
constexpr size_t kFlagsOffset = 233;
constexpr size_t kBioIdOffset = 236;
constexpr uint8_t kFlagInUse = 0x20;
constexpr uint8_t kFlag10 = 0x10;

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void copyRecord(const unsigned char *record, _USER_INFO &user)
{
    // The entry is zeroed first, so fields the record does not fill stay 0.
    std::memset(&user, 0, sizeof(user));
    std::memcpy(user.userName, record + kNameOffset, kNameSize);
    std::memcpy(user.text, record + kTextOffset, kTextSize);
    user.year = le16(record + kDateOffset);
    user.month = record[kDateOffset + 2];
    user.day = record[kDateOffset + 3];
    user.value = le32(record + kValueOffset);
    user.inUse = (record[kFlagsOffset] & kFlagInUse) ? 1 : 0;
    user.flag10 = (record[kFlagsOffset] & kFlag10) ? 1 : 0;
    user.bioId = record[kBioIdOffset];
}

} // namespace

std::string bios_info_path()
{
    const char *path = secure_getenv("ZEL_T7410_BIOS_INFO");
    return (path != nullptr && path[0] != '\0') ? path : kBiosInfoPath;
}

uint32_t get_bios_user_info(_USER_INFO users[kBiosUserMax], uint64_t *count)
{
    if (users == nullptr || count == nullptr)
        return 1;
    const std::string path = bios_info_path();
    FILE *file = nullptr;
    // Up to four opens, with kOpenRetryMs slept between them: three sleeps and none after the last
    // attempt.
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        file = std::fopen(path.c_str(), "re");
        if (file != nullptr)
            break;
        if (attempt < kOpenAttempts) {
            RUVEX_LOG("cannot open %s!, try again", path.c_str());
            CommUtil_Sleep(kOpenRetryMs);
        }
    }
    if (file == nullptr) {
        RUVEX_LOG("cannot open %s! out of try number", path.c_str());
        syslog(LOG_ERR, "user-auth: cannot open %s!", path.c_str());
        // Returns 2 after every attempt has failed; 1 means null arguments and 3 a read error.
        return 2;
    }
    // A short table leaves the rest zero: its records read as empty.
    std::vector<unsigned char> table(kTableSize, 0);
    size_t got = 0;
    // fread may return fewer bytes than asked for. The loop goes on until the table is full or end
    // of file or an error yields 0.
    while (got < table.size()) {
        size_t n = std::fread(table.data() + got, 1, table.size() - got, file);
        if (n == 0)
            break;
        got += n;
    }
    // Only an error fails the read; reaching end of file before the table is full is accepted.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        syslog(LOG_ERR, "user-auth: cannot read %s!", path.c_str());
        return 3;
    }

    uint64_t taken = 0;
    for (size_t k = 0; k < kBiosUserMax; ++k) {
        const unsigned char *record = table.data() + kHeaderSize + k * kRecordSize;
        // taken counts only copied records, so users stays packed: record 5 may land in users[3].
        // With a zero-filled tail, records past the first three read as not in use and are
        // skipped.
        if (k >= kAlwaysTaken && !(record[kFlagsOffset] & kFlagInUse))
            continue;
        copyRecord(record, users[taken++]);
    }
    *count = taken;
    return 0;
}

uint32_t get_user_name_and_sn_by_bio_id(uint8_t bioId, std::string &userName, std::vector<uint8_t> &sn)
{
    _USER_INFO users[kBiosUserMax];
    uint64_t count = 0;
    // Codes 2 and 3 both reach callers as a missing file.
    switch (get_bios_user_info(users, &count)) {
    case 0:
        break;
    case 1:
        return toU32(CosRet::HOST_MEMORY);
    case 2:
    case 3:
        return toU32(CosRet::FILE_NOT_FOUND);
    default:
        return toU32(CosRet::UNKOWN);
    }
    // The first record with a matching bio id wins; later duplicates are never looked at.
    for (uint64_t i = 0; i < count; ++i) {
        RUVEX_LOG("UserName: %s, BioId: %d", users[i].userName, users[i].bioId);
        if (users[i].bioId != bioId)
            continue;
        userName = users[i].userName;
        // The table carries no serial; the firmware's templates stand for
        // this fixed one.
        sn.clear();
        // Every match gets the same sixteen bytes, replacing whatever sn held.
        for (uint8_t c = 0x30; c <= 0x3F; ++c)
            sn.push_back(c);
        return toU32(CosRet::OK);
    }
    // This is also returned when the table was read but no record carries bioId.
    return toU32(CosRet::DEV_DATA_NOT_FOUND);
}

// The firmware's fingerprint user table ("/proc/bios_info"): which account
// the firmware enrolled into which module slot (bio id).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kBiosUserMax = 10;

// One taken user record of the table.
struct _USER_INFO {
    char userName[33]; // account name, always terminated
    char text[129];    // copied, not used
    uint16_t year;     // date of the record, copied, not used
    uint8_t month;
    uint8_t day;
    uint32_t value; // copied, not used
    uint8_t inUse;  // flag 0x20
    uint8_t flag10; // flag 0x10, copied, not used
    uint8_t bioId;  // the slot enrolled for the account
};

// Path of the table: ZEL_T7410_BIOS_INFO when set, else "/proc/bios_info".
std::string bios_info_path();

// Reads the table: records 0 to 2 always, 3 to 9 when in use. 0; 2 when the
// file cannot be opened (after four attempts a second apart); 3 when it
// cannot be read.
uint32_t get_bios_user_info(_USER_INFO users[kBiosUserMax], uint64_t *count);

// The account name of the first taken record with this bio id, and the
// serial the firmware stands for ("0123456789:;<=>?"). 0x80000034 when no
// record has the bio id, 0x80000005 when the table cannot be read.
uint32_t get_user_name_and_sn_by_bio_id(uint8_t bioId, std::string &userName, std::vector<uint8_t> &sn);

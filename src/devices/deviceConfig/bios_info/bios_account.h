// The account name the BIOS fingerprint mode matches against the firmware's
// user table.
#pragma once
#include <cstdint>
#include <string>

// The name of uid's account: from the passwd-format file ZEL_T7410_PASSWD
// names when set, else from the system's account database. False when there
// is none (or the file cannot be read).
bool ruvex_bios_account_name(int32_t uid, std::string &name);

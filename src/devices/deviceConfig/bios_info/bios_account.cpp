#include "bios_account.h"

#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

constexpr size_t kEntryRoom = 16384;

} // namespace

bool ruvex_bios_account_name(int32_t uid, std::string &name)
{
    std::vector<char> buffer(kEntryRoom);
    passwd entry{};
    passwd *found = nullptr;
    const char *file = secure_getenv("ZEL_T7410_PASSWD");
    if (file != nullptr && file[0] != '\0') {
        FILE *stream = std::fopen(file, "re");
        if (stream == nullptr)
            return false;
        bool matched = false;
        // Lines that are no entry are skipped; an entry longer than the room ends the search.
        while (fgetpwent_r(stream, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            // "+name" and "-name" lines are the compat service's markers, not accounts.
            if (found->pw_name == nullptr || found->pw_name[0] == '+' || found->pw_name[0] == '-')
                continue;
            if (found->pw_uid == static_cast<uid_t>(uid)) {
                name = found->pw_name;
                matched = true;
                break;
            }
        }
        std::fclose(stream);
        return matched;
    }
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr)
        return false;
    name = found->pw_name;
    return true;
}

/*
 * Maps the framework's result and notification numbers to fixed phrases, and filters text before
 * it is printed. Each lookup is a linear scan of a small table and returns null for any number the
 * table does not list, so callers must supply their own fallback wording. printable copies the
 * text byte by byte, so bytes from 0x80 up pass unchanged and multibyte UTF-8 survives.
 */
#include "texts.h"

namespace biohost
{

namespace
{

struct NumberText {
    int number;
    const char *text;
};

const NumberText kResults[] = {
    {100, "device opened"},
    {101, "opening the device failed"},
    {202, "enrolment failed"},
    {203, "enrolment cancelled"},
    {204, "enrolment timed out"},
    {300, "match"},
    {301, "no match"},
    {302, "verification failed"},
    {303, "verification cancelled"},
    {304, "verification timed out"},
    {400, "identified"},
    {401, "not identified"},
    {402, "identification failed"},
    {403, "identification cancelled"},
    {404, "identification timed out"},
    {600, "found"},
    {601, "nothing found"},
    {602, "search failed"},
    {603, "search cancelled"},
    {604, "search timed out"},
    {700, "features deleted"},
    {701, "deleting features failed"},
    {800, "features listed"},
    {801, "listing features failed"},
};

const NumberText kNotifications[] = {
    {4, "the device timed out"},
    {6, "the host is out of memory"},
};

// The first entry with the number wins, so a duplicated number would hide every later entry with
// it.
const char *find(const NumberText *table, size_t count, int number)
{
    for (size_t i = 0; i < count; ++i) {
        if (table[i].number == number) {
            return table[i].text;
        }
    }
    return nullptr;
}

} // namespace

const char *resultText(int result)
{
    return find(kResults, sizeof kResults / sizeof kResults[0], result);
}

const char *notificationText(int mid)
{
    return find(kNotifications, sizeof kNotifications / sizeof kNotifications[0], mid);
}

std::string printable(const char *text)
{
    std::string out;
    // A null text gives an empty string rather than failing.
    for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\t') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace biohost

/*
 * Makes sure this process runs with umockdev's preload library. ensurePreloaded checks the loaded
 * objects; if the library is absent it rebuilds LD_PRELOAD with preloadValue and re-executes the
 * same program and arguments through /proc/self/exe. kReexecMark set in the environment across
 * that exec turns a second miss into exit code 127 instead of an endless loop. ensureShortTmpdir
 * replaces an overlong TMPDIR with /tmp.
 */
#include "fpsim/usb/Preload.h"

#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fpsim::usb
{
namespace
{

// Longer TMPDIR values are replaced by /tmp before umockdev makes its directory there.
constexpr size_t kMaxTmpdir = 48;

// Set across the re-execution so that a preload that does not take cannot loop.
constexpr const char *kReexecMark = "FPSIM_USB_REEXEC";

// Full path of the first loaded object whose name contains `part`, or "".
std::string loadedObject(const char *part)
{
    struct Query {
        const char *part;
        std::string found;
    } query{part, {}};
    // Returning 1 stops the walk at the first matching object.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *q = static_cast<Query *>(data);
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, q->part) != nullptr) {
                q->found = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &query);
    return query.found;
}

} // namespace

bool isPreloaded()
{
    return !loadedObject("libumockdev-preload.so").empty();
}

std::string preloadValue(const std::string &current)
{
    std::vector<std::string> entries;
    // The ASan runtime has to be first in the preload list, so an already loaded one is placed
    // ahead of umockdev's.
    const std::string asan = loadedObject("/libasan.so");
    if (!asan.empty())
        entries.push_back(asan);
    entries.push_back(kPreloadLibrary);
    size_t pos = 0;
    // Splits on colons and spaces as the loader does; the <= takes the piece after the last
    // separator. Empty pieces, and earlier umockdev or ASan entries, are dropped, so
    // "a.so:libumockdev-preload.so b.so" without ASan becomes kPreloadLibrary, then a.so, then
    // b.so.
    while (pos <= current.size()) {
        size_t end = current.find_first_of(": ", pos);
        if (end == std::string::npos)
            end = current.size();
        std::string entry = current.substr(pos, end - pos);
        if (!entry.empty() && entry.find("libumockdev-preload.so") == std::string::npos &&
            entry.find("libasan.so") == std::string::npos)
            entries.push_back(entry);
        pos = end + 1;
    }
    std::string value;
    for (const auto &e : entries) {
        if (!value.empty())
            value += ':';
        value += e;
    }
    return value;
}

void ensureShortTmpdir()
{
    const char *tmp = getenv("TMPDIR");
    if (tmp != nullptr && std::strlen(tmp) > kMaxTmpdir)
        setenv("TMPDIR", "/tmp", 1);
}

void ensurePreloaded(int argc, char **argv)
{
    if (isPreloaded()) {
        unsetenv(kReexecMark);
        return;
    }
    if (getenv(kReexecMark) != nullptr) {
        std::fprintf(stderr, "fpsim-usb: %s did not load; is umockdev installed?\n", kPreloadLibrary);
        std::exit(127);
    }
    const char *current = getenv("LD_PRELOAD");
    const std::string value = preloadValue(current != nullptr ? current : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv(kReexecMark, "1", 1);
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    // execv returns only when it fails.
    execv("/proc/self/exe", args.data());
    std::perror("fpsim-usb: re-executing under the umockdev preload");
    std::exit(127);
}

} // namespace fpsim::usb

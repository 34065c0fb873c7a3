// umockdev redirects a process to a test bed through its preload library,
// which must be in LD_PRELOAD when the process starts. With AddressSanitizer
// the sanitizer runtime has to come first in that list.
#pragma once
#include <string>

namespace fpsim::usb
{

inline constexpr const char *kPreloadLibrary = "libumockdev-preload.so.0";

// True when this process was started with umockdev's preload library.
bool isPreloaded();

// The LD_PRELOAD value for a process that is to see a test bed: the ASan
// runtime this process runs with (if any), umockdev's preload library, then
// the entries of `current` that are neither.
std::string preloadValue(const std::string &current);

// Re-executes the running program (/proc/self/exe, same arguments) with
// LD_PRELOAD = preloadValue(...) unless it already runs preloaded. Returns
// only when preloaded; exits with status 127 if re-execution fails.
void ensurePreloaded(int argc, char **argv);

// The bed's unix sockets live below TMPDIR, and their paths may not exceed
// 107 characters: a TMPDIR longer than 48 characters is replaced by /tmp.
// Call it before anything reads TMPDIR (glib reads it once).
void ensureShortTmpdir();

} // namespace fpsim::usb

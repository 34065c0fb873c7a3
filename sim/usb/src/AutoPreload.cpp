// Linked into a program (target fpsim_usb_autopreload), this makes the program
// re-execute itself under umockdev's preload library before main() runs, so
// that it can build a USB test bed in-process and reach it with libusb.
#include "fpsim/usb/Preload.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

__attribute__((constructor)) void reexecUnderPreload()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < cmdline.size()) {
        const size_t end = cmdline.find('\0', pos);
        args.push_back(cmdline.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fpsim::usb::ensureShortTmpdir();
    fpsim::usb::ensurePreloaded(static_cast<int>(args.size()), argv.data());
}

} // namespace

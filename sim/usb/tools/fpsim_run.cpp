// fpsim-run: runs a command with the simulated module on a simulated USB bus.
//
//   fpsim-run [OPTIONS] [--] COMMAND [ARG...]
//
// The command (and everything it starts) sees the module as a USB device
// 0x4B9D:0x7410 through libusb. The exit status is the command's (128 + signal
// number when it was killed).
#include "fpsim/usb/Preload.h"
#include "fpsim/usb/TestModules.h"
#include "fpsim/usb/UsbTestbed.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace
{

// Short enough for the bed's unix socket paths (at most 107 characters).
constexpr size_t kMaxTmpdir = 48;

volatile sig_atomic_t g_child = 0;

void forwardSignal(int sig)
{
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

void usage(FILE *out)
{
    std::fprintf(out, "usage: fpsim-run [OPTIONS] [--] COMMAND [ARG...]\n"
                      "Runs COMMAND with the simulated fingerprint module on a simulated USB bus.\n"
                      "  --module=stub       answer with the stand-in module (status 00 to everything,\n"
                      "                      0xFD leaves the bus and returns)\n"
                      "  --withhold=CMD      never answer requests with command byte CMD (hex, repeatable)\n"
                      "  --off-bus-ms=N      time a re-enumerating module stays off the bus (default 100)\n"
                      "  --verbose           print bus events on stderr\n"
                      "  --help              show this text\n");
}

bool parseByte(const char *text, uint8_t &out)
{
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || v > 0xFF)
        return false;
    out = static_cast<uint8_t>(v);
    return true;
}

bool parseMs(const char *text, unsigned &out)
{
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 600000)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

int runCommand(char **argv)
{
    struct sigaction sa {
    };
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (err != 0) {
        std::fprintf(stderr, "fpsim-run: cannot run %s: %s\n", argv[0], std::strerror(err));
        return 127;
    }
    g_child = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("fpsim-run: waitpid");
            return 127;
        }
    }
    g_child = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    bool stub = false;
    bool verbose = false;
    std::set<uint8_t> withhold;
    fpsim::usb::TestbedOptions options;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string a = argv[first];
        if (a == "--") {
            ++first;
            break;
        }
        if (a.rfind("--", 0) != 0)
            break;
        uint8_t cmd = 0;
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--module=stub") {
            stub = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a.rfind("--withhold=", 0) == 0 && parseByte(a.c_str() + 11, cmd)) {
            withhold.insert(cmd);
        } else if (a.rfind("--off-bus-ms=", 0) == 0 && parseMs(a.c_str() + 13, options.offBusMs)) {
        } else {
            std::fprintf(stderr, "fpsim-run: bad option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (first >= argc) {
        usage(stderr);
        return 2;
    }
    if (!stub) {
        std::fprintf(stderr, "fpsim-run: this build has no simulator core yet; use --module=stub\n");
        return 2;
    }

    // The bed's directory goes below TMPDIR, which glib reads once: fix it first.
    const char *tmp = getenv("TMPDIR");
    if (tmp != nullptr && std::strlen(tmp) > kMaxTmpdir)
        setenv("TMPDIR", "/tmp", 1);
    // This process sends the bed's hotplug events, which takes the preload library too;
    // the command inherits it (with the ASan runtime first in a sanitized build).
    fpsim::usb::ensurePreloaded(argc, argv);

    if (verbose)
        options.log = [](const std::string &line) { std::fprintf(stderr, "fpsim-run: %s\n", line.c_str()); };
    try {
        std::unique_ptr<fpsim::ByteModule> module = std::make_unique<fpsim::usb::StubModule>();
        std::unique_ptr<fpsim::ByteModule> filter;
        fpsim::ByteModule *top = module.get();
        if (!withhold.empty()) {
            filter = std::make_unique<fpsim::usb::WithholdingModule>(*module, withhold);
            top = filter.get();
        }
        fpsim::usb::UsbTestbed bed(*top, options);
        return runCommand(argv + first);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 125;
    }
}

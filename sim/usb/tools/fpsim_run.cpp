// fpsim-run: runs a command with the simulated module on a simulated USB bus.
//
//   fpsim-run [OPTIONS] [--] COMMAND [ARG...]
//
// The command (and everything it starts) sees the module as the USB device
// 0x4B9D:0x7410 through libusb. The exit status is the command's (128 + the
// signal number when it was killed; 125 when the bed could not be built).
#include "fpsim/SimModule.h"
#include "fpsim/usb/Preload.h"
#include "fpsim/usb/StubModule.h"
#include "fpsim/usb/UsbTestbed.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Reads leading "--" options into a Settings record, builds a simulated or stub module from them
// (and optionally a second one), puts each module on a UsbTestbed, then runs the command and waits
// for it. Option parsing stops after a bare "--" or at the first argument not starting with "--",
// and everything from there on is the command's argv. Both testbeds are created inside main's try
// block before the command starts and are destroyed only after it ends, so the command sees the
// modules for its whole run. The exit status is 0 for --help, 2 for bad usage, 125 when building
// throws, 127 when spawning or waiting fails, and otherwise the command's own status. environ
// hands this process's environment, as ensurePreloaded left it, to the spawned command.
extern char **environ;

namespace
{

// Pid of the running command, or 0 when there is none. It is set after the spawn and cleared after
// the wait, and it is a volatile sig_atomic_t so the signal handler can read it.
volatile sig_atomic_t g_child = 0;

// Handler for SIGINT, SIGTERM and SIGHUP: it passes the signal on to the command, so this process
// keeps waiting and reports how the command ended. A signal that arrives while g_child is 0,
// before the spawn or after the wait, is dropped.
void forwardSignal(int sig)
{
    if (g_child > 0)
        kill(static_cast<pid_t>(g_child), sig);
}

void usage(FILE *out)
{
    std::fprintf(
        out, "usage: fpsim-run [OPTIONS] [--] COMMAND [ARG...]\n"
             "Runs COMMAND with the simulated fingerprint module 0x4B9D:0x7410 on a simulated USB bus.\n"
             "  --events=LIST         what the user does, one event per status poll of a running\n"
             "                        enrolment or verification: wait, nofinger, good:FINGER,\n"
             "                        partial, badimage, lift, raw:STATUS (hex); comma-separated\n"
             "  --enrol=SLOT:FINGER   start with FINGER enrolled in SLOT (repeatable)\n"
             "  --bios=SLOT:FINGER    as --enrol, by the machine's firmware: SLOT is also in the\n"
             "                        BIOS list's slot bitmap (0x1E) (repeatable)\n"
             "  --withhold=CMD        never answer commands CMD (hex; repeatable): reads time out\n"
             "  --fault=KIND[:VALUE]@N  spoil the module's exchange N (its requests counted from 0, in\n"
             "                        the order --verbose shows them), once (repeatable); @cmd=HH\n"
             "                        spoils every request of command HH (hex), @cmd=HH#K its\n"
             "                        K-th only. KIND:\n"
             "                          noreply   the reply is withheld (the host's read times out)\n"
             "                          short     the reply's last VALUE bytes are cut off (default 1)\n"
             "                          badcrc    the reply frame's CRC is wrong\n"
             "                          wrongtag  the reply envelope's tag byte is VALUE (hex, default C1)\n"
             "                          busy      the command is not run; status VALUE (hex, default E0;\n"
             "                                    the boot loader: status word 6F00)\n"
             "                          unplug    the command is not run and the module leaves the bus\n"
             "                                    for the rest of the run\n"
             "                          plain     the reply to an enciphered request goes out in plain\n"
             "                          shortdata the reply frame keeps no data, or its first VALUE bytes\n"
             "                                    (whole, with its length and CRC)\n"
             "                          delay     the reply is held back VALUE ms (required)\n"
             "  --to-loader-vanishes  on 0xFD leave the bus without answering (default: answer, then leave)\n"
             "  --in-loader           start in the boot loader with the firmware erased (an update cut short)\n"
             "  --loader-leaves       on 0xFD answer and leave, but come back in main mode (the boot\n"
             "                        loader restarts the old firmware at once)\n"
             "  --keeps-firmware      after a whole download come back with the old firmware and\n"
             "                        its version text (the image is not taken)\n"
             "  --loader-returns      after a whole download come back in the boot loader again\n"
             "  --off-bus-ms=N[,N...] time a re-enumerating module stays off the bus (default 100);\n"
             "                        a list gives each re-enumeration its own, the last for the rest\n"
             "  --firmware=TEXT       the module's firmware version text (default V1.0.3_01|)\n"
             "  --module-id=HEX       the module's identifier (0xFC): 64 hexadecimal digits\n"
             "                        (default 32 x 5A)\n"
             "  --slots=N             the template capacity the module reports and holds (0xA1;\n"
             "                        1 to 255, default 100)\n"
             "  --second-module       a second module on the bus at the next address, with its own\n"
             "                        state and identifier (module id 32 x A5, serial ending in 2);\n"
             "                        it takes --firmware, --enrol and --withhold, not the events\n"
             "                        or the faults\n"
             "  --second-firmware=TEXT  the second module's firmware text (implies --second-module)\n"
             "  --module=stub         use a minimal stand-in instead: status 00 to every request,\n"
             "                        0xFD leaves the bus and returns (takes none of the options above)\n"
             "  --show-slots          once the command ended, print the slots holding a template\n"
             "                        on stderr\n"
             "  --verbose             print bus events on stderr\n"
             "  --help                show this text\n");
}

// Parses a whole unsigned number in the given base, no larger than max. For example "1F" in base
// 16 with max 0xFF gives 31, while "1G" fails on the trailing character and "100" in base 16 fails
// on max.
bool parseNumber(const std::string &text, int base, unsigned long max, unsigned long &out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    // strtoul would accept "-1" and wrap it to a huge value, so a leading sign is refused here;
    // errno catches ERANGE overflow, and *end catches trailing text.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-' || text[0] == '+')
        return false;
    out = v;
    return true;
}

// Splits at the first colon: only good (decimal finger) and raw (hex status byte) take an
// argument. "good:3" gives good(3) and "raw:E0" gives raw(0xE0), but "lift:1" fails on the colon
// check. A bare "good" fails too: its empty argument does not parse, and no argument-free name
// matches it.
bool parseEvent(const std::string &text, fpsim::UserEvent &out)
{
    using fpsim::UserEvent;
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    unsigned long v = 0;
    if (name == "good" && parseNumber(arg, 10, 0xFFFFFFFFul, v))
        out = UserEvent::good(static_cast<uint32_t>(v));
    else if (name == "raw" && parseNumber(arg, 16, 0xFF, v))
        out = UserEvent::raw(static_cast<uint8_t>(v));
    else if (colon != std::string::npos)
        return false;
    else if (name == "wait")
        out = UserEvent::wait();
    else if (name == "nofinger")
        out = UserEvent::noFinger();
    else if (name == "partial")
        out = UserEvent::partial();
    else if (name == "badimage")
        out = UserEvent::badImage();
    else if (name == "lift")
        out = UserEvent::lift();
    else
        return false;
    return true;
}

// Where a fault applies: N (exchange N, once), cmd=HH (every request of
// command HH) or cmd=HH#K (its K-th request only, from 1).
bool parseFaultPlace(const std::string &text, fpsim::FaultKind kind, fpsim::Fault &out)
{
    unsigned long n = 0;
    // A place without "cmd=" must be a plain decimal exchange index, which the fault spoils once.
    if (text.compare(0, 4, "cmd=") != 0) {
        if (!parseNumber(text, 10, 0xFFFFFFFFul, n))
            return false;
        out = fpsim::Fault::atExchange(n, kind);
        return true;
    }
    const size_t hash = text.find('#');
    unsigned long ordinal = 1;
    // For "cmd=2A#3", hash is 6, so the command text is "2A" (n = 0x2A) and the ordinal is 3.
    // Ordinal 0 is refused because K counts from 1.
    if (!parseNumber(text.substr(4, hash == std::string::npos ? std::string::npos : hash - 4), 16, 0xFF, n) ||
        (hash != std::string::npos && (!parseNumber(text.substr(hash + 1), 10, 0xFFFFFFul, ordinal) || ordinal == 0)))
        return false;
    out = fpsim::Fault::onCommand(static_cast<uint8_t>(n), kind);
    // Without '#' the fault hits every request of the command; with '#', after() is given the
    // zero-based ordinal, so #1 becomes after(0) and #3 becomes after(2).
    out = hash == std::string::npos ? out.persistent() : out.after(static_cast<unsigned>(ordinal - 1));
    return true;
}

// KIND[:VALUE]@PLACE: a fault where parseFaultPlace says. The values of the
// status and tag kinds are hex bytes (or a status word), of the others decimal.
bool parseFault(const std::string &text, fpsim::Fault &out)
{
    // The place starts after the last '@'; the kind name is whatever precedes the first colon of
    // the part before it.
    const size_t at = text.rfind('@');
    if (at == std::string::npos)
        return false;
    const std::string head = text.substr(0, at);
    const size_t colon = head.find(':');
    const std::optional<fpsim::FaultKind> kind = fpsim::faultKindByName(head.substr(0, colon));
    if (!kind || !parseFaultPlace(text.substr(at + 1), *kind, out))
        return false;
    unsigned long value = 0;
    // Only wrongtag and busy read their value in hex; short, shortdata and delay read theirs in
    // decimal.
    const bool hex = *kind == fpsim::FaultKind::WrongTag || *kind == fpsim::FaultKind::Busy;
    if (colon != std::string::npos) {
        // The tag is one byte; busy allows 0xFFFF so that a status word such as 6F00 fits; a delay
        // is capped at 600000 ms.
        const unsigned long max = *kind == fpsim::FaultKind::WrongTag ? 0xFF
                                  : *kind == fpsim::FaultKind::Busy   ? 0xFFFF
                                  : *kind == fpsim::FaultKind::Delay  ? 600000
                                                                      : 0xFFFF;
        const bool takesValue = *kind == fpsim::FaultKind::ShortReply || hex || *kind == fpsim::FaultKind::Delay ||
                                *kind == fpsim::FaultKind::ShortData;
        // A value on a kind that takes none, such as "noreply:1@0", is rejected, and so is an
        // explicit 0.
        if (!takesValue || !parseNumber(head.substr(colon + 1), hex ? 16 : 10, max, value) || value == 0)
            return false;
    } else if (*kind == fpsim::FaultKind::Delay) {
        // delay has no default, so it always needs a value.
        return false;
    }
    // When no value is given, 0 is stored; since an explicit 0 is never accepted, 0 always means
    // the value was omitted.
    out.value = static_cast<uint32_t>(value);
    return true;
}

// Everything the options ask for. main checks simOptions to refuse sim-only options together with
// --module=stub; --verbose, --module and --off-bus-ms leave it unset.
struct Settings {
    bool stub = false;
    bool simOptions = false; // any option only the simulated module takes
    bool verbose = false;
    bool showSlots = false;
    std::vector<fpsim::UserEvent> events;
    std::vector<std::pair<unsigned, uint32_t>> enrolled;
    std::vector<unsigned> biosSlots; // also in enrolled
    std::vector<uint8_t> withheld;
    std::vector<fpsim::Fault> faults;
    bool toLoaderVanishes = false;
    bool inLoader = false;
    bool loaderLeaves = false;
    fpsim::ModuleConfig::AfterDownload afterDownload = fpsim::ModuleConfig::AfterDownload::RunsImage;
    // Delays in ms for successive re-enumerations; --off-bus-ms replaces the whole list rather
    // than appending to it.
    std::vector<unsigned> offBusMs{100};
    std::string firmwareText;       // empty: the module's default
    unsigned slots = 0;             // 0: the module's default capacity
    std::vector<uint8_t> moduleId;  // empty: the module's default
    bool secondModule = false;
    std::string secondFirmwareText; // empty: as the first
};

// Returns false on a bad option.
bool parseOption(const std::string &a, Settings &s)
{
    // If a starts with prefix, copies the rest of a into out, for example "--slots=12" with prefix
    // "--slots=" gives "12".
    auto value = [&a](const char *prefix, std::string &out) {
        const size_t n = std::strlen(prefix);
        if (a.compare(0, n, prefix) != 0)
            return false;
        out = a.substr(n);
        return true;
    };
    std::string v;
    unsigned long n = 0;
    if (a == "--module=stub") {
        s.stub = true;
    } else if (a == "--module=sim") {
        s.stub = false;
    } else if (a == "--verbose") {
        s.verbose = true;
    } else if (a == "--show-slots") {
        s.showSlots = s.simOptions = true;
    } else if (a == "--to-loader-vanishes") {
        s.toLoaderVanishes = s.simOptions = true;
    } else if (a == "--in-loader") {
        s.inLoader = s.simOptions = true;
    } else if (a == "--loader-leaves") {
        s.loaderLeaves = s.simOptions = true;
    } else if (a == "--keeps-firmware") {
        s.afterDownload = fpsim::ModuleConfig::AfterDownload::KeepsOldFirmware;
        s.simOptions = true;
    } else if (a == "--loader-returns") {
        s.afterDownload = fpsim::ModuleConfig::AfterDownload::BackInLoader;
        s.simOptions = true;
    } else if (value("--firmware=", v)) {
        if (v.empty() || v.size() > 127)
            return false;
        s.firmwareText = v;
        s.simOptions = true;
    } else if (a == "--second-module") {
        s.secondModule = s.simOptions = true;
    } else if (value("--second-firmware=", v)) {
        if (v.empty() || v.size() > 127)
            return false;
        s.secondFirmwareText = v;
        s.secondModule = s.simOptions = true;
    } else if (value("--module-id=", v)) {
        // 64 hex digits are read two at a time into 32 bytes, and an earlier --module-id is
        // discarded.
        if (v.size() != 64)
            return false;
        s.moduleId.clear();
        for (size_t i = 0; i < v.size(); i += 2) {
            if (!parseNumber(v.substr(i, 2), 16, 0xFF, n))
                return false;
            s.moduleId.push_back(static_cast<uint8_t>(n));
        }
        s.simOptions = true;
    } else if (value("--slots=", v)) {
        if (!parseNumber(v, 10, 255, n) || n == 0)
            return false;
        s.slots = static_cast<unsigned>(n);
        s.simOptions = true;
    } else if (value("--off-bus-ms=", v)) {
        // Each comma-separated item must be a number, so "50,200" gives {50, 200} while "50,,200"
        // or a trailing comma fails on the empty item.
        s.offBusMs.clear();
        for (size_t at = 0;;) {
            const size_t comma = v.find(',', at);
            if (!parseNumber(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at), 10, 600000,
                             n))
                return false;
            s.offBusMs.push_back(static_cast<unsigned>(n));
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    } else if (value("--withhold=", v)) {
        if (!parseNumber(v, 16, 0xFF, n))
            return false;
        s.withheld.push_back(static_cast<uint8_t>(n));
        s.simOptions = true;
    } else if (value("--fault=", v)) {
        fpsim::Fault f;
        if (!parseFault(v, f))
            return false;
        s.faults.push_back(f);
        s.simOptions = true;
    } else if (value("--enrol=", v) || value("--bios=", v)) {
        const size_t colon = v.find(':');
        unsigned long finger = 0;
        if (colon == std::string::npos || !parseNumber(v.substr(0, colon), 10, 0xFFFF, n) ||
            !parseNumber(v.substr(colon + 1), 10, 0xFFFFFFFFul, finger))
            return false;
        s.enrolled.emplace_back(static_cast<unsigned>(n), static_cast<uint32_t>(finger));
        // --bios slots are recorded in both lists: enrolled like --enrol, and in biosSlots for the
        // bitmap.
        if (a.compare(0, 7, "--bios=") == 0)
            s.biosSlots.push_back(static_cast<unsigned>(n));
        s.simOptions = true;
    } else if (value("--events=", v)) {
        // The loop runs while pos <= size, so a trailing comma or an empty list yields an empty
        // item that parseEvent rejects. For example "wait,good:1" gives two events.
        size_t pos = 0;
        while (pos <= v.size()) {
            size_t end = v.find(',', pos);
            if (end == std::string::npos)
                end = v.size();
            fpsim::UserEvent e;
            if (!parseEvent(v.substr(pos, end - pos), e))
                return false;
            s.events.push_back(e);
            pos = end + 1;
        }
        s.simOptions = true;
    } else {
        return false;
    }
    return true;
}

// The first module, or (second) the other one: its own identifier and
// serial number, its own firmware text when given, no user script.
std::unique_ptr<fpsim::ByteModule> makeModule(const Settings &s, bool second = false)
{
    // The stub takes no settings; main has already refused sim options when the stub is chosen.
    if (s.stub)
        return std::make_unique<fpsim::usb::StubModule>();
    fpsim::ModuleConfig config;
    config.toLoaderVanishes = s.toLoaderVanishes;
    // Loader and download behaviour, events and --fault apply to the first module only;
    // toLoaderVanishes, firmware text, capacity and --withhold apply to both.
    if (!second) {
        config.loaderLeavesAtOnce = s.loaderLeaves;
        config.afterDownload = s.afterDownload;
    }
    if (!s.firmwareText.empty())
        config.firmwareText = s.firmwareText;
    if (s.slots != 0)
        config.capacity = static_cast<uint8_t>(s.slots);
    if (!s.moduleId.empty() && !second)
        config.moduleId = fpsim::Bytes(s.moduleId.begin(), s.moduleId.end());
    if (second) {
        // The second module's identifier is 0xA5 repeated to the length of the default identifier,
        // because --module-id is never applied to it.
        config.moduleId = fpsim::Bytes(config.moduleId.size(), 0xA5);
        config.serial.back() = '2';
        if (!s.secondFirmwareText.empty())
            config.firmwareText = s.secondFirmwareText;
    }
    auto sim = std::make_unique<fpsim::SimModule>(config);
    for (const auto &[slot, finger] : s.enrolled)
        sim->enrolSlot(slot, finger);
    if (!s.biosSlots.empty()) {
        // One bit per slot, slot i at bit i % 8 of byte i / 8, as the list's.
        fpsim::Bytes bitmap((config.capacity + 7) / 8, 0);
        for (unsigned slot : s.biosSlots)
            if (slot < config.capacity)
                bitmap[slot / 8] = static_cast<uint8_t>(bitmap[slot / 8] | 1u << (slot % 8));
        sim->setBiosBitmap(bitmap);
    }
    if (!second)
        for (const fpsim::UserEvent &e : s.events)
            sim->pushEvent(e);
    // Each withheld command becomes a persistent NoReply fault on that command.
    for (uint8_t cmd : s.withheld)
        sim->addFault(fpsim::Fault::onCommand(cmd, fpsim::FaultKind::NoReply).persistent());
    if (!second)
        for (const fpsim::Fault &f : s.faults)
            sim->addFault(f);
    // The loader is entered after enrolment, events and faults are set up.
    if (s.inLoader && !second)
        sim->enterLoader();
    return sim;
}

// Installs the forwarding handlers before spawning, so no signal during the wait kills this
// process. posix_spawnp searches PATH for argv[0], and the command inherits environ.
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
    // sa_flags has no SA_RESTART, so a forwarded signal interrupts waitpid with EINTR; the wait is
    // then retried until the command really ends.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("fpsim-run: waitpid");
            return 127;
        }
    }
    g_child = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A killed command reports 128 plus the signal, e.g. 143 for SIGTERM (15).
    return 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    Settings settings;
    int first = 1;
    // On exit from this loop, first indexes the command's argv[0], or argc when no command was
    // given.
    for (; first < argc; ++first) {
        const std::string a = argv[first];
        if (a == "--") {
            ++first;
            break;
        }
        // The first argument not starting with "--" is the command, even if later arguments look
        // like options.
        if (a.compare(0, 2, "--") != 0)
            break;
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        if (!parseOption(a, settings)) {
            std::fprintf(stderr, "fpsim-run: bad option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Checked after parsing, so the order of --module=stub and sim options does not matter.
    if (settings.stub && settings.simOptions) {
        std::fprintf(stderr, "fpsim-run: --module=stub takes no script, faults or settings\n");
        return 2;
    }
    if (first >= argc) {
        usage(stderr);
        return 2;
    }

    fpsim::usb::ensureShortTmpdir();
    // This process sends the bed's hotplug events, which takes the preload library too;
    // the command inherits it (with the ASan runtime first in a sanitized build).
    fpsim::usb::ensurePreloaded(argc, argv);

    // Both beds share these options, including the off-bus delays and the verbose log.
    fpsim::usb::TestbedOptions options;
    options.offBusMsEach = settings.offBusMs;
    if (settings.verbose)
        options.log = [](const std::string &line) { std::fprintf(stderr, "fpsim-run: %s\n", line.c_str()); };
    try {
        std::unique_ptr<fpsim::ByteModule> module = makeModule(settings);
        // The bed is built before the command is spawned, so the module is already on the bus when
        // the command starts.
        fpsim::usb::UsbTestbed bed(*module, options);
        // The second module shares the bed: the next port and a free address.
        std::unique_ptr<fpsim::ByteModule> secondModule;
        std::unique_ptr<fpsim::usb::UsbTestbed> secondBed;
        if (settings.secondModule) {
            secondModule = makeModule(settings, true);
            // The second bed is only created when asked for; its module must outlive it, which
            // declaring secondModule first ensures.
            secondBed = std::make_unique<fpsim::usb::UsbTestbed>(*secondModule, options);
        }
        const int status = runCommand(argv + first);
        if (settings.showSlots) {
            std::string slots;
            // The cast holds because --show-slots sets simOptions, which rules out the stub, so
            // module is a SimModule here.
            for (unsigned slot : static_cast<fpsim::SimModule &>(*module).usedSlots())
                slots += " " + std::to_string(slot);
            std::fprintf(stderr, "fpsim-run: slots holding a template at the end:%s\n",
                         slots.empty() ? " none" : slots.c_str());
        }
        return status;
    } catch (const std::exception &e) {
        // Any failure to build the modules or beds lands here and gives 125, before or after the
        // command has run.
        std::fprintf(stderr, "%s\n", e.what());
        return 125;
    }
}

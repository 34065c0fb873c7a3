/*
 * Turns argv into an Options record in two passes: leading words beginning with '-' are options,
 * then each bare word starts a command found in the kCommands table and each word holding '=' is a
 * setting for the latest command, checked against that command's list of keys. Integer settings
 * are read in base 10 within bounds set per key. Every error comes back as text with a false
 * return, and the first one ends parsing. Once all settings are in, an enrol command without a
 * name is named from its index, and describe turns a parsed command back into one line of output.
 */
#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace biohost
{

// BIOHOST_DEFAULT_DRIVER is a string literal macro, so it is joined into this text at compile
// time; the command list here is written by hand apart from kCommands.
const char kUsage[] =
    "usage: biohost [--driver PATH] [--config PATH] [--db PATH] [--verbose] COMMAND [KEY=VALUE...] ...\n"
    "\n"
    "Loads a fingerprint driver and runs the commands in order in one process.\n"
    "\n"
    "options:\n"
    "  --driver PATH   the driver library to load (default:\n"
    "                  " BIOHOST_DEFAULT_DRIVER ")\n"
    "  --config PATH   the driver's configuration file (sets ZEL_T7410_CONFIG)\n"
    "  --db PATH       the feature database (default: $XDG_STATE_HOME/biometric/features.db,\n"
    "                  or ~/.local/state/biometric/features.db)\n"
    "  --verbose       show every line of the driver's log on standard error\n"
    "                  (without it: the level in ZEL_T7410_LOG_STDERR when set,\n"
    "                  else the driver's warnings and errors only)\n"
    "  -h, --help      show this text\n"
    "\n"
    "commands and their settings (uid defaults to the caller's uid):\n"
    "  info                                  show the device record the driver filled\n"
    "  discover                              is a supported device present?\n"
    "  open     [expect=N]                   open the device\n"
    "  enroll   [uid=N] [idx=N] [name=TEXT] [stop-after=MS] [expect=N]\n"
    "  verify   [uid=N] [idx=N] [stop-after=MS] [expect=N]\n"
    "  identify [uid=N] [first=N] [last=N] [stop-after=MS] [expect=N]\n"
    "  search   [uid=N] [first=N] [last=N] [stop-after=MS] [expect=N]\n"
    "  list     [uid=N] [first=N] [last=N] [expect=N]   the stored features\n"
    "  delete   [uid=N] [first=N] [last=N] [expect=N]   delete features (also: clean)\n"
    "  stop                                  ask the driver to stop (no operation runs)\n"
    "  close                                 close the device\n"
    "\n"
    "Index ranges are inclusive; last=-1 (the default) means no upper bound.\n"
    "stop-after=MS asks the driver from a second thread to stop the operation\n"
    "once it has run for MS milliseconds (from when the driver shows it busy).\n"
    "expect=N states the operation result the command should give (for example\n"
    "301, no match, or 203, cancelled): the command then counts as a success\n"
    "when its result is N, and as a failure otherwise, a success included.\n"
    "\n"
    "exit status: 0 every command succeeded, 1 a command failed or is not\n"
    "available in the driver, 2 usage error or the driver could not be loaded.\n";

namespace
{

// Ties a typed command word to its kind and to the settings it accepts.
struct CommandWord {
    const char *word;
    CommandKind kind;
    // Matched as whole words by takesKey, so a key can never contain a space.
    const char *keys; // settings the command takes, space separated
};

// Searched in full for each word. "delete" and "clean" give the same kind, but the typed word is
// what goes into Command, so messages repeat what the user wrote.
const CommandWord kCommands[] = {
    {"info", CommandKind::Info, ""},
    {"discover", CommandKind::Discover, ""},
    {"open", CommandKind::Open, "expect"},
    {"enroll", CommandKind::Enroll, "uid idx name stop-after expect"},
    {"verify", CommandKind::Verify, "uid idx stop-after expect"},
    {"identify", CommandKind::Identify, "uid first last stop-after expect"},
    {"search", CommandKind::Search, "uid first last stop-after expect"},
    {"list", CommandKind::List, "uid first last expect"},
    {"delete", CommandKind::Clean, "uid first last expect"},
    {"clean", CommandKind::Clean, "uid first last expect"},
    {"stop", CommandKind::Stop, ""},
    {"close", CommandKind::Close, ""},
};

// Largest stop-after value: one hour.
constexpr long kMaxStopAfterMs = 3600L * 1000L;

// Succeeds only when the whole text is a decimal number within [min, max]; on failure out keeps
// its old value. strtol skips leading blanks and takes a sign, so " 7" and "+7" pass while "7x"
// fails. For example "3600001" as stop-after is above kMaxStopAfterMs and is refused.
bool parseInt(const std::string &text, long min, long max, int &out)
{
    // Without this, strtol would read "" as 0, with end already at the terminator.
    if (text.empty()) {
        return false;
    }
    // strtol sets errno only on overflow, so a stale ERANGE left by an earlier call would refuse a
    // good value.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    // Every caller passes a max no greater than INT_MAX, so the cast keeps the value.
    out = static_cast<int>(v);
    return true;
}

// Spaces are added on both sides so that only whole words match: against " uid first last ", "
// last " is found but " las " is not.
bool takesKey(const CommandWord &cw, const std::string &key)
{
    std::string keys = std::string(" ") + cw.keys + " ";
    return keys.find(" " + key + " ") != std::string::npos;
}

// Called only for arguments that contain '=', so eq is always a real position. The key ends at the
// first '=', and the value is everything after it, so "name=a=b" gives the name "a=b". A repeated
// key overwrites the earlier value.
bool applySetting(const CommandWord &cw, Command &cmd, const std::string &arg, std::string &error)
{
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    // Refuses a setting the command does not take, for example "verify first=2".
    if (!takesKey(cw, key)) {
        error = std::string(cw.word) + " takes no setting '" + key + "'";
        return false;
    }
    bool ok = true;
    if (key == "uid") {
        ok = parseInt(value, 0, INT_MAX, cmd.uid);
    } else if (key == "idx") {
        ok = parseInt(value, 0, INT_MAX, cmd.idx);
    } else if (key == "first") {
        ok = parseInt(value, 0, INT_MAX, cmd.first);
    } else if (key == "last") {
        // -1 is allowed here because it is the "no upper bound" default.
        ok = parseInt(value, -1, INT_MAX, cmd.last);
    } else if (key == "stop-after") {
        // Capped at one hour. The -1 "no stop" default cannot be typed, since the lower bound is
        // 0.
        ok = parseInt(value, 0, kMaxStopAfterMs, cmd.stopAfterMs);
    } else if (key == "expect") {
        ok = parseInt(value, 0, INT_MAX, cmd.expect);
    } else if (key == "name") {
        // An empty "name=" is refused. The assignment below does not matter in that case, because
        // the failure ends parsing.
        ok = !value.empty();
        cmd.name = value;
    }
    if (!ok) {
        error = "bad value for " + key + ": '" + value + "'";
    }
    return ok;
}

// Handles "--opt VALUE" and "--opt=VALUE"; returns false for a usage error.
bool takeOption(int argc, char **argv, int &i, const char *name, std::string &out, std::string &error)
{
    // Moves i onto the value when the value is a separate word, so the caller's ++i steps past it.
    // The next word is taken even if it starts with '-': "--db --verbose" sets the database path
    // to "--verbose".
    std::string arg = argv[i];
    std::string prefix = std::string(name) + "=";
    if (arg.compare(0, prefix.size(), prefix) == 0) {
        out = arg.substr(prefix.size());
    } else if (i + 1 < argc) {
        out = argv[++i];
    } else {
        error = std::string(name) + " needs a value";
        return false;
    }
    if (out.empty()) {
        error = std::string(name) + " needs a value";
        return false;
    }
    return true;
}

// Matches the bare name or the name followed by '=', so "--dbx" is not taken for "--db" and ends
// up as an unknown option.
bool isOption(const std::string &arg, const char *name)
{
    std::string n = name;
    return arg == n || arg.compare(0, n.size() + 1, n + "=") == 0;
}

} // namespace

bool parseCommandLine(int argc, char **argv, int defaultUid, Options &opts, std::string &error)
{
    int i = 1;
    // Options end at the first word that does not begin with '-'. An empty argument also ends
    // them, because its first character is the terminator, and it then fails as an unknown
    // command.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string arg = argv[i];
        bool ok = true;
        // Help returns at once, so the words after it are never checked and no command is needed.
        if (arg == "-h" || arg == "--help") {
            opts.help = true;
            return true;
        } else if (isOption(arg, "--driver")) {
            ok = takeOption(argc, argv, i, "--driver", opts.driver, error);
        } else if (isOption(arg, "--config")) {
            ok = takeOption(argc, argv, i, "--config", opts.config, error);
        } else if (arg == "--verbose") {
            opts.verbose = true;
        } else if (isOption(arg, "--db")) {
            ok = takeOption(argc, argv, i, "--db", opts.db, error);
        } else {
            error = "unknown option '" + arg + "'";
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    // The command that settings attach to. Each recognised word pushes one Command, so
    // commands.back() is always the record for current.
    const CommandWord *current = nullptr;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.find('=') != std::string::npos) {
            if (current == nullptr) {
                error = "setting '" + arg + "' before any command";
                return false;
            }
            if (!applySetting(*current, opts.commands.back(), arg, error)) {
                return false;
            }
            continue;
        }
        // Cleared first, so an unknown word leaves current null and is reported below.
        current = nullptr;
        for (const CommandWord &cw : kCommands) {
            if (arg == cw.word) {
                current = &cw;
            }
        }
        if (current == nullptr) {
            error = "unknown command '" + arg + "'";
            return false;
        }
        Command cmd;
        cmd.kind = current->kind;
        cmd.word = current->word;
        // Only uid takes the caller's default. The other fields keep the defaults declared in
        // Command (last -1, stop-after -1, expect -1).
        cmd.uid = defaultUid;
        opts.commands.push_back(cmd);
    }
    if (opts.commands.empty()) {
        error = "no command given";
        return false;
    }
    // Done after every setting has been applied, because idx may be given after the command word:
    // "enroll idx=3" gets the name "finger3".
    for (Command &cmd : opts.commands) {
        if (cmd.kind == CommandKind::Enroll && cmd.name.empty()) {
            cmd.name = "finger" + std::to_string(cmd.idx);
        }
    }
    return true;
}

// Shows only the settings that the command's kind uses, for example "delete uid=1000 first=0
// last=-1". stop-after and expect are added only when set, since -1 means unset.
std::string describe(const Command &cmd)
{
    std::string s = cmd.word;
    switch (cmd.kind) {
    case CommandKind::Enroll:
        s += " uid=" + std::to_string(cmd.uid) + " idx=" + std::to_string(cmd.idx) + " name=" + cmd.name;
        break;
    case CommandKind::Verify:
        s += " uid=" + std::to_string(cmd.uid) + " idx=" + std::to_string(cmd.idx);
        break;
    case CommandKind::Identify:
    case CommandKind::Search:
    case CommandKind::List:
    case CommandKind::Clean:
        s += " uid=" + std::to_string(cmd.uid) + " first=" + std::to_string(cmd.first) +
             " last=" + std::to_string(cmd.last);
        break;
    default:
        break;
    }
    if (cmd.stopAfterMs >= 0) {
        s += " stop-after=" + std::to_string(cmd.stopAfterMs);
    }
    if (cmd.expect >= 0) {
        s += " expect=" + std::to_string(cmd.expect);
    }
    return s;
}

} // namespace biohost

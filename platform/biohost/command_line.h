// biohost's command line: options, then the commands to run in order, each
// followed by its KEY=VALUE settings.
#ifndef BIOHOST_COMMAND_LINE_H
#define BIOHOST_COMMAND_LINE_H

#include <string>
#include <vector>

namespace biohost
{

enum class CommandKind { Info, Discover, Open, Enroll, Verify, Identify, Search, List, Clean, Stop, Close };

struct Command {
    CommandKind kind;
    std::string word; // as typed ("delete" and "clean" are one command)
    int uid = 0;
    int idx = 0;
    int first = 0;
    int last = -1;
    std::string name;
    int stopAfterMs = -1; // -1: no stop request
    int expect = -1;      // the operation result the command should give; -1: success
};

struct Options {
    std::string driver;
    std::string config; // empty: leave ZEL_T7410_CONFIG alone
    std::string db;     // empty: the default under the user's state directory
    bool help = false;
    bool verbose = false; // the driver's whole log on stderr, not only its warnings and errors
    std::vector<Command> commands;
};

// Parses argv; on a usage error returns false with a message in 'error'.
// 'defaultUid' is the uid a command uses when it names none.
bool parseCommandLine(int argc, char **argv, int defaultUid, Options &opts, std::string &error);

// One-line description of a command and its settings, for the output.
std::string describe(const Command &cmd);

// The driver loaded without --driver: where the README's install puts it.
#define BIOHOST_DEFAULT_DRIVER "/usr/lib/biometric-authentication/drivers/libzel_t7410.so.1"

extern const char kUsage[];

} // namespace biohost

#endif

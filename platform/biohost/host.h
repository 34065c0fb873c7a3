// The host side of the framework stand-in: loads a driver, configures it on
// a zeroed device record and runs the commands against its operations,
// printing what a person needs to follow them.
#ifndef BIOHOST_HOST_H
#define BIOHOST_HOST_H

#include "biometric_common.h"
#include "command_line.h"

#include <mutex>
#include <string>
#include <vector>

namespace biohost
{

class Host
{
public:
    explicit Host(const Options &opts);
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Runs everything; returns the exit status (0, 1 or 2, see the usage).
    int run();

    // Prints one line of output; safe from any thread.
    void say(const std::string &line);

    // Asks the driver to stop the running operation (the stop-after thread).
    void requestStop(int afterMs);

private:
    bool load(std::string &error);
    bool runCommand(const Command &cmd);
    bool runBlocking(const Command &cmd);
    bool runList(const Command &cmd);
    bool showRecord(const Command &cmd);
    bool report(const Command &cmd, bool ok, const std::string &what);
    bool unavailable(const Command &cmd);
    std::string resultPhrase(int ret, bool withReturn);
    void printFeatures(const feature_info *list);
    void onNotify(int mid);
    static void statusListener(bio_dev *dev, unsigned changed, int status, int result, int mid, void *data);

    const Options &opts_;
    bio_dev dev_{};
    std::mutex outMutex_;
    std::string lastNotice_;
    std::vector<std::string> expectedFailures_; // "verify 301": failures the commands expected
};

// The default feature database under the user's state directory, creating
// the missing directories (0700); empty when no home directory is known.
std::string defaultDatabasePath();

} // namespace biohost

#endif

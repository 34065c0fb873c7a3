// biohost: runs a fingerprint driver's operations from the command line, the
// way the biometric framework's service would, and shows what happens.
#include "command_line.h"
#include "host.h"

#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char **argv)
{
    biohost::Options opts;
    std::string error;
    if (!biohost::parseCommandLine(argc, argv, static_cast<int>(getuid()), opts, error)) {
        std::fprintf(stderr, "biohost: %s\n\n%s", error.c_str(), biohost::kUsage);
        std::printf("biohost: FAILED: usage error (exit status 2)\n");
        return 2;
    }
    if (opts.help) {
        std::fputs(biohost::kUsage, stdout);
        return 0;
    }
    biohost::Host host(opts);
    return host.run();
}

// A stand-in for the system log's socket, for the test runs of a machine
// with no syslog daemon: the driver logs every line to syslog, and without a
// listener at /dev/log the C library writes each line to /dev/console
// instead (the console option the driver opens the log with). There a
// serial console takes every line of every test process, slowly and one
// process at a time. This binds the socket and drops what arrives.
//
//   zel-syslog-sink [PATH]     (default /dev/log)
//
// Does nothing (exit 0) when a logger already listens at PATH. Otherwise
// listens until SIGTERM, SIGINT or SIGHUP, or until the process that started
// it ends, and removes PATH on the way out. Exits 1 when PATH cannot be
// bound; prints "listening" on standard output once it is.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

bool fillAddress(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a datagram socket at `path` takes messages now.
bool someoneListens(const sockaddr_un &address)
{
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool listens = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(probe);
    return listens;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string path = argc > 1 ? argv[1] : "/dev/log";
    sockaddr_un address;
    if (argc > 2 || !fillAddress(path, address)) {
        std::fprintf(stderr, "usage: zel-syslog-sink [PATH]\n");
        return 2;
    }
    if (someoneListens(address)) {
        std::printf("a logger listens at %s already\n", path.c_str());
        return 0;
    }
    // Ends with the script that started it, even when that one is killed.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        return 0;
    struct sigaction action = {};
    action.sa_handler = onSignal; // no SA_RESTART: recv returns EINTR
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "zel-syslog-sink: socket: %s\n", std::strerror(errno));
        return 1;
    }
    // A socket file nobody listens at is left from a sink that could not
    // remove it: only such a one is replaced.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "zel-syslog-sink: cannot listen at %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return 1;
    }
    // Every process may log.
    ::chmod(path.c_str(), 0666);
    std::printf("listening\n");
    std::fflush(stdout);
    static char buffer[1 << 16];
    while (g_stop == 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno != EINTR)
            break;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
}

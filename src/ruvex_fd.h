// A file descriptor owned by one scope: closed when the scope ends. The
// driver's files (configuration, slot owners) are opened and written through
// it so that no early return leaks a descriptor.
#pragma once
#include <unistd.h>

struct RuvexFd {
    int fd = -1;
    explicit RuvexFd(int f) : fd(f) {}
    RuvexFd(const RuvexFd &) = delete;
    RuvexFd &operator=(const RuvexFd &) = delete;
    ~RuvexFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Runs a program as a person would from a shell and keeps what it printed, so
// system tests can read the output line by line.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace test_support
{

struct ProgramRun {
    int status = -1; // exit status; 128 + signal when killed; -1 when it could not start
    std::string out; // stdout and stderr together
    std::vector<std::string> lines;

    bool has(const std::string &line) const
    {
        for (const std::string &l : lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    bool mentions(const std::string &part) const { return out.find(part) != std::string::npos; }
};

inline ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args)
{
    ProgramRun run;
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return run;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        run.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // A sanitizer report of the program goes to the test's own output too,
    // where CI looks for reports whether or not the test failed.
    if (run.out.find("WARNING: ThreadSanitizer") != std::string::npos ||
        run.out.find("ERROR: AddressSanitizer") != std::string::npos) {
        std::fputs(run.out.c_str(), stderr);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    size_t start = 0;
    for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
        run.lines.push_back(run.out.substr(start, end - start));
    }
    if (start < run.out.size()) {
        run.lines.push_back(run.out.substr(start));
    }
    return run;
}

// Tests that run a built program as another user (root dropping to nobody)
// need every folder on the way to it to let that user in: a checkout in a
// home folder made 0700, or in a folder mktemp made, does not. Returns why the
// user cannot reach one of the paths (empty when it can reach them all), so
// such a test can say so instead of failing on "Permission denied".
inline std::string unreachableBy(uid_t uid, gid_t gid, std::initializer_list<std::string> paths)
{
    for (const std::string &path : paths) {
        for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
            const std::string folder = path.substr(0, end);
            struct stat st {
            };
            if (::stat(folder.c_str(), &st) != 0) {
                continue;
            }
            const mode_t search = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
            if ((st.st_mode & search) == 0) {
                return "uid " + std::to_string(uid) + " cannot enter the folder \"" + folder +
                       "\" on the way to \"" + path + "\" (mode " + std::to_string((st.st_mode >> 6) & 7) +
                       std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                       "); build where other users may enter (or chmod o+x that folder) to run these cases";
            }
        }
    }
    return {};
}

} // namespace test_support

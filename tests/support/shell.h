// Runs a test's tools and keeps what they printed. Paths of the tree may hold any character a
// name may (a space, a quote, a $), so a tool runs from an argument vector wherever it can; where a
// shell is needed (pipes, redirections, background jobs), each path goes in as ShellQuote(path).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char **environ;

namespace zeva::test {

struct CmdResult {
    int status = -1;  // exit status, -1 when it did not run or ended by a signal
    std::string out;  // stdout and stderr
};

// Runs argv[0], looked up in PATH, with the arguments exactly as given: no shell splits or expands
// them.
inline CmdResult Run(const std::vector<std::string> &argv) {
    CmdResult r;
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        return r;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            r.out.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    if (err != 0)
        return r;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The text as one word of a shell command line, taken literally: inside single quotes nothing is
// special but the single quote itself, which closes the quotes, goes in escaped and opens them again.
inline std::string ShellQuote(const std::string &text) {
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// A child test program's output, to show in a failure of the test that ran it. GoogleTest's CMake
// module takes "[  SKIPPED ]" anywhere in a test's output as a skip, whatever its exit status, so a
// skipped child's line would turn the failure into a skip unseen.
inline std::string ChildOutput(std::string out) {
    static const std::string skipped = "[  SKIPPED ]";
    for (size_t at = out.find(skipped); at != std::string::npos; at = out.find(skipped, at))
        out.replace(at, skipped.size(), "[  skipped ]");
    return out;
}

// A shell command line, in the calling thread's namespace.
inline CmdResult Sh(const std::string &cmd) { return Run({"/bin/sh", "-c", cmd}); }

}  // namespace zeva::test

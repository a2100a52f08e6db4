// Runs build/diaglog to its end with its output on a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct tool_run {
    int status; // exit status, or 128 + signal
    std::string output;
};

// The arguments in `args` exclude the program name, which is put in front of them. Only standard
// output is captured; standard error stays the test's own.
static inline tool_run run_tool(const std::vector<std::string> &args, const std::string &dir = ".")
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(DIAGLOG_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(DIAGLOG_BIN, argv.data());
        _exit(127);
    }
    // While this copy of the write end is open, the read loop below would never see end of file.
    close(fds[1]);
    tool_run run{-1, ""};
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        run.output.append(buf, (size_t)n);
    // The pipe is emptied before the wait, because a child blocked on a full pipe would never
    // exit.
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return run;
}

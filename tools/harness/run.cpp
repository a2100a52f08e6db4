/*
 * Runs a program to its end over a pipe and folds its wait status into one number as a shell does:
 * an end by SIGKILL, 9, gives 137.
 */
#include <sys/wait.h>

#include "harness/harness.h"

int run_to_end(const std::vector<std::string> &argv, std::string &output, const std::string &cwd,
               int timeout_ms)
{
    spawn_options opt;
    opt.argv = argv;
    opt.cwd = cwd;
    opt.use_pty = false;
    child_proc proc;
    if (!proc.start(opt, &output))
        return -1;
    int st = proc.wait_exit(timeout_ms);
    output = proc.output();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

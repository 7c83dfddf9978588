// SPDX-License-Identifier: MIT
/*
 * StandIn.cpp - a stand-in for the helper programs the service starts
 * (TevSudo, TevTransfer).  It appends one line to the file named by
 * STANDIN_LOG: its pid, then argv[0] and every argument, separated by
 * '|'; then it sleeps STANDIN_SLEEP_MS milliseconds (default 0) and exits
 * with STANDIN_EXIT (default 0).  STANDIN_EXIT "kill" makes it end by
 * SIGKILL instead.  With STANDIN_UNBLOCK set it unblocks SIGTERM first,
 * as a real tool that honours SIGTERM would.  With STANDIN_SIGNAL_LOG
 * naming a file it also appends, before anything else, how it found its
 * signals: "pid|pipe=default|blocked=HUP,CHLD,TERM|argv[0]|...", where
 * pipe is SIGPIPE's action (default, ignored or caught) and blocked lists
 * which of HUP, INT, PIPE, CHLD and TERM were blocked.  With
 * STANDIN_DONE_LOG naming a file it appends its line there too once it
 * has slept, just before it exits: the sign that it was left to finish.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void AppendLine(const char *path, const std::string &line)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

std::string SignalState(int argc, char **argv)
{
    struct sigaction pipeAction = {};
    sigaction(SIGPIPE, nullptr, &pipeAction);
    const char *pipe = pipeAction.sa_handler == SIG_DFL   ? "default"
                       : pipeAction.sa_handler == SIG_IGN ? "ignored"
                                                          : "caught";
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string names;
    const struct {
        int number;
        const char *name;
    } watched[] = {{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGPIPE, "PIPE"}, {SIGCHLD, "CHLD"}, {SIGTERM, "TERM"}};
    for (const auto &signal : watched) {
        if (sigismember(&blocked, signal.number) == 1)
            names += (names.empty() ? "" : ",") + std::string(signal.name);
    }
    std::string line = std::to_string(getpid()) + "|pipe=" + pipe + "|blocked=" + names;
    for (int i = 0; i < argc; i++)
        line += std::string("|") + argv[i];
    return line + "\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *signalLog = std::getenv("STANDIN_SIGNAL_LOG"))
        AppendLine(signalLog, SignalState(argc, argv));
    std::string line = std::to_string(getpid());
    for (int i = 0; i < argc; i++)
        line += std::string("|") + argv[i];
    line += "\n";
    if (const char *log = std::getenv("STANDIN_LOG"))
        AppendLine(log, line);
    if (std::getenv("STANDIN_UNBLOCK") != nullptr) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    if (const char *sleepMs = std::getenv("STANDIN_SLEEP_MS"))
        usleep(useconds_t(std::atoi(sleepMs)) * 1000);
    if (const char *doneLog = std::getenv("STANDIN_DONE_LOG"))
        AppendLine(doneLog, line);
    const char *exitCode = std::getenv("STANDIN_EXIT");
    if (exitCode != nullptr && std::strcmp(exitCode, "kill") == 0)
        raise(SIGKILL);
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}

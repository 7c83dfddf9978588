/*
 * StandIn.cpp - a stand-in for the helper programs the service starts
 * (TevSudo, TevTransfer).  It appends one line to the file named by
 * STANDIN_LOG: its pid, then argv[0] and every argument, separated by
 * '|'; then it sleeps STANDIN_SLEEP_MS milliseconds (default 0) and exits
 * with STANDIN_EXIT (default 0).  STANDIN_EXIT "kill" makes it end by
 * SIGKILL instead.  With STANDIN_UNBLOCK set it unblocks SIGTERM first,
 * as a real tool that honours SIGTERM would.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string line = std::to_string(getpid());
    for (int i = 0; i < argc; i++)
        line += std::string("|") + argv[i];
    line += "\n";
    if (const char *log = std::getenv("STANDIN_LOG")) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ssize_t written = write(fd, line.data(), line.size());
            (void)written;
            close(fd);
        }
    }
    if (std::getenv("STANDIN_UNBLOCK") != nullptr) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    if (const char *sleepMs = std::getenv("STANDIN_SLEEP_MS"))
        usleep(useconds_t(std::atoi(sleepMs)) * 1000);
    const char *exitCode = std::getenv("STANDIN_EXIT");
    if (exitCode != nullptr && std::strcmp(exitCode, "kill") == 0)
        raise(SIGKILL);
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}

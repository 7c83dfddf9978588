// SPDX-License-Identifier: MIT
/*
 * FirstAccess.cpp - how long a program takes from its exec to its first
 * panel access: the first open of the panel's /dev/mem
 * (bench/steady-state.sh runs it where /dev/mem is an emulated file).
 *
 *   first_panel_access FILE PROGRAM [ARGUMENT...]
 *
 * Watches FILE for opens (inotify), starts PROGRAM, and prints the
 * microseconds from just before its start (posix_spawn, which execs at
 * once) to the first open of FILE; then
 * stops the program (SIGTERM) and waits for it.  No tracer sits in the
 * program's way: the only cost added is the wake-up of this process.
 */
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

extern char **environ;

namespace {

double Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/* Waits for an open of the watched file; false after 10 s. */
bool WaitForOpen(int watcher)
{
    pollfd ready = {watcher, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1)
        return false;
    alignas(inotify_event) char events[4096];
    return read(watcher, events, sizeof events) > 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0 || inotify_add_watch(watcher, argv[1], IN_OPEN) < 0) {
        std::perror(argv[1]);
        return 1;
    }
    pid_t pid = -1;
    double started = Now();
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    bool opened = WaitForOpen(watcher);
    double reached = Now();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!opened) {
        std::fprintf(stderr, "%s did not open %s within 10 s\n", argv[2], argv[1]);
        return 1;
    }
    std::printf("%.0f\n", (reached - started) * 1e6);
    return 0;
}

// SPDX-License-Identifier: MIT
/*
 * SimulatorClock.cpp - time switches of the simulator executable only
 * (Tev2UI-sim), for runs that must cover minutes or hours of service time
 * quickly or stop after an exact span: memory checks, soak runs, cost
 * measurements.  The device executable never links this file.
 *
 *   TEV2UI_CLOCK_RATE=r     the service's clock runs r times as fast as
 *                           real time (r > 0), starting at the real time;
 *                           "virtual": time jumps straight to each next
 *                           fire date, the run loop never sleeps.
 *   TEV2UI_RUN_SECONDS=s    after s seconds of service time the service
 *                           sends itself SIGTERM, so it stops in order at
 *                           the next signal window.
 *   TEV2UI_ALLOCATION_REPORT=path
 *                           about once a second of real time, the file is
 *                           replaced by one line: the open and the total
 *                           allocations of the default allocator (the
 *                           service's leak-checking one while it runs), so
 *                           a long run can be watched for growth.
 *
 * The simulator's main reads them once, first thing; the object
 * library's clock is replaced only when one of them is set.  The run loop calls the clock's wait
 * between two callbacks, on the main thread, which is where the report is
 * written.  This clock is never stepped: its monotonic time is its
 * service time.
 */
#include "SimulatorClock.h"

#include <ObelCoreFoundation/OBTest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

struct SimulatorClock {
    bool isVirtual = false;
    double rate = 1.0;
    OBAbsoluteTime start = 0;  /* service time at installation */
    double monotonicStart = 0; /* real seconds at installation */
    OBAbsoluteTime virtualNow = 0;
    OBAbsoluteTime stopAt = INFINITY; /* service time of the SIGTERM */
    bool stopSent = false;
    const char *reportPath = nullptr;
    double lastReport = -INFINITY; /* real seconds */
};

SimulatorClock gSimulatorClock;

double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

OBAbsoluteTime ClockNow(void *info)
{
    auto *clock = static_cast<SimulatorClock *>(info);
    if (clock->isVirtual)
        return clock->virtualNow;
    return clock->start + (MonotonicSeconds() - clock->monotonicStart) * clock->rate;
}

/* The stop request goes out when the run loop is about to wait past the
 * end of the run; SIGTERM stays pending until the next signal window. */
void RequestStopIfDue(SimulatorClock *clock, OBAbsoluteTime deadline)
{
    if (clock->stopSent || deadline < clock->stopAt)
        return;
    clock->stopSent = true;
    kill(getpid(), SIGTERM);
}

/* Written aside and renamed, so a reader never sees half a line. */
void ReportAllocationsIfDue(SimulatorClock *clock)
{
    if (clock->reportPath == nullptr)
        return;
    double now = MonotonicSeconds();
    if (now - clock->lastReport < 1.0)
        return;
    clock->lastReport = now;
    OBAllocatorRef allocator = OBAllocatorGetDefault();
    char temporary[PATH_MAX];
    int length = std::snprintf(temporary, sizeof temporary, "%s.new", clock->reportPath);
    if (length < 0 || size_t(length) >= sizeof temporary)
        return;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    dprintf(fd, "%ld %ld\n", long(OBTestAllocatorGetOpenAllocationCount(allocator)),
            long(OBTestAllocatorGetTotalAllocationCount(allocator)));
    close(fd);
    rename(temporary, clock->reportPath);
}

void ClockWaitUntil(void *info, double deadline)
{
    auto *clock = static_cast<SimulatorClock *>(info);
    RequestStopIfDue(clock, deadline);
    if (clock->reportPath != nullptr)
        ReportAllocationsIfDue(clock);
    if (clock->isVirtual) {
        if (deadline > clock->virtualNow)
            clock->virtualNow = deadline;
        return;
    }
    double realDeadline = clock->monotonicStart + (deadline - clock->start) / clock->rate;
    if (!std::isfinite(realDeadline))
        return;
    timespec when{};
    when.tv_sec = time_t(realDeadline);
    when.tv_nsec = long((realDeadline - double(when.tv_sec)) * 1e9);
    if (when.tv_nsec > 999999999L)
        when.tv_nsec = 999999999L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

bool ParsePositive(const char *text, double *value)
{
    char *end = nullptr;
    double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(parsed > 0) || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

} // namespace

bool SimulatorClockInstallFromEnvironment(void)
{
    const char *rate = std::getenv("TEV2UI_CLOCK_RATE");
    const char *runSeconds = std::getenv("TEV2UI_RUN_SECONDS");
    const char *report = std::getenv("TEV2UI_ALLOCATION_REPORT");
    auto isSet = [](const char *value) { return value != nullptr && *value != '\0'; };
    if (!isSet(rate) && !isSet(runSeconds) && !isSet(report))
        return false;

    SimulatorClock &clock = gSimulatorClock;
    if (isSet(report))
        clock.reportPath = report;
    /* Still the system clock's time: this clock is not installed yet. */
    clock.start = OBAbsoluteTimeGetCurrent();
    clock.monotonicStart = MonotonicSeconds();
    clock.virtualNow = clock.start;
    if (rate != nullptr && *rate != '\0') {
        if (std::strcmp(rate, "virtual") == 0)
            clock.isVirtual = true;
        else if (!ParsePositive(rate, &clock.rate))
            std::fprintf(stderr,
                         "Tev2UI-sim: TEV2UI_CLOCK_RATE=%s is neither a positive number nor \"virtual\"; "
                         "running in real time\n",
                         rate);
    }
    double seconds = 0;
    if (runSeconds != nullptr && *runSeconds != '\0') {
        if (ParsePositive(runSeconds, &seconds))
            clock.stopAt = clock.start + seconds;
        else
            std::fprintf(stderr, "Tev2UI-sim: TEV2UI_RUN_SECONDS=%s is not a positive number; ignored\n", runSeconds);
    }
    const OBClock record = {ClockNow, ClockNow, ClockWaitUntil, &clock};
    OBClockSet(&record);
    return true;
}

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
 *
 * Both are read once, before main, and replace the object library's clock
 * only when one of them is set.
 */
#include <ObelCoreFoundation/OBTest.h>

#include <cerrno>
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
    OBAbsoluteTime start = 0;      /* service time at installation */
    double monotonicStart = 0;     /* real seconds at installation */
    OBAbsoluteTime virtualNow = 0;
    OBAbsoluteTime stopAt = INFINITY; /* service time of the SIGTERM */
    bool stopSent = false;
};

SimulatorClock gSimulatorClock;

double MonotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

OBAbsoluteTime SystemAbsoluteTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec - time_t(kOBAbsoluteTimeIntervalSince1970)) + double(now.tv_nsec) * 1e-9;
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

void ClockWaitUntil(void *info, OBAbsoluteTime deadline)
{
    auto *clock = static_cast<SimulatorClock *>(info);
    RequestStopIfDue(clock, deadline);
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

bool InstallFromEnvironment()
{
    const char *rate = std::getenv("TEV2UI_CLOCK_RATE");
    const char *runSeconds = std::getenv("TEV2UI_RUN_SECONDS");
    if ((rate == nullptr || *rate == '\0') && (runSeconds == nullptr || *runSeconds == '\0'))
        return false;

    SimulatorClock &clock = gSimulatorClock;
    clock.start = SystemAbsoluteTime();
    clock.monotonicStart = MonotonicSeconds();
    clock.virtualNow = clock.start;
    if (rate != nullptr && *rate != '\0') {
        if (std::strcmp(rate, "virtual") == 0)
            clock.isVirtual = true;
        else if (!ParsePositive(rate, &clock.rate))
            std::fprintf(stderr, "Tev2UI-sim: TEV2UI_CLOCK_RATE=%s is neither a positive number nor \"virtual\"; "
                                 "running in real time\n", rate);
    }
    double seconds = 0;
    if (runSeconds != nullptr && *runSeconds != '\0') {
        if (ParsePositive(runSeconds, &seconds))
            clock.stopAt = clock.start + seconds;
        else
            std::fprintf(stderr, "Tev2UI-sim: TEV2UI_RUN_SECONDS=%s is not a positive number; ignored\n", runSeconds);
    }
    const OBClock record = {ClockNow, ClockWaitUntil, &clock};
    OBClockSet(&record);
    return true;
}

const bool gSimulatorClockInstalled = InstallFromEnvironment();

}  // namespace

/* SPDX-License-Identifier: MIT */
/*
 * RecoverTestSupport.h - the network-recovery side of the service, run the way
 * the service runs it, inside a private world (PrivateWorld.h) where a
 * redis-server takes the service's own endpoint.
 *
 * ServiceDatabase sets up the database module and the service's Database
 * object the way start-up does, with the leak-checking allocator as the
 * default.  SupervisionRun drives the once-a-second supervision step on the
 * virtual clock, with a signal window before every step as the run loop
 * would have, and records every helper the step starts: the virtual time,
 * the process id and, once the helper has run, the arguments the stand-in
 * TevSudo logged.  Hours of schedule run in a fraction of a second.
 */
#ifndef TEST_RECOVER_TEST_SUPPORT_H
#define TEST_RECOVER_TEST_SUPPORT_H

#include "ConfigurationPrivate.h"
#include "PrivateWorld.h"
#include "RecoverPrivate.h"
#include "RedisServer.h"
#include "StandInLog.h"
#include "Tev2UI.h"

#include <TevLibrary/TevLibrary.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

/* A moment that is a multiple of 120 s, 900 s and of a full hour on the
 * absolute time scale. */
constexpr double kRecoverT0 = 720000000.0;

inline std::string StandInPath()
{
    return std::string(STANDIN_BIN_DIR) + "/TevSudo";
}

class ServiceDatabase {
public:
    ServiceDatabase()
    {
        ServiceResetState();
        OBInitialize();
        TevInitialize();
        _DatabaseInitializeModule();
        previous_ = OBAllocatorGetDefault();
        OBRetain(previous_);
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        __configuration.__configurationDatabase = DatabaseCreate(nullptr);
    }
    ~ServiceDatabase()
    {
        ConfigurationFinalize();
        OBAllocatorSetDefault(previous_);
        OBRelease(previous_);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0) << "leaked objects";
        OBRelease(allocator_);
        _DatabaseFinalizeModule();
    }
    ServiceDatabase(const ServiceDatabase &) = delete;
    ServiceDatabase &operator=(const ServiceDatabase &) = delete;

private:
    OBAllocatorRef previous_ = nullptr;
    OBAllocatorRef allocator_ = nullptr;
};

struct HelperStart {
    double time;
    pid_t pid;
    std::vector<std::string> argv; /* as the helper logged it; empty if it never ran */
};

class SupervisionRun {
public:
    static constexpr const char *kLogPath = "/tmp/standin.log";

    /* The first step comes at `start`, the next ones a second apart. */
    explicit SupervisionRun(double start) : next_(start)
    {
        setenv("STANDIN_LOG", kLogPath, 1);
        setenv("STANDIN_SLEEP_MS", "0", 1);
        setenv("STANDIN_EXIT", "0", 1);
        OBTestClockInstall(start);
        SignalsInitialize();
    }
    ~SupervisionRun()
    {
        SignalsFinalize();
        OBTestClockUninstall();
    }
    SupervisionRun(const SupervisionRun &) = delete;
    SupervisionRun &operator=(const SupervisionRun &) = delete;

    /* While true, every helper is waited for (not reaped) right after its
     * start, so the next signal window reaps it: outcomes land in a known
     * order however fast the virtual clock runs. */
    bool settle = true;

    double nextStep() const { return next_; }

    /* Steps come a second apart, as on the device.  With a stride, they
     * come a second apart only within kFocusReach seconds of a focus moment
     * (where a test expects a start) and `stride` seconds apart elsewhere,
     * as with a run loop that is held up: a start at any other moment still
     * shows, at a step where none is expected, and hours of schedule take
     * a few hundred steps. */
    static constexpr double kFocusReach = 3;
    double stride = 1;
    void focusOn(const std::vector<double> &moments)
    {
        focus_.insert(focus_.end(), moments.begin(), moments.end());
        std::sort(focus_.begin(), focus_.end());
    }

    /* Runs every step due up to and including `end`. */
    void runUntil(double end)
    {
        while (next_ <= end) {
            step(next_);
            next_ = following(next_);
        }
    }

    /* Waits for every helper still running and reaps them all. */
    void finish()
    {
        for (const auto &[kind, starts] : starts_)
            for (const HelperStart &start : starts)
                waitUntilEnded(start.pid);
        __SignalsTimerCallBack(nullptr, nullptr);
        readLog();
    }

    /* The helpers started for one option, in order. */
    const std::vector<HelperStart> &starts(const std::string &option) { return starts_[option]; }
    size_t totalStarts() const
    {
        size_t total = 0;
        for (const auto &[kind, starts] : starts_)
            total += starts.size();
        return total;
    }
    size_t loggedLines() const { return loggedLines_; }

    static bool hasEnded(pid_t pid)
    {
        siginfo_t info = {};
        return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

private:
    struct Watched {
        int32_t *pid;
        const char *option;
        int32_t seen;
    };

    static void waitUntilEnded(pid_t pid)
    {
        siginfo_t info;
        while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }

    double following(double time) const
    {
        if (stride <= 1)
            return time + 1;
        auto ahead = std::lower_bound(focus_.begin(), focus_.end(), time - kFocusReach);
        if (ahead != focus_.end() && *ahead - kFocusReach <= time + 1)
            return time + 1;
        double next = time + stride;
        if (ahead != focus_.end())
            next = std::min(next, *ahead - kFocusReach);
        return next;
    }

    void step(double time)
    {
        OBTestClockSetTime(time);
        __SignalsTimerCallBack(nullptr, nullptr);
        for (Watched &w : watched_)
            w.seen = *w.pid;
        handle_recover_processes();
        for (Watched &w : watched_) {
            if (*w.pid != 0 && *w.pid != w.seen) {
                starts_[w.option].push_back({time, pid_t(*w.pid), {}});
                if (settle)
                    waitUntilEnded(*w.pid);
            }
        }
    }

    void readLog()
    {
        std::vector<StandInRun> runs = ReadStandInLog(kLogPath);
        loggedLines_ += runs.size();
        std::map<pid_t, std::vector<std::string>> byPid;
        for (const StandInRun &run : runs)
            byPid[run.pid] = run.argv;
        for (auto &[kind, starts] : starts_)
            for (HelperStart &start : starts)
                start.argv = byPid[start.pid];
    }

    double next_;
    std::vector<double> focus_;
    std::vector<Watched> watched_ = {
        {&__recover.__UpdateNetworkPid, "--update-network", 0},
        {&__recover.__RecoverIpPid, "--recover-ip", 0},
        {&__recover.__RecoverPlixNetPid, "--recover-vpn", 0},
    };
    std::map<std::string, std::vector<HelperStart>> starts_;
    size_t loggedLines_ = 0;
};

/* The steps at which a schedule of `interval` seconds, moved `shift`
 * seconds ahead of each multiple, fires during a run whose steps come a
 * second apart from `start` to `end`: the first step at or after each
 * moment, leaving out the first step, which only records. */
inline std::vector<double> ExpectedFireSteps(double start, double end, double interval, double shift)
{
    std::vector<double> steps;
    for (double k = std::floor((start + shift) / interval) + 1;; k++) {
        double moment = k * interval - shift;
        double step = start + std::ceil(moment - start);
        if (step > end)
            break;
        if (step > start)
            steps.push_back(step);
    }
    return steps;
}

inline std::vector<double> StartTimes(const std::vector<HelperStart> &starts)
{
    std::vector<double> times;
    for (const HelperStart &start : starts)
        times.push_back(start.time);
    return times;
}

#endif

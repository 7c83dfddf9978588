/* SPDX-License-Identifier: MIT */
/*
 * ServiceProcessTestSupport.h - the service's start-up, as far as the
 * SD-card, signal and VPN code needs it, for test bodies that run in a
 * sandbox (ServiceSandbox.h).
 *
 * The constructor does what main does up to the subsystems: object and
 * device library, database module (at the sandbox's Redis), a test
 * allocator as the default, the service state at its start values, the
 * service's database object, the SD-card phase, the signal handling (so
 * the three signals are blocked from here on, and children started later
 * inherit that mask) and the network recovery's start-up (so its helpers'
 * ends are followed).  It puts the
 * stand-in first on PATH and sends log lines, at level 0, to a file.
 * The destructor tears down and checks that nothing was leaked.
 */
#ifndef SERVICE_PROCESS_TEST_SUPPORT_H
#define SERVICE_PROCESS_TEST_SUPPORT_H

#include "ServiceSandbox.h"
#include "StandInLog.h"
#include "Tev2UI.h"

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

enum class Card { Absent, Writable, ReadOnly };

/* How the stand-in behaves when started next (environment variables). */
struct StandInBehaviour {
    std::string exitCode = "0"; /* a number, or "kill" */
    int sleepMs = 0;
    bool honoursTerm = false; /* unblocks SIGTERM, as a well-behaved tool would */
};

class ServiceProcessHarness {
public:
    ServiceProcessHarness();
    ~ServiceProcessHarness();
    ServiceProcessHarness(const ServiceProcessHarness &) = delete;
    ServiceProcessHarness &operator=(const ServiceProcessHarness &) = delete;

    /* Log lines written since the last call, without the time prefix and
     * the newline. */
    std::vector<std::string> TakeLogLines();

    void SetCard(Card card);
    void SetHashField(const std::string &key, const std::string &field, const std::string &value);

    void SetStandIn(const StandInBehaviour &behaviour);
    std::vector<StandInRun> StandInRuns() const;
    /* Waits (at most `seconds`) until `count` runs have logged. */
    bool WaitForStandInRuns(size_t count, double seconds = 10) const;

    /* The signal window of the signals timer, as the run loop would call it. */
    void SignalWindow() { __SignalsTimerCallBack(nullptr, nullptr); }

private:
    OBAllocatorRef previousAllocator_ = nullptr;
    OBAllocatorRef testAllocator_ = nullptr;
    int logFd_ = -1;
    off_t logRead_ = 0;
    std::string logPending_;
};

/* Waits (at most `seconds`) until the child has ended, without reaping it;
 * fills `info` with how it ended.  False on timeout. */
bool WaitUntilEnded(pid_t pid, siginfo_t *info = nullptr, double seconds = 10);
/* True when some child has ended and not been reaped. */
bool HasZombieChild();
/* True when this process has any child at all. */
bool HasChildren();
/* Starts the stand-in (by its name on PATH) with the arguments. */
pid_t StartStandIn(const char *name, const std::vector<std::string> &arguments = {});

#endif

// SPDX-License-Identifier: MIT
/*
 * Signals and child processes: real children, real signals, handled only
 * in the signal window.
 */
#include "RecoverPrivate.h"
#include "SdCardPrivate.h"
#include "ServiceProcessTestSupport.h"
#include "SignalsPrivate.h"

#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The status is the raw wait word, not the exit code: a child 7 that exits with 1 gives "waitpid
// returned 256 for pid 7". A pid of 0 or -1 stands for waitpid's own result when it reaped
// nothing.
std::string WaitpidLine(int status, int pid)
{
    return "waitpid returned " + std::to_string(status) + " for pid " + std::to_string(pid);
}

/* Standard error of this process, caught in a file while alive. */
class StderrCapture {
public:
    StderrCapture()
    {
        // Text buffered earlier is flushed first, so it goes to the old standard error and not
        // into the capture.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        file_ = open("/tmp/stderr.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
        dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        // Flushed while the file is still in place; otherwise buffered text would appear on the
        // restored standard error.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
    }
    std::string Text() const
    {
        std::fflush(stderr);
        std::string text;
        char buffer[512];
        ssize_t count;
        // The file and standard error share one file position after dup2. pread leaves that
        // position alone, so reading in the middle of a test does not move the place where the
        // next message is written.
        for (off_t offset = 0; (count = pread(file_, buffer, sizeof buffer, offset)) > 0; offset += count)
            text.append(buffer, size_t(count));
        return text;
    }

private:
    int saved_ = -1;
    int file_ = -1;
};

/* ---- How the transfer tool ended ---- */

struct EndCase {
    const char *name;
    const char *exitCode; /* the stand-in's; none: the command cannot be executed */
    // An exit code sits in the second byte, so exit 1 is 256 and exit 127 is 32512. A killing
    // signal sits unshifted in the low bits, so SIGKILL is 9.
    int waitStatus;       /* raw, as waitpid reports it */
    SdCardTransferPhase phase;
};

void PrintTo(const EndCase &end, std::ostream *out)
{
    *out << end.name;
}

class ToolEnd : public ::testing::TestWithParam<EndCase> {};

// The child has ended before the window opens, but WaitUntilEnded does not reap it, so phase and
// pid must still be those of a running transfer. The window then reaps it and makes one more
// waitpid call, which finds no child and returns -1. That call leaves the status word as it was:
// for the killed tool, both log lines say 9.
TEST_P(ToolEnd, IsRecordedInThePhaseAndThePidIsCleared)
{
    const EndCase &end = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        if (end.exitCode != nullptr)
            service.SetStandIn({.exitCode = end.exitCode});
        else {
            /* A file of root's that exec refuses: no execute bit. */
            int file = open("/tmp/TevTransfer", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            close(file);
            // This field makes the service use the file above as its transfer command. A child is
            // still started; it ends with 127 when exec fails, which the ExecFailed row expects as
            // 32512.
            service.SetHashField("device.environment", "transferCommand", "/tmp/TevTransfer");
        }
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
        __SdCard_StartTevTransfer(kSdCardTransferOperationBackupDataAndUpdateFirmware);
        const pid_t pid = __sdCard.__sdCardTransferPid;
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntilEnded(pid));
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseRunning) << "nothing changes before the window";
        EXPECT_EQ(__sdCard.__sdCardTransferPid, pid);
        service.TakeLogLines();

        service.SignalWindow();

        EXPECT_EQ(__sdCard.__sdCardTransferPhase, end.phase);
        EXPECT_EQ(__sdCard.__sdCardTransferPid, 0);
        /* The status word keeps the last reaped status for the final call. */
        EXPECT_EQ(service.TakeLogLines(), (Lines{WaitpidLine(end.waitStatus, pid), WaitpidLine(end.waitStatus, -1)}));
        EXPECT_FALSE(HasChildren());
    });
}

// The row names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Outcomes, ToolEnd,
                         ::testing::Values(EndCase{"Exit0", "0", 0, kSdCardTransferPhaseSucceeded},
                                           EndCase{"Exit1", "1", 1 << 8, kSdCardTransferPhaseFailed},
                                           EndCase{"ExecFailed", nullptr, 127 << 8, kSdCardTransferPhaseFailed},
                                           EndCase{"KilledBySigkill", "kill", SIGKILL, kSdCardTransferPhaseFailed}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

/* ---- The recovery helpers and children nobody follows ---- */

enum class Record { RecoverIp, RecoverPlixNet, UpdateNetwork, None };

struct RecordCase {
    const char *name;
    // Used as the index into the array of pid fields in the test, so the enumerators and that
    // array must keep the same order. None has the value 3, one past the end, and is ruled out
    // before the array is indexed.
    Record record;
    const char *exitCode;
    // 0 is expected just for the IP recovery that exits with 0. A failed or killed one keeps the
    // 3, and so do the rows in which another record, or none, holds the pid.
    int32_t triesAfter; /* __recover.__RecoverIpTries starts at 3 */
};

void PrintTo(const RecordCase &helper, std::ostream *out)
{
    *out << helper.name;
}

class HelperEnd : public ::testing::TestWithParam<RecordCase> {};

// Each row starts the same command with the same arguments. What makes the child one helper or
// another is the field that holds its pid, since the handler matches on pids. The child that no
// field names must be reaped as well, without touching the tries or the transfer phase.
TEST_P(HelperEnd, ClearsItsRecordAndNothingElse)
{
    const RecordCase &helper = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetStandIn({.exitCode = helper.exitCode});
        const pid_t pid = StartStandIn("TevSudo", {"--recover-ip", "3"});
        ASSERT_GT(pid, 0);
        __recover.__RecoverIpTries = 3;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        int32_t *records[] = {&__recover.__RecoverIpPid, &__recover.__RecoverPlixNetPid, &__recover.__UpdateNetworkPid};
        if (helper.record != Record::None)
            *records[int(helper.record)] = pid;
        ASSERT_TRUE(WaitUntilEnded(pid));

        service.SignalWindow();

        for (int32_t *record : records)
            EXPECT_EQ(*record, 0);
        EXPECT_EQ(__recover.__RecoverIpTries, helper.triesAfter);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
        EXPECT_FALSE(HasChildren());
    });
}

// RecoverIpSucceeded and RecoverPlixNet both exit with 0, yet the tries go to 0 in the first and
// stay 3 in the second, so success alone does not reset them.
INSTANTIATE_TEST_SUITE_P(Helpers, HelperEnd,
                         ::testing::Values(RecordCase{"RecoverIpSucceeded", Record::RecoverIp, "0", 0},
                                           RecordCase{"RecoverIpFailed", Record::RecoverIp, "1", 3},
                                           RecordCase{"RecoverIpKilled", Record::RecoverIp, "kill", 3},
                                           RecordCase{"RecoverPlixNet", Record::RecoverPlixNet, "0", 3},
                                           RecordCase{"UpdateNetwork", Record::UpdateNetwork, "1", 3},
                                           RecordCase{"UnfollowedChild", Record::None, "0", 3}),
                         [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

/* ---- One handler run ---- */

TEST(Reaping, ThreeChildrenEndingBetweenTwoWindowsAreReapedInOneRun)
{
    // Ordinary signals do not queue: three children that end while SIGCHLD is blocked leave a
    // single pending SIGCHLD. The one handler run must therefore call waitpid until nothing is
    // left. The order in which ended children are returned is not fixed, so the three lines are
    // searched for, and just the last one, for pid -1, has a fixed place.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetStandIn({.exitCode = "0"});
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
        __SdCard_StartTevTransfer(kSdCardTransferOperationQuery);
        __recover.__RecoverIpTries = 2;
        __recover.__RecoverIpPid = StartStandIn("TevSudo", {"--recover-ip", "2"});
        __recover.__UpdateNetworkPid = StartStandIn("TevSudo", {"--update-network"});
        const std::vector<pid_t> pids = {__sdCard.__sdCardTransferPid, __recover.__RecoverIpPid,
                                         __recover.__UpdateNetworkPid};
        for (pid_t pid : pids)
            ASSERT_TRUE(WaitUntilEnded(pid));
        service.TakeLogLines();

        service.SignalWindow();

        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded);
        EXPECT_EQ(__sdCard.__sdCardTransferPid, 0);
        EXPECT_EQ(__recover.__RecoverIpPid, 0);
        EXPECT_EQ(__recover.__RecoverIpTries, 0);
        EXPECT_EQ(__recover.__UpdateNetworkPid, 0);
        EXPECT_FALSE(HasChildren());
        /* One line per waitpid call: three reaped, then none left. */
        Lines lines = service.TakeLogLines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines.back(), WaitpidLine(0, -1));
        for (pid_t pid : pids)
            EXPECT_NE(std::find(lines.begin(), lines.end(), WaitpidLine(0, pid)), lines.end()) << pid;
    });
}

// A waitpid result of 0 means that children exist but none has ended, unlike -1 for no children at
// all. The loop must stop there too, or the window would never close while a helper runs. The
// quick child gives 256, and the closing line repeats that status with pid 0.
TEST(Reaping, RunEndsWhenTheRemainingChildrenStillRun)
{
    // The sleeper's 20 s are longer than the 10 s that the wait for the quick child may take, so
    // it is still running when the window opens. Its environment was fixed at fork, so the second
    // SetStandIn does not shorten its sleep. It is ended with SIGKILL because it was started with
    // SIGTERM blocked, and SIGKILL cannot be blocked.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetStandIn({.exitCode = "0", .sleepMs = 20000});
        const pid_t sleeper = StartStandIn("TevSudo", {"--recover-vpn"});
        __recover.__RecoverPlixNetPid = sleeper;
        service.SetStandIn({.exitCode = "1"});
        const pid_t quick = StartStandIn("TevSudo", {"--erase-data"});
        ASSERT_TRUE(WaitUntilEnded(quick));
        service.TakeLogLines();

        service.SignalWindow();

        EXPECT_EQ(service.TakeLogLines(), (Lines{WaitpidLine(1 << 8, quick), WaitpidLine(1 << 8, 0)}));
        EXPECT_EQ(__recover.__RecoverPlixNetPid, sleeper);
        EXPECT_FALSE(HasZombieChild());

        kill(sleeper, SIGKILL);
        ASSERT_TRUE(WaitUntilEnded(sleeper));
        service.SignalWindow();
        EXPECT_EQ(__recover.__RecoverPlixNetPid, 0);
        EXPECT_FALSE(HasChildren());
    });
}

// Shows that the handler runs for a signal and not for each window: the first window logs nothing.
// After a SIGCHLD without a child, the first waitpid call already returns -1, with the status word
// still 0, and this normal end of the loop must not be reported as an error.
TEST(Reaping, WithoutAnyChildLogsOneLineAndReportsNothing)
{
    // The capture is declared after the harness and so is destroyed before it; standard error is
    // back in place when the harness tears down.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        StderrCapture stderrText;
        service.SignalWindow();
        EXPECT_EQ(service.TakeLogLines(), Lines{}) << "no signal, no handler";

        raise(SIGCHLD); /* blocked: waits for the window */
        EXPECT_EQ(service.TakeLogLines(), Lines{});
        service.SignalWindow();
        EXPECT_EQ(service.TakeLogLines(), (Lines{WaitpidLine(0, -1)}));
        EXPECT_EQ(stderrText.Text(), "");
    });
}

// SIGHUP and SIGTERM are raised here, and SIGCHLD comes from the ended child. As all three are
// blocked, they stay pending and the pid is still recorded. One window then delivers them all: the
// pending set is empty afterwards, and the transfer counts as succeeded.
TEST(Reaping, SignalsAreHeldBackOutsideTheWindow)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetStandIn({.exitCode = "0"});
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
        __SdCard_StartTevTransfer(kSdCardTransferOperationQuery);
        const pid_t pid = __sdCard.__sdCardTransferPid;
        raise(SIGHUP);
        raise(SIGTERM);
        ASSERT_TRUE(WaitUntilEnded(pid));
        sigset_t pending;
        sigpending(&pending);
        for (int signal : {SIGHUP, SIGCHLD, SIGTERM})
            EXPECT_TRUE(sigismember(&pending, signal)) << signal;
        EXPECT_EQ(__sdCard.__sdCardTransferPid, pid);

        service.SignalWindow(); /* no run loop runs: the stop is harmless */
        sigpending(&pending);
        EXPECT_TRUE(sigisemptyset(&pending));
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded);
    });
}

/* ---- Signals while the run loop runs ---- */

struct LoopCase {
    const char *name;
    int signal;
    // True when the signal itself must end the run loop; false when the loop must go on until the
    // guard timer ends it.
    bool stops;
};

void PrintTo(const LoopCase &loop, std::ostream *out)
{
    *out << loop.name;
}

class RunLoopSignal : public ::testing::TestWithParam<LoopCase> {};

// The signal is blocked while timers fire, so raise just marks it as pending. It is handled when
// the signals timer next opens its window.
void RaiseSignal(OBRunLoopTimerRef, void *info)
{
    raise(*static_cast<int *>(info));
}

// Ends the loop in the cases where the signal does not. The flag tells the test which of the two
// stopped it.
void GuardStop(OBRunLoopTimerRef, void *info)
{
    *static_cast<bool *>(info) = true;
    OBRunLoopStop(OBRunLoopGetCurrent());
}

/* The caller owns the timer. */
OBRunLoopTimerRef AddOneShotTimer(OBAbsoluteTime fireDate, OBRunLoopTimerCallBack callBack, void *info)
{
    // The context carries info as a bare pointer with no retain or release callback, so the
    // variable behind it must outlive the timer.
    OBRunLoopTimerContext context = {0, info, nullptr, nullptr, nullptr};
    OBRunLoopTimerRef timer = OBRunLoopTimerCreate(nullptr, fireDate, 0, 0, 0, callBack, &context);
    OBRunLoopAddTimer(OBRunLoopGetCurrent(), timer, kOBRunLoopCommonModes);
    return timer;
}

// The windows are a second apart, and the first is due just before start. A signal raised at start
// + 2.5 has missed the window at firstWindow + 2 and is handled at firstWindow + 3. SIGTERM must
// end the loop at that moment; after SIGHUP the loop goes on to the guard at start + 10.
TEST_P(RunLoopSignal, OnlySigtermStopsTheRunLoopAtTheNextWindow)
{
    const LoopCase &loop = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const OBAbsoluteTime start = OBAbsoluteTimeGetCurrent();
        OBTestClockInstall(start);
        const OBAbsoluteTime firstWindow =
            OBRunLoopTimerGetNextFireDate(__signals.__signalsTimer); /* just before start */
        int signal = loop.signal;
        bool guardFired = false;
        OBRunLoopTimerRef timers[] = {AddOneShotTimer(start + 2.5, RaiseSignal, &signal),
                                      AddOneShotTimer(start + 10, GuardStop, &guardFired)};
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;

        OBRunLoopRun();

        EXPECT_EQ(guardFired, !loop.stops);
        EXPECT_NEAR(OBAbsoluteTimeGetCurrent(), loop.stops ? firstWindow + 3 : start + 10, 1e-6);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, signal)) << "handled in a window";
        for (OBRunLoopTimerRef timer : timers) {
            // After SIGTERM the guard timer has not fired yet and still points to a local
            // variable, so it is invalidated before that variable goes away. The release then
            // gives up the reference from AddOneShotTimer.
            OBRunLoopTimerInvalidate(timer);
            OBRelease(timer);
        }
        OBTestClockUninstall();
    });
}

// Both rows use the same times, so a different end can come only from the signal.
INSTANTIATE_TEST_SUITE_P(Signals, RunLoopSignal,
                         ::testing::Values(LoopCase{"Sigterm", SIGTERM, true}, LoopCase{"Sighup", SIGHUP, false}),
                         [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

// If finalizing unblocked the signals, or if SIGTERM were raised unblocked with its default
// action, the test process would end here. The signal must still be pending at the end, which
// shows that no handler took it.
TEST(SignalsFinalize, LeavesTheSignalsBlockedAndUnhandled)
{
    // The harness's destructor finalizes the signals once more, after the two calls in the body,
    // so it too relies on repeated calls having no effect.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        SignalsFinalize();
        EXPECT_EQ(__signals.__signalsTimer, nullptr);
        SignalsFinalize(); /* a second time is harmless */
        raise(SIGTERM);    /* blocked for good: the process lives on */
        sigset_t pending;
        sigpending(&pending);
        EXPECT_TRUE(sigismember(&pending, SIGTERM));
    });
}

} // namespace

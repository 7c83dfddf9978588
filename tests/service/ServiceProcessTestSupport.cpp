// SPDX-License-Identifier: MIT
#include "ConfigurationPrivate.h"
#include "ServiceProcessTestSupport.h"

#include "ServiceProcess.h"

#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const char *const kServiceLogPath = "/tmp/service.log";
const char *const kStandInLogPath = "/tmp/standin.log";

// The old value is copied into the new string before setenv replaces the variable, because the
// pointer from getenv may not survive that call. With PATH unset, the usual system directories
// stand in for it, so ordinary tools are still found.
void PutStandInFirstOnPath()
{
    const char *path = std::getenv("PATH");
    std::string searched = std::string(STANDIN_BIN_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    setenv("PATH", searched.c_str(), 1);
    setenv("STANDIN_LOG", kStandInLogPath, 1);
}

// Cuts at the first "]: " and drops its three characters too: "x[42]: waitpid returned 0" becomes
// "waitpid returned 0". A line without that mark comes back whole.
std::string StripLogPrefix(const std::string &line)
{
    size_t end = line.find("]: ");
    return end == std::string::npos ? line : line.substr(end + 3);
}

constexpr std::chrono::milliseconds kPollStep(1);

} // namespace

ServiceProcessHarness::ServiceProcessHarness()
{
    EXPECT_EQ(access(STANDIN_BIN_DIR "/TevTransfer", X_OK), 0) << "no stand-in at " STANDIN_BIN_DIR;
    PutStandInFirstOnPath();
    SetStandIn({});
    unlink(kStandInLogPath);
    ServiceResetState();

    OBInitialize();
    TevInitialize();
    _DatabaseInitializeModule();
    EXPECT_NE(DatabaseGetRedisConnection(), nullptr) << "no Redis at /tmp/redis.sock";
    previousAllocator_ = OBAllocatorGetDefault();
    // The getter passes no ownership, so a reference is held until the destructor has put this
    // allocator back.
    OBRetain(previousAllocator_);
    testAllocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBAllocatorSetDefault(testAllocator_);

    // Truncation starts the file empty, which matches logRead_ at 0. O_APPEND puts each write at
    // the end, whatever position the descriptor has.
    logFd_ = open(kServiceLogPath, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
    OBLogSetDescriptor(logFd_);
    __configuration.__configurationLogLevel = 0;
    __configuration.__configurationDatabase = DatabaseCreate(nullptr);

    SDCardInitialize();
    SignalsInitialize();
    RecoverInitialize();
}

ServiceProcessHarness::~ServiceProcessHarness()
{
    // The order matters: signals and configuration are finalized while the test allocator is still
    // the default, then the old default returns, and then the count of open allocations must be 0.
    // An object released later than that would be counted as a leak.
    SignalsFinalize();
    ConfigurationFinalize();
    OBAllocatorSetDefault(previousAllocator_);
    OBRelease(previousAllocator_);
    EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, testAllocator_), 0);
    OBRelease(testAllocator_);
    _DatabaseFinalizeModule();
    // Logging moves to standard error before the file is closed, so a late line cannot go to a
    // closed descriptor.
    OBLogSetDescriptor(STDERR_FILENO);
    close(logFd_);
    OBFinalize();
}

std::vector<std::string> ServiceProcessHarness::TakeLogLines()
{
    char buffer[4096];
    ssize_t count;
    // pread takes its own offset, so reading does not depend on the descriptor's position, and
    // logRead_ remembers how far earlier calls came.
    while ((count = pread(logFd_, buffer, sizeof buffer, logRead_)) > 0) {
        logPending_.append(buffer, size_t(count));
        logRead_ += count;
    }
    std::vector<std::string> lines;
    size_t start = 0, end;
    // Takes complete lines; an unfinished tail stays for the next call. With "a\nb" pending, "a"
    // is returned and "b" is kept.
    while ((end = logPending_.find('\n', start)) != std::string::npos) {
        lines.push_back(StripLogPrefix(logPending_.substr(start, end - start)));
        start = end + 1;
    }
    logPending_.erase(0, start);
    return lines;
}

void ServiceProcessHarness::SetCard(Card card)
{
    // ReadOnly is present TRUE with writable FALSE; Absent sets both to FALSE.
    SetHashField("sdCard.state", "sdCardPresent", card == Card::Absent ? "FALSE" : "TRUE");
    SetHashField("sdCard.state", "sdCardWritable", card == Card::Writable ? "TRUE" : "FALSE");
}

void ServiceProcessHarness::SetHashField(const std::string &key, const std::string &field, const std::string &value)
{
    ServiceSandboxRedis().command({"HSET", key, field, value});
}

void ServiceProcessHarness::SetStandIn(const StandInBehaviour &behaviour)
{
    setenv("STANDIN_EXIT", behaviour.exitCode.c_str(), 1);
    setenv("STANDIN_SLEEP_MS", std::to_string(behaviour.sleepMs).c_str(), 1);
    if (behaviour.honoursTerm)
        setenv("STANDIN_UNBLOCK", "1", 1);
    else
        unsetenv("STANDIN_UNBLOCK");
}

std::vector<StandInRun> ServiceProcessHarness::StandInRuns() const
{
    return ReadStandInLog(kStandInLogPath);
}

bool ServiceProcessHarness::WaitForStandInRuns(size_t count, double seconds) const
{
    return WaitFor([&] { return StandInRuns().size() >= count; }, seconds, kPollStep);
}

bool WaitUntilEnded(pid_t pid, siginfo_t *info, double seconds)
{
    siginfo_t ended = {};
    bool done = WaitFor(
        [&] {
            // waitid also returns 0 when the child is still running, so si_pid has to tell the two
            // apart; it is cleared before each try. WNOWAIT leaves the ended child for the signal
            // handler to reap. After a timeout, the caller's info holds no ended child.
            ended = {};
            return waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid;
        },
        seconds, kPollStep);
    if (info != nullptr)
        *info = ended;
    return done;
}

bool HasZombieChild()
{
    siginfo_t info = {};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool HasChildren()
{
    siginfo_t info = {};
    // ECHILD is the one answer that means no children. A running child and an ended, unreaped one
    // both make waitid return 0, hence true.
    return !(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
}

pid_t StartStandIn(const char *name, const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(name));
    // The pointers refer to the caller's strings, which stay unchanged until the child has called
    // exec.
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    // _exit ends a child whose exec failed without running the exit handlers or flushing the
    // buffers copied from the parent. If fork fails, the caller gets -1, so callers check for a
    // pid above 0.
    if (pid == 0) {
        execvp(name, argv.data());
        _exit(127);
    }
    return pid;
}

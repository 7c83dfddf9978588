// SPDX-License-Identifier: MIT
#include "ServiceSandbox.h"

#include "ChildProcesses.h"
#include "PrivateWorld.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kServiceRedisSocket = "/tmp/redis.sock";

const RedisServer *gSandboxRedis = nullptr;

/* Ends with its parent, so a killed test leaves nothing running. */
void DieWithParent(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(kServiceSandboxUnavailable);
}

/* Process 1 of the sandbox: when it ends, whatever still runs in there is
 * killed with it. */
[[noreturn]] void RunSandboxInit(const std::function<int()> &body, double timeoutSeconds)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL); /* its parent is outside: getppid() says 0 */
    /* At the endpoint itself: the library takes no link for a socket. */
    RedisServer redis(RedisServer::ServiceEndpoint());
    if (!redis.start()) {
        std::fprintf(stderr, "sandbox: no Redis at %s\n", kServiceRedisSocket);
        _exit(1);
    }
    gSandboxRedis = &redis;

    FlushStandardStreams();
    const pid_t init = getpid(); /* 1 */
    pid_t pid = fork();
    if (pid == 0) {
        DieWithParent(init);
        setpgid(0, 0); /* a signal sent to "the group" stays in here */
        int result = body();
        FlushStandardStreams();
        _exit(result); /* no destructors: init owns the server */
    }
    int result = pid < 0 ? -1 : WaitForChildWithin(pid, timeoutSeconds, "sandbox");
    redis.stop();
    FlushStandardStreams();
    _exit(result < 0 ? 1 : result);
}

[[noreturn]] void RunKeeper(const std::function<int()> &body, double timeoutSeconds)
{
    std::string why;
    /* Own process-id namespace for the children made from here on, so no
     * signal sent in there (not even to pid -1) reaches anything outside;
     * the network stays without loopback, so the TCP fallback reaches nothing. */
    if (!EnterPrivateNamespaces(CLONE_NEWPID, false, &why)) {
        std::fprintf(stderr, "sandbox: %s\n", why.c_str());
        _exit(kServiceSandboxUnavailable);
    }
    FlushStandardStreams();
    pid_t pid = fork();
    if (pid == 0)
        RunSandboxInit(body, timeoutSeconds);
    int result = pid < 0 ? -1 : WaitForChildWithin(pid, timeoutSeconds + 5, "sandbox keeper");
    FlushStandardStreams();
    _exit(result < 0 ? 1 : result);
}

std::string ProbeSandbox()
{
    FlushStandardStreams();
    pid_t pid = fork();
    if (pid < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        std::string why;
        _exit(EnterPrivateNamespaces(CLONE_NEWPID, false, &why) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return DecodeWaitStatus(status) == 0 ? std::string() : std::string("no private mount or network namespace");
}

} // namespace

const std::string &ServiceSandboxUnavailableReason()
{
    static const std::string reason = ProbeSandbox();
    return reason;
}

int RunInServiceSandbox(const std::function<int()> &body, double timeoutSeconds)
{
    FlushStandardStreams();
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        DieWithParent(parent);
        RunKeeper(body, timeoutSeconds);
    }
    /* Init waits for the body itself; a little longer here covers
     * its set-up and the server's stop. */
    return WaitForChildWithin(pid, timeoutSeconds + 10, "sandbox");
}

int RunTestInServiceSandbox(const std::function<void()> &body, double timeoutSeconds)
{
    return RunInServiceSandbox(
        [&]() {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeoutSeconds);
}

const RedisServer &ServiceSandboxRedis()
{
    return *gSandboxRedis;
}

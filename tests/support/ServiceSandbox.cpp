#include "ServiceSandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

/* The exit code, 128 + signal for a killed process. */
int DecodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

/* Waits for `pid`; kills it when it outlives the timeout. */
int WaitForChild(pid_t pid, double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t result = waitpid(pid, &status, WNOHANG);
        if (result == pid)
            return DecodeStatus(status);
        if (result < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "sandbox: process %d timed out after %.0f s; killed\n", int(pid), timeoutSeconds);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 128 + SIGKILL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

void MakeDirectories(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

/* A build tree under /tmp (the stand-in, the binaries) stays visible
 * through the fresh /tmp: it is bound back at its own path. */
bool MountFreshTmp(std::string *why)
{
    const std::string buildTree = TEV_BINARY_DIR;
    int kept = -1;
    if (StartsWith(buildTree, "/tmp/"))
        kept = open(buildTree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        *why = std::string("mount tmpfs /tmp: ") + std::strerror(errno);
        return false;
    }
    if (kept >= 0) {
        MakeDirectories(buildTree);
        std::string source = "/proc/self/fd/" + std::to_string(kept);
        bool bound = mount(source.c_str(), buildTree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        close(kept);
        if (!bound) {
            *why = "bind " + buildTree + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

/* Own mount tree (changes stay here), own network, fresh /tmp; the
 * children made from here on live in a process-id namespace of their own,
 * so no signal sent in there (not even to pid -1) reaches anything outside. */
bool EnterPrivateNamespaces(std::string *why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
        *why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return false;
    }
    return MountFreshTmp(why);
}

void FlushStdio()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

/* Process 1 of the sandbox: when it ends, whatever still runs in there is
 * killed with it. */
[[noreturn]] void RunSandboxInit(const std::function<int()> &body, double timeoutSeconds)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL); /* its parent is outside: getppid() says 0 */
    RedisServer redis;
    if (!redis.start() || symlink(redis.socketPath().c_str(), kServiceRedisSocket) != 0) {
        std::fprintf(stderr, "sandbox: no Redis at %s\n", kServiceRedisSocket);
        _exit(1);
    }
    gSandboxRedis = &redis;

    FlushStdio();
    const pid_t init = getpid(); /* 1 */
    pid_t pid = fork();
    if (pid == 0) {
        DieWithParent(init);
        setpgid(0, 0); /* a signal sent to "the group" stays in here */
        int result = body();
        FlushStdio();
        _exit(result); /* no destructors: init owns the server */
    }
    int result = pid < 0 ? -1 : WaitForChild(pid, timeoutSeconds);
    redis.stop();
    FlushStdio();
    _exit(result < 0 ? 1 : result);
}

[[noreturn]] void RunKeeper(const std::function<int()> &body, double timeoutSeconds)
{
    std::string why;
    if (!EnterPrivateNamespaces(&why)) {
        std::fprintf(stderr, "sandbox: %s\n", why.c_str());
        _exit(kServiceSandboxUnavailable);
    }
    FlushStdio();
    pid_t pid = fork();
    if (pid == 0)
        RunSandboxInit(body, timeoutSeconds);
    int result = pid < 0 ? -1 : WaitForChild(pid, timeoutSeconds + 5);
    FlushStdio();
    _exit(result < 0 ? 1 : result);
}

std::string ProbeSandbox()
{
    FlushStdio();
    pid_t pid = fork();
    if (pid < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        std::string why;
        _exit(EnterPrivateNamespaces(&why) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return DecodeStatus(status) == 0 ? std::string() : std::string("no private mount or network namespace");
}

} // namespace

const std::string &ServiceSandboxUnavailableReason()
{
    static const std::string reason = ProbeSandbox();
    return reason;
}

int RunInServiceSandbox(const std::function<int()> &body, double timeoutSeconds)
{
    FlushStdio();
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
    return WaitForChild(pid, timeoutSeconds + 10);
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

/*
 * Runs a test body in a forked child whose mount and network namespaces hide the machine's Redis
 * endpoints, and manages a redis-server for use inside such a world. The child reports through its
 * exit status, which the parent polls for until a deadline. The availability probe does the same
 * set-up in a throwaway child but sends the failure text back through a pipe. The server runs as a
 * child of the process that calls start(), and each command goes over a new hiredis connection.
 */
#include "RecoverWorld.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Both differ from the body's 0 and 1, so the caller can tell a failing test from a world that was
// not made or overran.
constexpr int kWorldUnavailable = 2;
constexpr int kWorldTimedOut = 3;

/* Empty on success, else what failed. */
std::string EnterPrivateWorld()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
        return std::string("tmpfs on /tmp: ") + std::strerror(errno);
    return {};
}

/* Waits for the child at most `timeoutSeconds`; kills it after that. */
int WaitForWorld(pid_t pid, double timeoutSeconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return kWorldUnavailable;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            std::fprintf(stderr, "private world overran %.0f s and was killed\n", timeoutSeconds);
            return kWorldTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

const std::string &RecoverWorldUnavailableReason()
{
    static const std::string reason = [] {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return std::string("pipe: ") + std::strerror(errno);
        pid_t pid = fork();
        if (pid < 0)
            return std::string("fork: ") + std::strerror(errno);
        if (pid == 0) {
            close(pipeFds[0]);
            std::string failure = EnterPrivateWorld();
            ssize_t written = write(pipeFds[1], failure.data(), failure.size());
            (void)written;
            _exit(0);
        }
        // While the parent held a write end open, the read loop below would never reach end of
        // file.
        close(pipeFds[1]);
        std::string failure;
        char buffer[256];
        ssize_t count;
        while ((count = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            failure.append(buffer, size_t(count));
        close(pipeFds[0]);
        int status;
        waitpid(pid, &status, 0);
        return failure;
    }();
    return reason;
}

int RecoverWorldRun(const std::function<void()> &body, double timeoutSeconds)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return kWorldUnavailable;
    if (pid == 0) {
        std::string failure = EnterPrivateWorld();
        if (!failure.empty()) {
            std::fprintf(stderr, "private world: %s\n", failure.c_str());
            _exit(kWorldUnavailable);
        }
        body();
        bool failed = ::testing::Test::HasFailure();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(failed ? 1 : 0);
    }
    return WaitForWorld(pid, timeoutSeconds);
}

/* ---- WorldRedis ---- */

WorldRedis::~WorldRedis()
{
    stop();
}

bool WorldRedis::start()
{
    if (pid_ > 0)
        return true;
    // Removes a leftover socket file; outside a private world this would take away whatever the
    // machine has at that path.
    unlink(kSocketPath);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        /* Never outlive the world that started it. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers a parent that died between fork and prctl, for which no signal would come any
        // more. The signal follows the thread that forked, so start() belongs on a thread that
        // lives as long as the server is needed.
        if (getppid() != parent)
            _exit(1);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        /* The test's blocked signals must not keep the server from stopping. */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Port 0 turns TCP off, leaving the Unix socket to listen on, and without daemonizing the
        // server keeps the pid that the parent waits for and kills.
        execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", kSocketPath,
               "--unixsocketperm", "700", "--dir", "/tmp", "--save", "", "--appendonly", "no",
               "--daemonize", "no", "--loglevel", "warning", static_cast<char *>(nullptr));
        std::perror("redis-server");
        _exit(127);
    }
    pid_ = pid;
    // At most 500 pauses of 5 ms, about 2.5 s plus the time of the pings; an early exit, such as
    // the 127 above, ends the wait sooner.
    for (int attempt = 0; attempt < 500; attempt++) {
        if (command({"PING"}) == "PONG")
            return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so a later stop() must not signal this pid, which may
            // by then belong to another process.
            pid_ = -1;
            std::fprintf(stderr, "redis-server exited at start\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "redis-server did not come up at %s\n", kSocketPath);
    stop();
    return false;
}

void WorldRedis::stop()
{
    // Besides making a second stop() harmless, this keeps -1 away from kill, where it means every
    // process the caller may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    unlink(kSocketPath);
}

std::string WorldRedis::command(std::initializer_list<std::string> words) const
{
    redisContext *context = redisConnectUnix(kSocketPath);
    if (context == nullptr || context->err != 0) {
        if (context != nullptr)
            redisFree(context);
        return "(no connection)";
    }
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &word : words) {
        // Pointer and length go together, so a word may hold spaces or zero bytes and still arrive
        // as one argument.
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    auto *reply = static_cast<redisReply *>(
        redisCommandArgv(context, int(argv.size()), argv.data(), lengths.data()));
    // Stays as it is when hiredis returns null, as on a connection lost during the command.
    std::string text = "(no reply)";
    if (reply != nullptr) {
        switch (reply->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR: text.assign(reply->str, reply->len); break;
        case REDIS_REPLY_INTEGER: text = std::to_string(reply->integer); break;
        case REDIS_REPLY_NIL: text = "(nil)"; break;
        default: text = "(other)"; break;
        }
        freeReplyObject(reply);
    }
    redisFree(context);
    return text;
}

#include "PrivateWorld.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Failure(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool BringLoopbackUp(std::string *why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = Failure("socket");
        return false;
    }
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up)
        *why = Failure("lo up");
    close(fd);
    return up;
}

/* A build tree under /tmp (the programs and libraries a test runs) stays
 * visible on the fresh /tmp: bound back from a descriptor opened before. */
bool KeepBuildTreeVisible(int buildTree, std::string *why)
{
    if (buildTree < 0)
        return true;
    std::string path = TEV_BINARY_DIR;
    for (size_t at = 5; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
    std::string source = "/proc/self/fd/" + std::to_string(buildTree);
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = Failure("keep the build tree");
        return false;
    }
    close(buildTree);
    return true;
}

/* In the child: its own mount tree with an empty /tmp, its own network
 * with only loopback.  Nothing done here reaches the machine's mounts. */
bool EnterPrivateWorld(std::string *why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        *why = Failure("unshare");
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = Failure("make / private");
        return false;
    }
    int buildTree = -1;
    if (std::string(TEV_BINARY_DIR).rfind("/tmp/", 0) == 0)
        buildTree = open(TEV_BINARY_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        *why = Failure("tmpfs on /tmp");
        return false;
    }
    return KeepBuildTreeVisible(buildTree, why) && BringLoopbackUp(why);
}

/* Waits for the child, killing it after the timeout; the status as
 * RunInPrivateWorld reports it. */
int WaitForChild(pid_t pid, double timeoutSeconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "private world: child %d still running after %.0f s, killed\n", int(pid),
                         timeoutSeconds);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

/* The child's side: set up, report a failure of that through `reasonFd`,
 * run the body. */
[[noreturn]] void RunChild(const std::function<int()> &body, int reasonFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string why;
    int result = kPrivateWorldUnavailable;
    if (EnterPrivateWorld(&why)) {
        try {
            result = body();
        } catch (...) {
            std::fprintf(stderr, "private world: the body threw\n");
            result = 1;
        }
        if (result < 0 || result >= kPrivateWorldUnavailable)
            result = 1;
    } else if (reasonFd >= 0) {
        ssize_t written = write(reasonFd, why.data(), why.size());
        (void)written;
    } else {
        std::fprintf(stderr, "private world: %s\n", why.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(result);
}

int Run(const std::function<int()> &body, double timeoutSeconds, int reasonFd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        RunChild(body, reasonFd);
    return WaitForChild(pid, timeoutSeconds);
}

std::string Probe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Failure("pipe");
    int status = Run([] { return 0; }, 10, fds[1]);
    close(fds[1]);
    char buffer[256];
    ssize_t length = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    if (status == 0)
        return "";
    if (length > 0)
        return std::string(buffer, size_t(length));
    return "the probe child ended with status " + std::to_string(status);
}

}  // namespace

const std::string &PrivateWorldUnavailableReason()
{
    static const std::string reason = Probe();
    return reason;
}

int RunInPrivateWorld(const std::function<int()> &body, double timeoutSeconds)
{
    return Run(body, timeoutSeconds, -1);
}

int RunTestInPrivateWorld(const std::function<void()> &body, double timeoutSeconds)
{
    return RunInPrivateWorld(
        [&body] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeoutSeconds);
}

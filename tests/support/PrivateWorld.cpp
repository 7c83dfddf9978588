#include "PrivateWorld.h"

#include "Namespaces.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

/* The child's side: set up, report a failure of that through `reasonFd`,
 * run the body. */
[[noreturn]] void RunChild(const std::function<int()> &body, int reasonFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string why;
    int result = kPrivateWorldUnavailable;
    if (EnterPrivateNamespaces(0, true, &why)) {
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
    FlushStandardStreams();
    _exit(result);
}

int Run(const std::function<int()> &body, double timeoutSeconds, int reasonFd)
{
    FlushStandardStreams();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        RunChild(body, reasonFd);
    return WaitForChildWithin(pid, timeoutSeconds, "private world");
}

std::string Probe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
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

} // namespace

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

// SPDX-License-Identifier: MIT
#include "PrivateWorld.h"

#include "ChildProcesses.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Reads errno, so it has to come right after the failed call, before anything else can change it.
std::string Failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Makes each parent in turn, then the path itself: "/tmp/a/b" tries /tmp, /tmp/a and /tmp/a/b.
// Results are ignored because existing directories are expected; one that is really absent makes
// the mount that follows fail.
void MakeDirectories(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

/* Remounts the bind mount at `path` without nosuid and nodev, when it has
 * them, keeping its other flags. */
bool RemountWithoutNosuidAndNodev(const std::string &path, std::string *why)
{
    struct statvfs mounted;
    if (statvfs(path.c_str(), &mounted) != 0) {
        *why = Failure("statvfs " + path);
        return false;
    }
    if ((mounted.f_flag & (ST_NOSUID | ST_NODEV)) == 0)
        return true;
    // A bind remount replaces the mount's flags with those passed, so the ones to keep must be
    // named again. A mount that is read-only and nosuid is remounted with MS_RDONLY alone, which
    // drops nosuid.
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_RDONLY, MS_RDONLY},         {ST_NOEXEC, MS_NOEXEC},     {ST_NOATIME, MS_NOATIME},
        {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
    };
    unsigned long flags = MS_REMOUNT | MS_BIND;
    for (const auto &[shown, flag] : kept)
        flags |= (mounted.f_flag & shown) != 0 ? flag : 0;
    if (mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0) {
        *why = Failure("remount " + path + " without nosuid and nodev");
        return false;
    }
    return true;
}

/* A build tree under /tmp stays visible through the fresh /tmp: it is
 * bound back at its own path from a descriptor opened before.  Neither
 * the fresh /tmp nor the bound tree is nosuid or nodev, whatever the
 * machine's /tmp is: the service runs no helper from a mount with those
 * flags, and the tests place the helpers they expect to run here. */
bool MountFreshTmp(std::string *why)
{
    const std::string buildTree = TEV_BINARY_DIR;
    int kept = -1;
    // Must be opened before the tmpfs is mounted: afterwards the path leads into the empty new
    // /tmp, and only the descriptor still reaches the old tree.
    if (buildTree.rfind("/tmp/", 0) == 0)
        kept = open(buildTree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        *why = Failure("tmpfs on /tmp");
        return false;
    }
    if (kept < 0)
        return true;
    MakeDirectories(buildTree);
    // The /proc link leads to the directory the descriptor holds, although its path is now hidden.
    // MS_REC brings along mounts that lie beneath it.
    std::string source = "/proc/self/fd/" + std::to_string(kept);
    bool bound = mount(source.c_str(), buildTree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!bound)
        *why = Failure("keep the build tree " + buildTree);
    else
        bound = RemountWithoutNosuidAndNodev(buildTree, why);
    close(kept);
    return bound;
}

/* The device's first endpoint, "/run/redis/redis-server.sock", lies
 * under /run: a fresh tmpfs there hides the machine's, and an empty
 * /run/redis in it lets a test start a server at that endpoint. */
bool MountFreshRun(std::string *why)
{
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
        *why = Failure("tmpfs on /run");
        return false;
    }
    if (mkdir("/run/redis", 0755) != 0) {
        *why = Failure("mkdir /run/redis");
        return false;
    }
    return true;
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

/* The child's side: set up, report a failure of that through `reasonFd`,
 * run the body. */
[[noreturn]] void RunChild(const std::function<int()> &body, int reasonFd)
{
    // Has the kernel kill this child if the thread that forked it ends first, so that an aborted
    // test run leaves no world behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string why;
    int result = kPrivateWorldUnavailable;
    if (EnterPrivateNamespaces(0, true, &why)) {
        // An exception must not leave this function: the child holds a copy of the test runner's
        // stack and must not carry on as a second runner.
        try {
            result = body();
        } catch (...) {
            std::fprintf(stderr, "private world: the body threw\n");
            result = 1;
        }
        // 199 is reserved for a failed setup, and _exit passes on only the low eight bits: a
        // result of 256 would otherwise arrive as 0 and read as success.
        if (result < 0 || result >= kPrivateWorldUnavailable)
            result = 1;
    } else if (reasonFd >= 0) {
        ssize_t written = write(reasonFd, why.data(), why.size());
        (void)written;
    } else {
        std::fprintf(stderr, "private world: %s\n", why.c_str());
    }
    // _exit skips exit handlers and static destructors copied from the parent, but also the
    // flushing of stdio, so that is done by hand.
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

// Tries the real setup with a body that does nothing, and gets the reason for a failure through a
// pipe, since an exit status cannot carry text.
std::string Probe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    int status = Run([] { return 0; }, 10, fds[1]);
    // The parent's write end has to be closed before reading; otherwise a child that wrote nothing
    // would leave read() waiting forever instead of seeing the end.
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

bool EnterPrivateNamespaces(int extraFlags, bool loopback, std::string *why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | extraFlags) != 0) {
        *why = Failure("unshare");
        return false;
    }
    // Comes before any mount: where / is shared, the new tmpfs mounts would otherwise spread to
    // the machine's own namespace and cover its /tmp and /run.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = Failure("make / private");
        return false;
    }
    // Stops at the first step that fails, so `why` names that step. Mounts already made are not
    // undone; they go away with the namespace.
    return MountFreshTmp(why) && MountFreshRun(why) && (!loopback || BringLoopbackUp(why));
}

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
    // The child starts with a copy of the test's state, so a failure recorded before the fork also
    // makes it return 1.
    return RunInPrivateWorld(
        [&body] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        timeoutSeconds);
}

bool MakeHelperPlacesRunnable(const std::vector<std::string> &directories, std::string *why)
{
    // Becomes true at the first directory that needs clearing, so one namespace serves them all,
    // and a call where no mount has the flags needs no privileges.
    bool ownNamespace = false;
    for (const std::string &directory : directories) {
        struct statvfs mounted;
        if (statvfs(directory.c_str(), &mounted) != 0) {
            *why = Failure("statvfs " + directory);
            return false;
        }
        if ((mounted.f_flag & (ST_NOSUID | ST_NODEV)) == 0)
            continue;
        if (!ownNamespace &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            *why = Failure(directory + " is on a mount flagged nosuid or nodev, where the service runs no helper, "
                                       "and no mount namespace could be made to clear that");
            return false;
        }
        ownNamespace = true;
        // Binding the directory onto itself makes it a mount of its own, whose flags can be
        // changed without touching the rest of the file system it lies on.
        if (mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            *why = Failure("bind " + directory);
            return false;
        }
        if (!RemountWithoutNosuidAndNodev(directory, why))
            return false;
    }
    return true;
}

// bind creates the socket file and close leaves it there, so a later connect finds the file but is
// refused. bind also fails when something already exists at `path`.
bool MakeStaleSocket(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    // snprintf cuts a path too long for sun_path, and the file is then made under the shortened
    // name. Checking the full path catches that.
    return bound && access(path, F_OK) == 0;
}

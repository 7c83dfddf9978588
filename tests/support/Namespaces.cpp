/*
 * Moves a forked child into mount and network namespaces of its own and lets the parent wait for
 * it with a deadline. The set-up steps run in a fixed order, unshare, private mount tree, fresh
 * /tmp, loopback, and the first that fails leaves its reason in `why` and ends the sequence. The
 * waiting side polls the child and, on overrun, walks /proc to print the process tree before
 * killing it.
 */
#include "Namespaces.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads errno, so it has to run before any other call that may change it.
std::string Failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

void MakeDirectories(const std::string &path)
{
    // Makes each parent in turn; starting at index 1 skips the root slash, so /tmp/a/b gives /tmp,
    // then /tmp/a, and the full path below. A directory that exists just makes mkdir fail, which
    // is ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

/* A build tree under /tmp stays visible through the fresh /tmp: it is
 * bound back at its own path from a descriptor opened before. */
bool MountFreshTmp(std::string *why)
{
    const std::string buildTree = TEV_BINARY_DIR;
    int kept = -1;
    if (buildTree.rfind("/tmp/", 0) == 0)
        kept = open(buildTree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        *why = Failure("tmpfs on /tmp");
        return false;
    }
    if (kept < 0)
        return true;
    MakeDirectories(buildTree);
    // The descriptor still refers to the directory now hidden under the tmpfs, so its /proc path
    // can be the bind source where the plain path no longer can.
    std::string source = "/proc/self/fd/" + std::to_string(kept);
    bool bound = mount(source.c_str(), buildTree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!bound)
        *why = Failure("keep the build tree " + buildTree);
    close(kept);
    return bound;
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

std::string FirstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/* "pid (name) state ppid ...": the parent, or -1. */
long ParentOf(const std::string &stat)
{
    // After the last ')' come a space, the state letter and a space, so the parent starts 4
    // further on: in "7 (a) S 12 ..." the ')' is at 4 and the number at 8. Searching from the end
    // copes with a ')' inside the name.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return -1;
    return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}

/* One line per process of the tree under `root`: its stat line up to the
 * parent and the kernel function it sleeps in, so that a hang says where. */
void DescribeProcessTree(pid_t root)
{
    std::vector<long> tree = {root};
    // The vector grows while it is walked, so children found below get their turn; an index
    // survives push_back where an iterator might not.
    for (size_t next = 0; next < tree.size(); next++) {
        std::string stat = FirstLine("/proc/" + std::to_string(tree[next]) + "/stat");
        std::string wchan = FirstLine("/proc/" + std::to_string(tree[next]) + "/wchan");
        std::fprintf(stderr, "  %.60s  waiting in %s\n", stat.c_str(), wchan.empty() ? "-" : wchan.c_str());
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return;
        while (dirent *entry = readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
                continue;
            if (ParentOf(FirstLine(std::string("/proc/") + entry->d_name + "/stat")) == tree[next])
                tree.push_back(std::strtol(entry->d_name, nullptr, 10));
        }
        closedir(proc);
    }
}

} // namespace

bool EnterPrivateNamespaces(int extraFlags, bool loopback, std::string *why)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | extraFlags) != 0) {
        *why = Failure("unshare");
        return false;
    }
    // A new mount namespace inherits the propagation of the old one, so without this step the
    // tmpfs mounted next could spread to the machine's own /tmp.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = Failure("make / private");
        return false;
    }
    return MountFreshTmp(why) && (!loopback || BringLoopbackUp(why));
}

int DecodeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // SIGKILL, 9, gives 137; a child that itself exits with 137 looks the same.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int WaitForChildWithin(pid_t pid, double timeoutSeconds, const char *who)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return DecodeWaitStatus(status);
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "%s: process %d still running after %.0f s, killed:\n", who, int(pid), timeoutSeconds);
    // Has to precede the kill, after which there would be no wait state left to show.
    DescribeProcessTree(pid);
    std::fflush(stderr);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 128 + SIGKILL;
}

void FlushStandardStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

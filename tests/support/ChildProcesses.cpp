// SPDX-License-Identifier: MIT
#include "ChildProcesses.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened, such as one of a process that has just ended, gives an empty
// string; ParentOf turns that into -1.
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
    // The name may itself hold spaces and parentheses, so the last ')' ends it. In "7 (a) b) S 12"
    // the parent starts four characters after that ')'.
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
    // The vector is also the work queue: children found below are appended and visited in turn, so
    // the loop goes by index, which survives reallocation.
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

int DecodeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // SIGKILL (9) gives 137, the same number as a plain exit with code 137.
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
        // Checked after waitpid, so even a zero timeout polls the child once.
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "%s: process %d still running after %.0f s, killed:\n", who, int(pid), timeoutSeconds);
    // Must come before the kill, while the processes still show where they wait.
    DescribeProcessTree(pid);
    std::fflush(stderr);
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie stays; a signal only restarts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 137 even if the child ended by itself just before the kill.
    return 128 + SIGKILL;
}

void FlushStandardStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

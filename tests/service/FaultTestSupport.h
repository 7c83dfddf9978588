/*
 * FaultTestSupport.h - the service binary (Tev2UI-sim) as a child of a
 * test that runs in a private world, with its simulated panel board in a
 * file the test maps too: the test sees the indicator lines, the button
 * and the LED bar as the service leaves them, and can make the devices
 * fail while it runs.
 */
#ifndef TEST_FAULT_TEST_SUPPORT_H
#define TEST_FAULT_TEST_SUPPORT_H

#include "PanelSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fault {

using Clock = std::chrono::steady_clock;

inline std::string ServiceBinary()
{
    return TEV_BINARY_DIR "/src/service/Tev2UI-sim";
}

inline std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Polls `condition` every 10 ms; true as soon as it holds, false after the time. */
inline bool WaitFor(const std::function<bool()> &condition, double seconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline void Pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

/* Open file descriptors of a process (entries of /proc/<pid>/fd). */
inline int OpenDescriptorCount(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

/* Children of `parent` by state: {all, zombies}. */
inline std::pair<int, int> ChildCounts(pid_t parent)
{
    std::pair<int, int> counts{0, 0};
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return counts;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string stat = ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid != parent)
            continue;
        counts.first++;
        if (state == 'Z')
            counts.second++;
    }
    closedir(dir);
    return counts;
}

/* A value of "/proc/<pid>/status", e.g. "VmRSS" (in kB); -1 when unreadable. */
inline long ProcessStatusValue(pid_t pid, const std::string &field)
{
    std::istringstream lines(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

/* The service binary as a child; its board in /tmp/fault-board, its
 * output in /tmp/fault-service.{out,err}, the helper stand-ins first on
 * PATH.  Meant for a private world, whose /tmp is its own. */
class Service {
public:
    static constexpr const char *kBoardPath = "/tmp/fault-board";

    Service()
    {
        unlink(kBoardPath);
        attached_ = PanelSimulatorAttachFile(kBoardPath);
    }
    ~Service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (attached_)
            PanelSimulatorDetachFile();
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    /* Starts the service; `environment` adds or replaces variables. */
    bool start(const std::vector<std::string> &options = {"-v"},
               const std::vector<std::pair<std::string, std::string>> &environment = {})
    {
        if (!attached_)
            return false;
        verbose_ = std::find(options.begin(), options.end(), "-v") != options.end();
        std::vector<std::string> words = {ServiceBinary()};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::string path = std::string(STANDIN_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("PATH", path.c_str(), 1);
            setenv("TEV2UI_PANEL_BOARD", kBoardPath, 1);
            for (const auto &[name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            int out = open(kOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int err = open(kErr, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    std::string standardError() const { return ReadWholeFile(kErr); }
    size_t count(const std::string &text) const
    {
        std::string errors = standardError();
        size_t found = 0;
        for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + text.size()))
            found++;
        return found;
    }

    /* True once the service runs its run loop: its 20 ms tick has reached the panel. */
    bool waitUntilRunning(double seconds = 10)
    {
        return WaitFor([&] { return exited() || panelAccesses() > 0; }, seconds) && running();
    }

    bool running() { return !exited(); }

    /* The wait status, or -1 when it still runs after the time. */
    int waitForExit(double seconds)
    {
        WaitFor([&] { return exited(); }, seconds);
        return pid_ < 0 ? status_ : -1;
    }

    /* SIGTERM and an orderly end: exit status 0, nothing left open in the
     * test allocator, the exit handler run (seen in the log of a -v run). */
    void terminateInOrder(double seconds = 5)
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        int status = waitForExit(seconds);
        std::string errors = standardError();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << tail(errors);
        EXPECT_EQ(errors.find("OBTestAllocator:"), std::string::npos) << tail(errors);
        if (verbose_) {
            EXPECT_NE(errors.find("Entered UIAtExitCallBack()"), std::string::npos) << tail(errors);
        }
    }

    /* The board as the service left it, read from the shared file. */
    static const PanelSimBoard &board() { return *PanelSimulatorBoard(); }
    static uint64_t panelAccesses() { return __atomic_load_n(&board().pioAccesses, __ATOMIC_RELAXED); }
    /* The indicator status the lines show: bit 0 line 22, bit 1 line 23. */
    static int indicatorStatus()
    {
        return (PanelSimulatorLineLevel(kPanelSimLineIndicator0) == 1 ? 1 : 0) |
               (PanelSimulatorLineLevel(kPanelSimLineIndicator1) == 1 ? 2 : 0);
    }

    static std::string tail(const std::string &text, size_t length = 3000)
    {
        return text.size() <= length ? text : "..." + text.substr(text.size() - length);
    }

private:
    bool exited()
    {
        if (pid_ < 0)
            return true;
        if (waitpid(pid_, &status_, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        return true;
    }

    static constexpr const char *kOut = "/tmp/fault-service.out";
    static constexpr const char *kErr = "/tmp/fault-service.err";
    bool attached_ = false;
    bool verbose_ = false;
    pid_t pid_ = -1;
    int status_ = 0;
};

/* The longest span, in seconds, over which the service made no panel
 * access while `during` ran (sampled every 2 ms on a thread of its own). */
inline double LongestPanelPause(const std::function<void()> &during)
{
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread sampler([&] {
        uint64_t last = Service::panelAccesses();
        auto since = Clock::now();
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            uint64_t now = Service::panelAccesses();
            auto at = Clock::now();
            if (now != last) {
                last = now;
                since = at;
            }
            longest = std::max(longest, std::chrono::duration<double>(at - since).count());
        }
    });
    during();
    done = true;
    sampler.join();
    return longest;
}

}  // namespace fault

#endif

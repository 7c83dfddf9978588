/* SPDX-License-Identifier: MIT */
/*
 * ServiceProcess.h - the service executable (Tev2UI-sim) as a child of a
 * test body that runs in a private world or a sandbox, whose /tmp is its
 * own.  Its simulated board lives in a file the test maps too, so the
 * test sees the indicator lines, the button and the LED bar as the
 * service leaves them, and can make the devices fail while it runs.  Its
 * standard output and error go to files under /tmp.
 */
#ifndef TEST_SERVICE_PROCESS_H
#define TEST_SERVICE_PROCESS_H

#include "PanelSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

inline std::string ServiceBinaryPath()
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

/* Polls `condition` every `step`; true as soon as it holds, false after the time. */
inline bool WaitFor(const std::function<bool()> &condition, double seconds,
                    std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

inline void Pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

class ServiceProcess {
public:
    static constexpr const char *kBoardPath = "/tmp/service-board";

    ServiceProcess()
    {
        unlink(kBoardPath);
        attached_ = PanelSimulatorAttachFile(kBoardPath);
    }
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (attached_)
            PanelSimulatorDetachFile();
    }
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    /* Starts the service with the helper stand-ins first on PATH;
     * `environment` adds or replaces variables (a value of "$PID" becomes
     * the service's process id). */
    bool start(const std::vector<std::string> &options = {"-v"},
               const std::vector<std::pair<std::string, std::string>> &environment = {})
    {
        if (!attached_ || pid_ > 0)
            return false;
        verbose_ = std::find(options.begin(), options.end(), "-v") != options.end();
        std::vector<std::string> words = {ServiceBinaryPath()};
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
                setenv(name.c_str(), value == "$PID" ? std::to_string(getpid()).c_str() : value.c_str(), 1);
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            int out = open(kOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int err = open(kErr, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    std::string standardOutput() const { return ReadWholeFile(kOut); }
    std::string standardError() const { return ReadWholeFile(kErr); }
    size_t count(const std::string &text) const
    {
        std::string errors = standardError();
        size_t found = 0;
        for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + text.size()))
            found++;
        return found;
    }

    /* True once `text` is on standard error at or after byte `from`;
     * false after the time, or when the service ended without writing it. */
    bool waitForError(const std::string &text, double seconds, size_t from = 0)
    {
        auto written = [&] { return standardError().find(text, from) != std::string::npos; };
        return WaitFor([&] { return written() || exited(); }, seconds) && written();
    }

    /* True once the service runs its run loop: its 20 ms tick has reached the panel. */
    bool waitUntilRunning(double seconds = 10)
    {
        return WaitFor([&] { return exited() || panelAccesses() > 0; }, seconds) && running();
    }

    bool running() { return !exited(); }

    /* Only ever to the service itself: kill(-1, ...) would hit every process. */
    void signal(int number) const
    {
        if (pid_ > 0)
            kill(pid_, number);
    }

    /* The wait status, or -1 when it still runs after the time. */
    int waitForExit(double seconds)
    {
        WaitFor([&] { return exited(); }, seconds);
        return pid_ < 0 ? status_ : -1;
    }

    /* SIGTERM and an orderly end: exit status 0, nothing left open in the
     * test allocator, the exit handler run (seen in the log of a -v run).
     * Returns standard error. */
    std::string terminateInOrder(double seconds = 5)
    {
        signal(SIGTERM);
        int status = waitForExit(seconds);
        std::string errors = standardError();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << tail(errors);
        EXPECT_EQ(errors.find("OBTestAllocator:"), std::string::npos) << tail(errors);
        if (verbose_) {
            EXPECT_NE(errors.find("Entered UIAtExitCallBack()"), std::string::npos) << tail(errors);
        }
        return errors;
    }

    /* The board as the service left it, read from the shared file. */
    static const PanelSimBoard &board() { return *PanelSimulatorBoard(); }
    static uint64_t panelAccesses() { return __atomic_load_n(&board().pioAccesses, __ATOMIC_RELAXED); }
    /* The indicator status the lines show: bit 0 line 22, bit 1 line 23. */
    static int indicatorStatus()
    {
        return (PanelSimulatorLineLevel(kPanelLineIndicator0) == 1 ? 1 : 0) |
               (PanelSimulatorLineLevel(kPanelLineIndicator1) == 1 ? 2 : 0);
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

    static constexpr const char *kOut = "/tmp/service.out";
    static constexpr const char *kErr = "/tmp/service.err";
    bool attached_ = false;
    bool verbose_ = false;
    pid_t pid_ = -1;
    int status_ = 0;
};

#endif

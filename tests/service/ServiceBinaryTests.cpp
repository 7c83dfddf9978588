/*
 * The service executable on the simulated board, against a real Redis:
 * SIGHUP is caught and changes nothing, SIGTERM ends it in order.
 */
#include "ServiceSandbox.h"

#if __has_include("PanelSimulator.h")
#include "PanelSimulator.h"
#define TEV_HAVE_PANEL_SIMULATOR 1
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kServiceBinary = TEV_BINARY_DIR "/src/service/Tev2UI-sim";
/* Tev2UI-sim keeps its simulated board in the file this names, so that
 * another process can watch it. */
const char *const kBoardFileVariable = "TEV2UI_PANEL_BOARD";

using Clock = std::chrono::steady_clock;

/* The service as a child, its standard error read through a pipe. */
class ServiceProcess {
public:
    explicit ServiceProcess(const std::vector<std::string> &arguments)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        std::vector<char *> argv = {const_cast<char *>(kServiceBinary)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], STDERR_FILENO);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            execv(kServiceBinary, argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        stderr_ = pipeFds[0];
    }
    ~ServiceProcess()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stderr_ >= 0)
            close(stderr_);
    }

    pid_t pid() const { return pid_; }
    /* Only ever to the service itself, never to a group (pid 0 or -1). */
    void Signal(int signal)
    {
        if (pid_ > 0 && !ended_)
            kill(pid_, signal);
    }
    const std::string &errorText() const { return text_; }

    /* Reads standard error until `needle` shows up after `from`; false
     * when it did not within `seconds`. */
    bool WaitForText(const std::string &needle, double seconds, size_t from = 0)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (text_.find(needle, from) == std::string::npos) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !ReadSome(left))
                return false;
        }
        return true;
    }

    /* Waits for the end; the raw wait status, or -1 on timeout. */
    int WaitForEnd(double seconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                while (ReadSome(100)) {
                }
                return status;
            }
            if (Clock::now() > deadline)
                return -1;
            ReadSome(5);
        }
    }

    bool Running()
    {
        if (!ended_ && waitpid(pid_, nullptr, WNOHANG) == pid_)
            ended_ = true;
        return !ended_;
    }

private:
    bool ReadSome(int milliseconds)
    {
        pollfd entry = {stderr_, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        ssize_t count = read(stderr_, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        text_.append(buffer, size_t(count));
        return true;
    }

    pid_t pid_ = -1;
    int stderr_ = -1;
    bool ended_ = false;
    std::string text_;
};

class ServiceBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kServiceBinary, X_OK) != 0)
            GTEST_SKIP() << kServiceBinary << " is not built";
    }
};

TEST_F(ServiceBinary, SighupChangesNothingAndSigtermStopsItInOrder)
{
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});

        ServiceProcess service({"-v"});
        ASSERT_GT(service.pid(), 0);
        ASSERT_TRUE(service.WaitForText("Entered UIProcess()", 10)) << service.errorText();
        /* The first 2 s tick takes the empty slot: Unknown -> Idle. */
        ASSERT_TRUE(service.WaitForText("phase unknown", 5)) << service.errorText();

        service.Signal(SIGHUP);
        size_t afterHup = service.errorText().size();
        /* Two polls later it still runs as before. */
        ASSERT_TRUE(service.WaitForText("(waiting for sd-card)", 5, afterHup)) << service.errorText();
        afterHup = service.errorText().size();
        ASSERT_TRUE(service.WaitForText("(waiting for sd-card)", 5, afterHup)) << service.errorText();
        EXPECT_TRUE(service.Running());

        service.Signal(SIGTERM);
        const auto sent = Clock::now();
        int status = service.WaitForEnd(10);
        ASSERT_NE(status, -1) << "still running 10 s after SIGTERM";
        double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        EXPECT_LT(seconds, 2.5) << "stops at the next signal window, about a second later";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_NE(service.errorText().find("Entered UIAtExitCallBack()"), std::string::npos) << service.errorText();
        EXPECT_EQ(service.errorText().find("OBTestAllocator:"), std::string::npos) << service.errorText();
    });
}

TEST_F(ServiceBinary, CardInsertedWhileRunningIsBackedUpOnce)
{
    TEV_IN_SERVICE_SANDBOX({
        const RedisServer &redis = ServiceSandboxRedis();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "FALSE", "sdCardWritable", "FALSE"});
        redis.command({"HSET", "device.environment", "transferCommand", STANDIN_BIN_DIR "/TevTransfer"});
        setenv("STANDIN_LOG", "/tmp/standin.log", 1);

        ServiceProcess service({"-v"});
        ASSERT_GT(service.pid(), 0);
        ASSERT_TRUE(service.WaitForText("phase unknown", 10)) << service.errorText();
        redis.command({"HSET", "sdCard.state", "sdCardPresent", "TRUE", "sdCardWritable", "TRUE"});
        ASSERT_TRUE(service.WaitForText("SD-Card writable (phase=1)", 5)) << service.errorText();
        ASSERT_TRUE(service.WaitForText("SD-Card writable (phase=4)", 5)) << service.errorText();
        ASSERT_TRUE(service.WaitForText("(waiting for sd-card to be ejected)", 5)) << service.errorText();

        std::string runs;
        char buffer[4096];
        int fd = open("/tmp/standin.log", O_RDONLY);
        ssize_t count;
        while (fd >= 0 && (count = read(fd, buffer, sizeof buffer)) > 0)
            runs.append(buffer, size_t(count));
        if (fd >= 0)
            close(fd);
        const std::string argv = "|" STANDIN_BIN_DIR "/TevTransfer|--backup-data|--update-firmware\n";
        ASSERT_GE(runs.size(), argv.size()) << runs;
        EXPECT_EQ(runs.substr(runs.find('|')), argv) << "one run, with the card's options";

        service.Signal(SIGTERM);
        int status = service.WaitForEnd(10);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    });
}

#ifdef TEV_HAVE_PANEL_SIMULATOR
/* Every segment of the LED bar lit, as the chip would show it. */
void LightEveryLedSegment(PanelSimBoard *board)
{
    uint8_t *registers = board->expander.registers;
    registers[kPanelSimExpanderIODIRA] = registers[kPanelSimExpanderIODIRB] = 0x00;
    registers[kPanelSimExpanderOLATA] = registers[kPanelSimExpanderOLATB] = 0x00;
}
#endif

TEST_F(ServiceBinary, ExitHandlerDarkensEveryLedSegment)
{
#ifndef TEV_HAVE_PANEL_SIMULATOR
    GTEST_SKIP() << "this build has no simulated board";
#else
    if (!ServiceSandboxUnavailableReason().empty())
        GTEST_SKIP() << "needs a private mount and network namespace: " << ServiceSandboxUnavailableReason();
    const int kNoSharedBoard = 77;
    int result = RunInServiceSandbox([&]() {
        const char *boardPath = "/tmp/panel-board";
        setenv(kBoardFileVariable, boardPath, 1);
        ServiceSandboxRedis().command({"HSET", "logger.state", "usage", "100"});
        ServiceProcess service({"-v"});
        EXPECT_GT(service.pid(), 0);
        EXPECT_TRUE(service.WaitForText("Entered UIProcess()", 10)) << service.errorText();
        if (access(boardPath, F_OK) != 0)
            return kNoSharedBoard;
        EXPECT_TRUE(PanelSimulatorAttachFile(boardPath));
        LightEveryLedSegment(PanelSimulatorBoard());
        EXPECT_NE(PanelSimulatorLitSegments(), 0);

        service.Signal(SIGTERM);
        int status = service.WaitForEnd(10);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_NE(service.errorText().find("Entered UIAtExitCallBack()"), std::string::npos);
        EXPECT_EQ(PanelSimulatorLitSegments(), 0) << "segments still lit after the exit handler";
        PanelSimulatorDetachFile();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (result == kNoSharedBoard)
        GTEST_SKIP() << "Tev2UI-sim does not put its board into $" << kBoardFileVariable;
    EXPECT_EQ(result, 0) << "the sandboxed body reported failures (see above)";
#endif
}

} // namespace

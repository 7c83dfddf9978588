/*
 * The service frame: the command line read in-process, and the service
 * binary run as on the device - in a private world where /tmp/redis.sock
 * is a redis-server of the test's own - stopped with SIGTERM.
 */
#include "PanelSimulator.h"
#include "Tev2UI.h"

#include <TevLibrary/TevLibrary.h>

#include "PrivateWorld.h"
#include "RedisServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* ---- The command line, in-process ---- */

/* argv for ConfigurationInitialize; getopt_long may permute it. */
class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> options) : words_(std::move(options))
    {
        words_.insert(words_.begin(), "Tev2UI");
        for (std::string &word : words_)
            argv_.push_back(word.data());
        argv_.push_back(nullptr);
    }
    int argc() const { return int(words_.size()); }
    char **argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};

struct OptionCase {
    const char *name;
    std::vector<std::string> options;
    int32_t logLevel;
    bool dryrun;
    const char *diagnostic; /* expected on standard error, or nullptr for none */
};

void PrintTo(const OptionCase &c, std::ostream *out)
{
    *out << c.name;
}

const OptionCase kOptionCases[] = {
    {"NoOptions", {}, -1, false, nullptr},
    {"OneVerbose", {"-v"}, 0, false, nullptr},
    {"TwoVerboseOneQuiet", {"-vvq"}, 0, false, nullptr},
    {"TwoVerboseOneQuietApart", {"-v", "-q", "-v"}, 0, false, nullptr},
    {"ThreeQuiet", {"-qqq"}, -4, false, nullptr},
    {"LongOptions", {"--verbose", "--verbose", "--verbose", "--quiet"}, 1, false, nullptr},
    {"ShortDryRun", {"-n"}, -1, true, nullptr},
    {"LongDryRun", {"--dryrun"}, -1, true, nullptr},
    {"DryRunWithVerbose", {"-nv"}, 0, true, nullptr},
    {"DryRunGivenAnArgument", {"--dryrun=yes"}, -1, false, "doesn't allow an argument"},
    {"UnknownOption", {"-x", "-v"}, 0, false, "invalid option"},
    {"UnknownLongOption", {"--colour", "-q"}, -2, false, "unrecognized option"},
    {"NonOptionArgumentsIgnored", {"start", "-v", "now"}, 0, false, nullptr},
};

class CommandLineOptions : public ::testing::TestWithParam<OptionCase> {
protected:
    static void SetUpTestSuite() { OBInitialize(); }
    void TearDown() override { ConfigurationFinalize(); }
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(CommandLineOptions, SetTheLogLevelAndDryRunAndCreateTheDatabase)
{
    const OptionCase &c = GetParam();
    /* A previous reading must not leak into this one. */
    CommandLine previous({"-n", "-vvvv"});
    ASSERT_EQ(ConfigurationInitialize(previous.argc(), previous.argv()), nullptr);
    ConfigurationFinalize();

    CommandLine line(c.options);
    ::testing::internal::CaptureStderr();
    OBErrorRef error = ConfigurationInitialize(line.argc(), line.argv());
    std::string diagnostics = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(__configurationLogLevel, c.logLevel);
    EXPECT_EQ(__dryrun, c.dryrun);
    if (c.diagnostic != nullptr)
        EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    else
        EXPECT_EQ(diagnostics, "");
    DatabaseRef database = ConfigurationGetDatabase();
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(DatabaseGetSessionKey(database), nullptr);
    EXPECT_EQ(DatabaseGetSecurityLevel(database), kDatabaseSecurityLevelUnrestricted);
}

TEST(Configuration, FinalizeReleasesTheDatabaseAndMayBeRepeated)
{
    OBInitialize();
    CommandLine line({});
    ASSERT_EQ(ConfigurationInitialize(line.argc(), line.argv()), nullptr);
    ASSERT_NE(ConfigurationGetDatabase(), nullptr);
    ConfigurationFinalize();
    EXPECT_EQ(ConfigurationGetDatabase(), nullptr);
    ConfigurationFinalize();
    EXPECT_EQ(ConfigurationGetDatabase(), nullptr);
}

TEST(Configuration, HelpEndsTheProcessWithStatusZeroWithoutTouchingThePanel)
{
    OBInitialize();
    /* A board in a shared file: what the dying child does to it stays visible here. */
    char boardPath[] = "/tmp/tev-board-XXXXXX";
    int fd = mkstemp(boardPath);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(PanelSimulatorAttachFile(boardPath));
    PanelSimulatorReset();
    PanelSimBoard before = *PanelSimulatorBoard();

    for (std::vector<std::string> options : {std::vector<std::string>{"-h"}, {"-v", "--help", "-n"}, {"-x", "-qh"}}) {
        CommandLine line(options);
        EXPECT_EXIT(ConfigurationInitialize(line.argc(), line.argv()), ::testing::ExitedWithCode(0), "");
    }

    const PanelSimBoard &after = *PanelSimulatorBoard();
    EXPECT_EQ(after.pioAccesses, before.pioAccesses);
    EXPECT_EQ(after.i2cMessages, before.i2cMessages);
    EXPECT_EQ(std::memcmp(&after.expander, &before.expander, sizeof before.expander), 0);
    PanelSimulatorDetachFile();
    unlink(boardPath);
}

/* ---- The service binary ---- */

std::string ServiceBinary()
{
    return TEV_BINARY_DIR "/src/service/Tev2UI-sim";
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* The service as a child process, its output in files under /tmp. */
class ServiceProcess {
public:
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool start(const std::vector<std::string> &options)
    {
        std::vector<std::string> words = {ServiceBinary()};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int out = open(kOut, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(kErr, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }

    std::string standardOutput() const { return ReadFile(kOut); }
    std::string standardError() const { return ReadFile(kErr); }

    /* True once the text is on standard error; false after the time or
     * when the service ended first. */
    bool waitForError(const std::string &text, double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (standardError().find(text) != std::string::npos)
                return true;
            if (exited())
                return standardError().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    /* The wait status, or -1 when it still runs after the time. */
    int waitForExit(double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!exited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid_ < 0 ? status_ : -1;
    }

    /* Only to our own running child: kill(-1, ...) would hit every process. */
    void signal(int number) const
    {
        if (pid_ > 0)
            kill(pid_, number);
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
    pid_t pid_ = -1;
    int status_ = 0;
};

class ServiceBinaryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(ServiceBinary().c_str(), X_OK) != 0)
            GTEST_SKIP() << ServiceBinary() << " is not built";
    }

    /* Starts the service with the options, waits until it runs its run
     * loop, stops it with SIGTERM and checks an orderly end.  Returns
     * standard error. */
    static std::string RunAndTerminate(const std::vector<std::string> &options,
                                       const std::function<void()> &whileRunning = {})
    {
        ServiceProcess service;
        EXPECT_TRUE(service.start(options));
        EXPECT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
        if (whileRunning)
            whileRunning();
        service.signal(SIGTERM);
        int status = service.waitForExit(10);
        std::string errors = service.standardError();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "wait status " << status << "\n" << errors;
        EXPECT_EQ(errors.find("OBTestAllocator:"), std::string::npos) << errors;
        EXPECT_NE(errors.find("Entered UIAtExitCallBack()"), std::string::npos) << errors;
        return errors;
    }
};

TEST_F(ServiceBinaryTest, RunsAgainstRedisAndEndsInOrderOnSIGTERM)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::Endpoints{true, "/tmp/redis.sock", 0});
        ASSERT_TRUE(redis.start());
        RunAndTerminate({"-v"}, [&] {
            /* The service is connected to this server: its connection and this query's. */
            EXPECT_EQ(redis.infoValue("clients", "connected_clients"), 2);
        });
        /* It closed its connection on the way out. */
        EXPECT_EQ(redis.infoValue("clients", "connected_clients"), 1);
    });
}

TEST_F(ServiceBinaryTest, RunsWithoutAnyRedisServerAndEndsInOrderOnSIGTERM)
{
    TEV_IN_PRIVATE_WORLD(RunAndTerminate({"-v"}));
}

TEST_F(ServiceBinaryTest, BadOptionsAreReportedAndTheServiceStartsAnyway)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::Endpoints{true, "/tmp/redis.sock", 0});
        ASSERT_TRUE(redis.start());
        std::string errors = RunAndTerminate({"-x", "--dryrun=yes", "-v"});
        EXPECT_NE(errors.find("invalid option -- 'x'"), std::string::npos) << errors;
        EXPECT_NE(errors.find("'--dryrun' doesn't allow an argument"), std::string::npos) << errors;
    });
}

TEST_F(ServiceBinaryTest, SIGHUPDoesNotEndTheService)
{
    TEV_IN_PRIVATE_WORLD({
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-v"}));
        ASSERT_TRUE(service.waitForError("Entered UIProcess()", 10)) << service.standardError();
        service.signal(SIGHUP);
        EXPECT_EQ(service.waitForExit(1.5), -1) << service.standardError();
        service.signal(SIGTERM);
        int status = service.waitForExit(10);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    });
}

TEST_F(ServiceBinaryTest, HelpShowsTheTextAndEndsAtOnceWithoutTouchingThePanel)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::Endpoints{true, "/tmp/redis.sock", 0});
        ASSERT_TRUE(redis.start());
        ServiceProcess service;
        ASSERT_TRUE(service.start({"-vvv", "-h", "-n"}));
        int status = service.waitForExit(10);
        std::string output = service.standardOutput() + service.standardError();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << output;
        EXPECT_NE(output.find("Tev2UI..."), std::string::npos) << output;
        /* Neither the run loop nor the exit handler (which darkens the LED bar) ran. */
        EXPECT_EQ(output.find("Entered UIProcess()"), std::string::npos) << output;
        EXPECT_EQ(output.find("Entered UIAtExitCallBack()"), std::string::npos) << output;
    });
}

}  // namespace

// SPDX-License-Identifier: MIT
/* Commands run as a pair of streams, and streams read to their end. */
#include "MiscTestSupport.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace {

using namespace misc_test;

OBHolder<OBArrayRef> MakeArguments(const std::vector<std::string> &texts)
{
    OBMutableArrayRef arguments = OBArrayCreateMutable(nullptr, 0, &kOBTypeArrayCallBacks);
    for (const std::string &text : texts)
        OBArrayAppendValue(arguments, MakeString(text).get());
    return OBHolder<OBArrayRef>(arguments);
}

/* The raw wait status of the child. */
int WaitFor(int32_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

bool WriteAll(OBWriteStreamRef stream, const std::string &bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        OBIndex count = OBWriteStreamWrite(stream, reinterpret_cast<const uint8_t *>(bytes.data()) + written,
                                           OBIndex(bytes.size() - written));
        if (count <= 0)
            return false;
        written += size_t(count);
    }
    return true;
}

/* A command whose whole output is read; the status is the raw wait status. */
struct CommandRun {
    bool started = false;
    std::string output;
    int status = -1;
};

CommandRun RunCommand(OBStringRef command, const std::vector<std::string> &arguments, const std::string &input = "")
{
    OBHolder<OBArrayRef> argumentArray = MakeArguments(arguments);
    OBReadStreamRef reader = nullptr;
    OBWriteStreamRef writer = nullptr;
    int32_t pid = -1;
    CommandRun run;
    run.started = _StreamCreateByExecutingCommand(command, argumentArray.get(), &reader, &writer, &pid);
    if (!run.started)
        return run;
    WriteAll(writer, input);
    OBRelease(writer); // the command sees the end of its input
    OBHolder<OBDataRef> output(_StreamCreateData(reader));
    OBRelease(reader);
    run.output = output ? Bytes(output.get()) : "<absent>";
    run.status = WaitFor(pid);
    return run;
}

bool ExitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class MiscCommandTest : public MiscTest {};

/* ---- Running commands ---- */

class MiscCatSizeTest : public MiscCommandTest, public ::testing::WithParamInterface<size_t> {};

// cat hands back what it is given; the reader ends exactly at the end.
TEST_P(MiscCatSizeTest, CatEchoesThroughThePair)
{
    std::string input(GetParam(), '\0');
    for (size_t i = 0; i < input.size(); i++)
        input[i] = char('a' + i % 23);
    CommandRun run = RunCommand(OBSTR("cat"), {"cat"}, input);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.output.size(), input.size());
    EXPECT_EQ(run.output, input);
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.status;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MiscCatSizeTest, ::testing::Values(0, 5, 8192, 8193, 40000));

TEST_F(MiscCommandTest, ArgumentsBecomeTheWholeArgumentVector)
{
    CommandRun cat = RunCommand(OBSTR("cat"), {"tev-cat", "/proc/self/cmdline"});
    ASSERT_TRUE(cat.started);
    EXPECT_EQ(cat.output, std::string("tev-cat\0/proc/self/cmdline\0", 27));

    CommandRun shell = RunCommand(OBSTR("sh"), {"sh", "-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "", "c"});
    ASSERT_TRUE(shell.started);
    EXPECT_EQ(shell.output, "zero|a b||c|");
    EXPECT_TRUE(ExitedWith(shell.status, 0));
}

// Descriptor 2 stays taken, by /dev/null: the command's error output goes
// nowhere and no file it opens becomes its standard error.
TEST_F(MiscCommandTest, StandardErrorOfTheCommandIsDevNull)
{
    CommandRun linkRun = RunCommand(OBSTR("readlink"), {"readlink", "/proc/self/fd/2"});
    ASSERT_TRUE(linkRun.started);
    EXPECT_EQ(linkRun.output, "/dev/null\n");

    CommandRun shell =
        RunCommand(OBSTR("sh"), {"sh", "-c", "echo lost >&2; exec 3>/dev/null; readlink /proc/self/fd/2"});
    ASSERT_TRUE(shell.started);
    EXPECT_EQ(shell.output, "/dev/null\n");
    EXPECT_TRUE(ExitedWith(shell.status, 0));
}

// A program that ignores SIGPIPE (as TevInitialize makes every device
// program do) still starts its commands with SIGPIPE at its default action.
TEST_F(MiscCommandTest, CommandStartsWithSigpipeAtItsDefault)
{
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    CommandRun status = RunCommand(OBSTR("grep"), {"grep", "SigIgn", "/proc/self/status"});
    sigaction(SIGPIPE, &saved, nullptr);

    ASSERT_TRUE(status.started);
    unsigned long long ignored = std::strtoull(status.output.c_str() + status.output.find('\t') + 1, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.output;
}

TEST_F(MiscCommandTest, CommandThatCannotRunEndsWith127)
{
    for (const char *command : {"tev-no-such-command", "/nonexistent/tev-no-such-command"}) {
        OBHolder<OBStringRef> name = MakeString(command);
        CommandRun run = RunCommand(name.get(), {command});
        ASSERT_TRUE(run.started) << command;
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(ExitedWith(run.status, 127)) << command << ": " << run.status;
    }
}

TEST_F(MiscCommandTest, StreamsNotAskedForAreNotMade)
{
    OBHolder<OBArrayRef> arguments = MakeArguments({"cat"});
    OBReadStreamRef reader = nullptr;
    int32_t pid = -1;
    ASSERT_TRUE(_StreamCreateByExecutingCommand(OBSTR("cat"), arguments.get(), &reader, nullptr, &pid));
    ASSERT_NE(reader, nullptr);
    ASSERT_GT(pid, 0);
    // The input's write end was closed: cat sees the end at once.
    OBHolder<OBDataRef> output(_StreamCreateData(reader));
    OBRelease(reader);
    EXPECT_EQ(Bytes(output.get()), "");
    EXPECT_TRUE(ExitedWith(WaitFor(pid), 0));
}

/* ---- Argument texts and vector: stack or default allocator ---- */

struct CommandLineCase {
    const char *name;
    int argumentCount; // the program's name included
    bool longArgument; // pushes the texts past 1024 bytes
    OBIndex allocations;
};

void PrintTo(const CommandLineCase &c, std::ostream *out)
{
    *out << c.name;
}

class MiscCommandLineTest : public MiscCommandTest, public ::testing::WithParamInterface<CommandLineCase> {
protected:
    static std::vector<std::string> Arguments(const CommandLineCase &c)
    {
        std::vector<std::string> arguments = {"echo"};
        for (int i = 1; i < c.argumentCount; i++)
            arguments.push_back(c.longArgument && i == 1 ? std::string(1500, 'L') : std::to_string(i));
        return arguments;
    }
};

TEST_P(MiscCommandLineTest, LargeCommandLinesAreAllocatedAndGivenBack)
{
    const CommandLineCase &c = GetParam();
    std::vector<std::string> texts = Arguments(c);
    OBHolder<OBArrayRef> arguments = MakeArguments(texts);
    OBIndex totalBefore = totalAllocations();
    OBIndex openBefore = openAllocations();
    int32_t pid = -1;
    ASSERT_TRUE(_StreamCreateByExecutingCommand(OBSTR("echo"), arguments.get(), nullptr, nullptr, &pid));
    EXPECT_EQ(totalAllocations() - totalBefore, c.allocations);
    EXPECT_EQ(openAllocations(), openBefore);
    WaitFor(pid);

    // And the program gets every argument.
    CommandRun run = RunCommand(OBSTR("echo"), texts);
    std::string expected;
    for (size_t i = 1; i < texts.size(); i++)
        expected += (i > 1 ? " " : "") + texts[i];
    EXPECT_EQ(run.output, expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, MiscCommandLineTest,
                         ::testing::Values(CommandLineCase{"FourteenArgumentsFit", 14, false, 0},
                                           CommandLineCase{"FifteenArguments", 15, false, 1},
                                           CommandLineCase{"LongArgument", 2, true, 1},
                                           CommandLineCase{"FifteenWithLongArgument", 15, true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Failures ---- */

/* The lowest `count` descriptor numbers not in use. */
std::vector<int> FreeDescriptorNumbers(int count)
{
    std::vector<int> numbers;
    for (int fd = 0; int(numbers.size()) < count; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            numbers.push_back(fd);
    }
    return numbers;
}

// With too few descriptors left, the first or the second pipe cannot be
// made: the call fails and leaves nothing open.
TEST_F(MiscCommandTest, FailedPipeReportsFailureAndLeavesNothingOpen)
{
    OBHolder<OBArrayRef> arguments = MakeArguments({"cat"});
    OBIndex openBefore = openAllocations();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> freeNumbers = FreeDescriptorNumbers(6);
    for (int free = 0; free <= 5; free++) {
        // Below this limit exactly `free` descriptor numbers are unused.
        rlimit tight = {rlim_t(freeNumbers[size_t(free)]), saved.rlim_max};
        OBReadStreamRef reader = nullptr;
        OBWriteStreamRef writer = nullptr;
        int32_t pid = -1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        bool started = _StreamCreateByExecutingCommand(OBSTR("cat"), arguments.get(), &reader, &writer, &pid);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

        EXPECT_EQ(started, free >= 4) << free << " descriptors free";
        if (started) {
            OBRelease(writer);
            OBRelease(reader);
            EXPECT_TRUE(ExitedWith(WaitFor(pid), 0));
        } else {
            EXPECT_EQ(reader, nullptr);
            EXPECT_EQ(writer, nullptr);
            EXPECT_EQ(pid, -1);
        }
        EXPECT_EQ(OpenDescriptorCount(), descriptors_) << free << " descriptors free";
        EXPECT_EQ(openAllocations(), openBefore);
    }
}

// Runs `body` in a child process and returns its exit status (-1: killed).
template <typename Body>
int InChildProcess(Body body)
{
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = WaitFor(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that may start no other one: fork fails, and the call gives
// back its streams, descriptors and memory.
TEST_F(MiscCommandTest, FailedForkReportsFailureAndLeavesNothingOpen)
{
    std::vector<std::string> texts = {"true", std::string(1500, 'L')};
    for (int i = 0; i < 15; i++)
        texts.push_back("x");
    OBHolder<OBArrayRef> arguments = MakeArguments(texts);
    enum { kOK, kSetupFailed, kStarted, kDescriptorsLeft, kMemoryLeft, kOutputWritten };
    int result = InChildProcess([&] {
        if (getuid() == 0 && setuid(65534) != 0)
            return int(kSetupFailed);
        prctl(PR_SET_DUMPABLE, 1); // keep /proc/self/fd readable
        rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return int(kSetupFailed);
        int descriptors = OpenDescriptorCount();
        OBIndex open = openAllocations();
        OBReadStreamRef reader = nullptr;
        OBWriteStreamRef writer = nullptr;
        int32_t pid = -1;
        if (_StreamCreateByExecutingCommand(OBSTR("true"), arguments.get(), &reader, &writer, &pid))
            return int(kStarted);
        if (reader != nullptr || writer != nullptr || pid != -1)
            return int(kOutputWritten);
        if (OpenDescriptorCount() != descriptors)
            return int(kDescriptorsLeft);
        if (openAllocations() != open)
            return int(kMemoryLeft);
        return int(kOK);
    });
    if (result == kSetupFailed || result == kStarted)
        GTEST_SKIP() << "fork cannot be made to fail here (" << result << ")";
    EXPECT_EQ(result, kOK);
}

// A process may run with standard descriptors closed; the pipes then take
// those numbers, and the child must still get its input and output right.
TEST_F(MiscCommandTest, WorksWithStandardDescriptorsClosed)
{
    for (int closed : {1, 2, 3}) {
        int result = InChildProcess([&] {
            for (int fd = 0; fd < closed; fd++)
                close(fd);
            CommandRun run = RunCommand(OBSTR("cat"), {"cat"}, "ping");
            if (!run.started)
                return 1;
            if (run.output != "ping")
                return 2;
            return ExitedWith(run.status, 0) ? 0 : 3;
        });
        EXPECT_EQ(result, 0) << closed << " standard descriptors closed";
    }
}

/* ---- Reading streams ---- */

TEST_F(MiscCommandTest, FailedStreamReadGivesNoData)
{
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    OBReadStreamRef reader = nullptr;
    OBStreamCreatePairWithSocket(nullptr, fd, &reader, nullptr);
    ASSERT_NE(reader, nullptr);
    OBReadStreamOpen(reader);
    EXPECT_EQ(_StreamCreateData(reader), nullptr);
    OBRelease(reader);
}

} // namespace

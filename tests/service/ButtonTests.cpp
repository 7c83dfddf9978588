// SPDX-License-Identifier: MIT
/*
 * ButtonTests.cpp - starting the helper command for an erase or a reset:
 * the command is read by the service before the fork, so a child never
 * uses the database connection it shares with the service; failures to
 * start it.
 */
#include "ButtonPrivate.h"
#include "ButtonTestSupport.h"
#include "ConfigurationPrivate.h"
#include "StatusPrivate.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstddef>
#include <fstream>
#include <sys/stat.h>

namespace {

/* ---- Children that stop right after the fork ---- */

bool gStopChildAfterFork = false;

void StopChildAfterFork(void)
{
    if (gStopChildAfterFork)
        raise(SIGSTOP);
}

/* Children forked while `stopped` is set stop before they run a line of
 * their own, until SIGCONT. */
void StopChildrenAfterFork(bool stopped)
{
    static bool registered = false;
    if (!registered) {
        pthread_atfork(nullptr, nullptr, StopChildAfterFork);
        registered = true;
    }
    gStopChildAfterFork = stopped;
}

class ButtonCommandTest : public ButtonWorldTest {
protected:
    const std::string standIn = std::string(STANDIN_BIN_DIR) + "/TevSudo";

    void TearDown() override
    {
        StopChildrenAfterFork(false);
        ButtonWorldTest::TearDown();
    }

    /* A release after `held` ticks. */
    void release(int32_t held)
    {
        __button.logger_button_timer = held;
        __status.in_status = 0;
        handle_button_down();
        EXPECT_EQ(__button.logger_button_timer, 0);
    }
};

TEST_F(ButtonCommandTest, CommandIsReadByTheServiceBeforeTheFork)
{
    redis({"HSET", "device.environment", "sudoPath", standIn});
    const long long readsBefore = server().commandCalls("hget");

    StopChildrenAfterFork(true);
    release(7);
    StopChildrenAfterFork(false);

    std::vector<pid_t> children = startedChildren();
    ASSERT_EQ(children.size(), 1u);
    const pid_t child = children[0];
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;

    /* The child has not run a line yet, and the command was read. */
    EXPECT_EQ(server().commandCalls("hget"), readsBefore + 1);
    const long long commandsBefore = CommandsRun(server());

    kill(child, SIGCONT);
    status = reap(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    EXPECT_EQ(CommandsRun(server()), commandsBefore) << "the child sent commands to the server";
    std::vector<StandInRun> runs = standInRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{standIn, "--erase-data"}));
    std::vector<LogLine> inChild;
    for (const LogLine &line : buttonLines())
        if (line.pid == child)
            inChild.push_back(line);
    EXPECT_EQ(inChild,
              (std::vector<LogLine>{{child, "result of fork is 0"}, {child, "executing sudo command " + standIn}}));
}

TEST_F(ButtonCommandTest, EachActionReadsTheCommandOnce)
{
    redis({"HSET", "device.environment", "sudoPath", standIn});
    const long long readsBefore = server().commandCalls("hget");

    const int32_t holds[] = {5, 12, 9, 15, 10};
    for (int32_t held : holds)
        release(held);
    std::vector<int> statuses = reapStarted();

    ASSERT_EQ(statuses.size(), std::size(holds));
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(server().commandCalls("hget"), readsBefore + static_cast<long long>(std::size(holds)));
    EXPECT_EQ(standInRuns().size(), std::size(holds));

    /* Short holds and dry runs read nothing. */
    release(4);
    __configuration.__dryrun = true;
    release(8);
    release(11);
    EXPECT_EQ(server().commandCalls("hget"), readsBefore + static_cast<long long>(std::size(holds)));
}

/* While the children start, the service keeps using its connection; every
 * reply it reads is the reply to its own request. */
TEST_F(ButtonCommandTest, BusyServiceConnectionIsNotDisturbed)
{
    constexpr int kFields = 300;
    redis({"HSET", "device.environment", "sudoPath", standIn});
    for (int i = 0; i < kFields; i++)
        redis({"HSET", "button.busy", "f" + std::to_string(i), "v" + std::to_string(i)});

    int wrong = 0;
    for (int round = 0; round < 4; round++) {
        release(round % 2 == 0 ? 7 : 13);
        for (int i = 0; i < kFields; i++) {
            OBHolder<OBStringRef> field(
                OBStringCreateWithCString(nullptr, ("f" + std::to_string(i)).c_str(), kOBStringEncodingUTF8));
            OBHolder<OBStringRef> value(
                DatabaseCopyStringValue(__configuration.__configurationDatabase, OBSTR("button.busy"), field.get()));
            const char *text = value ? OBStringGetCStringPtr(value.get(), kOBStringEncodingUTF8) : nullptr;
            if (text == nullptr || std::string(text) != "v" + std::to_string(i))
                wrong++;
        }
    }
    std::vector<int> statuses = reapStarted();

    EXPECT_EQ(wrong, 0) << "replies crossed on the shared connection";
    ASSERT_EQ(statuses.size(), 4u);
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<StandInRun> runs = standInRuns();
    ASSERT_EQ(runs.size(), 4u);
    for (const StandInRun &run : runs) {
        ASSERT_EQ(run.argv.size(), 2u);
        EXPECT_EQ(run.argv[0], standIn);
    }
}

/* The configured text is run as it is, without a shell and without a
 * fallback to the default: a file of root's that exec refuses (it has no
 * execute bit) ends the child. */
TEST_F(ButtonCommandTest, ProgramThatCannotRunEndsTheChildWith127)
{
    const std::string missing = server().directory() + "/TevSudo";
    {
        std::ofstream file(missing);
        file << "not a program\n";
    }
    ASSERT_EQ(chmod(missing.c_str(), 0644), 0);
    redis({"HSET", "device.environment", "sudoPath", missing});
    release(6);
    std::vector<int> statuses = reapStarted();

    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 127) << "status " << statuses[0];
    const pid_t child = startedChildren()[0];
    std::vector<LogLine> service, inChild;
    for (const LogLine &line : buttonLines())
        (line.pid == child ? inChild : service).push_back(line);
    EXPECT_EQ(service, (std::vector<LogLine>{{getpid(), "should erase flash now"},
                                             {getpid(), "result of fork is " + std::to_string(child)},
                                             {getpid(), "Sudo process started"}}));
    EXPECT_EQ(inChild,
              (std::vector<LogLine>{{child, "result of fork is 0"}, {child, "executing sudo command " + missing}}));
    EXPECT_TRUE(standInRuns().empty());
}

/* A configured command that holds a NUL cannot be handed to exec. */
TEST_F(ButtonCommandTest, CommandWithANulIsNotStarted)
{
    redis({"HSET", "device.environment", "sudoPath", std::string("TevSudo\0--format", 16)});
    release(11);
    EXPECT_EQ(buttonLines(), (std::vector<LogLine>{{getpid(), "should reset to factory defaults now"},
                                                   {getpid(), "Unable to start erase command"}}));
    EXPECT_TRUE(standInRuns().empty());
}

/* ---- A fork that fails ---- */

/* Makes every new process fail with EAGAIN in the calling process. */
bool ForbidNewProcesses(void)
{
    // clang-format off
    struct sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 3, 0),
#ifdef __NR_clone3
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
#endif
#ifdef __NR_fork
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    // clang-format on
    struct sock_fprog program = {static_cast<unsigned short>(std::size(rules)), rules};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ButtonCommandTest, FailedForkIsReportedAndTheHoldEnds)
{
    redis({"HSET", "device.environment", "sudoPath", standIn});
    /* The service runs in a process of its own that cannot fork. */
    pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        if (!ForbidNewProcesses())
            _exit(2);
        __button.logger_button_timer = 9;
        __status.in_status = 0;
        handle_button_down();
        _exit(__button.logger_button_timer == 0 ? 0 : 1);
    }
    int status = reap(service);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no seccomp filter can be installed here (qemu-user refuses them)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the hold counter is back at 0";

    EXPECT_EQ(buttonLines(), (std::vector<LogLine>{{service, "should erase flash now"},
                                                   {service, "result of fork is -1"},
                                                   {service, "Unable to start erase command"}}));
    EXPECT_TRUE(standInRuns().empty());
}

} // namespace

/*
 * Starting a helper command: what is read from "device.environment" and
 * what is refused before any child is started, the child's command line,
 * and how each caller treats a command that cannot be run.
 */
#include "ServiceProcessHarness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Argv = std::vector<std::string>;

/* ---- Reading and checking the command ---- */

struct ReadCase {
    const char *name;
    bool stored;         /* else no value at all */
    std::string value;   /* the stored bytes */
    const char *refusal; /* why it is refused, or none */
    std::string path;    /* the command read, when not refused */
};

void PrintTo(const ReadCase &read, std::ostream *out)
{
    *out << read.name;
}

const std::string kLongest = "/" + std::string(1022, 'x'); /* 1023 bytes: the buffer with its NUL */

const ReadCase kReadCases[] = {
    {"NoValueGivesTheDefault", false, "", nullptr, "TevSudo"},
    {"NameSearchedInPath", true, "TevTransfer", nullptr, "TevTransfer"},
    {"AbsolutePath", true, "/usr/sbin/TevSudo", nullptr, "/usr/sbin/TevSudo"},
    {"Blanks", true, " Tev Sudo ", nullptr, " Tev Sudo "},
    {"LongestThatFits", true, kLongest, nullptr, kLongest},
    {"Empty", true, "", "empty", ""},
    {"OneByteTooLong", true, kLongest + "y", "longer than a path buffer holds", ""},
    {"HoldsANul", true, std::string("TevSudo\0--format", 16), "holds a NUL", ""},
    {"NotUtf8", true, "Tev\xff\xfeSudo", "not UTF-8 text", ""},
};

class HelperCommandReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HelperCommandReading, RefusesWhatCannotBeRunBeforeAnyChild)
{
    const ReadCase &c = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        if (c.stored)
            service.SetHashField("device.environment", "sudoCommand", c.value);
        service.TakeLogLines();

        HelperCommand command;
        const bool usable = HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo"));

        EXPECT_EQ(usable, c.refusal == nullptr);
        if (usable) {
            EXPECT_EQ(std::string(command.path), c.path);
            EXPECT_EQ(service.TakeLogLines(), Lines{});
        } else {
            EXPECT_EQ(service.TakeLogLines(),
                      Lines{std::string("the command in device.environment/sudoCommand cannot be run: ") + c.refusal});
        }
        EXPECT_FALSE(HasChildren());
    });
}

INSTANTIATE_TEST_SUITE_P(Values, HelperCommandReading, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

/* ---- Starting it ---- */

struct Started {
    pid_t pid = 0;
    siginfo_t ended = {}; /* how it ended */
};

/* Configures `configured` as the helper command, starts it with `argv`
 * and waits for its end, which the signal window then reaps. */
Started StartConfigured(ServiceProcessHarness &service, const char *configured, const char *const argv[])
{
    Started started;
    service.SetHashField("device.environment", "sudoCommand", configured);
    HelperCommand command;
    EXPECT_TRUE(HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo")));
    started.pid = HelperCommandStart(&command, argv);
    EXPECT_GT(started.pid, 0);
    EXPECT_TRUE(WaitUntilEnded(started.pid, &started.ended));
    service.SignalWindow();
    EXPECT_FALSE(HasChildren());
    return started;
}

TEST(HelperCommandStart, RunsTheCommandWithTheCallersArgv)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const char *const argv[] = {"given-name", "--one", "two", nullptr};
        Started started = StartConfigured(service, STANDIN_BIN_DIR "/TevTransfer", argv);
        EXPECT_EQ(started.ended.si_code, CLD_EXITED);
        EXPECT_EQ(started.ended.si_status, 0);
        auto runs = service.StandInRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].pid, started.pid);
        EXPECT_EQ(runs[0].argv, (Argv{"given-name", "--one", "two"}));
    });
}

TEST(HelperCommandStart, ChildWhoseExecFailsEndsWith127)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const char *const argv[] = {"TevSudo", nullptr};
        Started started = StartConfigured(service, "/nonexistent/TevSudo", argv);
        EXPECT_EQ(started.ended.si_code, CLD_EXITED);
        EXPECT_EQ(started.ended.si_status, 127);
        EXPECT_TRUE(service.StandInRuns().empty());
    });
}

/* ---- A command that cannot be run, as each caller treats it ---- */

enum class Caller { Button, Recovery, Transfer };

struct RefusedCase {
    const char *name;
    Caller caller;
    std::string value;
};

void PrintTo(const RefusedCase &refused, std::ostream *out)
{
    *out << refused.name;
}

const char *SubKeyOf(Caller caller)
{
    switch (caller) {
    case Caller::Button: return "sudoPath";
    case Caller::Recovery: return "sudoCommand";
    case Caller::Transfer: return "transferCommand";
    }
    return "";
}

class HelperCommandRefused : public ::testing::TestWithParam<RefusedCase> {};

/* Each treats it as a start that failed: the button reports it and ends
 * the hold, the recovery starts nothing but still counts the attempt, the
 * transfer fails for that card.  No child is started, and no default
 * command runs in the configured one's place. */
TEST_P(HelperCommandRefused, IsAStartThatFailed)
{
    const RefusedCase &c = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetHashField("device.environment", SubKeyOf(c.caller), c.value);
        service.TakeLogLines();
        const std::string refusal =
            std::string("the command in device.environment/") + SubKeyOf(c.caller) + " cannot be run: ";

        switch (c.caller) {
        case Caller::Button: {
            logger_button_timer = 7;
            in_status = 0;
            handle_button_down();
            EXPECT_EQ(logger_button_timer, 0);
            Lines lines = service.TakeLogLines();
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "should erase flash now");
            EXPECT_EQ(lines[1].rfind(refusal, 0), 0u) << lines[1];
            EXPECT_EQ(lines[2], "Unable to start erase command");
            break;
        }
        case Caller::Recovery: {
            __RecoverIpTries = 2;
            __PerformRecoverIP();
            EXPECT_EQ(__RecoverIpTries, 3) << "the attempt counts";
            EXPECT_EQ(__RecoverIpPid, 0);
            Lines lines = service.TakeLogLines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "__PerformRecoverIP()");
            EXPECT_EQ(lines[1].rfind(refusal, 0), 0u) << lines[1];
            break;
        }
        case Caller::Transfer: {
            __sdCardTransferPhase = kSdCardTransferPhaseWaiting;
            __SdCard_StartTevTransfer(kSdCardTransferOperationBackupDataAndUpdateFirmware);
            EXPECT_EQ(__sdCardTransferPhase, kSdCardTransferPhaseFailed);
            EXPECT_EQ(__sdCardTransferPid, 0);
            Lines lines = service.TakeLogLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(refusal, 0), 0u) << lines[0];
            break;
        }
        }
        EXPECT_FALSE(HasChildren());
        EXPECT_TRUE(service.StandInRuns().empty());
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Callers, HelperCommandRefused,
    ::testing::Values(RefusedCase{"ButtonEmpty", Caller::Button, ""},
                      RefusedCase{"ButtonNotUtf8", Caller::Button, "Tev\xffSudo"},
                      RefusedCase{"ButtonTooLong", Caller::Button, "/" + std::string(1100, 'x')},
                      RefusedCase{"RecoveryEmpty", Caller::Recovery, ""},
                      RefusedCase{"RecoveryNotUtf8", Caller::Recovery, "Tev\xffSudo"},
                      RefusedCase{"TransferEmpty", Caller::Transfer, ""},
                      RefusedCase{"TransferNotUtf8", Caller::Transfer, "Tev\xffTransfer"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace

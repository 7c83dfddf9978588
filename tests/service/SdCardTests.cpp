// SPDX-License-Identifier: MIT
/*
 * The SD-card transfer phase machine: every phase against every state of
 * the slot, then the course of real cards, with the stand-in as the
 * transfer tool and real signals.
 */
#include "SdCardPrivate.h"
#include "ServiceProcessTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Argv = std::vector<std::string>;

// The whole vector is compared, so argv[0] and the order of the options count too. A poll in phase
// Idle starts the tool with this line for a writable card and with the query line below for a
// read-only one.
const Argv kBackupArgv = {"TevTransfer", "--backup-data", "--update-firmware"};
const Argv kQueryArgv = {"TevTransfer", "--query"};

// The phase in this line is the one the poll found, not the one it leaves: a poll that moves a
// writable card from Idle (1) to Running (3) logs "SD-Card writable (phase=1)". Every card other
// than Writable is spelled "readonly" here, so callers leave the line out for Card::Absent.
std::string CardLine(Card card, int phase)
{
    return std::string(card == Card::Writable ? "SD-Card writable" : "SD-Card readonly") +
           " (phase=" + std::to_string(phase) + ")";
}

/* Waits for the tool to end and lets the signal window reap it; drops
 * the log lines so far (the window logs each waitpid call). */
void FinishTool(ServiceProcessHarness &service, pid_t pid)
{
    // Callers pass the recorded pid straight after a poll, and 0 there means that no tool was
    // started. A failed ASSERT returns from this helper only; the test body that called it goes
    // on.
    ASSERT_GT(pid, 0);
    // This waits for the end but leaves the child to be reaped. That is why a test may call
    // WaitUntilEnded itself to look at the siginfo and still hand the same pid to FinishTool
    // afterwards.
    ASSERT_TRUE(WaitUntilEnded(pid)) << "the tool did not end";
    service.SignalWindow();
    service.TakeLogLines();
    // A cleared pid is what lets a later poll with the card out leave Running. Were it kept, that
    // poll would go on signalling a process that is gone.
    EXPECT_EQ(__sdCard.__sdCardTransferPid, 0);
    EXPECT_FALSE(HasZombieChild());
}

/* The tool `pid` ends and is reaped (FinishTool); it was the only run, with `argv`. */
void FinishToolRanOnce(ServiceProcessHarness &service, pid_t pid, const Argv &argv)
{
    FinishTool(service, pid);
    auto runs = service.StandInRuns();
    // ASSERT and not EXPECT, because runs[0] below would be read out of bounds if the tool had
    // left no record.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].pid, pid);
    EXPECT_EQ(runs[0].argv, argv);
}

/* ---- One poll in every situation ---- */

struct PollCell {
    // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    // A plain integer type, which lets the table also hold values that are no phase at all (7 and
    // -1). For those a poll logs the card line, if a card is in, and leaves the phase alone.
    SdCardTransferPhase phase;
    Card card;
    // What the previous poll saw, loaded into __sdCardPresent. In the table it decides between the
    // two Failed cells without a card: true logs "(writing failed because of ejecting)", false
    // logs nothing, and both go to Idle.
    bool wasPresent;
    bool toolRunning;    /* a live tool is recorded in __sdCard.__sdCardTransferPid */
    // Expected after the card line, which the test adds by itself for a card that is in. With
    // nullptr that card line must be the only output, or with Card::Absent there must be none.
    const char *message; /* the cell's own log line, if any */
    // The phase directly after the poll, before any signal window. A cell that starts a tool
    // therefore says Running, and the test checks for Succeeded separately once the tool is
    // reaped.
    SdCardTransferPhase next;
    // An empty vector doubles as the mark that the poll must not start a tool, so a started one is
    // listed with its argv[0].
    Argv started; /* the tool's command line, when the cell starts one */
};

// clang-format off
const PollCell kPollCells[] = {
    {"Unknown_Absent", kSdCardTransferPhaseUnknown, Card::Absent, false, false, "phase unknown", kSdCardTransferPhaseIdle, {}},
    {"Unknown_Writable", kSdCardTransferPhaseUnknown, Card::Writable, true, false, "sdCard still inserted since startup", kSdCardTransferPhaseUnknown, {}},
    {"Unknown_ReadOnly", kSdCardTransferPhaseUnknown, Card::ReadOnly, true, false, "sdCard still inserted since startup", kSdCardTransferPhaseUnknown, {}},

    {"Idle_Absent", kSdCardTransferPhaseIdle, Card::Absent, false, false, "(waiting for sd-card)", kSdCardTransferPhaseIdle, {}},
    {"Idle_Writable", kSdCardTransferPhaseIdle, Card::Writable, false, false, nullptr, kSdCardTransferPhaseRunning, kBackupArgv},
    {"Idle_ReadOnly", kSdCardTransferPhaseIdle, Card::ReadOnly, false, false, nullptr, kSdCardTransferPhaseRunning, kQueryArgv},

    {"Starting_Absent", kSdCardTransferPhaseStarting, Card::Absent, false, false, "unhandled transfer phase 2", kSdCardTransferPhaseStarting, {}},
    {"Starting_Writable", kSdCardTransferPhaseStarting, Card::Writable, true, false, "unhandled transfer phase 2", kSdCardTransferPhaseStarting, {}},
    {"Starting_ReadOnly", kSdCardTransferPhaseStarting, Card::ReadOnly, true, false, "unhandled transfer phase kSdCardTransferPhaseStarting", kSdCardTransferPhaseStarting, {}},

    {"Running_Absent_ToolReaped", kSdCardTransferPhaseRunning, Card::Absent, false, false, nullptr, kSdCardTransferPhaseIdle, {}},
    {"Running_Absent_ToolRunning", kSdCardTransferPhaseRunning, Card::Absent, true, true, nullptr, kSdCardTransferPhaseRunning, {}},
    {"Running_Writable", kSdCardTransferPhaseRunning, Card::Writable, true, true, "still transferring ...", kSdCardTransferPhaseRunning, {}},
    {"Running_ReadOnly", kSdCardTransferPhaseRunning, Card::ReadOnly, true, true, "unhandled transfer phase kSdCardTransferPhaseRunning", kSdCardTransferPhaseRunning, {}},

    {"Succeeded_Absent", kSdCardTransferPhaseSucceeded, Card::Absent, true, false, nullptr, kSdCardTransferPhaseIdle, {}},
    {"Succeeded_Writable", kSdCardTransferPhaseSucceeded, Card::Writable, true, false, nullptr, kSdCardTransferPhaseWaiting, {}},
    {"Succeeded_ReadOnly", kSdCardTransferPhaseSucceeded, Card::ReadOnly, true, false, nullptr, kSdCardTransferPhaseWaiting, {}},

    {"Failed_Absent_JustEjected", kSdCardTransferPhaseFailed, Card::Absent, true, false, "(writing failed because of ejecting)", kSdCardTransferPhaseIdle, {}},
    {"Failed_Absent_AlreadyOut", kSdCardTransferPhaseFailed, Card::Absent, false, false, nullptr, kSdCardTransferPhaseIdle, {}},
    {"Failed_Writable", kSdCardTransferPhaseFailed, Card::Writable, true, false, "writing data failed", kSdCardTransferPhaseFailed, {}},
    {"Failed_ReadOnly", kSdCardTransferPhaseFailed, Card::ReadOnly, true, false, "unhandled transfer phase kSdCardTransferPhaseFailed", kSdCardTransferPhaseFailed, {}},

    {"Waiting_Absent", kSdCardTransferPhaseWaiting, Card::Absent, true, false, nullptr, kSdCardTransferPhaseIdle, {}},
    {"Waiting_Writable", kSdCardTransferPhaseWaiting, Card::Writable, true, false, "(waiting for sd-card to be ejected)", kSdCardTransferPhaseWaiting, {}},
    {"Waiting_ReadOnly", kSdCardTransferPhaseWaiting, Card::ReadOnly, true, false, "unhandled transfer phase kSdCardTransferPhaseWaiting", kSdCardTransferPhaseWaiting, {}},

    {"OutOfRange_Absent", 7, Card::Absent, false, false, nullptr, 7, {}},
    {"OutOfRange_Writable", 7, Card::Writable, true, false, nullptr, 7, {}},
    {"Negative_ReadOnly", -1, Card::ReadOnly, true, false, nullptr, -1, {}},
};
// clang-format on

void PrintTo(const PollCell &cell, std::ostream *out)
{
    *out << cell.name;
}

// The fixture is empty on purpose: the harness and the __sdCard fields are set up inside the
// sandbox block of each test, not in a SetUp outside it.
class SdCardPoll : public ::testing::TestWithParam<PollCell> {};

// Each cell writes the state directly into __sdCard instead of polling its way there, which also
// reaches phases such as Starting that the courses below never stop in. One poll follows, then the
// log, the phase and the present flag are compared, and last the fate of any tool.
TEST_P(SdCardPoll, LogsAndMovesAsTheTableSays)
{
    const PollCell &cell = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetCard(cell.card);
        pid_t livePid = 0;
        if (cell.toolRunning) {
            service.SetStandIn({.exitCode = "0", .sleepMs = 20000, .honoursTerm = true});
            livePid = StartStandIn("TevTransfer");
            ASSERT_GT(livePid, 0);
            service.SetStandIn({});
        }
        __sdCard.__sdCardTransferPhase = cell.phase;
        __sdCard.__sdCardTransferPid = livePid;
        __sdCard.__sdCardPresent = cell.wasPresent;
        service.TakeLogLines();

        SdCard_Handling();

        Lines expected;
        if (cell.card != Card::Absent)
            expected.push_back(CardLine(cell.card, cell.phase));
        if (cell.message != nullptr)
            expected.push_back(cell.message);
        EXPECT_EQ(service.TakeLogLines(), expected);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, cell.next);
        EXPECT_EQ(__sdCard.__sdCardPresent, cell.card != Card::Absent);

        if (!cell.started.empty()) {
            // The pid is read after the poll, which has just recorded it. For Idle_Writable this
            // expects one run of TevTransfer with --backup-data and --update-firmware.
            FinishToolRanOnce(service, __sdCard.__sdCardTransferPid, cell.started);
            EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded);
        }
        if (livePid > 0) {
            /* Only a card taken out stops the tool. */
            siginfo_t ended = {};
            // The two limits serve opposite ends. With the card out, 10 is a generous upper bound
            // that is normally not used up; with a card in, the tool is expected to live on, so
            // the 0.2 is waited out in full each time and is kept short.
            bool stopped = WaitUntilEnded(livePid, &ended, cell.card == Card::Absent ? 10 : 0.2);
            EXPECT_EQ(stopped, cell.card == Card::Absent);
            if (stopped) {
                // CLD_KILLED means the signal itself ended the tool, and only then is si_status a
                // signal number. A tool that returned from main would show CLD_EXITED with its
                // exit code there.
                EXPECT_EQ(ended.si_code, CLD_KILLED);
                EXPECT_EQ(ended.si_status, SIGTERM);
            }
            // Ends the tool in the cells where it had to survive the poll. Where SIGTERM has
            // already ended it, it is still unreaped, so its pid cannot have passed to another
            // process and the signal does nothing.
            kill(livePid, SIGKILL);
            FinishTool(service, livePid);
        }
        if (cell.started.empty() && livePid == 0) {
            EXPECT_TRUE(service.StandInRuns().empty());
        }
        EXPECT_FALSE(HasChildren());
    });
}

// The generator turns a cell into a readable name, such as
// EveryPhaseAndCard/SdCardPoll.LogsAndMovesAsTheTableSays/Idle_Writable, which can be used with
// --gtest_filter.
INSTANTIATE_TEST_SUITE_P(EveryPhaseAndCard, SdCardPoll, ::testing::ValuesIn(kPollCells),
                         [](const ::testing::TestParamInfo<PollCell> &info) { return std::string(info.param.name); });

/* ---- The course of a card ---- */

TEST(SdCardCourse, CardPresentAtStartIsServedOnlyAfterItWasTakenOut)
{
    // No phase is set here, unlike in most courses below: the test relies on the service starting
    // in Unknown, which the phase=0 in the first log line confirms. Only a poll that finds the
    // slot empty leads on to Idle.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetCard(Card::Writable);
        for (int poll = 0; poll < 3; poll++) {
            SdCard_Handling();
            // The extra parentheses around Lines{...} keep the preprocessor from splitting the
            // macro's arguments at the comma between the braces.
            EXPECT_EQ(service.TakeLogLines(),
                      (Lines{CardLine(Card::Writable, 0), "sdCard still inserted since startup"}));
        }
        EXPECT_TRUE(service.StandInRuns().empty());
        EXPECT_FALSE(HasChildren());

        service.SetCard(Card::Absent);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), (Lines{"phase unknown"}));
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);

        service.SetCard(Card::Writable);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), (Lines{CardLine(Card::Writable, 1)}));
        FinishToolRanOnce(service, __sdCard.__sdCardTransferPid, kBackupArgv);
    });
}

// The full course through the phase numbers is 0 -> 1 with the slot empty, 1 -> 3 when the card
// comes, 3 -> 4 when the tool is reaped, 4 -> 6 at the next poll, 6 -> 1 when the card goes, and 1
// -> 3 again for the next card. Polls make all of these steps except 3 -> 4, which belongs to the
// signal window.
TEST(SdCardCourse, WritableCardIsBackedUpThenWaitsForRemovalThenServesTheNextCard)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        service.SetCard(Card::Absent);
        SdCard_Handling(); /* Unknown -> Idle */
        service.TakeLogLines();

        service.SetCard(Card::Writable);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), (Lines{CardLine(Card::Writable, 1)}));
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseRunning);
        pid_t pid = __sdCard.__sdCardTransferPid;
        ASSERT_GT(pid, 0);

        SdCard_Handling(); /* not reaped yet: still at work as far as the service knows */
        EXPECT_EQ(service.TakeLogLines(), (Lines{CardLine(Card::Writable, 3), "still transferring ..."}));

        FinishTool(service, pid);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), (Lines{CardLine(Card::Writable, 4)}));
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseWaiting);
        for (int poll = 0; poll < 2; poll++) {
            // Waiting must hold for as long as the card stays in. If it fell back to Idle, the
            // same card would be backed up again at the following poll.
            SdCard_Handling();
            EXPECT_EQ(service.TakeLogLines(),
                      (Lines{CardLine(Card::Writable, 6), "(waiting for sd-card to be ejected)"}));
        }
        EXPECT_EQ(service.StandInRuns().size(), 1u) << "one run per card";

        service.SetCard(Card::Absent);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), Lines{});
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);

        service.SetCard(Card::Writable);
        SdCard_Handling();
        FinishTool(service, __sdCard.__sdCardTransferPid);
        auto runs = service.StandInRuns();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1].argv, kBackupArgv);
        EXPECT_NE(runs[1].pid, runs[0].pid);
    });
}

// Here no poll sees Succeeded with the card still in, so Waiting is skipped: 4 -> 1 instead of 4
// -> 6 -> 1. The empty log shows that a card pulled after a finished transfer is not reported as a
// failure.
TEST(SdCardCourse, SucceededGoesStraightToIdleWhenTheCardIsAlreadyOut)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        service.SetCard(Card::Writable);
        SdCard_Handling();
        FinishTool(service, __sdCard.__sdCardTransferPid);
        service.SetCard(Card::Absent);
        service.TakeLogLines();
        SdCard_Handling();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
        EXPECT_EQ(service.TakeLogLines(), Lines{});
    });
}

TEST(SdCardCourse, RemovalWhileRunningSendsSigtermUntilTheToolIsReaped)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        service.SetStandIn({.exitCode = "0", .sleepMs = 20000, .honoursTerm = true});
        service.SetCard(Card::Writable);
        SdCard_Handling();
        pid_t pid = __sdCard.__sdCardTransferPid;
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(service.WaitForStandInRuns(1));

        service.SetCard(Card::Absent);
        service.TakeLogLines();
        SdCard_Handling();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseRunning);
        siginfo_t ended = {};
        ASSERT_TRUE(WaitUntilEnded(pid, &ended)) << "the tool did not get SIGTERM";
        EXPECT_EQ(ended.si_code, CLD_KILLED);
        EXPECT_EQ(ended.si_status, SIGTERM);

        SdCard_Handling(); /* not reaped yet: asks again, phase stays */
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseRunning);
        EXPECT_EQ(__sdCard.__sdCardTransferPid, pid);

        FinishTool(service, pid);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseFailed);
        SdCard_Handling(); /* the card was already out at the previous poll */
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
        EXPECT_EQ(service.TakeLogLines(), Lines{});
    });
}

TEST(SdCardCourse, ToolThatKeepsSigtermBlockedRunsOnAndIsAskedAtEveryPoll)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        service.SetStandIn({.exitCode = "0", .sleepMs = 300});
        service.SetCard(Card::ReadOnly);
        SdCard_Handling();
        pid_t pid = __sdCard.__sdCardTransferPid;
        service.SetCard(Card::Absent);
        SdCard_Handling();
        SdCard_Handling();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseRunning);
        /* The signal stays pending in the tool, which finishes its work. */
        siginfo_t ended = {};
        ASSERT_TRUE(WaitUntilEnded(pid, &ended));
        EXPECT_EQ(ended.si_code, CLD_EXITED);
        FinishTool(service, pid);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded);
        SdCard_Handling();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
    });
}

// Running with pid 0 is the state of a tool already reaped, so one poll with the card out is
// enough to reach Idle. As SIGTERM is blocked here, a stray one would not end the test but stay
// pending, which is why sigpending can show it.
TEST(SdCardCourse, NoSignalIsSentWithoutAProcessId)
{
    TEV_IN_SERVICE_SANDBOX({
        /* kill() with 0 would reach this body's whole process group, the
         * body itself included, where SIGTERM is blocked and would wait. */
        ServiceProcessHarness service;
        service.SetCard(Card::Absent);
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseRunning;
        __sdCard.__sdCardTransferPid = 0;
        SdCard_Handling();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGTERM));
    });
}

// The exit code of 1 is what makes the signal window choose Failed (5). Unlike after a removal
// during the transfer, the poll before the card goes still saw it in, so taking it out logs the
// ejecting message once on the way to Idle.
TEST(SdCardCourse, FailureWhileInsertedIsReportedUntilTheCardIsTakenOut)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        service.SetStandIn({.exitCode = "1"});
        service.SetCard(Card::Writable);
        SdCard_Handling();
        FinishTool(service, __sdCard.__sdCardTransferPid);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseFailed);
        service.TakeLogLines();

        for (int poll = 0; poll < 2; poll++) {
            // Failed is not left while the card is in, and every poll repeats the message without
            // starting another tool.
            SdCard_Handling();
            EXPECT_EQ(service.TakeLogLines(), (Lines{CardLine(Card::Writable, 5), "writing data failed"}));
        }
        service.SetCard(Card::Absent);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), (Lines{"(writing failed because of ejecting)"}));
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseIdle);
        EXPECT_EQ(service.StandInRuns().size(), 1u) << "nothing is retried for the card";
    });
}

// The log is taken once for two polls, hence three lines: the card line with phase 1 from the poll
// that starts the query, then the card line with phase 3 and the message from the second. That
// message is only logged; the running query is not disturbed and ends as the only run.
TEST(SdCardCourse, ReadOnlyCardIsOnlyQueried)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        service.SetCard(Card::ReadOnly);
        SdCard_Handling();
        pid_t pid = __sdCard.__sdCardTransferPid;
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(), (Lines{CardLine(Card::ReadOnly, 1), CardLine(Card::ReadOnly, 3),
                                                 "unhandled transfer phase kSdCardTransferPhaseRunning"}));
        FinishToolRanOnce(service, pid, kQueryArgv);
    });
}

// Sets up the state after a finished transfer by hand, with the present flag true as the earlier
// polls would have left it. A read-only card starts a query only from Idle, so in Waiting (6) it
// gets the log line and no process.
TEST(SdCardCourse, CardTurningReadOnlyWhileWaitingStartsNothing)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
        __sdCard.__sdCardPresent = true;
        service.SetCard(Card::ReadOnly);
        SdCard_Handling();
        EXPECT_EQ(service.TakeLogLines(),
                  (Lines{CardLine(Card::ReadOnly, 6), "unhandled transfer phase kSdCardTransferPhaseWaiting"}));
        EXPECT_FALSE(HasChildren());
    });
}

/* ---- Starting the tool ---- */

struct CommandCase {
    const char *name;
    // With nullptr the field is not set at all, which tests the built-in default.
    const char *configured; /* "device.environment"/"transferCommand", or none */
    std::string expectedArgv0;
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const CommandCase &command, std::ostream *out)
{
    *out << command.name;
}

class SdCardCommand : public ::testing::TestWithParam<CommandCase> {};

// Calls the start function directly, without a poll, so no card has to be set. The phase must be
// Waiting first, because the function returns without effect from Idle, Running or Failed.
TEST_P(SdCardCommand, ConfiguredCommandIsThePathAndArgv0)
{
    const CommandCase &command = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        if (command.configured != nullptr)
            service.SetHashField("device.environment", "transferCommand", command.configured);
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
        __SdCard_StartTevTransfer(kSdCardTransferOperationQuery);
        FinishToolRanOnce(service, __sdCard.__sdCardTransferPid, Argv{command.expectedArgv0, "--query"});
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseSucceeded);
    });
}

// The absolute path must arrive as argv[0] unshortened, not cut to its last part. "TevSudo" is a
// bare name that has to be found through PATH, which shows that the name is taken from the
// configuration and is not fixed to TevTransfer.
INSTANTIATE_TEST_SUITE_P(
    Commands, SdCardCommand,
    ::testing::Values(CommandCase{"Default", nullptr, "TevTransfer"},
                      CommandCase{"AbsolutePath", STANDIN_BIN_DIR "/TevTransfer", STANDIN_BIN_DIR "/TevTransfer"},
                      CommandCase{"OtherNameOnPath", "TevSudo", "TevSudo"}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

struct OperationCase {
    // A plain integer type like the phase, so codes without a named operation can be passed too.
    SdCardTransferOperation operation;
    // Only what follows argv[0]; empty for a code that adds no option.
    Argv options;
};

void PrintTo(const OperationCase &operation, std::ostream *out)
{
    *out << "operation " << operation.operation;
}

class SdCardOperation : public ::testing::TestWithParam<OperationCase> {};

// The expected line is argv[0] plus the options: code 6 gives just {"TevTransfer"}, while the
// combined backup and update gives three entries. Running is checked before FinishToolRanOnce,
// since the signal window in there moves the phase on.
TEST_P(SdCardOperation, StartsTheToolWithTheOperationsOptions)
{
    const OperationCase &operation = GetParam();
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseWaiting;
        __SdCard_StartTevTransfer(operation.operation);
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseRunning);
        Argv expected = {"TevTransfer"};
        expected.insert(expected.end(), operation.options.begin(), operation.options.end());
        FinishToolRanOnce(service, __sdCard.__sdCardTransferPid, expected);
    });
}

// The codes 0, 6 and -3 name no operation, yet the tool is still started, without options. A
// change that refuses such codes has to change these cases as well.
INSTANTIATE_TEST_SUITE_P(Operations, SdCardOperation,
                         ::testing::Values(OperationCase{kSdCardTransferOperationQuery, {"--query"}},
                                           OperationCase{kSdCardTransferOperationBackupData, {"--backup-data"}},
                                           OperationCase{kSdCardTransferOperationBackupDataAndUpdateFirmware,
                                                         {"--backup-data", "--update-firmware"}},
                                           OperationCase{kSdCardTransferOperationUpdateFirmware, {"--update-firmware"}},
                                           OperationCase{kSdCardTransferOperationFormat, {"--format"}},
                                           OperationCase{0, {}}, OperationCase{6, {}}, OperationCase{-3, {}}),
                         [](const ::testing::TestParamInfo<OperationCase> &info) {
                             // A test name may not contain a minus sign, so the sign is written
                             // out: -3 becomes "Minus3" and 6 becomes "Code6". Two cases with the
                             // same code would clash.
                             int32_t code = info.param.operation;
                             return (code < 0 ? "Minus" : "Code") + std::to_string(code < 0 ? -code : code);
                         });

// These phases must refuse the call: in Running, for instance, a second tool would take the place
// of the recorded pid. The phase has to stay exactly as set, no child may appear and the pid must
// remain 0.
TEST(SdCardStart, DoesNothingUnlessTheCardWasTakenInHand)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        for (SdCardTransferPhase phase :
             {kSdCardTransferPhaseIdle, kSdCardTransferPhaseRunning, kSdCardTransferPhaseFailed}) {
            __sdCard.__sdCardTransferPhase = phase;
            __SdCard_StartTevTransfer(kSdCardTransferOperationQuery);
            EXPECT_EQ(__sdCard.__sdCardTransferPhase, phase);
        }
        EXPECT_FALSE(HasChildren());
        EXPECT_EQ(__sdCard.__sdCardTransferPid, 0);
    });
}

// The failed start shows within a single poll: Idle goes to Failed with no child and so without a
// signal window. The second poll then reports it like any other failure. Only the last log line is
// compared, which leaves the start free to log its own reason before it.
TEST(SdCardStart, CommandTooLongForAPathFailsWithoutRunningATruncatedName)
{
    // The padding works because repeated slashes in a path count as one. With a directory of 20
    // characters, tool is 32 long, 991 slashes are added, and 20 + 991 + 12 gives 1023;
    // "-elsewhere" then makes it 1033. The directory may be at most 1011 characters long, or the
    // unsigned subtraction wraps around.
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        /* Cut to the 1023 bytes the path buffer holds, this names the
         * stand-in, which must not run in its place. */
        std::string tool = std::string(STANDIN_BIN_DIR) + "/TevTransfer";
        std::string command = std::string(STANDIN_BIN_DIR) + std::string(1023 - tool.size(), '/') + "/TevTransfer";
        ASSERT_EQ(command.size(), 1023u);
        command += "-elsewhere";
        service.SetHashField("device.environment", "transferCommand", command);
        service.SetCard(Card::Writable);
        __sdCard.__sdCardTransferPhase = kSdCardTransferPhaseIdle;
        SdCard_Handling();
        EXPECT_EQ(__sdCard.__sdCardTransferPhase, kSdCardTransferPhaseFailed);
        EXPECT_FALSE(HasChildren());
        SdCard_Handling();
        auto lines = service.TakeLogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "writing data failed");
    });
}

} // namespace

/*
 * Starting a helper command: what is read from "device.environment" and
 * what is refused before any child is started, the child's command line,
 * and how each caller treats a command that cannot be run.
 */
#include "Accounts.h"
#include "ButtonPrivate.h"
#include "PrivateWorld.h"
#include "RecoverPrivate.h"
#include "SdCardPrivate.h"
#include "ServiceProcessTestSupport.h"
#include "StatusPrivate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Argv = std::vector<std::string>;

/* ---- Reading and checking the command ---- */

/* The file's real path, as the service runs it; empty when it is missing. */
std::string RealPath(const std::string &path)
{
    // When the caller supplies the buffer, realpath may write up to PATH_MAX bytes into it, so it
    // must not be smaller.
    char real[PATH_MAX];
    // The result is copied into the returned string, so the local buffer does not outlive its use.
    // A null from realpath turns into the empty string, which the reading test checks for before
    // it compares paths.
    return realpath(path.c_str(), real) != nullptr ? real : "";
}

// Stays above kLongest and kReadCases: objects at namespace scope in one source file are
// initialised in the order they are defined, and both of those read this string while they are
// being built.
const std::string kStandInSudo = STANDIN_BIN_DIR "/TevSudo";

// One value of the stored field and what reading it gives. A null `refusal` marks a usable
// command, whose `path` is then compared; otherwise `refusal` is the end of the one log line
// expected and `path` is not looked at.
struct ReadCase {
    const char *name;
    bool stored;         /* else no value at all */
    // A std::string and not a C string, because one case holds a NUL in the middle and has to keep
    // the bytes after it.
    std::string value;   /* the stored bytes */
    const char *refusal; /* why it is refused, or none */
    std::string path;    /* the path that runs, when not refused */
};

// GoogleTest finds this overload by argument type and prints the case by name in its messages,
// instead of dumping the bytes of the struct.
void PrintTo(const ReadCase &read, std::ostream *out)
{
    *out << read.name;
}

/* 1023 bytes, the buffer with its NUL, naming the stand-in through extra slashes. */
const std::string kLongest =
    STANDIN_BIN_DIR + std::string(1023 - kStandInSudo.size(), '/') + "/TevSudo";

const ReadCase kReadCases[] = {
    {"NoValueGivesTheDefault", false, "", nullptr, RealPath(kStandInSudo)},
    {"NameSearchedInPath", true, "TevTransfer", nullptr, RealPath(STANDIN_BIN_DIR "/TevTransfer")},
    {"AbsolutePath", true, kStandInSudo, nullptr, RealPath(kStandInSudo)},
    {"LongestThatFits", true, kLongest, nullptr, RealPath(kStandInSudo)},
    {"Blanks", true, " Tev Sudo ", " Tev Sudo  is not found on PATH", ""},
    {"Empty", true, "", "empty", ""},
    {"OneByteTooLong", true, kLongest + "y", "longer than a path buffer holds", ""},
    {"HoldsANul", true, std::string("TevSudo\0--format", 16), "holds a NUL", ""},
    {"NotUtf8", true, "Tev\xff\xfeSudo", "not UTF-8 text", ""},
};

class HelperCommandReading : public ::testing::TestWithParam<ReadCase> {};

// Stores the value, drops the log lines that came before, and reads the command once. The check
// for children comes after both branches, so it holds for accepted commands as well: reading alone
// starts nothing.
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
            // `text` keeps the command as it was written, while `path` is the resolved file. For
            // kLongest the first is still 1023 bytes with all its slashes and the second is the
            // short real path.
            EXPECT_EQ(std::string(command.text), c.stored ? c.value : "TevSudo");
            ASSERT_FALSE(c.path.empty());
            EXPECT_EQ(std::string(command.path), c.path);
            EXPECT_EQ(service.TakeLogLines(), Lines{});
        } else {
            // Compares the full list, so a refusal has to be logged exactly once and with nothing
            // beside it.
            EXPECT_EQ(service.TakeLogLines(),
                      Lines{std::string("the command in device.environment/sudoCommand cannot be run: ") + c.refusal});
        }
        EXPECT_FALSE(HasChildren());
    });
}

// The case names become part of the test names, so each has to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Values, HelperCommandReading, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

/* ---- Whose command it is ---- */

/* One entry of a tree made for a case, under a fresh directory "@". */
struct Entry {
    // Parents have to be listed before what they contain, since MakeTree creates the entries in
    // order and one level at a time.
    std::string path; /* under "@" */
    mode_t mode;      /* S_IFDIR or S_IFREG with the permission bits */
    uid_t owner = 0;
    // When this is set the entry is a link, and `mode` and `owner` are ignored.
    std::string linkTo = ""; /* a symbolic link to this, "@" for the root */
};

// A directory tree and the verdict on one command in it. Each case fills either `runs` or
// `refusal`; an empty `refusal` is what makes the test expect success.
struct TrustCase {
    const char *name;
    std::vector<Entry> tree;
    std::string searchPath; /* PATH, "@" for the root */
    std::string command;    /* "@" for the root */
    std::string runs;       /* the path that would run, or */
    std::string refusal;    /* why nothing runs */
};

void PrintTo(const TrustCase &trust, std::ostream *out)
{
    *out << trust.name;
}

// Puts the real directory in place of every "@", which is only known once mkdtemp has run. With
// the root /tmp/trust-abc, "@/none:@/bin" becomes "/tmp/trust-abc/none:/tmp/trust-abc/bin".
std::string AtRoot(std::string text, const std::string &root)
{
    // The search goes on behind the inserted root, so text that was just put in is never searched
    // again.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size()))
        text.replace(at, 1, root);
    return text;
}

/* Makes the tree under `root` as root would: owner and mode set after
 * creation, so that no umask interferes. */
bool MakeTree(const std::string &root, const std::vector<Entry> &tree)
{
    for (const Entry &entry : tree) {
        const std::string path = root + "/" + entry.path;
        bool made;
        if (!entry.linkTo.empty())
            made = symlink(AtRoot(entry.linkTo, root).c_str(), path.c_str()) == 0;
        else if (S_ISDIR(entry.mode))
            made = mkdir(path.c_str(), 0700) == 0;
        else
            made = std::filesystem::copy_file(kStandInSudo, path);
        // Links are left out because chown and chmod follow them and would change the target:
        // "bin/tool" pointing to "@/shared/tool" would set that file to mode 0. The mask 07777
        // drops the type bits and keeps the sticky bit, so S_IFDIR | 01777 is applied as 01777.
        if (!made || (entry.linkTo.empty() && (chown(path.c_str(), entry.owner, 0) != 0 ||
                                                chmod(path.c_str(), entry.mode & 07777) != 0))) {
            // Names the entry that failed; the false result then makes the caller's ASSERT_TRUE
            // stop before a half-made tree is judged.
            ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
            return false;
        }
    }
    return true;
}

constexpr mode_t kDir = S_IFDIR | 0755;
constexpr mode_t kTool = S_IFREG | 0755;
// The expected refusals spell this number out as "uid 65534", so the constant and those texts have
// to change together.
constexpr uid_t kNobody = 65534;

// clang-format off
const TrustCase kTrustCases[] = {
    {"BareNameOnPathInASafeDirectory", {{"bin", kDir}, {"bin/tool", kTool}},
     "@/none:@/bin", "tool", "@/bin/tool", ""},
    {"AbsolutePathInASafeDirectory", {{"bin", kDir}, {"bin/tool", kTool}},
     "", "@/bin/tool", "@/bin/tool", ""},
    {"FirstMatchOnPathIsTheOneChecked", {{"unsafe", S_IFDIR | 0777}, {"unsafe/tool", kTool}, {"bin", kDir}, {"bin/tool", kTool}},
     "@/unsafe:@/bin", "tool", "", "@/unsafe is writable by other accounts"},
    {"DirectoryAndNonExecutableOnPathArePassedOver",
     {{"a", kDir}, {"a/tool", kDir}, {"b", kDir}, {"b/tool", S_IFREG | 0644}, {"c", kDir}, {"c/tool", kTool}},
     "@/a:@/b:@/c", "tool", "@/c/tool", ""},
    {"NameNotOnPath", {{"bin", kDir}}, "@/bin", "tool", "", "tool is not found on PATH"},
    {"RelativePathWithASlash", {{"bin", kDir}, {"bin/tool", kTool}}, "@", "bin/tool", "", "bin/tool is a relative path"},
    {"RelativePathInTheWorkingDirectory", {}, "", "./tool", "", "./tool is a relative path"},
    {"MissingFile", {{"bin", kDir}}, "", "@/bin/tool", "", "@/bin/tool: No such file or directory"},
    {"FileGroupWritable", {{"bin", kDir}, {"bin/tool", S_IFREG | 0775}},
     "", "@/bin/tool", "", "@/bin/tool is writable by other accounts"},
    {"FileWorldWritable", {{"bin", kDir}, {"bin/tool", S_IFREG | 0757}},
     "", "@/bin/tool", "", "@/bin/tool is writable by other accounts"},
    {"FileOwnedByAnotherAccount", {{"bin", kDir}, {"bin/tool", kTool, kNobody}},
     "", "@/bin/tool", "", "@/bin/tool is owned by uid 65534, not a trusted account"},
    {"ParentWorldWritableWithoutStickyBit", {{"shared", S_IFDIR | 0777}, {"shared/bin", kDir}, {"shared/bin/tool", kTool}},
     "", "@/shared/bin/tool", "", "@/shared is writable by other accounts"},
    {"ParentOwnedByAnotherAccount", {{"home", kDir, kNobody}, {"home/tool", kTool}},
     "@/home", "tool", "", "@/home is owned by uid 65534, not a trusted account"},
    {"StickyRootDirectoryLikeTmp", {{"tmp", S_IFDIR | 01777}, {"tmp/bin", kDir}, {"tmp/bin/tool", kTool}},
     "@/tmp/bin", "tool", "@/tmp/bin/tool", ""},
    {"StickyDirectoryOfAnotherAccount", {{"tmp", S_IFDIR | 01777, kNobody}, {"tmp/tool", kTool}},
     "", "@/tmp/tool", "", "@/tmp is owned by uid 65534, not a trusted account"},
    {"SymlinkIntoAnUnsafePlace", {{"shared", S_IFDIR | 0777}, {"shared/tool", kTool}, {"bin", kDir}, {"bin/tool", 0, 0, "@/shared/tool"}},
     "@/bin", "tool", "", "@/shared is writable by other accounts"},
    {"SymlinkInAnUnsafePlaceToASafeFileRunsTheTarget",
     {{"bin", kDir}, {"bin/real", kTool}, {"shared", S_IFDIR | 0777}, {"shared/tool", 0, 0, "@/bin/real"}},
     "", "@/shared/tool", "@/bin/real", ""},
    {"SymlinkedDirectoryOnPath", {{"opt", kDir}, {"opt/tool", kTool}, {"bin", 0, 0, "@/opt"}},
     "@/bin", "tool", "@/opt/tool", ""},
};
// clang-format on

class HelperCommandTrust : public ::testing::TestWithParam<TrustCase> {};

/* The fresh directory lies in the private world's /tmp (root's, sticky,
 * as on the device), so its own chain is a safe one. */
TEST_P(HelperCommandTrust, RunsOnlyWhatNoOtherAccountCanHavePutThere)
{
    const TrustCase &c = GetParam();
    // Asked for every owner in the tree before the private world is entered, because MakeTree has
    // to hand files over to each of them with chown.
    for (const Entry &entry : c.tree)
        TEV_SKIP_UNLESS_ACCOUNT_MAPPED(entry.owner);
    // PATH and the working directory are both set from the case before the resolver runs. The
    // chdir matters for "bin/tool": the file does exist relative to the root, so that case shows a
    // refusal for being relative and not for being missing.
    TEV_IN_PRIVATE_WORLD({
        char made[] = "/tmp/trust-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        const std::string root = made;
        ASSERT_TRUE(MakeTree(root, c.tree));
        setenv("PATH", AtRoot(c.searchPath, root).c_str(), 1);
        ASSERT_EQ(chdir(root.c_str()), 0);

        char resolved[kHelperCommandPathSize] = "";
        char reason[kHelperCommandReasonSize] = "";
        const bool trusted = HelperCommandResolveTrusted(AtRoot(c.command, root).c_str(), resolved, reason);
        if (c.refusal.empty()) {
            EXPECT_TRUE(trusted) << reason;
            // The expected path is the one left after links are followed: "@/shared/tool", a link
            // to "@/bin/real", has to come back as "@/bin/real" even though the link itself lies
            // in a world-writable directory.
            EXPECT_EQ(std::string(resolved), AtRoot(c.runs, root));
        } else {
            EXPECT_FALSE(trusted) << resolved;
            // The whole reason is compared, so a case cannot pass by being refused for something
            // else. With "@/shared/bin/tool" it has to name "@/shared", the directory at fault,
            // and not the file.
            EXPECT_EQ(std::string(reason), AtRoot(c.refusal, root));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Trees, HelperCommandTrust, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TrustCase> &info) { return std::string(info.param.name); });

/* ---- Starting it ---- */

struct Started {
    pid_t pid = 0;
    siginfo_t ended = {}; /* how it ended */
};

/* Configures `configured` as the helper command, starts it with `argv`
 * and waits for its end, which the signal window then reaps. */
Started StartConfigured(ServiceProcessHarness &service, const char *configured, const char *const argv[])
{
    // The checks in this function are EXPECT and not ASSERT, because a fatal assertion needs a
    // function that returns void. After a failure the steps below therefore still run.
    Started started;
    service.SetHashField("device.environment", "sudoCommand", configured);
    HelperCommand command;
    EXPECT_TRUE(HelperCommandRead(&command, OBSTR("sudoCommand"), OBSTR("TevSudo")));
    started.pid = HelperCommandStart(&command, argv);
    EXPECT_GT(started.pid, 0);
    EXPECT_TRUE(WaitUntilEnded(started.pid, &started.ended));
    // An ended child stays a zombie until it is waited for, so this has to come after the wait for
    // its end and before the check that no child is left.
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

/* A file of root's that exec refuses: it has no execute bit. */
void MakeNotExecutable(const char *path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(kStandInSudo, path);
    // Mode 0644 gives others no write access, so the file passes the ownership and permission
    // checks. Without any execute bit, exec refuses it even for root.
    ASSERT_EQ(chmod(path, 0644), 0);
}

// Uses an absolute path because a search through PATH passes over files that are not executable.
// The command is thus accepted and a child is started with a valid pid; the failed exec shows only
// in its exit status, 127, the number shells also use for a command they cannot find.
TEST(HelperCommandStart, ChildWhoseExecFailsEndsWith127)
{
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        const char *const argv[] = {"TevSudo", nullptr};
        MakeNotExecutable("/tmp/helpers/TevSudo");
        Started started = StartConfigured(service, "/tmp/helpers/TevSudo", argv);
        EXPECT_EQ(started.ended.si_code, CLD_EXITED);
        EXPECT_EQ(started.ended.si_status, 127);
        EXPECT_TRUE(service.StandInRuns().empty());
    });
}

/* ---- A command that cannot be run, as each caller treats it ---- */

enum class Caller { Button, Recovery, Transfer };

/* Where a stand-in that must not run is put for a case. */
enum class Planted { Nothing, InAWorldWritableDirectory, OwnedByAnotherAccount };

struct RefusedCase {
    const char *name;
    Caller caller;
    std::string value;
    Planted planted = Planted::Nothing;
    std::string reason = ""; /* the whole reason, when the case checks it */
};

/* A working copy of the stand-in at `path`, which would log its run. */
void Plant(Planted planted, const std::string &path)
{
    // Returns before the value is treated as a path, since in these cases it may be empty, not
    // UTF-8 or too long.
    if (planted == Planted::Nothing)
        return;
    const std::filesystem::path file(path);
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(kStandInSudo, file);
    // Only one thing is wrong in each variant: either the directory is open to all without a
    // sticky bit, or the file alone belongs to another account.
    if (planted == Planted::InAWorldWritableDirectory)
        ASSERT_EQ(chmod(file.parent_path().c_str(), 0777), 0);
    else
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
}

void PrintTo(const RefusedCase &refused, std::ostream *out)
{
    *out << refused.name;
}

// The field of "device.environment" that each caller reads its command from; it is used both to
// store the value and to build the expected log line.
const char *SubKeyOf(Caller caller)
{
    // Has no default label, so that a compiler which warns about unhandled enumerators points here
    // when a caller is added.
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
    // Only this variant needs a second account, so the other cases run even where that account
    // cannot be used.
    if (c.planted == Planted::OwnedByAnotherAccount)
        TEV_SKIP_UNLESS_ACCOUNT_MAPPED(65534);
    TEV_IN_SERVICE_SANDBOX({
        ServiceProcessHarness service;
        Plant(c.planted, c.value);
        service.SetHashField("device.environment", SubKeyOf(c.caller), c.value);
        service.TakeLogLines();
        const std::string refusal =
            std::string("the command in device.environment/") + SubKeyOf(c.caller) + " cannot be run: " + c.reason;

        switch (c.caller) {
        case Caller::Button: {
            // A hold of 7 lies in the erase range, so the handler is expected to announce the
            // erase, log the refusal, report the failed start and set the counter back to 0.
            logger_button_timer = 7;
            in_status = 0;
            handle_button_down();
            EXPECT_EQ(logger_button_timer, 0);
            Lines lines = service.TakeLogLines();
            // The count is asserted before the lines are indexed, and it also rules out a further
            // message from a second attempt.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "should erase flash now");
            // Without a reason in the case, `refusal` ends at "cannot be run: " and rfind with
            // position 0 tests it as a prefix. With a reason the full line has to match.
            EXPECT_TRUE(c.reason.empty() ? lines[1].rfind(refusal, 0) == 0 : lines[1] == refusal) << lines[1];
            EXPECT_EQ(lines[2], "Unable to start erase command");
            break;
        }
        case Caller::Recovery: {
            // Starts from 2 so that the attempt shows as a step to 3, which a counter reset to 0
            // or 1 would not give.
            __RecoverIpTries = 2;
            __PerformRecoverIP();
            EXPECT_EQ(__RecoverIpTries, 3) << "the attempt counts";
            // No pid may be kept for a recovery that did not start.
            EXPECT_EQ(__RecoverIpPid, 0);
            Lines lines = service.TakeLogLines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "__PerformRecoverIP()");
            EXPECT_TRUE(c.reason.empty() ? lines[1].rfind(refusal, 0) == 0 : lines[1] == refusal) << lines[1];
            break;
        }
        case Caller::Transfer: {
            // Puts the card in the phase from which a transfer is started, so that the change to
            // the failed phase comes from the call below.
            __sdCardTransferPhase = kSdCardTransferPhaseWaiting;
            __SdCard_StartTevTransfer(kSdCardTransferOperationBackupDataAndUpdateFirmware);
            EXPECT_EQ(__sdCardTransferPhase, kSdCardTransferPhaseFailed);
            EXPECT_EQ(__sdCardTransferPid, 0);
            Lines lines = service.TakeLogLines();
            // The refusal is the only message here; unlike the button, the transfer adds no line
            // of its own about the failed start.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(c.reason.empty() ? lines[0].rfind(refusal, 0) == 0 : lines[0] == refusal) << lines[0];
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
                      RefusedCase{"TransferNotUtf8", Caller::Transfer, "Tev\xffTransfer"},
                      RefusedCase{"ButtonInAWorldWritableDirectory", Caller::Button, "/tmp/shared/TevSudo",
                                  Planted::InAWorldWritableDirectory, "/tmp/shared is writable by other accounts"},
                      RefusedCase{"ButtonOwnedByAnotherAccount", Caller::Button, "/tmp/helpers/TevSudo",
                                  Planted::OwnedByAnotherAccount,
                                  "/tmp/helpers/TevSudo is owned by uid 65534, not a trusted account"},
                      RefusedCase{"ButtonRelativePath", Caller::Button, "bin/TevSudo", Planted::Nothing,
                                  "bin/TevSudo is a relative path"},
                      RefusedCase{"RecoveryInAWorldWritableDirectory", Caller::Recovery, "/tmp/shared/TevSudo",
                                  Planted::InAWorldWritableDirectory, "/tmp/shared is writable by other accounts"},
                      RefusedCase{"RecoveryMissing", Caller::Recovery, "/tmp/missing/TevSudo", Planted::Nothing,
                                  "/tmp/missing/TevSudo: No such file or directory"},
                      RefusedCase{"TransferOwnedByAnotherAccount", Caller::Transfer, "/tmp/helpers/TevTransfer",
                                  Planted::OwnedByAnotherAccount,
                                  "/tmp/helpers/TevTransfer is owned by uid 65534, not a trusted account"},
                      RefusedCase{"TransferNotOnPath", Caller::Transfer, "TevNoSuchTool", Planted::Nothing,
                                  "TevNoSuchTool is not found on PATH"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace

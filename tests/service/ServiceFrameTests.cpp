// SPDX-License-Identifier: MIT
/*
 * The service frame, in-process: the command line and what it sets, the
 * database object it opens and releases.
 */
#include "ConfigurationPrivate.h"
#include "PanelSimulator.h"
#include "Tev2UI.h"

#include <TevLibrary/TevLibrary.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* argv for ConfigurationInitialize; getopt_long may permute it. */
class CommandLine {
public:
    // The program's name goes in first because inserting can move the strings, which would
    // invalidate pointers already taken. The closing null is not counted by argc: {"-n", "-vvvv"}
    // gives an argc of 3 and four pointers.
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
    // Points into the strings of words_, so words_ must not change after construction, and a copy
    // of the object would still point at the original's strings.
    std::vector<char *> argv_;
};

struct OptionCase {
    const char *name;
    std::vector<std::string> options;
    // Expected level: -1 to start with, plus one for each verbose option, less one for each quiet
    // one.
    int32_t logLevel;
    bool dryrun;
    const char *diagnostic; /* expected on standard error, or nullptr for none */
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// bytes of the structure.
void PrintTo(const OptionCase &c, std::ostream *out)
{
    *out << c.name;
}

// Worked levels: "-vvq" is -1 + 2 - 1 = 0, and "-qqq" is -1 - 3 = -4. A rejected option changes
// nothing itself but does not stop the reading: after "-x", "-v" still raises the level to 0.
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
    // Runs even when an ASSERT ends the test early, so no case leaves its database to the next.
    void TearDown() override { ConfigurationFinalize(); }
};

// The case's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(CommandLineOptions, SetTheLogLevelAndDryRunAndCreateTheDatabase)
{
    const OptionCase &c = GetParam();
    /* A previous reading must not leak into this one. */
    CommandLine previous({"-n", "-vvvv"});
    // Leaves dry run set and the level at -1 + 4 = 3. The case "NoOptions" then passes only if the
    // second call resets both, and the others only if getopt's position starts over as well.
    ASSERT_EQ(ConfigurationInitialize(previous.argc(), previous.argv()), nullptr);
    ConfigurationFinalize();

    CommandLine line(c.options);
    ::testing::internal::CaptureStderr();
    OBErrorRef error = ConfigurationInitialize(line.argc(), line.argv());
    std::string diagnostics = ::testing::internal::GetCapturedStderr();

    // Holds for the cases with an invalid option too: these are reported on standard error, not
    // through the returned error.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(__configuration.__configurationLogLevel, c.logLevel);
    EXPECT_EQ(__configuration.__dryrun, c.dryrun);
    if (c.diagnostic != nullptr)
        EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    else
        EXPECT_EQ(diagnostics, "");
    DatabaseRef database = ConfigurationGetDatabase();
    ASSERT_NE(database, nullptr);
    // A newly created database has no session key and is unrestricted, whatever the options were.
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
    // The second call finds the database already released and must leave the getter returning
    // null.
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
    // Only the file's name is needed from here on, as the simulator attaches by path.
    close(fd);
    ASSERT_TRUE(PanelSimulatorAttachFile(boardPath));
    PanelSimulatorReset();
    // A copy by value, to hold the state before the children run; the later `after` is a reference
    // to the live board.
    PanelSimBoard before = *PanelSimulatorBoard();

    // Help is tried alone, between other options, and bundled behind an unknown option, which must
    // not keep it from being reached.
    for (std::vector<std::string> options : {std::vector<std::string>{"-h"}, {"-v", "--help", "-n"}, {"-x", "-qh"}}) {
        CommandLine line(options);
        // The death test makes the call in a child process, since a successful call exits and
        // would otherwise end the test program.
        EXPECT_EXIT(ConfigurationInitialize(line.argc(), line.argv()), ::testing::ExitedWithCode(0), "");
    }

    const PanelSimBoard &after = *PanelSimulatorBoard();
    // Equal counters show that no child accessed the lines or sent an I2C message; the comparison
    // below adds that the expander's contents are unchanged.
    EXPECT_EQ(after.pioAccesses, before.pioAccesses);
    EXPECT_EQ(after.i2cMessages, before.i2cMessages);
    EXPECT_EQ(std::memcmp(&after.expander, &before.expander, sizeof before.expander), 0);
    PanelSimulatorDetachFile();
    unlink(boardPath);
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * JournalTests.cpp - a failure that repeats is said when it starts, then
 * at most once a minute with its count, and once when it ends; warnings
 * carry the journal's "<4>".  Time is the test clock's.
 */
#include "Journal.h"

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kOpenMem = "Unable to open /dev/mem";
const char *const kMapMem = "Unable to map /dev/mem";

// GoogleTest builds a new fixture for each test, so every test here starts with a fresh record and
// the clock at 1000. Nothing sleeps: time moves only through OBTestClockAdvance.
class RepeatedFailureTest : public ::testing::Test {
protected:
    void SetUp() override { OBTestClockInstall(1000.0); }
    void TearDown() override { OBTestClockUninstall(); }

    RepeatedFailure record;
};

TEST_F(RepeatedFailureTest, TheFirstFailureIsSaidTheRestCountedUntilAMinuteHasPassed)
{
    // True tells the caller to print a line now; false means the failure was only counted.
    EXPECT_TRUE(RepeatedFailureCount(&record, kOpenMem, ENOENT));
    double seconds = -1;
    for (int n = 0; n < 5; n++)
        EXPECT_FALSE(RepeatedFailureCount(&record, kOpenMem, ENOENT));
    OBTestClockAdvance(59.5);
    // 59.5 s have passed since the line at 1000, so the five counted failures stay in the record
    // for the later call.
    EXPECT_EQ(RepeatedFailureTakeSummary(&record, &seconds), 0u) << "not before a minute";
    OBTestClockAdvance(0.5);
    // The first failure had its own line, so the summary gives the 5 after it and the 60 s they
    // cover.
    EXPECT_EQ(RepeatedFailureTakeSummary(&record, &seconds), 5u);
    EXPECT_DOUBLE_EQ(seconds, 60.0);
    OBTestClockAdvance(120.0);
    // The summary above took the count. Two more minutes without a failure leave nothing to
    // report, yet the run stays open until RepeatedFailureEnd.
    EXPECT_EQ(RepeatedFailureTakeSummary(&record, &seconds), 0u) << "nothing unsaid: no line";
    EXPECT_TRUE(RepeatedFailureIsFailing(&record));
}

/* The minute counts from the last line: a failure that paused for a
 * while gets its summary at its next check, not at once again. */
TEST_F(RepeatedFailureTest, TheNextMinuteCountsFromTheLastLine)
{
    RepeatedFailureCount(&record, kOpenMem, ENOENT);
    OBTestClockAdvance(200.0);
    RepeatedFailureCount(&record, kOpenMem, ENOENT);
    double seconds = 0;
    EXPECT_EQ(RepeatedFailureTakeSummary(&record, &seconds), 1u);
    // The span is the real time since the last line, here 200 s, not a fixed minute.
    EXPECT_DOUBLE_EQ(seconds, 200.0);
    RepeatedFailureCount(&record, kOpenMem, ENOENT);
    OBTestClockAdvance(59.0);
    EXPECT_EQ(RepeatedFailureTakeSummary(&record, &seconds), 0u);
    OBTestClockAdvance(1.0);
    EXPECT_EQ(RepeatedFailureTakeSummary(&record, &seconds), 1u);
}

// A changed errno or a changed step gets its own line, but both stay in the same run. The end
// therefore counts all five failures, printed or not: two ENOENT and three EACCES.
TEST_F(RepeatedFailureTest, AnotherStepOrErrnoIsSaidAtOnceAndTheEndCountsTheWholeRun)
{
    EXPECT_TRUE(RepeatedFailureCount(&record, kOpenMem, ENOENT));
    EXPECT_FALSE(RepeatedFailureCount(&record, kOpenMem, ENOENT));
    EXPECT_TRUE(RepeatedFailureCount(&record, kOpenMem, EACCES));
    EXPECT_TRUE(RepeatedFailureCount(&record, kMapMem, EACCES));
    EXPECT_FALSE(RepeatedFailureCount(&record, kMapMem, EACCES));
    EXPECT_EQ(RepeatedFailureEnd(&record), 5u);
    EXPECT_FALSE(RepeatedFailureIsFailing(&record));
    EXPECT_EQ(RepeatedFailureEnd(&record), 0u) << "an end is said once";
    EXPECT_TRUE(RepeatedFailureCount(&record, kMapMem, EACCES)) << "a new run starts with a line";
}

/* ---- The lines ---- */

/* Log lines go to a socket pair: each write() one record. */
class JournalLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OBTestClockInstall(1000.0);
        // SOCK_SEQPACKET keeps record boundaries, so one recv() gives back one write().
        // SOCK_NONBLOCK lets records() stop when the queue is empty instead of waiting.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sockets_), 0);
        OBLogSetDescriptor(sockets_[1]);
    }
    void TearDown() override
    {
        unsetenv("JOURNAL_STREAM");
        // The log goes back to stderr before the sockets close, so it is not left holding a closed
        // descriptor number that could be reused.
        OBLogSetDescriptor(STDERR_FILENO);
        close(sockets_[0]);
        close(sockets_[1]);
        OBTestClockUninstall();
    }

    // Takes every queued record, so a second call returns only what was logged since. recv() gives
    // -1 once nothing is left, which ends the loop. A record over 1024 bytes would be cut; the
    // longest expected here is 511.
    std::vector<std::string> records()
    {
        std::vector<std::string> lines;
        char buffer[1024];
        for (ssize_t n; (n = recv(sockets_[0], buffer, sizeof buffer, 0)) >= 0;)
            lines.emplace_back(buffer, size_t(n));
        return lines;
    }

    /* The log's descriptor as the journal's stream, as systemd names it. */
    void useJournal()
    {
        struct stat status = {};
        ASSERT_EQ(fstat(sockets_[1], &status), 0);
        setenv("JOURNAL_STREAM",
               (std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
                std::to_string(static_cast<unsigned long long>(status.st_ino)))
                   .c_str(),
               1);
        // SetUp handed over this descriptor while JOURNAL_STREAM was not yet set by the fixture,
        // so it is handed over again now that the variable names its device and inode.
        OBLogSetDescriptor(sockets_[1]);
    }

    // Until socketpair() succeeds these stay -1, which close() in TearDown rejects without
    // touching another descriptor.
    int sockets_[2] = {-1, -1};
};

// Builds the line perror() would print, newline included.
std::string Perror(const std::string &text, int error)
{
    return text + ": " + std::strerror(error) + "\n";
}

/* Ten minutes of a 20 ms tick that cannot open /dev/mem, summed up once
 * a second as the service's 1 s tick does: the first line, one line a
 * minute with the count since the last, and the end. */
TEST_F(JournalLinesTest, TenMinutesOfFailuresMakeTwelveLines)
{
    RepeatedFailure record;
    for (int second = 0; second < 600; second++) {
        // 50 ticks of 20 ms make one second. The clock stands still within them and moves once
        // afterwards.
        for (int tick = 0; tick < 50; tick++) {
            errno = ENOENT;
            JournalPerrorRepeated(&record, kOpenMem);
            EXPECT_EQ(errno, ENOENT);
        }
        OBTestClockAdvance(1.0);
        // The summary must still print the ENOENT text, so its error comes from the record and not
        // from the current errno.
        errno = EINTR;
        JournalSummarizeRepeated(&record);
        EXPECT_EQ(errno, EINTR) << "errno is the caller's";
    }
    JournalEndRepeated(&record, 0, "/dev/mem");

    // The first minute has 60 x 50 = 3000 failures, one of them already printed, which leaves
    // 2999. Each later minute has the full 3000.
    std::vector<std::string> expected = {Perror(kOpenMem, ENOENT),
                                         Perror("Unable to open /dev/mem (2999 more times in 60 s)", ENOENT)};
    for (int minute = 2; minute <= 10; minute++)
        expected.push_back(Perror("Unable to open /dev/mem (3000 more times in 60 s)", ENOENT));
    std::vector<std::string> lines = records();
    // One first line, ten summaries and the end line make twelve. The last summary falls due at
    // second 600, inside the loop.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    const std::string end = lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, expected);
    // Only the tail is compared, because outside the journal a warning starts with a prefix ending
    // in "]: ". The total is 600 x 50 = 30000, with the printed failure included.
    EXPECT_TRUE(end.ends_with("]: /dev/mem answers again after 30000 failures\n")) << end;
}

TEST_F(JournalLinesTest, WarningsCarryTheirPriorityInTheJournalAndFollowTheLevel)
{
    JournalWarning(0, "the database at %s is not answering", "/tmp/redis.sock");
    JournalWarning(-1, "not at the quiet level");
    useJournal();
    // This text brings its own newline and the first warning had none; both must come out with
    // exactly one.
    JournalWarning(0, "the database at %s answers again after %d failures\n", "/tmp/redis.sock", 3);
    JournalWarning(-1, "not at the quiet level");
    RepeatedFailure record;
    errno = ENODEV;
    JournalPerrorRepeated(&record, "Unable to open I2C device");
    JournalEndRepeated(&record, 0, "/dev/i2c-0");
    JournalWarning(0, "%s", std::string(600, 'x').c_str());

    std::vector<std::string> lines = records();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].ends_with("]: the database at /tmp/redis.sock is not answering\n")) << lines[0];
    EXPECT_EQ(lines[1], "<4>the database at /tmp/redis.sock answers again after 3 failures\n");
    // Errors carry "<3>" where warnings carry "<4>".
    EXPECT_EQ(lines[2], "<3>" + Perror("Unable to open I2C device", ENODEV));
    EXPECT_EQ(lines[3], "<4>/dev/i2c-0 answers again after 1 failure\n");
    // Of 600 characters 507 remain; with the 3 of the priority and the newline the record is 511
    // bytes.
    EXPECT_EQ(lines[4], "<4>" + std::string(507, 'x') + "\n") << "a long warning is cut, and still one line";
}

} // namespace

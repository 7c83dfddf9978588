// SPDX-License-Identifier: MIT
/* Log lines: threshold, prefix, newline rule, one write per line; OBShow;
 * lines for the journal, and syslog. */
#include "PrivateWorld.h"

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

/* Log output goes to a datagram-like socket: each write() arrives as one
 * record, so a test sees exactly how a line left the library. */
class LogTest : public ::testing::Test {
protected:
    // The test allocator becomes the default before the first line is logged, so what the library
    // allocates by default during the test is counted. The sockets keep record borders, and being
    // non-blocking they let Records stop when nothing is left.
    void SetUp() override
    {
        previous_ = OBAllocatorGetDefault();
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sockets_), 0);
        OBLogSetDescriptor(sockets_[1]);
    }
    // The order matters: the log leaves the socket before it is closed, and the old default
    // allocator is back before the open allocations are counted and the test allocator is
    // released. The threshold is shared by the process, so it returns to 0 for the next test.
    void TearDown() override
    {
        OBLogSetDescriptor(STDERR_FILENO);
        OBLogSetThreshold(0);
        close(sockets_[0]);
        close(sockets_[1]);
        OBAllocatorSetDefault(previous_);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        OBRelease(allocator_);
    }

    /* The records written so far, one per write(). */
    std::vector<std::string> Records()
    {
        std::vector<std::string> records;
        // 128 KiB, because a record longer than the buffer would be cut off and its rest lost.
        std::vector<char> buffer(1 << 17);
        for (;;) {
            ssize_t n = recv(sockets_[0], buffer.data(), buffer.size(), 0);
            // An empty socket makes recv fail at once, which ends the loop. Reading removes the
            // records, so the next call returns only what was written since.
            if (n < 0)
                break;
            records.emplace_back(buffer.data(), size_t(n));
        }
        return records;
    }
    /* The message of the one record written, without its prefix. */
    std::string OnlyMessage()
    {
        std::vector<std::string> records = Records();
        // ASSERT_EQ needs a function returning void, so the count is checked with EXPECT_EQ and
        // the empty case is handled separately below.
        EXPECT_EQ(records.size(), 1u);
        if (records.empty())
            return "<nothing>";
        // The prefix ends at the first "]: ", and adding 3 steps over it, so "...[123]: at" gives
        // "at". A later "]: " inside the message stays, and a line without a prefix comes back
        // whole.
        size_t end = records[0].find("]: ");
        return end == std::string::npos ? records[0] : records[0].substr(end + 3);
    }

    // The test reads from the first socket and the log writes to the second.
    int sockets_[2] = {-1, -1};
    OBAllocatorRef previous_ = nullptr;
    OBAllocatorRef allocator_ = nullptr;
};

struct Thing {
    OBRuntimeBase base;
};
// Counts the descriptions made, so a test can tell whether an argument was formatted at all; it is
// set to 0 before being measured.
int gDescriptions;

OBStringRef CountedDescription(OBTypeRef)
{
    gDescriptions++;
    return OBStringCreateWithCString(nullptr, "<counted>", kOBStringEncodingUTF8);
}

const OBRuntimeClass kCountedThing = {
    0, "CountedThing", sizeof(Thing), nullptr, nullptr, nullptr, nullptr, CountedDescription,
};

// The static registers the class on the first call only, so the tests that need it share one type.
OBTypeID CountedThingTypeID()
{
    static OBTypeID typeID = _OBTypeRegisterClass(&kCountedThing);
    return typeID;
}

TEST_F(LogTest, LineCarriesLocalTimeProgramAndProcess)
{
    OBLog(0, "hello %d %s %@", 42, "text", OBSTR("object"));
    std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    // The pattern has to match the whole record, so text before the date or after the newline
    // fails too.
    std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + std::string(program_invocation_short_name) +
                    "\\[" + std::to_string(getpid()) + "\\]: hello 42 text object\n");
    EXPECT_TRUE(std::regex_match(records[0], line)) << records[0];
}

TEST_F(LogTest, ThresholdFiltersLowerLevels)
{
    EXPECT_EQ(OBLogGetThreshold(), 0);
    OBLog(-1, "quiet by default");
    EXPECT_TRUE(Records().empty());
    OBLog(0, "verbose once");
    OBLog(5, "database");
    EXPECT_EQ(Records().size(), 2u);

    // A line is written when its level is at least the threshold: with 3, level 2 is dropped and
    // level 3 passes.
    OBLogSetThreshold(3);
    EXPECT_EQ(OBLogGetThreshold(), 3);
    OBLog(2, "below");
    EXPECT_TRUE(Records().empty());
    OBLog(3, "at");
    EXPECT_EQ(OnlyMessage(), "at\n");

    // The threshold may go below 0, which lets through the negative levels that are dropped by
    // default.
    OBLogSetThreshold(-2);
    OBLog(-2, "quiet option lowered the threshold");
    EXPECT_EQ(OnlyMessage(), "quiet option lowered the threshold\n");
}

TEST_F(LogTest, FilteredLineIsNotFormatted)
{
    OBTypeRef thing = _OBTypeCreateInstance(nullptr, CountedThingTypeID());
    ASSERT_NE(thing, nullptr);
    gDescriptions = 0;
    OBLogSetThreshold(1);
    // Level 0 is below the threshold of 1, so the line has to be dropped before its arguments are
    // looked at; formatting first would raise the count.
    OBLog(0, "%@", thing);
    EXPECT_EQ(gDescriptions, 0);
    OBLog(1, "%@", thing);
    EXPECT_EQ(gDescriptions, 1);
    EXPECT_EQ(OnlyMessage(), "<counted>\n");
    OBRelease(thing);
}

TEST_F(LogTest, EachLineEndsWithExactlyOneNewline)
{
    // The newline depends on the formatted text, not on the format: "%s" gets none added when its
    // argument ends in one. An empty message becomes a bare newline, and two newlines at the end
    // both stay.
    struct {
        const char *format;
        const char *argument;
        const char *message;
    } cases[] = {
        {"no newline", "", "no newline\n"},
        {"own newline\n", "", "own newline\n"},
        {"%s", "newline from the argument\n", "newline from the argument\n"},
        {"two lines\nin one call", "", "two lines\nin one call\n"},
        {"", "", "\n"},
        {"blank line kept\n\n", "", "blank line kept\n\n"},
    };
    for (const auto &c : cases) {
        // Formats without a directive get the argument too; surplus arguments are ignored.
        OBLog(0, c.format, c.argument);
        EXPECT_EQ(OnlyMessage(), c.message) << c.format;
    }
}

TEST_F(LogTest, LongLineLeavesInOneWrite)
{
    // With the words around it and the newline the line has 20011 bytes. OnlyMessage checks that
    // they came as one record, so a line split over several writes fails.
    std::string text(20000, 'L');
    OBLog(0, "start %s end", text.c_str());
    EXPECT_EQ(OnlyMessage(), "start " + text + " end\n");
}

// Stands for a caller's own logging function, which can only pass its arguments on as a va_list.
void LogThroughVaList(int32_t level, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    OBLogv(level, format, arguments);
    va_end(arguments);
}

TEST_F(LogTest, ArgumentListFormFiltersAlike)
{
    OBLogSetThreshold(1);
    LogThroughVaList(0, "filtered %d", 1);
    EXPECT_TRUE(Records().empty());
    LogThroughVaList(1, "written %d %f", 2, 0.5);
    EXPECT_EQ(OnlyMessage(), "written 2 0.500000\n");
}

TEST_F(LogTest, SysLogIsWrittenWhateverTheLevel)
{
    OBLogSetThreshold(10);
    // Level 1 is far below the threshold of 10, yet the line has to appear. The null object is
    // written as "(null)".
    OBSysLog(1, "__DatabaseCopyTypeValue failed for key1 %@, key2 %@, typeID %d and resultTypeId %d",
             OBSTR("logger.state"), nullptr, 2, 7);
    EXPECT_EQ(OnlyMessage(),
              "__DatabaseCopyTypeValue failed for key1 logger.state, key2 (null), typeID 2 and resultTypeId 7\n");
}

TEST_F(LogTest, FormatsFromOutsideCannotWriteMemory)
{
    int target = 5;
    // %n takes the pointer from the arguments without storing anything, so %d gets the 1.
    OBLog(0, "%n%d", &target, 1);
    EXPECT_EQ(target, 5);
    EXPECT_EQ(OnlyMessage(), "1\n");
    // OBStringCreateWithFormat gives null for a width this large, but a log line still appears:
    // the text up to the directive, with a newline, and without the " gone" after it.
    OBLog(0, "padding %999999999d gone", 1); /* refused, the text before it is kept */
    EXPECT_EQ(OnlyMessage(), "padding \n");
}

TEST_F(LogTest, ShowWritesTheDescriptionWithoutPrefixAtAnyThreshold)
{
    // A threshold of 100 would drop the ordinary lines used in these tests, so what arrives shows
    // that OBShow does not ask for it.
    OBLogSetThreshold(100);
    OBShow(OBSTR("Tev2UI - front panel and supervision"));
    std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "Tev2UI - front panel and supervision\n");

    OBShow(nullptr);
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "(null)\n");

    OBTypeRef thing = _OBTypeCreateInstance(nullptr, CountedThingTypeID());
    OBShow(thing);
    OBRelease(thing);
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "<counted>\n");
}

/* ---- The journal ---- */

/* "<device>:<inode>" of a descriptor, as systemd puts it in JOURNAL_STREAM. */
std::string StreamName(int fd)
{
    // The two numbers are written in decimal, and the casts give both one type whatever the
    // platform uses for them.
    struct stat status = {};
    EXPECT_EQ(fstat(fd, &status), 0);
    return std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(status.st_ino));
}

/* The log's descriptor (a socket here) is or is not the stream that
 * JOURNAL_STREAM names; the variable is looked at when the descriptor is
 * set. */
class JournalLogTest : public LogTest {
protected:
    // The variable goes first, because the base class sets the descriptor again and the library
    // looks at the variable at that moment.
    void TearDown() override
    {
        unsetenv("JOURNAL_STREAM");
        LogTest::TearDown();
    }
    void UseStream(const std::string &name)
    {
        // Has to come before the descriptor is set; a change of the variable alone would go
        // unnoticed.
        setenv("JOURNAL_STREAM", name.c_str(), 1);
        OBLogSetDescriptor(sockets_[1]);
    }
};

TEST_F(JournalLogTest, LinesToTheJournalCarryThePriorityAndNoTimeStamp)
{
    UseStream(StreamName(sockets_[1]));
    // The number in angle brackets is the syslog severity: OBLog lines get 6 (informational),
    // OBSysLog and OBLogPerror lines get 3 (error).
    OBLog(0, "reachability=%d", 3);
    OBSysLog(1, "__DatabaseCopyTypeValue failed for key1 %@", OBSTR("logger.state"));
    // A known errno gives a known error text, and the check after the call makes sure that logging
    // leaves errno as it was for the caller.
    errno = ENOENT;
    OBLogPerror("Unable to open /dev/mem");
    EXPECT_EQ(errno, ENOENT);
    // The priority stands once at the head of the record; the second line inside the message gets
    // none.
    OBLog(0, "two lines\nin one call");
    const std::vector<std::string> expected = {
        "<6>reachability=3\n",
        "<3>__DatabaseCopyTypeValue failed for key1 logger.state\n",
        "<3>Unable to open /dev/mem: No such file or directory\n",
        "<6>two lines\nin one call\n",
    };
    EXPECT_EQ(Records(), expected);
}

TEST_F(JournalLogTest, ElsewhereLinesStayAsTheyAre)
{
    // The true name is taken apart so that the cases below can each be wrong in one respect, such
    // as the right inode on the next device.
    const std::string stream = StreamName(sockets_[1]);
    const std::string device = stream.substr(0, stream.find(':'));
    const std::string inode = stream.substr(stream.find(':') + 1);
    /* Another inode (standard error's), another device, not a name at
     * all, a name with more after it, none. */
    for (const std::string &name : {StreamName(sockets_[0]), std::to_string(std::stoull(device) + 1) + ":" + inode,
                                    std::string("journal"), stream + ":1", std::string("")}) {
        // The descriptor stays the same in each round, so only the name in the variable can change
        // the form of the lines.
        UseStream(name);
        OBLog(0, "reachability=%d", 3);
        std::vector<std::string> records = Records();
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_TRUE(std::regex_match(records[0], std::regex("\\d{4}-.*\\]: reachability=3\n"))) << name << records[0];
        errno = EACCES;
        OBLogPerror("Unable to open /dev/mem");
        // Outside the journal OBLogPerror writes only the text and the error, with no time,
        // program or process in front, unlike OBLog.
        EXPECT_EQ(Records(), std::vector<std::string>{"Unable to open /dev/mem: Permission denied\n"}) << name;
    }
}

/* Where the descriptor changes, so does the form of the lines. */
TEST_F(JournalLogTest, SettingTheDescriptorLooksAgain)
{
    UseStream(StreamName(sockets_[1]));
    OBLog(0, "to the journal");
    EXPECT_EQ(Records(), std::vector<std::string>{"<6>to the journal\n"});
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, other), 0);
    // The variable still names the first socket, so the new descriptor does not match and the line
    // gets its time stamp again.
    OBLogSetDescriptor(other[1]);
    OBLog(0, "elsewhere");
    char buffer[256];
    ssize_t n = recv(other[0], buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::regex_match(std::string(buffer, size_t(n)), std::regex(".*\\]: elsewhere\n")));
    // Brings back the journal form without touching the variable, and takes the log off the other
    // socket before that is closed.
    OBLogSetDescriptor(sockets_[1]);
    OBLog(0, "back");
    EXPECT_EQ(Records(), std::vector<std::string>{"<6>back\n"});
    close(other[0]);
    close(other[1]);
}

/* OBSysLog reaches syslog (a socket this test binds at /dev/log, in a
 * mount namespace of its own) unless its line went to the journal
 * already: the journal reads /dev/log too, and would show it twice. */
TEST_F(JournalLogTest, FailureReachesTheJournalOnce)
{
    // The tmpfs over /dev gives an empty directory in which /dev/log can be bound. closelog drops
    // a connection syslog may have kept, so the next message goes to the new socket. The name
    // "0:0" does not match the log's socket, so the first failure arrives both as a log line and
    // through syslog; with the true name the second arrives only as a journal line.
    TEV_IN_PRIVATE_WORLD({
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
        int syslogSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        ASSERT_EQ(bind(syslogSocket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        auto syslogRecords = [&] {
            std::vector<std::string> records;
            char buffer[1024];
            pollfd ready = {syslogSocket, POLLIN, 0};
            // Waits up to 100 ms for each datagram and stops when none comes, so an empty result
            // means that nothing arrived within that time.
            while (poll(&ready, 1, 100) > 0) {
                ssize_t n = recv(syslogSocket, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                records.emplace_back(buffer, size_t(n));
            }
            return records;
        };
        closelog();

        UseStream("0:0");
        OBSysLog(1, "the LED bar could not be written");
        EXPECT_EQ(Records().size(), 1u);
        std::vector<std::string> logged = syslogRecords();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("the LED bar could not be written"), std::string::npos) << logged[0];

        UseStream(StreamName(sockets_[1]));
        OBSysLog(1, "the LED bar could not be written");
        EXPECT_EQ(Records(), std::vector<std::string>{"<3>the LED bar could not be written\n"});
        EXPECT_TRUE(syslogRecords().empty());
        closelog();
        close(syslogSocket);
    });
}

} // namespace

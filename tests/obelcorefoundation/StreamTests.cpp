// SPDX-License-Identifier: MIT
/* Streams over pipes and sockets: data, end of stream, descriptor
 * ownership, interrupted and partial transfers. */
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises streams over real pipes and Unix sockets, sometimes with a forked child at the other
// end. Tests hand raw descriptors to streams, move bytes, release the streams and then ask the
// kernel whether the numbers are still in use. The fixture counts the process's descriptors and
// installs a counting allocator before a test and compares both afterwards, so a test has to
// release its streams and close the descriptors no stream took. Where interruption matters, a
// repeating SIGALRM runs only around the one blocking call.
int OpenDescriptorCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    // The count includes "." and ".." and the directory's own descriptor; they are in both counts
    // compared, so they cancel out.
    while (readdir(dir) != nullptr)
        count++;
    closedir(dir);
    return count;
}

// Tells only that the number is in use, not by which file: a closed number that was handed out
// again counts as open.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

const uint8_t *Bytes(const char *text)
{
    return reinterpret_cast<const uint8_t *>(text);
}

// A single read, so the three outcomes stay apart: data gives its text, end of stream (0) gives
// "", and a negative result gives "<error>".
std::string ReadSome(OBReadStreamRef stream)
{
    char buffer[256];
    OBIndex got = OBReadStreamRead(stream, reinterpret_cast<uint8_t *>(buffer), sizeof buffer);
    return got >= 0 ? std::string(buffer, size_t(got)) : "<error>";
}

// Written in a signal handler and read outside it, hence the type.
volatile sig_atomic_t gAlarms;

void CountAlarm(int)
{
    gAlarms = gAlarms + 1;
}

/* SIGALRM every few milliseconds, without SA_RESTART, while it lives:
 * blocking reads and writes keep getting interrupted. */
class AlarmStorm {
public:
    AlarmStorm()
    {
        struct sigaction action {};
        action.sa_handler = CountAlarm;
        sigemptyset(&action.sa_mask);
        // The handler goes in before the timer starts, because the default action of SIGALRM ends
        // the process.
        sigaction(SIGALRM, &action, &previous_);
        gAlarms = 0;
        // The first pair is the repeat interval, the second the first expiry, both in
        // microseconds. A zero interval would give one alarm only.
        itimerval every2ms = {{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &every2ms, nullptr);
    }
    ~AlarmStorm()
    {
        itimerval off{};
        // The timer stops before the old handler returns; an alarm after that could meet the
        // default action and kill the test run.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    AlarmStorm(const AlarmStorm &) = delete;
    AlarmStorm &operator=(const AlarmStorm &) = delete;

private:
    struct sigaction previous_ {};
};

int ExitStatusOf(pid_t pid)
{
    int status = 0;
    // waitpid can itself be interrupted, so it is repeated on EINTR. A child that did not exit
    // normally gives -1, which cannot pass for the expected 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Leak-checking default allocator; every descriptor made is gone at the end. */
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counted before the allocator exists, and again in TearDown after it is released, so both
        // counts see the same state.
        descriptorsAtStart_ = OpenDescriptorCount();
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
    }

    void TearDown() override
    {
        OBAllocatorSetDefault(kOBAllocatorSystemDefault);
        EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        OBRelease(allocator_);
        EXPECT_EQ(OpenDescriptorCount(), descriptorsAtStart_);
    }

    // The null last argument asks for no write stream. The caller owns the result, and releasing
    // it closes fd.
    static OBReadStreamRef ReadStreamOn(int fd)
    {
        OBReadStreamRef stream = nullptr;
        OBStreamCreatePairWithSocket(nullptr, fd, &stream, nullptr);
        return stream;
    }

    static OBWriteStreamRef WriteStreamOn(int fd)
    {
        OBWriteStreamRef stream = nullptr;
        OBStreamCreatePairWithSocket(nullptr, fd, nullptr, &stream);
        return stream;
    }

    OBAllocatorRef allocator_ = nullptr;
    int descriptorsAtStart_ = 0;
};

TEST_F(StreamTest, PipeRoundTripThenEndOfStream)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    OBReadStreamRef reader = ReadStreamOn(fds[0]);
    OBWriteStreamRef writer = WriteStreamOn(fds[1]);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(OBGetTypeID(reader), OBReadStreamGetTypeID());
    EXPECT_EQ(OBGetTypeID(writer), OBWriteStreamGetTypeID());
    EXPECT_TRUE(OBReadStreamOpen(reader));
    EXPECT_TRUE(OBWriteStreamOpen(writer));

    EXPECT_EQ(OBWriteStreamWrite(writer, Bytes("hello pipe"), 10), 10);
    EXPECT_EQ(ReadSome(reader), "hello pipe");

    OBRelease(writer); /* closes the write end */
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_EQ(ReadSome(reader), "");
    OBRelease(reader);
    EXPECT_FALSE(IsOpen(fds[0]));
}

TEST_F(StreamTest, BothStreamsOnOneSocketEachOwnADescriptor)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    OBReadStreamRef reader = nullptr;
    OBWriteStreamRef writer = nullptr;
    OBStreamCreatePairWithSocket(nullptr, pair[0], &reader, &writer);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    OBReadStreamRef peerReader = nullptr;
    OBWriteStreamRef peerWriter = nullptr;
    OBStreamCreatePairWithSocket(nullptr, pair[1], &peerReader, &peerWriter);

    // None of these four streams is opened explicitly; reading and writing are expected to work
    // all the same.
    EXPECT_EQ(OBWriteStreamWrite(peerWriter, Bytes("ping"), 4), 4);
    EXPECT_EQ(ReadSome(reader), "ping");

    /* The read stream's end goes; the write stream's duplicate stays. */
    OBRelease(reader);
    EXPECT_FALSE(IsOpen(pair[0]));
    EXPECT_EQ(OBWriteStreamWrite(writer, Bytes("pong"), 4), 4);
    EXPECT_EQ(ReadSome(peerReader), "pong");

    OBRelease(writer); /* the last descriptor of this end: the peer sees the end */
    EXPECT_EQ(ReadSome(peerReader), "");
    OBRelease(peerReader);
    OBRelease(peerWriter);
}

TEST_F(StreamTest, WithNoStreamAskedForTheDescriptorStaysTheCallers)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With both results declined nothing takes over the descriptor, so the test closes both ends
    // itself.
    OBStreamCreatePairWithSocket(nullptr, fds[0], nullptr, nullptr);
    EXPECT_TRUE(IsOpen(fds[0]));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(StreamTest, CloseClosesTheDescriptorOnlyOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    OBReadStreamRef reader = ReadStreamOn(fds[0]);
    OBReadStreamClose(reader);
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_FALSE(OBReadStreamOpen(reader));
    EXPECT_EQ(ReadSome(reader), "<error>");

    /* The number is free again; whoever gets it next must keep it. */
    int reused = dup(fds[1]);
    // dup returns the lowest free number, which is the one just closed. A second close by the
    // stream would now hit this unrelated descriptor.
    ASSERT_EQ(reused, fds[0]);
    OBReadStreamClose(reader);
    OBRelease(reader);
    EXPECT_TRUE(IsOpen(reused));
    close(reused);
    close(fds[1]);
}

TEST_F(StreamTest, WritingToAPipeWithoutReaderFailsInsteadOfKilling)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    OBWriteStreamRef writer = WriteStreamOn(fds[1]);
    // Cleared so that the EPIPE below can only come from this write.
    errno = 0;
    EXPECT_LT(OBWriteStreamWrite(writer, Bytes("lost"), 4), 0); /* we are still here */
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Holding SIGPIPE back during the write is not enough: a signal left pending would strike once
    // it is unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    OBRelease(writer);
}

TEST_F(StreamTest, InterruptedReadWaitsForTheData)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // 100 ms against an alarm every 2 ms: the parent's read is interrupted many times before
        // the byte arrives.
        usleep(100 * 1000);
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // program.
        _exit(write(fds[1], "x", 1) == 1 ? 0 : 1);
    }
    close(fds[1]);
    OBReadStreamRef reader = ReadStreamOn(fds[0]);
    std::string got;
    {
        // The inner scope ends the alarms before the checks and the wait for the child.
        AlarmStorm storm;
        got = ReadSome(reader);
    }
    EXPECT_EQ(got, "x");
    EXPECT_GT(gAlarms, 0);
    EXPECT_EQ(ExitStatusOf(child), 0);
    OBRelease(reader);
}

TEST_F(StreamTest, WriteGoesOnUntilEverythingIsWritten)
{
    /* Far more than a pipe holds: the write is split and interrupted. */
    constexpr size_t kSize = 4 * 1024 * 1024;
    std::vector<uint8_t> data(kSize);
    // 251 does not divide the usual block sizes, so a lost or repeated block shows: 65536 % 251 is
    // 25, not 0.
    for (size_t i = 0; i < kSize; i++)
        data[i] = uint8_t(i % 251);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // While the child held its own copy of the write end, its read would never report the end.
        close(fds[1]);
        usleep(50 * 1000); /* let the pipe fill: the writer blocks and is interrupted */
        size_t total = 0;
        bool inOrder = true;
        uint8_t buffer[65536];
        for (;;) {
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; i++)
                inOrder = inOrder && buffer[i] == uint8_t((total + size_t(i)) % 251);
            total += size_t(got);
        }
        _exit(total == kSize && inOrder ? 0 : 1);
    }
    close(fds[0]);
    OBWriteStreamRef writer = WriteStreamOn(fds[1]);
    OBIndex written;
    {
        AlarmStorm storm;
        written = OBWriteStreamWrite(writer, data.data(), OBIndex(kSize));
    }
    EXPECT_EQ(written, OBIndex(kSize));
    // Must come before the wait: the child reads until the last write end is closed, and would
    // otherwise never exit.
    OBRelease(writer);
    EXPECT_EQ(ExitStatusOf(child), 0);
}

} // namespace

// SPDX-License-Identifier: MIT
/* Whole files under flock, path strings and strings for system calls. */
#include "MiscTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace {

using namespace misc_test;

class MiscFileTest : public MiscTest {
protected:
    // Only joins the names and creates nothing. An empty name gives the directory itself with a
    // trailing slash.
    std::string path(std::string_view name) const { return directory_.path(name); }

    static void WriteFile(const std::string &path, const std::string &contents)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the code under test opens the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    }
    // A file that cannot be opened gives nullopt, which stays distinct from an empty file.
    static std::optional<std::string> ReadFile(const std::string &path)
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return std::nullopt;
        std::stringstream contents;
        // For an empty file this inserts nothing and sets the fail bit of contents, but str()
        // still returns the empty string.
        contents << file.rdbuf();
        return contents.str();
    }
    /* The error must be a POSIX error of the system's form with this text. */
    static void ExpectPosixError(OBErrorRef error, const std::string &description)
    {
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(OBEqual(OBErrorGetDomain(error), kOBErrorDomainPOSIX));
        EXPECT_EQ(OBErrorGetCode(error), 0);
        EXPECT_EQ(Description(error), description);
    }

    // As a member it is created before SetUp and removed after TearDown, so the directory exists
    // during the whole test.
    TemporaryDirectory directory_;
};

/* A text of `size` bytes that shows where each byte belongs. */
std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    // Neighbouring bytes differ by 7 steps in a range of 53 characters, and the shift by i / 251
    // breaks up the repetition. Byte 0 is 'A', byte 1 is 'H' and byte 8192 is '_' (57344 + 32 =
    // 57376, remainder 30), so a lost or repeated block shows up.
    for (size_t i = 0; i < size; i++)
        text[i] = char('A' + (i * 7 + i / 251) % 53);
    return text;
}

/* ---- Reading ---- */

class MiscReadSizeTest : public MiscFileTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MiscReadSizeTest, ReadsTheWholeFile)
{
    std::string contents = Pattern(GetParam());
    WriteFile(path("f"), contents);
    OBHolder<OBURLRef> url = MakeURL(path("f"));
    OBErrorRef error = nullptr;
    OBHolder<OBDataRef> data(_URLReadData(url.get(), &error));
    // The streamed part is evaluated only when the assertion fails, so Description() does not see
    // the null error of a successful read. Size 0 must also give a data object, not null.
    ASSERT_TRUE(data) << Description(error);
    EXPECT_EQ(error, nullptr);
    // The length must be that of the file and not of the grown buffer: 8193 bytes need a second
    // step but must not come back as 16384.
    EXPECT_EQ(OBDataGetLength(data.get()), OBIndex(contents.size()));
    EXPECT_EQ(Bytes(data.get()), contents);
}

// The reader grows its data in 8192-byte steps: sizes around a step.
INSTANTIATE_TEST_SUITE_P(Sizes, MiscReadSizeTest, ::testing::Values(0, 1, 8191, 8192, 8193, 3 * 8192 + 5));

TEST_F(MiscFileTest, ReadOfMissingFileNamesThePath)
{
    OBHolder<OBURLRef> url = MakeURL(path("missing"));
    OBErrorRef error = nullptr;
    EXPECT_EQ(_URLReadData(url.get(), &error), nullptr);
    ExpectPosixError(error, "Unable to open file: " + path("missing"));
    // The caller owns the returned error. Without this release the leak check in TearDown fails.
    OBRelease(error);
    EXPECT_EQ(_URLReadData(url.get(), nullptr), nullptr); // no error wanted
}

TEST_F(MiscFileTest, ReadOfADirectoryFailsToRead)
{
    // The path names the directory itself. Linux lets a directory be opened for reading and
    // refuses the read, so the message is about reading and not about opening.
    OBHolder<OBURLRef> url = MakeURL(path(""));
    OBErrorRef error = nullptr;
    EXPECT_EQ(_URLReadData(url.get(), &error), nullptr);
    ExpectPosixError(error, "Unable to read from file");
    OBRelease(error);
}

/* ---- Writing ---- */

struct WriteCase {
    const char *name;
    std::optional<std::string> before; // nullopt: no file yet
    std::string data;
    bool append;
    // The complete contents afterwards, so bytes left over from a longer old file count as a
    // failure.
    std::string after;
};

void PrintTo(const WriteCase &c, std::ostream *out)
{
    *out << c.name;
}

class MiscWriteTest : public MiscFileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MiscWriteTest, LeavesExactlyTheExpectedBytes)
{
    const WriteCase &c = GetParam();
    // Without old contents the file stays missing, and the write has to create it.
    if (c.before)
        WriteFile(path("f"), *c.before);
    OBHolder<OBURLRef> url = MakeURL(path("f"));
    OBHolder<OBDataRef> data = MakeData(c.data);
    OBErrorRef error = nullptr;
    EXPECT_TRUE(_URLWriteData(url.get(), data.get(), c.append, &error)) << Description(error);
    EXPECT_EQ(error, nullptr);
    // ReadFile gives an optional, so a missing file does not equal an empty text. Pattern(20000)
    // is the start of Pattern(30000), so in that case only the length shows whether the old tail
    // of 10000 bytes is gone.
    EXPECT_EQ(ReadFile(path("f")), c.after);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MiscWriteTest,
    ::testing::Values(WriteCase{"CreatesMissingFile", std::nullopt, "abc", false, "abc"},
                      WriteCase{"AppendCreatesMissingFile", std::nullopt, "abc", true, "abc"},
                      WriteCase{"ReplacesLongerFile", "old and longer contents", "new", false, "new"},
                      WriteCase{"AppendsAfterOldBytes", "old", "new", true, "oldnew"},
                      WriteCase{"EmptyDataEmptiesFile", "old", "", false, ""},
                      WriteCase{"EmptyDataAppendsNothing", "old", "", true, "old"},
                      WriteCase{"ReplacesWithManyBlocks", Pattern(30000), Pattern(20000), false,
                                Pattern(20000)}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(MiscFileTest, CreatedFileIsReadWriteForOwnerLessTheUmask)
{
    // The expected mode is 0666 without the bits of the mask: 0666 & ~022 = 0644 and 0666 & ~077 =
    // 0600.
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {077, 0600}};
    for (const auto &c : cases) {
        // Each mask needs a new file, since the mask acts only on creation. The number is printed
        // in decimal, so the names are mode18 and mode63.
        std::string file = path("mode" + std::to_string(c.mask));
        OBHolder<OBURLRef> url = MakeURL(file);
        OBHolder<OBDataRef> data = MakeData("x");
        // The umask belongs to the whole process. It is put back before any assertion can leave
        // the test.
        mode_t previous = umask(c.mask);
        bool written = _URLWriteData(url.get(), data.get(), false, nullptr);
        umask(previous);
        ASSERT_TRUE(written);
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        // The mask 0777 drops the file type bits that st_mode also carries.
        EXPECT_EQ(info.st_mode & 0777, c.mode) << "umask " << c.mask;
    }
}

TEST_F(MiscFileTest, WriteIntoMissingDirectoryNamesThePath)
{
    // The parent directory is missing, so the open itself fails. The message carries the full path
    // of the file, not that of the directory.
    std::string file = path("no-such-directory/f");
    OBHolder<OBURLRef> url = MakeURL(file);
    OBHolder<OBDataRef> data = MakeData("abc");
    OBErrorRef error = nullptr;
    EXPECT_FALSE(_URLWriteData(url.get(), data.get(), false, &error));
    ExpectPosixError(error, "Unable to open file: " + file);
    OBRelease(error);
}

// /dev/full opens and locks, but cannot be truncated and takes no bytes.
TEST_F(MiscFileTest, WriteFailuresOfADeviceThatTakesNothing)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    OBHolder<OBURLRef> url = MakeURL("/dev/full");
    OBHolder<OBDataRef> data = MakeData("abc");
    // Replacing truncates first and fails there. Appending skips the truncation, so the write is
    // the first step to fail.
    const struct {
        bool append;
        const char *message;
    } cases[] = {{false, "Unable to truncate file"}, {true, "Unable to write to file"}};
    for (const auto &c : cases) {
        OBErrorRef error = nullptr;
        EXPECT_FALSE(_URLWriteData(url.get(), data.get(), c.append, &error));
        ExpectPosixError(error, c.message);
        OBRelease(error);
    }
}

/* ---- URLs without a usable path ---- */

TEST_F(MiscFileTest, URLWithoutPathFailsWithoutError)
{
    // With the slash this is 2001 bytes. A URL can still be made from it, but it yields no path
    // string.
    OBHolder<OBURLRef> tooLong = MakeURL("/" + std::string(2000, 'p'));
    ASSERT_TRUE(tooLong);
    OBHolder<OBDataRef> data = MakeData("abc");
    // The cast gives both list elements one type; a bare nullptr would keep the compiler from
    // deducing the list.
    for (OBURLRef url : {static_cast<OBURLRef>(nullptr), tooLong.get()}) {
        OBErrorRef error = nullptr;
        EXPECT_EQ(_URLCreateStringWithFileSystemRepresentation(nullptr, url), nullptr);
        EXPECT_EQ(_URLReadData(url, &error), nullptr);
        // This failure leaves the error null, so a caller has to test the returned value and must
        // not rely on the error.
        EXPECT_EQ(error, nullptr);
        EXPECT_FALSE(_URLWriteData(url, data.get(), false, &error));
        EXPECT_EQ(error, nullptr);
    }
}

/* ---- Path strings ---- */

TEST_F(MiscFileTest, PathStringOfAbsoluteAndRelativeURLs)
{
    OBHolder<OBURLRef> absolute = MakeURL("/var/lib/tev/settings.plist");
    OBHolder<OBStringRef> absolutePath(_URLCreateStringWithFileSystemRepresentation(nullptr, absolute.get()));
    EXPECT_EQ(Text(absolutePath.get()), "/var/lib/tev/settings.plist");

    OBHolder<OBStringRef> baseText = MakeString("/var/lib/tev");
    // MakeURL marks its path as no directory, so the base is built by hand with true. The relative
    // path is then expected below tev.
    OBHolder<OBURLRef> base(OBURLCreateWithFileSystemPath(nullptr, baseText.get(), kOBURLPOSIXPathStyle, true));
    OBHolder<OBStringRef> relativeText = MakeString("data/log.bin");
    OBHolder<OBURLRef> relative(OBURLCreateWithFileSystemPathRelativeToBase(nullptr, relativeText.get(),
                                                                            kOBURLPOSIXPathStyle, false, base.get()));
    OBHolder<OBStringRef> relativePath(_URLCreateStringWithFileSystemRepresentation(nullptr, relative.get()));
    EXPECT_EQ(Text(relativePath.get()), "/var/lib/tev/data/log.bin");
}

TEST_F(MiscFileTest, PathStringComesFromTheGivenAllocator)
{
    // A second allocator beside the fixture's default, so that what it counts can come only from
    // calls that were given it.
    OBAllocatorRef other = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBHolder<OBURLRef> url = MakeURL("/tmp/x");
    // This local hides the fixture's path() for the rest of the test.
    OBStringRef path = _URLCreateStringWithFileSystemRepresentation(other, url.get());
    EXPECT_EQ(Text(path), "/tmp/x");
    EXPECT_EQ(OBGetAllocator(path), other);
    EXPECT_GT(OBTestAllocatorGetOpenAllocationCount(other), 0);
    OBRelease(path);
    EXPECT_EQ(OBTestAllocatorGetOpenAllocationCount(other), 0);
    // The allocator goes last, after the string that came from it.
    OBRelease(other);
}

/* ---- C string copies ---- */

TEST_F(MiscFileTest, CStringCopyOfAStringWithTextIsTheSameObject)
{
    OBAllocatorRef other = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    OBHolder<OBStringRef> command = MakeString("/usr/sbin/TevSudo");
    // The copy is expected to be the same object with one more reference, so the count is noted
    // first.
    OBIndex retains = OBGetRetainCount(command.get());
    OBStringRef copy = _StringCreateCStringCopy(other, command.get());
    EXPECT_EQ(copy, command.get());
    EXPECT_EQ(OBGetRetainCount(command.get()), retains + 1);
    EXPECT_STREQ(OBStringGetCStringPtr(copy, kOBStringEncodingUTF8), "/usr/sbin/TevSudo");
    // The total also counts blocks already freed, so even a short-lived allocation would show.
    EXPECT_EQ(OBTestAllocatorGetTotalAllocationCount(other), 0); // allocator not used
    // Although no new string was made, the caller owns a reference and must release it as with a
    // real copy.
    OBRelease(copy);
    EXPECT_EQ(OBGetRetainCount(command.get()), retains);
    OBRelease(other);
}

TEST_F(MiscFileTest, CStringCopyOfStringWithoutCStringFormIsAbsent)
{
    // The explicit length of 8 keeps the text after the NUL; without it the view would end after
    // "Tev".
    OBHolder<OBStringRef> withNul = MakeString(std::string_view("Tev\0Sudo", 8));
    ASSERT_TRUE(withNul);
    // Checks the premise: with a NUL inside there is no direct C string, so the copy has nothing
    // to return.
    ASSERT_EQ(OBStringGetCStringPtr(withNul.get(), kOBStringEncodingUTF8), nullptr);
    EXPECT_EQ(_StringCreateCStringCopy(nullptr, withNul.get()), nullptr);
    EXPECT_EQ(_StringCreateCStringCopy(nullptr, nullptr), nullptr);
}

/* ---- Two processes ---- */

// A writer process rewrites the file with whole blocks of one letter while
// this process reads it: every read must be one whole block.
TEST_F(MiscFileTest, ReaderNeverSeesAHalfWrittenFile)
{
    // 24699 bytes, more than three of the reader's 8192-byte steps, so one read takes several
    // steps during which the writer could interfere.
    constexpr size_t kBlock = 3 * 8192 + 123;
    constexpr int kRounds = 300;
    constexpr int kMinimumReads = 50;
    // A whole block is in place before the fork, so a read that comes before the first write also
    // finds a valid file.
    WriteFile(path("shared"), std::string(kBlock, 'z'));
    OBHolder<OBURLRef> url = MakeURL(path("shared"));

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int round = 0; round < kRounds; round++) {
            // Each round writes one letter, starting again at 'a' after 26 rounds. Any mix of two
            // neighbouring rounds therefore holds two different letters.
            OBHolder<OBDataRef> block = MakeData(std::string(kBlock, char('a' + round % 26)));
            if (!_URLWriteData(url.get(), block.get(), false, nullptr))
                _exit(1);
        }
        // The child must leave with _exit. Returning would run the fixture's destructors in the
        // child and remove the directory the parent is still reading.
        _exit(0);
    }

    int reads = 0;
    int status = 0;
    bool writerDone = false;
    std::string firstBadRead;
    // Runs until the writer has ended and at least 50 reads were made. Reads after a writer that
    // succeeded see its last block, all 'n' (299 % 26 = 13).
    while (!writerDone || reads < kMinimumReads) {
        OBHolder<OBDataRef> data(_URLReadData(url.get(), nullptr));
        reads++;
        std::string bytes = data ? Bytes(data.get()) : std::string("<absent>");
        // The size catches an emptied or partly written file, the single letter a mix of two
        // rounds. A failed read becomes "<absent>" and fails the size test.
        bool whole = bytes.size() == kBlock && bytes.find_first_not_of(bytes[0]) == std::string::npos;
        // Only the first bad read is kept, and the loop goes on so that the child is still waited
        // for.
        if (!whole && firstBadRead.empty())
            firstBadRead = "read " + std::to_string(reads) + ": " + std::to_string(bytes.size()) + " bytes";
        if (!writerDone) {
            // With WNOHANG the result is 0 while the child runs and its pid once it has ended, and
            // only then is status filled. Asking again after that would fail, hence the writerDone
            // check.
            pid_t ended = waitpid(writer, &status, WNOHANG);
            ASSERT_GE(ended, 0);
            writerDone = ended == writer;
        }
    }
    EXPECT_EQ(firstBadRead, "");
    // The exit status has a meaning only after a normal exit. The child exits with 1 when a write
    // failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

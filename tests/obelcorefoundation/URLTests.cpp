// SPDX-License-Identifier: MIT
/* File URLs: paths, bases and the file-system representation. */
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>

#include <gtest/gtest.h>

#include "LeakCheckedTest.h"

#include <cstring>
#include <ostream>
#include <string>

namespace {

/* A leak-checking default allocator for every test. */
class URLTest : public LeakCheckedTest {
protected:
    // Goes from C string to string object to URL, and hands the caller a URL it has to release.
    // `base` is only passed on: the caller keeps its own reference to it and releases that
    // separately.
    static OBURLRef CreateURL(const char *path, bool isDirectory, OBURLRef base = nullptr)
    {
        OBStringRef text = OBStringCreateWithCString(nullptr, path, kOBStringEncodingUTF8);
        OBURLRef url =
            OBURLCreateWithFileSystemPathRelativeToBase(nullptr, text, kOBURLPOSIXPathStyle, isDirectory, base);
        OBRelease(text);
        return url;
    }

    /* The representation, or "<does not fit>". */
    static std::string Representation(OBURLRef url, bool resolve, OBIndex size = 1024)
    {
        // The filler byte 0x7f makes a missing terminator visible: "abc" written into 4 bytes
        // without its NUL would read back as "abc" plus 0x7f and fail the comparison.
        std::string buffer(size_t(size), '\x7f');
        if (!OBURLGetFileSystemRepresentation(url, resolve, reinterpret_cast<uint8_t *>(buffer.data()), size))
            return "<does not fit>";
        // Going through c_str() ends the text at the first NUL, so the filler after it is dropped.
        // Returning the whole buffer would compare all `size` bytes.
        return buffer.c_str();
    }
};

struct ResolveCase {
    const char *name;
    const char *base; /* nullptr: no base */
    bool baseIsDirectory;
    const char *path;
    // True asks for the path joined to its base, false for the path as it was given when the URL
    // was made.
    bool resolve;
    const char *expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const ResolveCase &c, std::ostream *os)
{
    *os << c.name;
}

class URLResolveTest : public URLTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(URLResolveTest, GivesThePath)
{
    const ResolveCase &c = GetParam();
    // A case without a base passes nullptr on, which is not the same as a base with an empty path.
    OBURLRef base = c.base != nullptr ? CreateURL(c.base, c.baseIsDirectory) : nullptr;
    OBURLRef url = CreateURL(c.path, false, base);
    OBRelease(base); /* the URL keeps its base */
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(OBGetTypeID(url), OBURLGetTypeID());
    EXPECT_EQ(Representation(url, c.resolve), c.expected);
    OBRelease(url);
}

// `baseIsDirectory` decides whether the last component of the base survives. "/etc/tev" as a
// directory keeps "tev" and gives "/etc/tev/net/config"; "/etc/tev/main.conf" as a file loses
// "main.conf" and gives "/etc/tev/other.conf".
const ResolveCase kResolveCases[] = {
    {"AbsoluteWithoutBase", nullptr, false, "/var/log/messages", true, "/var/log/messages"},
    {"RelativeWithoutBaseStaysRelative", nullptr, false, "data/file", true, "data/file"},
    {"RelativeToDirectory", "/etc/tev", true, "net/config", true, "/etc/tev/net/config"},
    {"RelativeToDirectoryEndingInSlash", "/etc/tev/", true, "net", true, "/etc/tev/net"},
    {"RelativeToFileReplacesItsName", "/etc/tev/main.conf", false, "other.conf", true, "/etc/tev/other.conf"},
    {"RelativeToRoot", "/", true, "tmp", true, "/tmp"},
    {"AbsoluteIgnoresBase", "/etc/tev", true, "/var/run", true, "/var/run"},
    {"UnresolvedGivesThePathAsMade", "/etc/tev", true, "net/config", false, "net/config"},
    {"NonASCIIPath", "/daten", true, "Messwert\xC3\xBC.csv", true, "/daten/Messwert\xC3\xBC.csv"},
};

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, URLResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const ::testing::TestParamInfo<ResolveCase> &info) { return info.param.name; });

TEST_F(URLTest, BaseThatIsItselfRelativeResolvesThroughItsOwnBase)
{
    OBURLRef root = CreateURL("/etc", true);
    OBURLRef middle = CreateURL("tev", true, root);
    OBURLRef url = CreateURL("net.conf", false, middle);
    EXPECT_EQ(Representation(url, true), "/etc/tev/net.conf");
    EXPECT_EQ(Representation(url, false), "net.conf");
    OBRelease(url);
    OBRelease(middle);
    OBRelease(root);
}

TEST_F(URLTest, RepresentationMustFitWithItsTerminator)
{
    OBURLRef base = CreateURL("/etc/tev", true);
    OBURLRef url = CreateURL("abc", false, base); /* "/etc/tev/abc": 12 bytes */
    // The terminator counts: the 12 bytes of "/etc/tev/abc" need 13, and the 3 of "abc" need 4.
    // Each limit is tried at the exact size and one below.
    const struct {
        OBIndex size;
        bool resolve;
        const char *expected;
    } cases[] = {
        {13, true, "/etc/tev/abc"}, {12, true, "<does not fit>"}, {5, true, "<does not fit>"},
        {4, false, "abc"},          {3, false, "<does not fit>"}, {1, false, "<does not fit>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Representation(url, c.resolve, c.size), c.expected) << "size " << c.size;

    /* A buffer that is too small holds the empty text. */
    uint8_t buffer[8];
    // Filled with 'x' so that the zero expected in the first byte can only have been written by
    // the refused call.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(OBURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 0);
    // With size 0 there is no room even for the empty text, so the call can do no more than
    // refuse.
    EXPECT_FALSE(OBURLGetFileSystemRepresentation(url, true, buffer, 0));
    EXPECT_FALSE(OBURLGetFileSystemRepresentation(nullptr, true, buffer, sizeof buffer));
    OBRelease(url);
    OBRelease(base);
}

TEST_F(URLTest, FromFileSystemRepresentationTakesExactlyTheGivenBytes)
{
    // The first 6 bytes are "/tmp/x", and the next one is a slash, not a NUL. A reader that ran on
    // to the terminator would give "/tmp/x/yz".
    const char bytes[] = "/tmp/x/yz";
    OBURLRef url = OBURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t *>(bytes), 6, false);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(Representation(url, true), "/tmp/x");
    OBRelease(url);
}

TEST_F(URLTest, PathsWithoutAFileSystemFormAreRefused)
{
    // The length is spelled out because strlen would stop at the embedded NUL: "/tmp", the NUL and
    // "/x" make 4 + 1 + 2 = 7 bytes.
    const struct {
        const char *name;
        const char *bytes;
        OBIndex length;
    } cases[] = {
        {"empty", "", 0},
        {"invalid UTF-8", "/tmp/\xff", 6},
        {"embedded NUL", "/tmp\0/x", 7},
    };
    for (const auto &c : cases) {
        OBURLRef url = OBURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t *>(c.bytes),
                                                               c.length, false);
        EXPECT_EQ(url, nullptr) << c.name;
        OBRelease(url);
    }
    EXPECT_EQ(OBURLCreateWithFileSystemPath(nullptr, nullptr, kOBURLPOSIXPathStyle, false), nullptr);
    EXPECT_EQ(OBURLCreateWithFileSystemPath(nullptr, OBSTR(""), kOBURLPOSIXPathStyle, false), nullptr);
}

TEST_F(URLTest, EqualURLsHaveTheSamePathKindAndBase)
{
    // `a` and `b` come from two separate calls with the same arguments. `file` differs from them
    // in the directory flag alone, and `other` in the path alone.
    OBURLRef a = CreateURL("/var/log", true);
    OBURLRef b = CreateURL("/var/log", true);
    OBURLRef file = CreateURL("/var/log", false);
    OBURLRef other = CreateURL("/var/run", true);
    EXPECT_TRUE(OBEqual(a, b));
    EXPECT_FALSE(OBEqual(a, file));
    EXPECT_FALSE(OBEqual(a, other));
    for (OBURLRef url : {a, b, file, other})
        OBRelease(url);
}

} // namespace

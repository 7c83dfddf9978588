// SPDX-License-Identifier: MIT
/* Error objects: their one form, the domains, and OpenSSL's error queue. */
#include "MiscTestSupport.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>

namespace {

using namespace misc_test;

/* The error has the system's one form: domain, code 0 and exactly one
 * user-information entry, the description. */
void ExpectForm(OBErrorRef error, OBStringRef domain, const std::string &description)
{
    // A fatal assertion in a helper ends only the helper, so the calling test runs on after a null
    // error. It stops here before the null is used.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(Text(OBErrorGetDomain(error)), Text(domain));
    EXPECT_EQ(OBErrorGetCode(error), 0);
    OBHolder<OBDictionaryRef> userInfo(OBErrorCopyUserInfo(error));
    EXPECT_EQ(OBDictionaryGetCount(userInfo.get()), 1);
    // The value is not released here, so userInfo has to stay in scope until the last use of it.
    auto value = static_cast<OBStringRef>(OBDictionaryGetValue(userInfo.get(), kOBErrorDescriptionKey));
    // The dictionary hands back an untyped pointer. The type is checked before Text() treats it as
    // a string.
    ASSERT_EQ(OBGetTypeID(value), OBStringGetTypeID());
    EXPECT_EQ(Text(value), description);
}

// Expected texts are formatted by OpenSSL itself from the code, so no wording is fixed in the
// tests. ERR_error_string_n cuts a long text to the buffer and still ends it with a NUL.
std::string OpenSSLText(unsigned long code)
{
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// OpenSSL keeps its error queue per thread, and it outlives a test. Clearing it on both sides
// keeps entries of earlier tests out and leaves none behind.
class MiscErrorTest : public MiscTest {
protected:
    void SetUp() override
    {
        MiscTest::SetUp();
        ERR_clear_error();
    }
    void TearDown() override
    {
        ERR_clear_error();
        MiscTest::TearDown();
    }
};

TEST_F(MiscErrorTest, DomainConstantsHaveTheirTexts)
{
    EXPECT_EQ(Text(kErrorApplicationDomain), "Application error");
    EXPECT_EQ(Text(kErrorOpenSSLDomain), "OpenSSL error");
    // Constant: releasing it frees nothing.
    OBRelease(OBRetain(kErrorApplicationDomain));
    EXPECT_EQ(Text(kErrorApplicationDomain), "Application error");
}

struct MessageConstructor {
    const char *name;
    // Both constructors share this signature, so one set of tests can run them through the
    // pointer.
    OBErrorRef (*create)(const void *, OBStringRef);
    OBStringRef domain;
};

// googletest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const MessageConstructor &c, std::ostream *out)
{
    *out << c.name;
}

// MiscErrorTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class MiscMessageErrorTest : public MiscErrorTest, public ::testing::WithParamInterface<MessageConstructor> {};

TEST_P(MiscMessageErrorTest, HoldsTheMessageAsItsOnlyUserInformation)
{
    OBHolder<OBStringRef> message = MakeString("x");
    // The count is compared with this starting value, not with a fixed number, so references held
    // elsewhere do not matter.
    OBIndex retainsBefore = OBGetRetainCount(message.get());
    OBHolder<OBErrorRef> error(GetParam().create(nullptr, message.get()));
    ExpectForm(error.get(), GetParam().domain, "x");
    // The error holds its own reference; the caller keeps its own.
    EXPECT_GT(OBGetRetainCount(message.get()), retainsBefore);
    // The error goes first while the message is still held, so the next line can show that its
    // reference was given back.
    error.reset();
    EXPECT_EQ(OBGetRetainCount(message.get()), retainsBefore);
}

TEST_P(MiscMessageErrorTest, LeadingArgumentDoesNotChangeTheError)
{
    // Any non-null address will do as the leading argument; the other error gets nullptr.
    int something = 7;
    OBHolder<OBErrorRef> plain(GetParam().create(nullptr, OBSTR("Unable to lock file")));
    OBHolder<OBErrorRef> other(GetParam().create(&something, OBSTR("Unable to lock file")));
    ExpectForm(other.get(), GetParam().domain, "Unable to lock file");
    EXPECT_EQ(Description(plain.get()), Description(other.get()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Constructors, MiscMessageErrorTest,
                         ::testing::Values(MessageConstructor{"Application", _ErrorCreateApplicationError,
                                                              kErrorApplicationDomain},
                                           MessageConstructor{"Posix", _ErrorCreatePosixError,
                                                              kOBErrorDomainPOSIX}),
                         [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(MiscErrorTest, PosixErrorsFromOneMessageAreEqualWhateverErrno)
{
    // The two calls run under different errno values. Domain, code 0 and description must still
    // agree, so errno leaves no trace in the error.
    errno = ENOENT;
    OBHolder<OBErrorRef> first(_ErrorCreatePosixError(nullptr, OBSTR("Unable to read from file")));
    errno = EACCES;
    OBHolder<OBErrorRef> second(_ErrorCreatePosixError(nullptr, OBSTR("Unable to read from file")));
    ExpectForm(first.get(), kOBErrorDomainPOSIX, "Unable to read from file");
    ExpectForm(second.get(), kOBErrorDomainPOSIX, "Unable to read from file");
    EXPECT_TRUE(OBEqual(OBErrorGetDomain(first.get()), OBErrorGetDomain(second.get())));
    EXPECT_EQ(OBErrorGetCode(first.get()), OBErrorGetCode(second.get()));
    EXPECT_EQ(Description(first.get()), Description(second.get()));
}

TEST_F(MiscErrorTest, OpenSSLErrorWithEmptyQueueDescribesCodeZero)
{
    // With nothing queued the code is 0, and the description is whatever OpenSSL formats for 0.
    // The last line checks that making the error queued nothing either.
    ASSERT_EQ(ERR_peek_error(), 0ul);
    OBHolder<OBErrorRef> error(_ErrorCreateOpenSSLError());
    ExpectForm(error.get(), kErrorOpenSSLDomain, OpenSSLText(0));
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(MiscErrorTest, OpenSSLErrorTakesOnlyTheEarliestQueuedError)
{
    // ERR_raise appends, so the EVP error is the earliest and the PEM error the latest. Peeking
    // leaves both in place for the call under test.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
    unsigned long earliest = ERR_peek_error();
    unsigned long latest = ERR_peek_last_error();
    // With equal codes the test could not tell which entry was taken.
    ASSERT_NE(earliest, latest);

    OBHolder<OBErrorRef> error(_ErrorCreateOpenSSLError());
    ExpectForm(error.get(), kErrorOpenSSLDomain, OpenSSLText(earliest));

    // The later error stays for the next caller.
    EXPECT_EQ(ERR_get_error(), latest);
    // ERR_get_error removes what it returns. One entry went into the error object and one was
    // taken just above, so 0 here shows that nothing else was queued.
    EXPECT_EQ(ERR_get_error(), 0ul);
}

TEST_F(MiscErrorTest, OpenSSLErrorOfAFailingCall)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "NO-SUCH-CIPHER", nullptr);
    ASSERT_EQ(cipher, nullptr);
    // The code has to be read before the error object is made, because making it removes the entry
    // from the queue.
    unsigned long code = ERR_peek_error();
    ASSERT_NE(code, 0ul);
    std::string expected = OpenSSLText(code);

    OBHolder<OBErrorRef> error(_ErrorCreateOpenSSLError());
    ExpectForm(error.get(), kErrorOpenSSLDomain, expected);
}

} // namespace

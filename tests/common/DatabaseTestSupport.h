/* SPDX-License-Identifier: MIT */
/*
 * DatabaseTestSupport.h - a private redis-server behind the database
 * client, a leak-checking default allocator, and objects of any security
 * level.
 */
#ifndef TEST_DATABASE_TEST_SUPPORT_H
#define TEST_DATABASE_TEST_SUPPORT_H

#include "../../src/Common/DatabasePrivate.h"
#include "RedisServer.h"

#include <ObelCoreFoundation/OBHolder.hpp>
#include <ObelCoreFoundation/OBTest.h>
#include <TevLibrary/TevLibrary.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/* Each test program's own copy: these names cannot clash with the
 * helpers of other tests linked into the same program. */
namespace {

/* An object as a login session would leave it: its own session key and
 * the user's level.  The caller releases it. */
inline DatabaseRef CreateDatabaseWithLevel(DatabaseSecurityLevel level, OBStringRef sessionKey = nullptr)
{
    DatabaseRef database = DatabaseCreate(nullptr);
    __Database *fields = __DatabaseMutable(database);
    fields->securityLevel = level;
    fields->sessionKey = static_cast<OBStringRef>(OBRetain(sessionKey));
    return database;
}

inline OBStringRef CreateString(std::string_view text)
{
    return OBStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text.data()), OBIndex(text.size()),
                                   kOBStringEncodingUTF8, false);
}

inline OBDataRef CreateData(std::string_view bytes)
{
    return OBDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), OBIndex(bytes.size()));
}

inline std::string StringText(OBStringRef string)
{
    OBHolder<OBDataRef> bytes(OBStringCreateExternalRepresentation(nullptr, string, kOBStringEncodingUTF8, 0));
    if (!bytes)
        return "(not a string)";
    return std::string(reinterpret_cast<const char *>(OBDataGetBytePtr(bytes.get())),
                       size_t(OBDataGetLength(bytes.get())));
}

inline std::string DataBytes(OBDataRef data)
{
    return std::string(reinterpret_cast<const char *>(OBDataGetBytePtr(data)), size_t(OBDataGetLength(data)));
}

/* The texts of an array of strings, in order. */
inline std::vector<std::string> ArrayTexts(OBArrayRef array)
{
    std::vector<std::string> texts;
    for (OBIndex i = 0; i < OBArrayGetCount(array); i++)
        texts.push_back(StringText(static_cast<OBStringRef>(OBArrayGetValueAtIndex(array, i))));
    return texts;
}

/* What the process writes on standard error (log lines, assertion
 * reports) while it lives. */
class StderrCapture {
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        if (!taken_)
            testing::internal::GetCapturedStderr();
    }
    std::string text()
    {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

/* A reader's result in one line: "absent", "null", "string:text",
 * "data:bytes", "true", "false", "int32:n", "int64:n" or "double:x". */
inline std::string Describe(OBTypeRef value)
{
    if (value == nullptr)
        return "absent";
    OBTypeID type = OBGetTypeID(value);
    if (type == OBNullGetTypeID())
        return "null";
    if (type == OBStringGetTypeID())
        return "string:" + StringText(static_cast<OBStringRef>(value));
    if (type == OBDataGetTypeID())
        return "data:" + DataBytes(static_cast<OBDataRef>(value));
    if (type == OBBooleanGetTypeID())
        return OBBooleanGetValue(static_cast<OBBooleanRef>(value)) ? "true" : "false";
    if (type == OBNumberGetTypeID()) {
        auto number = static_cast<OBNumberRef>(value);
        char text[64];
        if (OBNumberIsFloatType(number)) {
            double d = 0;
            OBNumberGetValue(number, kOBNumberFloat64Type, &d);
            std::snprintf(text, sizeof text, "double:%g", d);
        } else {
            int64_t n = 0;
            OBNumberGetValue(number, kOBNumberSInt64Type, &n);
            std::snprintf(text, sizeof text, "%s:%" PRId64,
                          OBNumberGetType(number) == kOBNumberSInt32Type ? "int32" : "int64", n);
        }
        return text;
    }
    return "other kind";
}

/* Describes a Create or Copy result and releases it. */
inline std::string Take(OBTypeRef value)
{
    std::string text = Describe(value);
    OBRelease(value);
    return text;
}

constexpr const char *kAbsentKeyLine = "Unable to check security level for NULL key";

inline size_t CountOccurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

/* Each test gets its own redis-server, the database client connected to
 * it, a fresh unrestricted object, and a test allocator as the default:
 * whatever the test leaves allocated is reported at the end. */
class DatabaseServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        TevInitialize();
        server_ = std::make_unique<RedisServer>(serverArguments());
        ASSERT_TRUE(server_->start());
        OBHolder<OBStringRef> path(CreateString(server_->socketPath()));
        OBHolder<TevRedisConnectionRef> connection(TevRedisConnectionCreateConnectedToUnixSocket(nullptr, path.get()));
        ASSERT_TRUE(connection);
        __DatabaseSetRedisConnection(connection.get());
        allocator_ = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
        OBAllocatorSetDefault(allocator_);
        database_ = DatabaseCreate(nullptr);
    }

    void TearDown() override
    {
        OBRelease(database_);
        OBAllocatorSetDefault(kOBAllocatorSystemDefault);
        if (allocator_ != nullptr) {
            EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, allocator_), 0);
        }
        OBRelease(allocator_);
        __DatabaseSetRedisConnection(nullptr);
    }

    /* Extra redis-server arguments for this fixture's server. */
    virtual std::vector<std::string> serverArguments() const { return {}; }

    std::string redis(std::initializer_list<std::string> words) const { return server_->command(words); }
    RedisServer &server() const { return *server_; }

    std::unique_ptr<RedisServer> server_;
    OBAllocatorRef allocator_ = nullptr;
    DatabaseRef database_ = nullptr;
};

} // namespace

#endif

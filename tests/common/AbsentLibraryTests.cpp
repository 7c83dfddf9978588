// SPDX-License-Identifier: MIT
/*
 * libcrypto and libcrypt missing where a program runs: the libraries load
 * them on first use, so each function that needs one fails as documented
 * (a clear OpenSSL error object, a crypt record no check matches) and
 * everything else works: SHA-256 records need neither library.
 *
 * In a private world the library's file is hidden (/dev/null bound over
 * it, so the loader finds an empty file), and a C program that links only
 * our libraries (tests/c/passwords.c) runs there against a real Redis.
 */
#include "PrivateWorld.h"
#include "ProgramOutput.h"
#include "RedisServer.h"

#include <Common/Database.h>
#include <ObelCoreFoundation/OBHolder.hpp>
#include <TevLibrary/TevLibrary.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

/* The file the loader maps for `soname`, as this process sees it. */
std::string MappedFileOf(const char *soname)
{
    if (dlopen(soname, RTLD_NOW | RTLD_LOCAL) == nullptr)
        return "";
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        size_t path = line.find('/');
        if (path != std::string::npos && line.substr(line.rfind('/') + 1).rfind(soname, 0) == 0)
            return line.substr(path);
    }
    return "";
}

/* The password "old" under each method's key, set while every library is there. */
void SetOldPasswords()
{
    ASSERT_TRUE(_DatabaseInitializeModule());
    OBHolder<DatabaseRef> database(DatabaseCreate(nullptr));
    for (OBStringRef method :
         {kDatabasePasswordMethodSHA256, kDatabasePasswordMethodCrypt, kDatabasePasswordMethodCryptMd5}) {
        OBHolder<OBStringRef> key(OBStringCreateWithFormat(nullptr, nullptr, OBSTR("users.%@"), method));
        DatabaseSetPassword(database.get(), key.get(), OBSTR("password"), OBSTR("old"), method);
        ASSERT_TRUE(DatabaseCheckPassword(database.get(), key.get(), OBSTR("password"), OBSTR("old")));
    }
    _DatabaseFinalizeModule();
}

TEST(AbsentLibrary, EachFunctionThatNeedsItFailsAsDocumentedAndTheRestWorks)
{
    const struct {
        const char *soname;
        /* The OpenSSL error line begins with openSSLError and names `mentioned`. */
        std::string before, openSSLError, mentioned, after;
    } cases[] = {
        {"libcrypto.so.3",
         "random bytes: 16\n"
         "SHA-256 digest: 32 bytes\n",
         "OpenSSL error: OpenSSL error / 0 / OpenSSL is not available: ", "libcrypto.so.3",
         "kDatabasePasswordMethodSHA256: crypt value 32 bytes, old false, new true\n"
         "kDatabasePasswordMethodCrypt: crypt value 13 bytes, old false, new true\n"
         "kDatabasePasswordMethodCryptMd5: crypt value 34 bytes, old false, new true\n"},
        {"libcrypt.so.1",
         "random bytes: 16\n"
         "SHA-256 digest: 32 bytes\n",
         "OpenSSL error: OpenSSL error / 0 / error:00000000:lib(0)::reason(0)", "",
         "kDatabasePasswordMethodSHA256: crypt value 32 bytes, old false, new true\n"
         "kDatabasePasswordMethodCrypt: crypt value 0 bytes, old false, new false\n"
         "kDatabasePasswordMethodCryptMd5: crypt value 0 bytes, old false, new false\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.soname) + " hidden");
        TEV_IN_PRIVATE_WORLD({
            RedisServer redis(RedisServer::ServiceEndpoint());
            ASSERT_TRUE(redis.start());
            TevInitialize();
            SetOldPasswords();
            std::string file = MappedFileOf(c.soname);
            ASSERT_FALSE(file.empty()) << c.soname << " is not installed here";
            ASSERT_EQ(mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr), 0) << file;

            std::string output = ProgramOutput(TEV_BINARY_DIR "/tests/passwords_check");
            std::istringstream lines(output);
            std::string line, before, openSSLError, after;
            for (int i = 0; i < 2 && std::getline(lines, line); i++)
                before += line + "\n";
            std::getline(lines, openSSLError);
            while (std::getline(lines, line))
                after += line + "\n";
            EXPECT_EQ(before, c.before) << output;
            EXPECT_EQ(openSSLError.substr(0, c.openSSLError.size()), c.openSSLError) << output;
            EXPECT_NE(openSSLError.find(c.mentioned, c.openSSLError.size()), std::string::npos) << output;
            EXPECT_EQ(after, c.after) << output;
        });
    }
}

} // namespace

// SPDX-License-Identifier: MIT
/*
 * The service maps only what it calls.  libcrypto and libcrypt serve
 * password records and OpenSSL error objects, which the service never
 * makes: our libraries load them on first use, so neither the executables
 * nor the libraries name them as needed, and a running service has mapped
 * neither.  The device executable and the libraries call nothing of the C++
 * library either, nor of the mathematics library.  (libgcc_s, the compiler's own runtime, they may call: on
 * the device it does their floating-point arithmetic.)
 */
#include "PrivateWorld.h"
#include "ProgramOutput.h"
#include "RedisServer.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

/* The NEEDED entries of an ELF file, one per line ("failed: ..." when
 * readelf could not read it). */
std::string NeededLibraries(const std::string &file)
{
    std::istringstream dynamic(ProgramOutput("readelf -d '" + file + "'"));
    std::string needed;
    for (std::string line; std::getline(dynamic, line);) {
        size_t open = line.find("(NEEDED)") != std::string::npos ? line.find('[') : std::string::npos;
        if (open != std::string::npos)
            needed += line.substr(open + 1, line.find(']') - open - 1) + "\n";
    }
    return needed;
}

TEST(ServiceFootprint, NeitherExecutableNorOurLibrariesNeedLibrariesTheServiceNeverCalls)
{
    const struct {
        const char *file;
        bool withoutCxxLibrary;
    } files[] = {
        {"/src/service/Tev2UI", true},
        /* The simulator's own code uses the C++ library. */
        {"/src/service/Tev2UI-sim", false},
        {"/platform/ObelCoreFoundation/libObelCoreFoundation.so.0", true},
        {"/platform/TevLibrary/libTevLibrary.so.0", true},
        {"/src/Common/libTevCommon.so.0", true},
    };
    for (const auto &f : files) {
        std::string needed = NeededLibraries(std::string(TEV_BINARY_DIR) + f.file);
        ASSERT_NE(needed.find("libc.so"), std::string::npos) << f.file << ": " << needed;
        EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << f.file << ":\n" << needed;
        EXPECT_EQ(needed.find("libcrypt."), std::string::npos) << f.file << ":\n" << needed;
#ifndef __SANITIZE_ADDRESS__ /* the sanitizers' runtimes bring the C++ library */
        if (f.withoutCxxLibrary) {
            EXPECT_EQ(needed.find("libstdc++"), std::string::npos) << f.file << ":\n" << needed;
            EXPECT_EQ(needed.find("libm.so"), std::string::npos) << f.file << ":\n" << needed;
        }
#endif
    }
}

TEST(ServiceFootprint, RunningServiceHasMappedNeitherLibcryptoNorLibcrypt)
{
    TEV_IN_PRIVATE_WORLD({
        RedisServer redis(RedisServer::ServiceEndpoint());
        ASSERT_TRUE(redis.start());
        ServiceProcess service;
        ASSERT_TRUE(service.start());
        /* Past its first 2 s tick: every timer's work has run. */
        ASSERT_TRUE(service.waitForError("phase unknown", 10)) << service.standardError();
        std::string maps = ReadWholeFile("/proc/" + std::to_string(service.pid()) + "/maps");
        ASSERT_NE(maps.find("libTevCommon.so"), std::string::npos) << maps;
        EXPECT_EQ(maps.find("libcrypto"), std::string::npos) << maps;
        EXPECT_EQ(maps.find("/libcrypt.so"), std::string::npos) << maps;
        service.terminateInOrder(10);
    });
}

} // namespace

// SPDX-License-Identifier: MIT
/* A system library loaded on first use, when memory runs short while the
 * loader works: the next use loads it. */
#include "FailingAllocation.h"
#include "OBOptionalLibrary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Compression {
    const char *(*version)(void);
};

TEST(OptionalLibraryAllocation, ALoadThatRanShortOfMemoryIsTriedAgain)
{
    /* A library nothing in this program has loaded yet. */
    OBOptionalLibrary<Compression> library("libz.so.1", [](void *handle, Compression &f) {
        return OBOptionalLibraryFind(handle, "zlibVersion", f.version);
    });
    FailingAllocationArm(1, kFailingAllocationAfter);
    const Compression *refused = library.functions();
    FailingAllocationDisarm();
    if (!FailingAllocationInjected())
        GTEST_SKIP() << "the loader took no memory (libz.so.1 already loaded)";
    EXPECT_EQ(refused, nullptr);
    const Compression *loaded = library.functions();
    if (loaded == nullptr && std::string(library.failure()).find("No such file") != std::string::npos)
        GTEST_SKIP() << "no libz.so.1 here: " << library.failure();
    ASSERT_NE(loaded, nullptr) << library.failure();
    EXPECT_NE(std::string(loaded->version()), "");
    EXPECT_STREQ(library.failure(), "");
}

} // namespace

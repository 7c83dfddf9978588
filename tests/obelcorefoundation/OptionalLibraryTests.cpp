// SPDX-License-Identifier: MIT
/* The loader of system libraries that only a few functions call: loaded
 * on the first use, with the loader's reason when it fails. */
#include "OBOptionalLibrary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Checks a lazy library loader with getpid as the sample function. Each table row gives a library
// name, a binder that fills a ProcessId from the open handle, and the expected outcome: success,
// an absent library, or a library that lacks the wanted function. functions() does the loading on
// its first call, and failure() then tells the reason if it failed.
struct ProcessId {
    decltype(&getpid) get;
};

bool FindGetpid(void *handle, ProcessId &f)
{
    return OBOptionalLibraryFind(handle, "getpid", f.get);
}

bool FindMissingFunction(void *handle, ProcessId &f)
{
    return OBOptionalLibraryFind(handle, "tev_no_such_function", f.get);
}

TEST(OptionalLibrary, LoadsOnFirstUseAndAnswersLaterCallsFromTheFirst)
{
    const struct {
        const char *soname;
        OBOptionalLibrary<ProcessId>::Binder bind;
        bool loads;
        const char *failureMentions;
    } cases[] = {
        {"libc.so.6", FindGetpid, true, ""},
        {"libtev-absent.so.0", FindGetpid, false, "libtev-absent.so.0"},
        {"libc.so.6", FindMissingFunction, false, "tev_no_such_function"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.soname) + (c.loads ? "" : ", failing"));
        OBOptionalLibrary<ProcessId> library(c.soname, c.bind);
        EXPECT_STREQ(library.failure(), "") << "nothing is tried before the first use";
        const ProcessId *functions = library.functions();
        ASSERT_EQ(functions != nullptr, c.loads) << library.failure();
        if (c.loads) {
            EXPECT_EQ(functions->get(), getpid());
        }
        EXPECT_NE(std::string(library.failure()).find(c.failureMentions), std::string::npos) << library.failure();
        // Compares pointers: a failed load must answer null again, and a successful one the same
        // table.
        EXPECT_EQ(library.functions(), functions) << "the first answer holds";
    }
}

} // namespace

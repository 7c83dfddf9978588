// SPDX-License-Identifier: MIT
/*
 * The failing allocator itself: that it refuses what it is asked to, in
 * the libraries as in the test, and nothing else; the sweep's points; the
 * preloadable library on a whole program.
 */
#include "FailingAllocation.h"
#include "FailingAllocationSweep.h"
#include "ProgramOutput.h"

#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <ObelCoreFoundation/OBTest.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* One request, from a call in another library. */
bool LibraryAllocates(const char *text = "allocated by the C library")
{
    char *copy = strdup(text);
    bool made = copy != nullptr;
    std::free(copy);
    return made;
}

TEST(FailingAllocation, RefusesTheNthRequestOnlyOrEveryOneFromTheNthOn)
{
    ASSERT_TRUE(FailingAllocationInterposed());
    struct Case {
        FailingAllocationMode mode;
        std::string expected; /* outcome of five requests: + made, - refused */
    };
    for (const Case &c : {Case{kFailingAllocationOnce, "++-++"}, Case{kFailingAllocationAfter, "++---"},
                          Case{kFailingAllocationEvery, "++-++"}}) {
        std::string outcome;
        FailingAllocationArm(3, c.mode);
        for (int i = 0; i < 5; i++)
            outcome += LibraryAllocates() ? '+' : '-';
        FailingAllocationDisarm();
        EXPECT_EQ(outcome, c.expected) << "mode " << c.mode;
        EXPECT_TRUE(FailingAllocationInjected());
        EXPECT_EQ(FailingAllocationCount(), 5);
        EXPECT_EQ(FailingAllocationRefusals(), long(std::count(outcome.begin(), outcome.end(), '-')));
    }
    FailingAllocationArm(2, kFailingAllocationEvery);
    std::string outcome;
    for (int i = 0; i < 6; i++)
        outcome += LibraryAllocates() ? '+' : '-';
    FailingAllocationDisarm();
    EXPECT_EQ(outcome, "+-+-+-");
    EXPECT_TRUE(LibraryAllocates()) << "disarmed, nothing is refused";
}

TEST(FailingAllocation, ARefusedReallocLeavesTheBlockAsItWas)
{
    auto *block = static_cast<char *>(std::malloc(8));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "1234567", 8);
    FailingAllocationArm(1, kFailingAllocationOnce);
    errno = 0;
    /* Through a pointer: the compiler takes a block passed to realloc for
     * gone, refused or not. */
    void *(*volatile reallocate)(void *, size_t) = std::realloc;
    void *grown = reallocate(block, 1 << 20);
    FailingAllocationDisarm();
    EXPECT_EQ(grown, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(block, "1234567");
    std::free(block);

    FailingAllocationArm(1, kFailingAllocationOnce);
    void *zeroed = std::calloc(4, 16);
    FailingAllocationDisarm();
    EXPECT_EQ(zeroed, nullptr);
    EXPECT_TRUE(FailingAllocationInjected());

    FailingAllocationArm(1, kFailingAllocationOnce);
    char *copy = strdup("copied");
    FailingAllocationDisarm();
    EXPECT_EQ(copy, nullptr) << "the sanitizers' own strdup is replaced too";
    std::free(copy);

    /* The C library's calls of malloc inside itself, as libcrypto's and
     * libcrypt's. */
    FailingAllocationArm(1, kFailingAllocationAfter);
    char *text = nullptr;
    int printed = asprintf(&text, "%d", 42);
    FailingAllocationDisarm();
    EXPECT_EQ(printed, -1);
}

/* The object library's allocators draw from malloc: its default, and the
 * leak-checking test allocator over it. */
TEST(FailingAllocation, ReachesTheObjectLibrarysAllocators)
{
    OBAllocatorRef testAllocator = OBTestCreateTestAllocator(kOBAllocatorSystemDefault);
    for (OBAllocatorRef allocator : {kOBAllocatorSystemDefault, testAllocator}) {
        FailingAllocationArm(1, kFailingAllocationOnce);
        OBStringRef refused = OBStringCreateWithCString(allocator, "text", kOBStringEncodingUTF8);
        FailingAllocationDisarm();
        EXPECT_EQ(refused, nullptr);
        EXPECT_TRUE(FailingAllocationInjected());
        OBStringRef made = OBStringCreateWithCString(allocator, "text", kOBStringEncodingUTF8);
        EXPECT_NE(made, nullptr);
        OBRelease(made);
    }
    EXPECT_EQ(OBTestAllocatorCheckOpenAllocations(0, testAllocator), 0);
    OBRelease(testAllocator);
}

/* An operation of three requests has three points; the sweep ends on the
 * run with nothing refused, in both modes. */
TEST(FailingAllocation, SweepTriesEachPointUntilTheOperationRunsThrough)
{
    std::string seen;
    AllocationSweepResult result = SweepAllocationFailures("three strdup", [&](AllocationFailurePoint &point) {
        point.arm();
        std::string outcome;
        for (int i = 0; i < 3; i++)
            outcome += LibraryAllocates() ? '+' : '-';
        point.disarm();
        seen += std::to_string(point.nth()) + (point.mode() == kFailingAllocationOnce ? "o" : "a") + outcome + " ";
    });
    EXPECT_EQ(result.points, 3);
    if (AllocationSweepIsExhaustive() || std::getenv("TEV_OOM_STRIDE") == nullptr) {
        /* The sample's first point lies within the first stride (16): past
         * these three, so one clean run per mode, or all points. */
        EXPECT_TRUE(seen.find("+++ ") != std::string::npos) << seen;
    }
    if (AllocationSweepIsExhaustive()) {
        EXPECT_EQ(seen, "1o-++ 2o+-+ 3o++- 4o+++ 1a--- 2a+-- 3a++- 4a+++ ");
    }
}

TEST(FailingAllocation, PreloadedIntoAProgramRefusesFromTheEnvironmentAndSparesItsChildren)
{
    if (TEV_CROSS_BUILD)
        GTEST_SKIP() << "sort and sh are this machine's programs, and the library is built for the device";
    const std::string preload = std::string("LD_PRELOAD=") + FAILING_ALLOCATION_LIBRARY;
    EXPECT_EQ(ProgramOutput("printf 'b\\na\\n' | sort"), "a\nb\n");
    std::string refused = ProgramOutput("printf 'b\\na\\n' | " + preload +
                                        " TEV_FAIL_ALLOC_NTH=1 TEV_FAIL_ALLOC_MODE=after TEV_FAIL_ALLOC_REPORT=1 sort 2>&1");
    EXPECT_EQ(refused.rfind("failed: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("requests counted, "), std::string::npos) << refused;
    EXPECT_EQ(refused.find(" 0 refused"), std::string::npos) << refused;

    /* Never reached: the shell runs, and its child sees none of the
     * variables (only the preload itself, which then refuses nothing). */
    std::string environment =
        ProgramOutput(preload + " TEV_FAIL_ALLOC_NTH=100000000 TEV_FAIL_ALLOC_REPORT=1 sh -c 'env; echo end' 2>&1");
    EXPECT_EQ(environment.find("TEV_FAIL_ALLOC_"), std::string::npos) << environment;
    EXPECT_NE(environment.find("end\n"), std::string::npos) << environment;

    /* Counting starts after the delay: a short program is over before. */
    std::string delayed = ProgramOutput("printf 'b\\na\\n' | " + preload +
                                        " TEV_FAIL_ALLOC_NTH=1 TEV_FAIL_ALLOC_MODE=after TEV_FAIL_ALLOC_DELAY=30 sort");
    EXPECT_EQ(delayed, "a\nb\n");
}

} // namespace

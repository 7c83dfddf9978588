/* SPDX-License-Identifier: MIT */
/*
 * AllocationTestSupport.h - what an allocation-failure sweep checks after
 * every point besides the outcome: the leak-checking test allocator and
 * the process's descriptors are back where they were.
 */
#ifndef TEST_ALLOCATION_TEST_SUPPORT_H
#define TEST_ALLOCATION_TEST_SUPPORT_H

#include "../service/FaultTestSupport.h"
#include "FailingAllocationSweep.h"
#include "LeakCheckedTest.h"

#include <ObelCoreFoundation/OBTest.h>
#include <ObelCoreFoundation/ObelCoreFoundation.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

struct AllocationBaseline {
    OBIndex openAllocations;
    int descriptors;
};

/* A fixture whose default allocator is a fresh leak-checking test
 * allocator, checked at the end (LeakCheckedTest.h), and that can tell
 * what a sweep's point left behind. */
class AllocationLeakCheck : public LeakCheckedTest {
public:
    AllocationBaseline baseline() const { return {open(), fault::OpenDescriptorCount(getpid())}; }
    /* Nothing of the test allocator open and no descriptor more than at
     * `before`; with `connectionMayBeDown`, one may be fewer (a dropped
     * connection's socket, made again by the next command). */
    void expectNothingLeftSince(const AllocationBaseline &before, bool connectionMayBeDown = false) const
    {
        EXPECT_EQ(open(), before.openAllocations) << "objects leaked";
        const int descriptors = fault::OpenDescriptorCount(getpid());
        if (connectionMayBeDown)
            EXPECT_LE(descriptors, before.descriptors) << "descriptors left open";
        else
            EXPECT_EQ(descriptors, before.descriptors) << "descriptors left open, or closed";
    }
};

/* Whether the preloaded failing allocator sees the allocations of a
 * program of this build: in a sanitizer build the sanitizer's allocator is
 * reached first, and a sweep of a program run would inject nothing. */
inline bool PreloadReachesAllocations(const std::string &library, const std::string &program)
{
    std::string command = "LD_PRELOAD='" + library + "' ASAN_OPTIONS=verify_asan_link_order=0 " +
                          "TEV_FAIL_ALLOC_NTH=1000000000 TEV_FAIL_ALLOC_REPORT=1 '" + program + "' --version 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    char line[256];
    long counted = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        long pid = 0;
        if (std::sscanf(line, "FailingAllocation: pid %ld: %ld requests counted", &pid, &counted) == 2)
            break;
    }
    pclose(pipe);
    return counted > 0;
}

#endif
